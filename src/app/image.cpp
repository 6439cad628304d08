/*
 * Decodes PNG bytes into an owned RGBA pixel buffer, giving nullopt on any failure.
 */
#include "app/image.hpp"

#include <stb/stb_image.h>

#include <climits>
#include <cstring>
#include <memory>

namespace vornale {

std::optional<RgbaImage> decode_png(std::span<const unsigned char> png) {
    // The lower bound keeps memcmp inside the data, and the upper one lets the size fit stb's int
    // length. stb reads other formats too, so the signature check limits input to PNG.
    if (png.size() < 8 || png.size() > INT_MAX ||
        std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) {
        return std::nullopt;
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    // The final 4 forces four channels whatever the file holds, which the byte count below relies
    // on.
    std::unique_ptr<stbi_uc, void (*)(void*)> data(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4),
        stbi_image_free);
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

}  // namespace vornale
