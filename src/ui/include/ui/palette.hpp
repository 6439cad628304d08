#pragma once
// The installer's colours and the two ways its widgets mix them.

#include "ui/theme.hpp"

namespace vornale {

inline constexpr Rgba ACCENT{52, 107, 255, 255};
inline constexpr Rgba ERROR_RED{239, 68, 68, 255};
inline constexpr Rgba SEGMENT_IDLE{26, 26, 32, 255};
inline constexpr Rgba TRACK_DARK{20, 20, 24, 255};
inline constexpr Rgba TOGGLE_OFF{26, 26, 30, 255};
inline constexpr Rgba TOGGLE_BORDER{48, 48, 54, 255};
inline constexpr Rgba BUTTON_FILL{0, 0, 0, 255};
inline constexpr Rgba NOTE_TEXT{120, 120, 130, 255};
inline constexpr Rgba FIELD_LINE_IDLE{45, 45, 50, 255};
inline constexpr Rgba FIELD_LINE_HOVER{100, 100, 110, 255};
inline constexpr Rgba WHITE{255, 255, 255, 255};

// Texts and boxes of the screens.
inline constexpr Rgba GREY_160{160, 160, 160, 255};
inline constexpr Rgba GREY_140{140, 140, 150, 255};
inline constexpr Rgba ERROR_TEXT{180, 180, 190, 255};
inline constexpr Rgba ERROR_BOX_FILL{14, 14, 16, 255};
inline constexpr Rgba ERROR_BOX_BORDER{30, 30, 34, 255};

// Button outline and caption at rest; they brighten to white on hover.
inline constexpr Rgba BUTTON_OUTLINE_IDLE{80, 80, 80, 255};
inline constexpr Rgba BUTTON_TEXT_IDLE{200, 200, 200, 255};
inline constexpr Rgba TOGGLE_TEXT_IDLE{160, 160, 160, 255};
// The text field's frame while it has focus (the theme's selection stroke) and its fill.
inline constexpr Rgba FIELD_FOCUS_STROKE{192, 222, 255, 255};
inline constexpr Rgba FIELD_FILL{10, 10, 10, 255};

// sRGB byte <-> linear light, with the standard transfer function.
float srgb_to_linear(unsigned char value);
unsigned char linear_to_srgb(float linear);

// a·(1−t) + b·t per channel in linear light; opaque result. Mixing in sRGB bytes instead would
// make a fade dip darker through its middle.
Rgba blend_linear(Rgba a, Rgba b, float t);

// The colour at `factor` strength: all four channels scaled in linear light, premultiplied result
// (20 % of ACCENT is (20, 48, 124, 51)).
Rgba scale_linear(Rgba c, float factor);

}  // namespace vornale
