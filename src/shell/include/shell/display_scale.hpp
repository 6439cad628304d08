#pragma once

#include <string>

namespace vornale {

// The desktop's scale on X11: GDK_SCALE, then Xft.dpi / 96, never below 1. (On Wayland the
// compositor's scale shows up as a drawable larger than the window instead.)
float detect_x11_scale(const std::string& gdk_scale);

}  // namespace vornale
