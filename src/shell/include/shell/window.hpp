#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "shell/app.hpp"
#include "shell/display_environment.hpp"
#include "shell/preload.hpp"

namespace vornale {

// What the installer asks of its one window. Options SDL cannot express (no maximize button
// while still resizable, for instance) follow from the others: a window that cannot be resized
// advertises equal minimum and maximum sizes, and window managers then offer no maximize.
struct WindowOptions {
    std::string app_name;
    std::string title;
    int inner_width = 0;  // logical points
    int inner_height = 0;
    bool resizable = false;
    bool decorations = true;
    bool vsync = true;
    DisplayEnvironment environment;
    // The window icon (when it decodes), the logo and the fonts, being prepared on another
    // thread while the window opens.
    std::future<PreparedAssets> prepared;
    // Test builds: where each presented frame's frame-log line goes; empty for none.
    std::string frame_log_path;
};

using AppCreator = std::function<std::unique_ptr<App>(GuiContext&)>;

// How run_window's failure text begins when there is no desktop to show a window on.
inline constexpr std::string_view NO_DISPLAY_ERROR = "no desktop display could be opened";

// Opens the window, calls `create` once before the first frame, then drives the app until the
// window is closed (by the user, by a close request, or by SIGINT, SIGTERM or SIGHUP), hides it
// and lets the app finish (before_exit).
// Fails with a printable diagnostic when no display, window or GL context can be had.
Status run_window(WindowOptions options, const AppCreator& create);

}  // namespace vornale
