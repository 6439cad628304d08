#pragma once

#include <SDL.h>

#include <array>
#include <optional>

namespace vornale {

// The input state ImGui 1.86 sees as "down or up this frame", taken from the events themselves:
// SDL's own state is already ahead by whatever is still queued. A frame's batch ends before an
// event that would change a key or button a second time, so a press and its release never
// collapse into nothing, before the pointer moves on from where a button changed, and before a key
// event that comes with other modifiers than the batch's.
class InputTracker {
public:
    // False when `e` has to wait for the next batch.
    bool fits_batch(const SDL_Event& e) const;
    // Records `e`, after the toolkit backend saw it; fixes what the backend got wrong.
    void apply(const SDL_Event& e);
    void start_batch();
    // After the backend's NewFrame, which reads the pointer and buttons from SDL's global state.
    void override_io(float scale_down) const;

private:
    static constexpr int BUTTONS = 3;
    static constexpr Uint16 CHORD_MODS = KMOD_SHIFT | KMOD_CTRL | KMOD_ALT | KMOD_GUI;
    std::array<bool, BUTTONS> buttons_{};
    std::array<bool, BUTTONS> button_changed_{};
    std::array<bool, SDL_NUM_SCANCODES> key_down_{};
    std::array<bool, SDL_NUM_SCANCODES> key_changed_{};
    std::optional<Uint16> batch_mods_;  // the modifiers of this batch's key events
    bool pointer_inside_ = false;
    float pointer_x_ = 0.0F;
    float pointer_y_ = 0.0F;
};

}  // namespace vornale
