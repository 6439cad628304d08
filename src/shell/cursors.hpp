#pragma once
// The pointer shapes the toolkit asks for, set by the shell rather than by the toolkit's SDL
// backend: where the desktop's cursor theme lacks a shape, the window shows one of its own pixels
// instead of crashing inside SDL's Wayland driver.

#include <SDL.h>
#include <imgui.h>

#include <array>

namespace vornale {

class Cursors {
public:
    // `check_theme`: look the shapes up in the cursor theme (Wayland); otherwise SDL's own
    // shapes are trusted (X11 always has them).
    explicit Cursors(bool check_theme);
    Cursors(const Cursors&) = delete;
    Cursors& operator=(const Cursors&) = delete;
    ~Cursors();

    // The shape the last frame asked for; SDL is told only when it changes.
    void show(ImGuiMouseCursor shape);

private:
    std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors_{};
    ImGuiMouseCursor shown_ = ImGuiMouseCursor_None;
};

}  // namespace vornale
