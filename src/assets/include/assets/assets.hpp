#pragma once
// Files built into the executable at build time; nothing is read from disk at run time.

#include <span>

namespace vornale::assets {

std::span<const unsigned char> icon_png();  // 512 x 512 product icon, also the window icon
std::span<const unsigned char> logo_png();  // 1016 x 768 RGBA logo
std::span<const unsigned char> outfit_regular_latin();
std::span<const unsigned char> outfit_regular_latin_ext();
std::span<const unsigned char> outfit_medium_latin();
std::span<const unsigned char> outfit_medium_latin_ext();
std::span<const unsigned char> dejavu_sans();

}  // namespace vornale::assets
