#pragma once
// The installer's own controls, drawn from ImGui primitives: letter-spaced outlined buttons, the
// step strip, the thin progress line, the toggle switch, the status badges, and the plain labels
// and link the screens are made of. All of them allocate at the current cursor of the current
// window and keep nothing between frames except the animation values and focus that ImGui stores
// per identity.

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <string_view>

#include "app/fonts.hpp"
#include "app/theme.hpp"

namespace vornale {

// What an allocation reports back.
struct Response {
    ImRect rect;
    ImGuiID id = 0;
    bool hovered = false;  // the pointer is over it
    bool clicked = false;  // a primary click: by the mouse, or Space / Enter while it has focus
    bool focused = false;  // it has keyboard focus and the focus is shown
    bool changed = false;  // the value it edits changed this frame
};

// Widths and heights of the design, in points.
inline constexpr float kColumnWidth = 312.0F;
inline constexpr float kButtonHoverFade = 0.12F;

// Puts one space after every character and drops the last one: "GO BACK" -> "G O   B A C K".
// Characters are whole code points, never bytes.
std::string letter_spaced(std::string_view text);

// The toolkit's boolean animation: a value per identity that runs from 0 to 1 (or back) at a
// constant rate, taking `duration` seconds for the full run, and reverses from wherever it is.
// The first call for an identity starts at the target. While it moves it asks for the next frame.
float animate_bool(ImGuiID id, bool target, float duration);

// Allocates exactly `size` at the cursor. With an id the area takes clicks and keyboard focus
// (Tab reaches it, Space and Enter click it); with id 0 it only takes space.
Response allocate_exact(ImVec2 size, ImGuiID id = 0);

Response styled_button(std::string_view label, std::string_view id, float width, float height);
void step_indicator(unsigned step);
void slim_progress_bar(float fraction);
Response shortcut_toggle(bool& create_shortcut);
void success_badge();
void failure_badge();

// ---- layout helpers of the screens -----------------------------------------------------------

// The panel's content column: left edge and width.
float column_left();
// Extra vertical space, on top of the item spacing the previous item already added.
void add_space(float points);
// Moves the cursor so that the next item, `width` wide, sits in the middle of the column.
void centre_next(float width);

struct TextStyle {
    FontFamily family = FontFamily::Proportional;
    float size = 12.5F;
    Rgba colour{255, 255, 255, 255};
};

// Width of `text` on one line.
float text_width(std::string_view text, TextStyle style);
// A label wrapped at the column width, each line centred (or left-aligned) in the column.
void label(std::string_view text, TextStyle style, bool centred = true);
// A label placed by an anchor point, outside the layout flow (captions inside controls).
void painted_text(std::string_view text, TextStyle style, ImVec2 anchor, ImVec2 align);

// A text link: always underlined in its own colour; the theme's link colour adds a second
// underline while the pointer is over it; clicking it reports a click.
Response hyperlink(std::string_view text, std::string_view id, TextStyle style);

// The outline drawn around the control that has keyboard focus.
void draw_focus_ring(const ImRect& rect, float rounding);
// True when `id` holds keyboard focus and the focus is shown (keyboard in use).
bool has_visible_focus(ImGuiID id);

// Frame log (test builds): record a read-only text, or a control with its rectangle.
void log_text(std::string_view text);
void log_control(std::string_view kind, std::string_view id, std::string_view text,
                 const Response& response);

// Every focusable item that is not allocated through allocate_exact (the text field) reports
// itself here after it was submitted, so Tab knows the focus is still on screen.
void note_nav_focus(ImGuiID id);

// Call once per frame before the first widget: makes Tab move on from a focused button, toggle
// or link (ImGui 1.86 only moves on from an active text field and otherwise restarts at the
// first item), and makes a Tab show the focus even after the mouse was used.
void prepare_keyboard_navigation();

}  // namespace vornale
