#pragma once
// The few things the installer's widgets need from the GUI toolkit beyond its public interface:
// the layout cursor, exact-size items with clicks and keyboard focus, and the focus rules. Only
// toolkit.cpp reaches into the toolkit's internals, for the one version it was written against.

#include <imgui.h>

#include <optional>

namespace vornale {

// Point arithmetic for the widgets' geometry (the toolkit keeps its own among its internals).
inline ImVec2 operator+(ImVec2 a, ImVec2 b) {
    return {a.x + b.x, a.y + b.y};
}
inline ImVec2 operator-(ImVec2 a, ImVec2 b) {
    return {a.x - b.x, a.y - b.y};
}
inline ImVec2 operator*(ImVec2 a, float k) {
    return {a.x * k, a.y * k};
}

struct Rect {
    ImVec2 min;
    ImVec2 max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 size() const { return {width(), height()}; }
    ImVec2 centre() const { return {(min.x + max.x) / 2.0F, (min.y + max.y) / 2.0F}; }
};

// What an allocation reports back.
struct Response {
    Rect rect;
    ImGuiID id = 0;
    bool hovered = false;  // the pointer is over it
    bool clicked = false;  // a primary click: by the mouse, or Space / Enter while it has focus
    bool focused = false;  // it has keyboard focus
    bool ring = false;     // it has keyboard focus and the focus is shown (the keyboard is in use)
    bool changed = false;  // the value it edits changed this frame
};

// The current window's layout cursor: where the next item goes.
ImVec2 layout_cursor();
void set_layout_cursor(ImVec2 position);
// Left edge of the current window's content.
float content_left();
// The current window's outer rectangle.
Rect window_rect();

// Allocates exactly `size` at the cursor. With an id the area takes clicks and keyboard focus
// (Tab reaches it, Space and Enter click it); with id 0 it only takes space.
Response allocate_exact(ImVec2 size, ImGuiID id = 0);

// The toolkit's boolean animation: a value per identity that runs from 0 to 1 (or back) at a
// constant rate, taking `duration` seconds for the full run, and reverses from wherever it is.
// The first call for an identity starts at the target. While it moves it asks for the next frame.
float animate_bool(ImGuiID id, bool target, float duration);

// True when `id` holds keyboard focus and the focus is shown (keyboard in use).
bool has_visible_focus(ImGuiID id);
// True when `id` holds keyboard focus, shown or not (after a click, or where a screen put it).
bool has_focus(ImGuiID id);
// Gives `id`, the item submitted last, the keyboard focus, shown at once or as soon as the keyboard
// is used. Tab moves on from it.
enum class FocusShown { Now, OnKeyboardUse };
void place_focus(ImGuiID id, FocusShown shown);

// Call once per frame, before the screen's first item: which screen is drawn. True on the first
// frame of a screen, which then owes its default control the focus.
bool begin_screen(ImGuiID screen);
// The default control of the screen being drawn, right after it was submitted: takes the focus
// the screen owes it, unless the user has put the focus on another control of this screen first
// (the default control came later than the screen). True when it took it.
bool take_default_focus(ImGuiID id);
// Escape came in while no text field was being edited (in a field Escape undoes the edit).
// Call before the first item of the frame.
bool escape_pressed();
// Every focusable item that is not allocated through allocate_exact (the text field) reports
// itself here after it was submitted, so Tab knows the focus is still on screen.
void note_nav_focus(ImGuiID id);
// Call once per frame before the first widget: makes Tab move on from a focused button, toggle
// or link (ImGui 1.86 only moves on from an active text field and otherwise restarts at the
// first item), and makes a Tab show the focus even after the mouse was used.
void prepare_keyboard_navigation();

// Where the caret of the text field `id` is, in characters, while it is being edited.
std::optional<int> text_cursor(ImGuiID id);

// A text field that is being edited writes its own copy back when it stops; clearing the active
// item makes it take the value it is given instead.
void stop_editing(ImGuiID id);

}  // namespace vornale
