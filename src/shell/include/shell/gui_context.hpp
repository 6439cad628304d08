#pragma once
// The UI thread's view of the window shell, handed to update_frame every frame.

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/waker.hpp"
#include "shell/accessibility.hpp"
#include "shell/fonts.hpp"
#include "shell/frame_log.hpp"
#include "shell/image.hpp"

namespace vornale {

// The thread-safe half: workers hold it (as a ContextHandle) and request frames through it. At most
// one wake-up is in flight, so a download that reports every 16 KiB costs the UI thread one frame
// per display refresh, not one event per report.
class WakeSignal final : public RepaintRequester {
public:
    explicit WakeSignal(std::function<void()> wake) : wake_(std::move(wake)) {}

    void request_repaint() noexcept override {
        requested_.store(true, std::memory_order_release);
        if (!wake_pending_.exchange(true, std::memory_order_acq_rel) && wake_) {
            wake_();
        }
    }

    // UI thread, at the start of a frame: true when a repaint was asked for since the last call.
    // Clearing the pending flag first lets the next request wake the loop again.
    bool take() noexcept {
        wake_pending_.store(false, std::memory_order_release);
        return requested_.exchange(false, std::memory_order_acq_rel);
    }

private:
    std::function<void()> wake_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> wake_pending_{false};
};

class GuiContext {
public:
    struct Platform {
        std::function<void()> wake;                        // any thread: wake the event loop
        std::function<void(const std::string&)> open_url;  // hand an address to the browser
        // Texture registration; absent in headless frames, where textures get a dummy id.
        std::function<ImTextureID(const RgbaImage&)> create_texture;
        std::function<void(ImTextureID)> destroy_texture;
        // Upload the font atlas again after it was rebuilt between frames.
        std::function<void()> reload_fonts;
    };

    // Fonts and logo prepared off the UI thread before the context existed (see preload.hpp).
    struct Prepared {
        std::unique_ptr<ImFontAtlas> atlas;
        FontSet fonts;
        std::optional<RgbaImage> logo;
    };

    explicit GuiContext(Platform platform, float display_scale = 1.0F, Prepared prepared = {});
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;
    ~GuiContext();

    // The handle jobs and the start-up query receive.
    ContextHandle handle() const { return wake_; }

    // UI thread: draw the next frame without waiting for input.
    void request_repaint() { repaint_requested_ = true; }
    // Shell: consumes both the UI-thread request and any worker request.
    bool take_repaint_request();
    // Read-only view for tests: was a repaint requested during the frame just drawn?
    bool repaint_requested() const { return repaint_requested_; }

    void close_window() { close_requested_ = true; }
    bool close_requested() const { return close_requested_; }

    void open_url(const std::string& url) const;

    // Linear filtering both ways; straight alpha.
    ImTextureID create_texture(const RgbaImage& image) const;
    void destroy_texture(ImTextureID id) const;

    // Called between frames, before NewFrame: starts looking for glyphs a text asked for on
    // another thread, and puts fonts that came back from such a search in place. True when the
    // fonts changed (the frame about to be drawn shows the new glyphs).
    bool before_frame();

    // Called once a frame is on screen: counts it and writes its frame-log line.
    void frame_presented();
    std::uint64_t frames() const { return frames_; }

    // What each presented frame shows (see FrameLog), kept while the accessibility bus or a test
    // build's log file wants it; null otherwise, and the widgets then record nothing.
    FrameLog* frame_log() const { return frame_log_.get(); }
    void set_frame_log(std::unique_ptr<FrameLog> log) { frame_log_ = std::move(log); }

    // Assistive technology's requests that arrived before this frame (see AccessAction). The
    // control a request names takes it while it is drawn; what no control took is dropped with
    // the frame.
    void set_accessible_actions(std::vector<AccessAction> actions) { accessible_actions_ = std::move(actions); }
    bool take_accessible_click(std::string_view id);
    bool take_accessible_focus(std::string_view id);
    // The text edits for `id`, in the order they came.
    std::vector<AccessAction> take_accessible_edits(std::string_view id);

    // Ctrl+Q or Ctrl+W came in this frame (by the key's symbol, whatever the keyboard layout).
    bool close_shortcut() const { return close_shortcut_; }
    void set_close_shortcut(bool pressed) { close_shortcut_ = pressed; }

    // Whether the window has the keyboard; the path field only shows focus when it does.
    bool window_focused() const { return window_focused_; }
    void set_window_focused(bool focused) { window_focused_ = focused; }

    float display_scale() const { return display_scale_; }
    FontSet& fonts() { return fonts_; }
    // The logo decoded ahead of time, once; nothing when it was not prepared.
    std::optional<RgbaImage> take_prepared_logo() { return std::exchange(prepared_logo_, {}); }

    // The context of the frame being drawn, reachable from widgets that only get ImGui's state.
    static GuiContext& current();

private:
    Platform platform_;
    std::shared_ptr<WakeSignal> wake_;
    bool repaint_requested_ = false;
    bool close_requested_ = false;
    std::uint64_t frames_ = 0;
    bool window_focused_ = true;
    bool close_shortcut_ = false;
    std::vector<AccessAction> accessible_actions_;
    float display_scale_;
    struct FontRebuild;
    std::unique_ptr<ImFontAtlas> atlas_;  // outlives the ImGui context that borrows it
    FontSet fonts_;
    std::shared_ptr<FontRebuild> font_rebuild_;  // the search under way, if any
    std::optional<RgbaImage> prepared_logo_;
    std::unique_ptr<FrameLog> frame_log_;
};

}  // namespace vornale
