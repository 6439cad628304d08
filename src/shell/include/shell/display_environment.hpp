#pragma once

#include <string>

namespace vornale {

// The environment that decides which display the window goes to, read once at start.
struct DisplayEnvironment {
    std::string video_driver;     // SDL_VIDEODRIVER; empty lets the shell choose
    std::string display;          // DISPLAY
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string gdk_scale;        // GDK_SCALE
};
DisplayEnvironment read_display_environment();

}  // namespace vornale
