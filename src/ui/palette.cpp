/*
 * Converts colour bytes to linear light and back, and mixes or dims colours there channel by
 * channel, rounding to bytes only at the end.
 */
#include "ui/palette.hpp"

#include <algorithm>
#include <cmath>

namespace vornale {

float srgb_to_linear(unsigned char value) {
    const float c = static_cast<float>(value) / 255.0F;
    return c <= 0.04045F ? c / 12.92F : std::pow((c + 0.055F) / 1.055F, 2.4F);
}

unsigned char linear_to_srgb(float linear) {
    // Clamped first, so a scale factor above 1 saturates at 255 instead of wrapping round.
    const float l = std::clamp(linear, 0.0F, 1.0F);
    const float c = l <= 0.0031308F ? l * 12.92F : 1.055F * std::pow(l, 1.0F / 2.4F) - 0.055F;
    return static_cast<unsigned char>(std::clamp(std::round(c * 255.0F), 0.0F, 255.0F));
}

Rgba blend_linear(Rgba a, Rgba b, float t) {
    auto mix = [t](unsigned char x, unsigned char y) {
        // Half-way from black to white is 0.5 in linear light, which comes out as byte 188, not
        // 128.
        return linear_to_srgb(srgb_to_linear(x) * (1.0F - t) + srgb_to_linear(y) * t);
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), 255};
}

Rgba scale_linear(Rgba c, float factor) {
    auto channel = [factor](unsigned char v) { return linear_to_srgb(srgb_to_linear(v) * factor); };
    // Alpha is already linear and is scaled without the transfer function: 255 at 0.2 gives 51.
    const float alpha = std::round(static_cast<float>(c.a) * factor);
    return {channel(c.r), channel(c.g), channel(c.b), static_cast<unsigned char>(std::clamp(alpha, 0.0F, 255.0F))};
}

}  // namespace vornale
