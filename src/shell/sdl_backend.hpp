#pragma once
// The window system behind the shell, kept to a few calls: open, show, take a batch of events,
// begin and end a frame. Everything SDL, OpenGL and the toolkit's two backends need lives behind
// it; the loop in window.cpp only decides when to draw.

#include <SDL.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "cursors.hpp"
#include "input_tracker.hpp"
#include "shell/gui_context.hpp"
#include "shell/image.hpp"
#include "shell/window.hpp"

namespace vornale {

// What one batch of events brought.
struct EventBatch {
    bool close = false;           // the user closed the window
    bool input = false;           // something the screens may react to
    bool close_shortcut = false;  // Ctrl+Q or Ctrl+W
};

class SdlBackend {
public:
    static Expected<std::unique_ptr<SdlBackend>> open(const WindowOptions& options);
    SdlBackend(const SdlBackend&) = delete;
    SdlBackend& operator=(const SdlBackend&) = delete;
    ~SdlBackend();

    // Display scale: physical pixels per logical point.
    float scale() const { return scale_; }
    GuiContext::Platform platform() const;
    void set_icon(const RgbaImage& icon);
    // The window stays hidden until its icon is set, so the taskbar never shows it without one.
    void show();
    // Gone from the screen at once while the app finishes its last work.
    void hide();
    // From any thread: the window closes as if the user had closed it.
    static void push_quit();
    // The toolkit's two backends, started once the GUI context exists and stopped before it
    // goes.
    Status start_renderer();
    void stop_renderer();

    // Blocks for the first event when `wait`; then takes what fits one frame.
    Expected<EventBatch> take_events(bool wait);
    void new_frame(GuiContext& context);
    void end_frame(const std::array<float, 4>& clear);
    // Where the window is on the screen, in the display's coordinates (0, 0 where it does not
    // say), and how many of those a logical point is.
    std::array<int, 2> position() const;
    float screen_units_per_point() const { return x11_scale_; }
    // Minimum time between frames: the display's refresh interval.
    std::chrono::nanoseconds frame_interval() const { return frame_interval_; }

private:
    SdlBackend() = default;
    // The steps of open, in order.
    Status start_video(const DisplayEnvironment& environment);
    Status create_window(const WindowOptions& options);
    Status create_gl_context(const WindowOptions& options);
    void measure_display();

    void handle(const SDL_Event& e, EventBatch& batch);

    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    bool sdl_started_ = false;
    bool renderer_started_ = false;
    bool wayland_ = false;
    std::unique_ptr<Cursors> cursors_;
    float x11_scale_ = 1.0F;
    float scale_ = 1.0F;
    std::chrono::nanoseconds frame_interval_{16'666'667};
    std::uint32_t wake_type_ = 0;
    InputTracker input_;
    std::optional<SDL_Event> carried_;  // the event that opens the next batch
};

}  // namespace vornale
