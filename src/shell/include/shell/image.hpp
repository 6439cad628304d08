#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornale {

// 8-bit RGBA pixels, straight alpha, row-major.
struct RgbaImage {
    std::vector<unsigned char> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Resampled in linear light, so edges keep their weight; alpha stays linear.
RgbaImage resize_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// Nothing when the bytes are not a PNG the decoder understands.
std::optional<RgbaImage> decode_png(std::span<const unsigned char> png);

}  // namespace vornale
