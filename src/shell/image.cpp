/*
 * Decodes PNG bytes into tightly packed RGBA images, four bytes a pixel, and resizes such images,
 * with stb doing the pixel work.
 */
#include "shell/image.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include <climits>
#include <cstring>
#include <memory>

namespace vornale {

std::optional<RgbaImage> decode_png(std::span<const unsigned char> png) {
    // The length is tested first so that memcmp has eight bytes to read; the upper limit keeps the
    // cast to int exact.
    if (png.size() < 8 || png.size() > INT_MAX || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) {
        return std::nullopt;
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    // The final 4 asks for RGBA whatever the file holds; `channels` receives the file's own count.
    std::unique_ptr<stbi_uc, void (*)(void*)> data(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4), stbi_image_free);
    if (!data || w <= 0 || h <= 0) {
        return std::nullopt;
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    const std::size_t bytes = std::size_t{image.width} * image.height * 4;
    image.pixels.assign(data.get(), data.get() + bytes);
    return image;
}

RgbaImage resize_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    RgbaImage out;
    out.width = width;
    out.height = height;
    // Widened before multiplying: 40000 × 40000 × 4 would overflow 32 bits.
    out.pixels.resize(std::size_t{width} * height * 4);
    // Zero strides mean packed rows, and 3 is the alpha channel's index.
    stbir_resize_uint8_srgb(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
                            out.pixels.data(), static_cast<int>(width), static_cast<int>(height), 0, 4, 3, 0);
    return out;
}

}  // namespace vornale
