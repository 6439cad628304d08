#pragma once
// The installer's own controls, drawn from ImGui primitives: letter-spaced outlined buttons, the
// step strip, the thin progress line, the toggle switch, the status badges, and the plain labels
// and link the screens are made of. All of them allocate at the current cursor of the current
// window and keep nothing between frames except the animation values and focus that ImGui stores
// per identity.

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/fonts.hpp"
#include "shell/frame_log.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

namespace vornale {

// Widths and heights of the design, in points.
inline constexpr float COLUMN_WIDTH = 312.0F;
inline constexpr float BUTTON_HOVER_FADE = 0.12F;

// Puts one space after every character and drops the last one: "GO BACK" -> "G O   B A C K".
// Characters are whole code points, never bytes.
std::string letter_spaced(std::string_view text);

// The default button of a screen takes the keyboard focus when its screen appears, so Enter and
// Space act on it at once.
enum class ButtonRole { Plain, Default };

Response styled_button(std::string_view label, std::string_view id, float width, float height,
                       ButtonRole role = ButtonRole::Plain);
void step_indicator(unsigned step);
// `name` says what progresses (the heading above the line).
void slim_progress_bar(float fraction, std::string_view name = "");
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
// How a text is told to assistive technology besides being drawn.
struct Spoken {
    std::string_view name;  // said instead of the drawn text (the plain words of a spaced one)
    std::string_view id;    // a text that changes in place (a percentage) keeps this identity
    bool live = false;      // news: said as soon as it appears or changes
};

// Where a label's lines stand: centred in the column, or from the layout cursor on.
enum class LineAlign { Centred, Left };
// A label wrapped at the column width, each line centred (or left-aligned) in the column.
void label(std::string_view text, TextStyle style, LineAlign align = LineAlign::Centred, const Spoken& spoken = {});
// A heading drawn letter-spaced ("I N S T A L L A T I O N   F A I L E D") and said in plain words.
void spaced_label(std::string_view words, TextStyle style, bool live = false);

// Starts a screen: the items after it belong to it (for assistive technology), and its default
// button takes the focus when it first appears. Call before the screen's first item.
void begin_screen(std::string_view name);
// Escape (outside a text field being edited), Ctrl+Q or Ctrl+W: the keys that close the window.
// Call before the first item of the frame.
bool close_keys_pressed();
// A label placed by an anchor point, outside the layout flow (captions inside controls).
void painted_text(std::string_view text, TextStyle style, ImVec2 anchor, ImVec2 align);

// A text link: always underlined in its own colour; the theme's link colour adds a second
// underline while the pointer is over it; clicking it reports a click.
Response hyperlink(std::string_view text, std::string_view id, TextStyle style);

// The outline drawn around the control whose keyboard focus is shown.
void draw_focus_ring(const Rect& rect, float rounding);
// What assistive technology asked of the control `id` this frame, taken into its response as a
// click or as the keyboard focus, shown.
void take_accessible_requests(std::string_view id, Response& response);

// Strokes are drawn on whole device pixels, at any display scale, so that a thin line shows its
// own colour. Where the line along an edge of `width` points has its centre: inside the edge, the
// edge being a rectangle's `min` side or its `max` side.
enum class RectSide { Min, Max };
float stroke_centre(float edge, float width, RectSide side);
// An outline of `width` points along the inside of `r`.
void add_rect_stroke(ImDrawList* list, const Rect& r, float rounding, Rgba colour, float width);

// Frame log (test builds): a read-only text, or a control with its rectangle, each with the
// style of its text.
LoggedStyle logged_style(const TextStyle& style);
LoggedRect logged_rect(const Rect& rect);
void log_shape(std::string_view kind, std::string_view text, const Rect& rect);
// A control: its kind, id and drawn text come with the response's rectangle and focus.
FrameLog::Item control_item(std::string_view kind, std::string_view id, std::string_view text, const Response& response,
                            std::optional<TextStyle> style = std::nullopt);
void log_item(FrameLog::Item item);

}  // namespace vornale
