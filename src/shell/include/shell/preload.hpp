#pragma once
// Start-up work that needs no window: decoding the icon and the logo and rasterising the fonts.
// It runs on a thread of its own while the main thread connects to the display and creates the
// GL context, which takes about as long, so neither waits for the other.

#include <imgui.h>

#include <future>
#include <memory>
#include <optional>

#include "shell/display_environment.hpp"
#include "shell/fonts.hpp"
#include "shell/image.hpp"

namespace vornale {

struct PreparedAssets {
    std::optional<RgbaImage> window_icon;  // already at the size the window system takes
    std::optional<RgbaImage> logo;
    // The fonts rasterised for the scale the desktop announced; used only when the window ends
    // up with that same scale.
    float font_scale = 0.0F;
    std::unique_ptr<ImFontAtlas> atlas;
    FontSet fonts;
};

// Largest window icon an X server takes in one request (a property of at most 256 KiB).
inline constexpr std::uint32_t MAX_WINDOW_ICON = 128;

// `environment` tells which display the window will open on, and so the scale to rasterise for.
std::future<PreparedAssets> start_preparing_assets(const DisplayEnvironment& environment);

}  // namespace vornale
