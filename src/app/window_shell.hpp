#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/expected.hpp"
#include "app/image.hpp"
#include "app/installer_app.hpp"
#include "app/preload.hpp"

namespace vornale {

// What the installer asks of its one window. Options SDL cannot express (no maximize button
// while still resizable, for instance) follow from the others: a window that cannot be resized
// advertises equal minimum and maximum sizes, and window managers then offer no maximize.
struct WindowOptions {
    std::string title;
    int inner_width = 0;  // logical points
    int inner_height = 0;
    bool resizable = false;
    bool decorations = true;
    // The window icon (when it decodes), the logo and the fonts, being prepared on another
    // thread while the window opens.
    std::future<PreparedAssets> prepared;
    bool vsync = true;
    int multisampling = 0;
    int depth_bits = 0;
    int stencil_bits = 0;
};

using AppCreator = std::function<std::unique_ptr<App>(GuiContext&)>;

// Opens the window, calls `create` once before the first frame, then drives the app until the
// window is closed (by the user or by a close request). Fails with a printable diagnostic when
// no display, window or GL context can be had.
Status run_window(const std::string& app_name, WindowOptions options, const AppCreator& create);

}  // namespace vornale
