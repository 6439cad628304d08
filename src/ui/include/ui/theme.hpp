#pragma once

#include <imgui.h>

namespace vornale {

class GuiContext;

// sRGB byte colour with premultiplied alpha, as the design writes its colours.
struct Rgba {
    unsigned char r, g, b, a;
};
// Grey n: (n, n, n, 255).
constexpr Rgba grey(unsigned char n) {
    return {n, n, n, 255};
}

// The design's colours are premultiplied; ImGui blends straight alpha. Opaque colours map
// one-to-one; a translucent fill is given as what it composites to over the panel, which is the
// only background the installer's widgets ever sit on.
ImU32 to_imgui(Rgba c);
Rgba over_panel(Rgba premultiplied);

// The panel every frame is drawn on.
inline constexpr Rgba PANEL_FILL{8, 8, 10, 255};
inline constexpr float PANEL_MARGIN = 24.0F;
// Clear colour (9, 9, 9, 180) premultiplied; hidden behind the opaque panel.
inline constexpr float CLEAR_COLOUR[4] = {0.0353F, 0.0353F, 0.0353F, 0.7059F};
// The style's animation time: 1/12 s.
inline constexpr float ANIMATION_TIME = 1.0F / 12.0F;
inline constexpr Rgba HYPERLINK{90, 170, 255, 255};

// Dark visuals with the installer's changes, then the fonts. Called once, before the first frame.
void install_theme(GuiContext& context);

}  // namespace vornale
