// Process entry: builds the window options, decodes the window icon and hands over to the shell.

#include <cstdio>
#include <cstdlib>

#include "app/preload.hpp"
#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "install/query.hpp"
#include "vornale_build_config.hpp"

namespace {

// Test and demo builds only: closes the window after N presented frames, so the start-up
// benchmark can time "process start to first frame on screen" from outside.
class ExitAfterFrames final : public vornale::App {
public:
    ExitAfterFrames(std::unique_ptr<vornale::App> inner, long frames)
        : inner_(std::move(inner)), frames_left_(frames) {}
    void update_frame(vornale::GuiContext& context) override {
        inner_->update_frame(context);
        if (--frames_left_ <= 0) {
            context.close_window();
        }
    }
    std::array<float, 4> clear_colour() const override { return inner_->clear_colour(); }

private:
    std::unique_ptr<vornale::App> inner_;
    long frames_left_;
};

long exit_after_frames() {
    if constexpr (vornale::build_config::dev_build) {
        if (const char* value = std::getenv("VORNALE_EXIT_AFTER_FRAMES")) {
            return std::strtol(value, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

int main() {
    using namespace vornale;
    WindowOptions options;
    options.title = "VORNALE Installer";
    options.inner_width = 360;
    options.inner_height = 640;
    options.resizable = false;
    options.decorations = true;
    options.vsync = true;
    // Decoding the icon and logo and rasterising the fonts overlap with opening the display;
    // the icon is set when decoding succeeds.
    options.prepared = start_preparing_assets();

    const long frames = exit_after_frames();
    const Status result =
        run_window("VORNALE Installer", std::move(options), [frames](GuiContext& gui) {
            std::unique_ptr<App> app = create_installer_app(gui, run_version_query);
            if (frames > 0) {
                app = std::make_unique<ExitAfterFrames>(std::move(app), frames);
            }
            return app;
        });
    int status = 0;
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        status = 1;
    }
    // Exit at once: background jobs are abandoned where they stand, and no static destructor
    // runs underneath a thread that is still using the libraries.
    std::fflush(nullptr);
    std::_Exit(status);
}
