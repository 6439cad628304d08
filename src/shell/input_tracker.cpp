#include "input_tracker.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>

namespace vornale {

namespace {

int button_index(std::uint8_t button) {
    switch (button) {
        case SDL_BUTTON_LEFT:
            return 0;
        case SDL_BUTTON_RIGHT:
            return 1;
        case SDL_BUTTON_MIDDLE:
            return 2;
        default:
            return -1;
    }
}

}  // namespace

void InputTracker::start_batch() {
    button_changed_.fill(false);
    key_changed_.fill(false);
    batch_mods_.reset();
}

bool InputTracker::fits_batch(const SDL_Event& e) const {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const auto code = static_cast<std::size_t>(e.key.keysym.scancode);
            if (code >= key_down_.size()) {
                return true;
            }
            const bool changes = key_down_[code] != (e.type == SDL_KEYDOWN);
            // The frame sees one set of modifiers: a chord released out of order (Ctrl before
            // A) must not lend the A the Ctrl's release.
            const bool other_mods = batch_mods_ && *batch_mods_ != (e.key.keysym.mod & CHORD_MODS);
            return !(changes && key_changed_[code]) && !other_mods;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const int i = button_index(e.button.button);
            if (i < 0) {
                return true;
            }
            const auto index = static_cast<std::size_t>(i);
            const bool changes = buttons_[index] != (e.type == SDL_MOUSEBUTTONDOWN);
            return !(changes && button_changed_[index]);
        }
        case SDL_MOUSEMOTION:
            // The frame sees one pointer position: where the buttons changed. A click and the
            // move away after it must not fall in one frame, or the release lands elsewhere.
            return std::none_of(button_changed_.begin(), button_changed_.end(), [](bool b) { return b; });
        default:
            return true;
    }
}

void InputTracker::apply(const SDL_Event& e) {
    ImGuiIO& io = ImGui::GetIO();
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const auto code = static_cast<std::size_t>(e.key.keysym.scancode);
            if (code < key_down_.size()) {
                const bool down = e.type == SDL_KEYDOWN;
                key_changed_[code] = key_changed_[code] || key_down_[code] != down;
                key_down_[code] = down;
            }
            // The backend asks SDL for the modifiers when it handles the event, by which time a
            // chord sent at once (Ctrl+A from an input tool or a remote desktop) is over.
            const Uint16 mod = e.key.keysym.mod;
            batch_mods_ = static_cast<Uint16>(mod & CHORD_MODS);
            io.KeyShift = (mod & KMOD_SHIFT) != 0;
            io.KeyCtrl = (mod & KMOD_CTRL) != 0;
            io.KeyAlt = (mod & KMOD_ALT) != 0;
            io.KeySuper = (mod & KMOD_GUI) != 0;
            break;
        }
        case SDL_MOUSEMOTION:
            pointer_inside_ = true;
            pointer_x_ = static_cast<float>(e.motion.x);
            pointer_y_ = static_cast<float>(e.motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            pointer_inside_ = true;
            pointer_x_ = static_cast<float>(e.button.x);
            pointer_y_ = static_cast<float>(e.button.y);
            if (const int i = button_index(e.button.button); i >= 0) {
                const auto index = static_cast<std::size_t>(i);
                const bool down = e.type == SDL_MOUSEBUTTONDOWN;
                button_changed_[index] = button_changed_[index] || buttons_[index] != down;
                buttons_[index] = down;
            }
            break;
        }
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
                pointer_inside_ = false;
            } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                // Releases that happen elsewhere never reach the window.
                buttons_.fill(false);
            }
            break;
        default:
            break;
    }
}

void InputTracker::override_io(float scale_down) const {
    ImGuiIO& io = ImGui::GetIO();
    const bool any_down = std::any_of(buttons_.begin(), buttons_.end(), [](bool b) { return b; });
    if (pointer_inside_ || any_down) {
        io.MousePos = ImVec2(pointer_x_ / scale_down, pointer_y_ / scale_down);
    } else {
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        io.MouseDown[i] = buttons_[i];
    }
}

}  // namespace vornale
