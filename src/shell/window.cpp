#include "shell/window.hpp"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/environment.hpp"
#include "platform/stop_signals.hpp"
#include "sdl_backend.hpp"
#include "shell/accessibility.hpp"

namespace vornale {

namespace {

// Frames drawn after a batch of input: ImGui needs a second frame to settle a click, and a third
// keeps a press-and-release in consecutive batches from being lost.
constexpr int FRAMES_AFTER_INPUT = 3;

// A stop signal closes the window the way its close button does, so the app finishes its work
// (a job stops and clears up) instead of dying where it stands.
class SignalWatch {
public:
    SignalWatch()
        : thread_([this] {
              while (!ending_.load()) {
                  signals_.wait(std::chrono::seconds(1));
                  if (StopSignals::caught() != 0) {
                      SdlBackend::push_quit();
                      return;
                  }
              }
          }) {}
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() {
        ending_.store(true);
        signals_.wake();
        thread_.join();
    }

private:
    StopSignals signals_;
    std::atomic<bool> ending_{false};
    std::thread thread_;  // last: it uses the members above
};

}  // namespace

DisplayEnvironment read_display_environment() {
    return {environment_variable("SDL_VIDEODRIVER"), environment_variable("DISPLAY"),
            environment_variable("WAYLAND_DISPLAY"), environment_variable("GDK_SCALE")};
}

Status run_window(WindowOptions options, const AppCreator& create) {
    auto opened = SdlBackend::open(options);
    if (!opened) {
        return propagate(std::move(opened));
    }
    SdlBackend& backend = **opened;

    // By now the other thread has had the time the display connection and the GL context took.
    PreparedAssets prepared = options.prepared.valid() ? options.prepared.get() : PreparedAssets{};
    if (prepared.window_icon) {
        backend.set_icon(*prepared.window_icon);
    }
    GuiContext::Prepared ready;
    ready.logo = std::move(prepared.logo);
    if (prepared.font_scale == backend.scale()) {
        ready.atlas = std::move(prepared.atlas);
        ready.fonts = std::move(prepared.fonts);
    }
    GuiContext context(backend.platform(), backend.scale(), std::move(ready));
    if (!options.frame_log_path.empty()) {
        context.set_frame_log(FrameLog::open(options.frame_log_path));
    }

    std::unique_ptr<App> app = create(context);
    // Started once the first frame is on screen, on a thread of its own: the window's start-up
    // neither waits for the bus nor shares the cores with it.
    std::unique_ptr<AccessibilityBridge> accessibility;
    if (Status renderer = backend.start_renderer(); !renderer) {
        return renderer;
    }
    // Before the GUI context goes, however the loop ends.
    const std::unique_ptr<SdlBackend, void (*)(SdlBackend*)> stop_renderer(&backend,
                                                                           [](SdlBackend* b) { b->stop_renderer(); });
    backend.show();

    const SignalWatch signal_watch;

    bool repaint = true;
    int frames_owed = FRAMES_AFTER_INPUT;
    auto last_frame = std::chrono::steady_clock::now() - backend.frame_interval();
    for (;;) {
        const auto batch = backend.take_events(!repaint && frames_owed == 0);
        if (!batch) {
            return fail(batch.error());
        }
        if (batch->close) {
            break;
        }
        if (batch->input) {
            frames_owed = FRAMES_AFTER_INPUT;
        }
        context.set_close_shortcut(batch->close_shortcut);
        const bool accessible = accessibility && accessibility->active();
        if (accessible) {
            std::vector<AccessAction> actions = accessibility->take_actions();
            if (!actions.empty()) {
                // A request from assistive technology is input like a click.
                frames_owed = FRAMES_AFTER_INPUT;
                context.set_accessible_actions(std::move(actions));
            }
            if (context.frame_log() == nullptr) {
                context.set_frame_log(FrameLog::in_memory());
            }
        }
        // Without vsync (Xvfb, some drivers) nothing else would stop a repainting loop from
        // spinning at hundreds of frames per second.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_frame < backend.frame_interval()) {
            std::this_thread::sleep_for(backend.frame_interval() - (now - last_frame));
        }
        last_frame = std::chrono::steady_clock::now();

        // Glyphs a text asked for are in the atlas from this frame on.
        context.before_frame();
        backend.new_frame(context);
        ImGui::NewFrame();
        app->update_frame(context);
        backend.end_frame(app->clear_colour());
        context.frame_presented();
        if (accessible) {
            const ImGuiIO& io = ImGui::GetIO();
            const auto [x, y] = backend.position();
            accessibility->publish(context.frame_log()->last_frame(),
                                   {options.title, context.window_focused(), x, y, io.DisplaySize.x, io.DisplaySize.y,
                                    backend.screen_units_per_point()});
        }
        if (context.frames() == 1) {
            accessibility = AccessibilityBridge::start(options.title, context.handle());
        }

        if (context.close_requested()) {
            break;
        }
        frames_owed = std::max(0, frames_owed - 1);
        repaint = context.take_repaint_request();
    }
    backend.hide();
    app->before_exit();
    app.reset();  // releases the logo texture while the GL context still exists
    return {};
}

}  // namespace vornale
