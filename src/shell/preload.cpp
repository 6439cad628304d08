#include "shell/preload.hpp"

#include "assets/assets.hpp"
#include "shell/display_scale.hpp"

namespace vornale {

namespace {

// The scale the window shell will pick on X11; elsewhere the fonts are built once the window
// tells its scale.
std::optional<float> expected_scale(const DisplayEnvironment& environment) {
    if (!environment.video_driver.empty() && environment.video_driver != "x11") {
        return std::nullopt;
    }
    if (environment.display.empty()) {
        return std::nullopt;
    }
    return detect_x11_scale(environment.gdk_scale);
}

PreparedAssets prepare(const DisplayEnvironment& environment) {
    PreparedAssets prepared;
    if (std::optional<RgbaImage> icon = decode_png(assets::icon_png())) {
        if (icon->width > MAX_WINDOW_ICON || icon->height > MAX_WINDOW_ICON) {
            icon = resize_rgba(*icon, MAX_WINDOW_ICON, MAX_WINDOW_ICON);
        }
        prepared.window_icon = std::move(icon);
    }
    prepared.logo = decode_png(assets::logo_png());
    if (const std::optional<float> scale = expected_scale(environment)) {
        prepared.atlas = std::make_unique<ImFontAtlas>();
        prepared.fonts.build_into(*prepared.atlas, *scale);
        // The RGBA conversion is cached in the atlas; the GL backend uploads it as it is.
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        prepared.atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
        prepared.font_scale = *scale;
    }
    return prepared;
}

}  // namespace

std::future<PreparedAssets> start_preparing_assets(const DisplayEnvironment& environment) {
    try {
        return std::async(std::launch::async, prepare, environment);
    } catch (const std::system_error&) {
        // No thread to spare: the same work then happens in series, on first use.
        return std::async(std::launch::deferred, prepare, environment);
    }
}

}  // namespace vornale
