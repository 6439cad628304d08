/*
 * Paints the installer's buttons, switch, links, text, progress marks and badges into the ImGui
 * window's draw list, and leaves placement and input to allocate_exact. A control first takes its
 * rectangle and input from there, then merges in requests waiting in GuiContext, and only then
 * paints, so its colours and ring show the final state. Text and shapes share the window's layout
 * cursor, which the layout helpers move between items. When GuiContext has a frame log, what was
 * drawn is recorded there as well. begin_screen has to come before a screen's controls, because
 * the default button takes the focus that begin_screen marks as due.
 */
#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "shell/gui_context.hpp"
#include "ui/palette.hpp"

namespace vornale {

namespace {

ImVec2 snap_to_pixels(ImVec2 p) {
    // Text at a fractional pixel position is resampled and looks soft.
    const float scale = GuiContext::current().display_scale();
    // Rounds in device pixels, then goes back to points: at a scale of 1.5, 10.5 becomes 15.75,
    // then 16, then about 10.67.
    return {std::round(p.x * scale) / scale, std::round(p.y * scale) / scale};
}

ImFont* font_for(const TextStyle& style) {
    return GuiContext::current().fonts().get(style.family, style.size);
}

// Measures without wrapping: a wrap width of zero turns it off. The end pointer is passed along,
// so the text needs no terminating zero.
ImVec2 text_size(ImFont* font, float size, const char* begin, const char* end) {
    return font->CalcTextSizeA(size, std::numeric_limits<float>::max(), 0.0F, begin, end);
}

// Never zero or negative, because stroke_centre divides by it.
float device_scale() {
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
    return scale > 0.0F ? scale : 1.0F;
}

// Whole device pixels a stroke of `width` points covers: at least one.
float device_width(float width, float scale) {
    // A 1-point stroke covers 1 pixel at a scale of 1.25 and 2 pixels at 1.5.
    return std::max(1.0F, std::round(width * scale));
}

// Device positions a hair off a whole pixel count as that pixel, so float noise in a layout
// does not move a line by a pixel.
constexpr float PIXEL_SLACK = 1e-3F;

}  // namespace

// Gives the coordinate, in points, where a stroke's centre line must run to start on a whole
// device pixel at this edge and extend inwards. With width 1 and scale 1, edges at 10 and 50 give
// 10.5 and 49.5. At scale 1.5 the stroke is 2 pixels wide, so a Min edge at 10 is device 15, its
// centre 16, or about 10.67 points. With the slack, a Min edge at device 14.9995 still counts as
// 15 and not 14.
float stroke_centre(float edge, float width, RectSide side) {
    const float scale = device_scale();
    const float half = device_width(width, scale) / 2.0F;
    const float device = edge * scale;
    return (side == RectSide::Min ? std::floor(device + PIXEL_SLACK) + half : std::ceil(device - PIXEL_SLACK) - half) /
           scale;
}

void add_rect_stroke(ImDrawList* list, const Rect& r, float rounding, Rgba colour, float width) {
    // A stroke centred on a pixel edge is smeared over two pixels at half strength: the path runs
    // through the centres of the outermost whole pixels inside the rectangle (through a pixel
    // edge for an even device width). ImGui lays its path half a point inside the corners it is
    // given.
    const ImVec2 min(stroke_centre(r.min.x, width, RectSide::Min), stroke_centre(r.min.y, width, RectSide::Min));
    const ImVec2 max(stroke_centre(r.max.x, width, RectSide::Max), stroke_centre(r.max.y, width, RectSide::Max));
    // The half point outwards cancels the one ImGui takes inwards: a path wanted at 10.5 is passed
    // as 10 on the min side.
    list->AddRect(min - ImVec2(0.5F, 0.5F), max + ImVec2(0.5F, 0.5F), to_imgui(colour), rounding,
                  ImDrawFlags_RoundCornersAll, width);
}

// Puts a space between characters, not bytes, so a multi-byte UTF-8 character stays whole. "OK"
// becomes "O K", and a space between two words becomes three. The loop moves on by the decoded
// length, so that must be at least one.
std::string letter_spaced(std::string_view text) {
    std::string out;
    // Enough for any input: a character of n bytes grows to n + 1, which is at most 2n.
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode_utf8(text, i).length;
        out.append(text.substr(i, n));
        out += ' ';
        i += n;
    }
    // Drops the space after the last character, which would push centred text off to the left.
    // Empty input has none, and pop_back on an empty string is undefined.
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

// Paints outside the control's own rectangle, so the layout has to leave at least 3 points free
// around it. The rounding grows with the gap, 8 to 11 for a button, to keep the corners
// concentric. As the stroke runs inwards from the widened edge, a 2-point line leaves 1 point
// clear next to the control.
void draw_focus_ring(const Rect& rect, float rounding) {
    constexpr float GAP = 3.0F;
    // Two whole points: a thinner line is anti-aliased to a fraction of its colour and falls
    // below the 3:1 contrast with the panel that a focus indicator needs.
    constexpr float WIDTH = 2.0F;
    ImDrawList* list = ImGui::GetWindowDrawList();
    add_rect_stroke(list, Rect{rect.min - ImVec2(GAP, GAP), rect.max + ImVec2(GAP, GAP)}, rounding + GAP, ACCENT,
                    WIDTH);
}

// Call this after allocate_exact, which fills the response, and before anything reads clicked,
// focused or ring. A requested click then runs through the same code as one by pointer or key.
void take_accessible_requests(std::string_view id, Response& response) {
    GuiContext& context = GuiContext::current();
    if (context.take_accessible_click(id)) {
        response.clicked = true;
    }
    if (context.take_accessible_focus(id)) {
        place_focus(response.id, FocusShown::Now);
        // allocate_exact read the focus before place_focus moved it, so the response is brought up
        // to date by hand for this frame.
        response.focused = response.ring = true;
    }
}

Response styled_button(std::string_view label, std::string_view id, float width, float height, ButtonRole role) {
    // Both ends are passed because a string_view need not end in a zero.
    const ImGuiID widget_id = ImGui::GetID(id.data(), id.data() + id.size());
    Response r = allocate_exact(ImVec2(width, height), widget_id);
    // The role is tested first, so an ordinary button drawn earlier does not use up the focus owed
    // to the default one. The focus arrives after allocate_exact looked for it, hence the update
    // of the response; the ring is asked for separately because this focus may stay hidden until a
    // key is used.
    if (role == ButtonRole::Default && take_default_focus(widget_id)) {
        r.focused = true;
        r.ring = has_visible_focus(widget_id);
    }
    take_accessible_requests(id, r);
    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    // Keyboard focus, shown, lights the button up the way the pointer does.
    const float t = animate_bool(widget_id, r.hovered || r.ring, BUTTON_HOVER_FADE);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(r.rect.min, r.rect.max, to_imgui(BUTTON_FILL), 8.0F);
    add_rect_stroke(list, r.rect, 8.0F, blend_linear(BUTTON_OUTLINE_IDLE, WHITE, t), 1.0F);
    const std::string caption = letter_spaced(label);
    const TextStyle caption_style{FontFamily::OutfitMedium, 11.0F, blend_linear(BUTTON_TEXT_IDLE, WHITE, t)};
    painted_text(caption, caption_style, r.rect.centre(), ImVec2(0.5F, 0.5F));
    if (r.ring) {
        draw_focus_ring(r.rect, 8.0F);
    }
    FrameLog::Item item = control_item("button", id, caption, r, caption_style);
    // The log's text is the spaced caption as painted; its name is the plain label, "Next" rather
    // than "N e x t".
    item.name = label;
    item.is_default = role == ButtonRole::Default;
    log_item(std::move(item));
    return r;
}

// Segments before the step are white, the step's own is in the accent colour and later ones are
// idle. Steps count from zero: step 2 gives two white, one accent, one idle, and a step of 4 or
// more turns all four white.
void step_indicator(unsigned step) {
    const Response r = allocate_exact(ImVec2(COLUMN_WIDTH, 3.0F));
    log_shape("strip", std::to_string(step), r.rect);
    // Four segments of 76.5 points and three gaps of 2 make 312, the width of the content column.
    // The numbers are fixed, so they must be changed together with COLUMN_WIDTH.
    constexpr float EDGES[4][2] = {{0.0F, 76.5F}, {78.5F, 155.0F}, {157.0F, 233.5F}, {235.5F, 312.0F}};
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (unsigned i = 0; i < 4; ++i) {
        const Rgba colour = i < step ? WHITE : i == step ? ACCENT : SEGMENT_IDLE;
        list->AddRectFilled(ImVec2(r.rect.min.x + EDGES[i][0], r.rect.min.y),
                            ImVec2(r.rect.min.x + EDGES[i][1], r.rect.max.y), to_imgui(colour));
    }
}

void slim_progress_bar(float fraction, std::string_view name) {
    const Response r = allocate_exact(ImVec2(COLUMN_WIDTH, 2.0F));
    FrameLog::Item item;
    item.kind = "bar";
    item.text = std::to_string(fraction);
    item.rect = logged_rect(r.rect);
    item.name = name;
    // The log gets the fraction as passed in, while the drawing below limits it: 1.2 is logged as
    // 1.2 and drawn as a full bar.
    item.value = fraction;
    log_item(std::move(item));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(r.rect.min, r.rect.max, to_imgui(TRACK_DARK));
    // Written so that NaN, like anything not above zero, draws no fill.
    const float w = fraction > 0.0F ? std::min(fraction, 1.0F) * COLUMN_WIDTH : 0.0F;
    if (w > 0.0F) {
        list->AddRectFilled(r.rect.min, ImVec2(r.rect.min.x + w, r.rect.max.y), to_imgui(ACCENT));
        // The dot marking the head has a radius of 2 on a bar 2 points high, so it stands out 1
        // point above and below.
        list->AddCircleFilled(ImVec2(r.rect.min.x + w, r.rect.centre().y), 2.0F, to_imgui(WHITE), 12);
    }
}

// The whole row is the click target, not just the switch. The caller's value is flipped here, and
// changed is set only in the frame of the flip.
Response shortcut_toggle(bool& create_shortcut) {
    const ImGuiID id = ImGui::GetID("shortcut_toggle");
    Response r = allocate_exact(ImVec2(COLUMN_WIDTH, 24.0F), id);
    take_accessible_requests("shortcut_toggle", r);
    // The flip comes before animate_bool and the painting, so the fade gets its new target and the
    // border its new state in the same frame.
    if (r.clicked) {
        create_shortcut = !create_shortcut;
        r.changed = true;
    }
    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    const float t = animate_bool(id, create_shortcut, ANIMATION_TIME);
    // A track 30 by 16 points at the right end of the row, centred vertically: 4 points are left
    // above and below in the 24-point row.
    const Rect track{ImVec2(r.rect.max.x - 30.0F, r.rect.min.y + (r.rect.height() - 16.0F) / 2),
                     ImVec2(r.rect.max.x, r.rect.min.y + (r.rect.height() - 16.0F) / 2 + 16.0F)};
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(track.min, track.max, to_imgui(blend_linear(TOGGLE_OFF, ACCENT, t)), 8.0F);
    if (!create_shortcut) {
        add_rect_stroke(list, track, 8.0F, TOGGLE_BORDER, 1.0F);
    }
    // The knob's centre stays 8 points from either end, half the track's height, so it travels 14
    // points: t = 0.5 puts it 15 points in, the middle of the track.
    const float knob_x = (track.min.x + 8.0F) + ((track.max.x - 8.0F) - (track.min.x + 8.0F)) * t;
    list->AddCircleFilled(ImVec2(knob_x, track.centre().y), 5.5F, to_imgui(WHITE), 20);
    const TextStyle caption_style{FontFamily::Proportional, 12.0F, r.hovered ? WHITE : TOGGLE_TEXT_IDLE};
    painted_text("CREATE DESKTOP SHORTCUT", caption_style, ImVec2(r.rect.min.x, r.rect.centre().y), ImVec2(0.0F, 0.5F));
    if (r.ring) {
        // Around the whole row, text and switch: a ring around the switch alone is lost against
        // the track, which is the same blue when on.
        draw_focus_ring(r.rect, 6.0F);
    }
    FrameLog::Item item = control_item("toggle", "shortcut_toggle", "CREATE DESKTOP SHORTCUT", r, caption_style);
    item.on = create_shortcut;
    log_item(std::move(item));
    return r;
}

namespace {

// Draws the two rings shared by both badges and hands back the centre and width from which the
// caller sizes its mark. For a 56-point badge the radii are 28 and 24.64.
void badge_rings(const Rect& rect, Rgba colour, ImVec2& centre, float& w) {
    centre = rect.centre();
    w = rect.width();
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The faint outer ring is 20 % of the colour; it sits on the panel, where the premultiplied
    // colour composites to an opaque one ImGui can draw.
    // (ImGui strokes a circle half a point inside its radius; the design centres it on it.)
    list->AddCircle(centre, 0.5F * w + 0.5F, to_imgui(over_panel(scale_linear(colour, 0.2F))), 64, 1.0F);
    list->AddCircle(centre, 0.44F * w + 0.5F, to_imgui(colour), 64, 1.5F);
}

}  // namespace

void success_badge() {
    const Response r = allocate_exact(ImVec2(56.0F, 56.0F));
    log_shape("badge", "success", r.rect);
    ImVec2 c;
    float w = 0.0F;
    badge_rings(r.rect, ACCENT, c, w);
    // The tick is sized from the badge: at 56 points s is 8.96, and the stroke runs from (-8.96,
    // 0) through about (-2.69, 6.27) to (8.96, -4.48) around the centre, with y growing downwards.
    const float s = 0.16F * w;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = to_imgui(ACCENT);
    list->AddLine(ImVec2(c.x - s, c.y), ImVec2(c.x - 0.3F * s, c.y + 0.7F * s), colour, 2.5F);
    list->AddLine(ImVec2(c.x - 0.3F * s, c.y + 0.7F * s), ImVec2(c.x + s, c.y - 0.5F * s), colour, 2.5F);
}

void failure_badge() {
    const Response r = allocate_exact(ImVec2(56.0F, 56.0F));
    log_shape("badge", "failure", r.rect);
    ImVec2 c;
    float w = 0.0F;
    badge_rings(r.rect, ERROR_RED, c, w);
    // Half the side of the cross: 10.08 points for a 56-point badge.
    const float d = 0.18F * w;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = to_imgui(ERROR_RED);
    list->AddLine(ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), colour, 2.5F);
    list->AddLine(ImVec2(c.x + d, c.y - d), ImVec2(c.x - d, c.y + d), colour, 2.5F);
}

// ---- layout helpers ------------------------------------------------------------------------

float column_left() {
    return content_left();
}

// Comes on top of the item spacing ImGui adds after an item, 3 points vertically in the installed
// theme. A negative value moves the cursor up.
void add_space(float points) {
    set_layout_cursor(layout_cursor() + ImVec2(0.0F, points));
}

// Moves only x, and only for the item that follows, since ImGui returns to the start of the line
// after it. The width must be known beforehand: 112 points in a 312-point column start 100 points
// in.
void centre_next(float width) {
    set_layout_cursor(ImVec2(column_left() + (COLUMN_WIDTH - width) / 2.0F, layout_cursor().y));
}

float text_width(std::string_view text, TextStyle style) {
    return text_size(font_for(style), style.size, text.data(), text.data() + text.size()).x;
}

// Paints without reserving any space, so the layout cursor stays put. The align fractions say
// which point of the text lands on the anchor: (0.5, 0.5) centres it, (0, 0.5) puts the middle of
// its left edge there.
void painted_text(std::string_view text, TextStyle style, ImVec2 anchor, ImVec2 align) {
    ImFont* font = font_for(style);
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 size = text_size(font, style.size, begin, end);
    const ImVec2 pos = snap_to_pixels(anchor - ImVec2(size.x * align.x, size.y * align.y));
    ImGui::GetWindowDrawList()->AddText(font, style.size, pos, to_imgui(style.colour), begin, end);
}

// Paints the lines first and reserves their rectangle afterwards, because the size is known only
// once the text is wrapped. Each line advances by the font size. An empty paragraph still takes
// one line, so "a", two line feeds and "b" make three lines.
void label(std::string_view text, TextStyle style, LineAlign align, const Spoken& spoken) {
    ImFont* font = font_for(style);
    // The wrapping function takes a factor relative to the font's own size, not a size in points.
    const float scale = style.size / font->FontSize;
    const bool centred = align == LineAlign::Centred;
    const float left = centred ? column_left() : layout_cursor().x;
    const float top = layout_cursor().y;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = to_imgui(style.colour);

    float y = top;
    float widest = 0.0F;
    const char* s = text.data();
    const char* const end = s + text.size();
    // Paragraphs split at line feeds, each wrapped at the column width.
    while (true) {
        const char* paragraph_end = std::find(s, end, '\n');
        const char* p = s;
        do {
            const char* line_end =
                p < paragraph_end ? font->CalcWordWrapPositionA(scale, p, paragraph_end, COLUMN_WIDTH) : paragraph_end;
            // Not even one character fits. Taking one whole character anyway keeps the loop moving
            // and does not cut a UTF-8 sequence in two.
            if (line_end == p && p < paragraph_end) {
                line_end = p + decode_utf8(std::string_view(p, static_cast<std::size_t>(paragraph_end - p)), 0).length;
            }
            // Spaces at the end of a line are neither measured nor drawn; they would shift a
            // centred line to the left.
            const char* visible_end = line_end;
            while (visible_end > p && visible_end[-1] == ' ') {
                --visible_end;
            }
            const float w = text_size(font, style.size, p, visible_end).x;
            widest = std::max(widest, w);
            const float x = centred ? left + (COLUMN_WIDTH - w) / 2.0F : left;
            list->AddText(font, style.size, snap_to_pixels(ImVec2(x, y)), colour, p, visible_end);
            y += style.size;
            p = line_end;
            // Spaces at the break belong to neither line, so the next one starts with its word.
            while (p < paragraph_end && *p == ' ') {
                ++p;
            }
        } while (p < paragraph_end);
        if (paragraph_end == end) {
            break;
        }
        s = paragraph_end + 1;
    }
    const float x0 = centred ? left + (COLUMN_WIDTH - widest) / 2.0F : left;
    // Back to the top left of the painted block, so that the reserved and logged rectangle
    // encloses the text and the next item follows below it.
    set_layout_cursor(ImVec2(x0, top));
    const Response r = allocate_exact(ImVec2(widest, y - top));
    if (GuiContext::current().frame_log() != nullptr) {
        FrameLog::Item item;
        item.kind = "label";
        item.id = spoken.id;
        item.text = text;
        item.rect = logged_rect(r.rect);
        item.style = logged_style(style);
        item.name = spoken.name;
        item.live = spoken.live;
        log_item(std::move(item));
    }
}

void spaced_label(std::string_view words, TextStyle style, bool live) {
    // The spaced string is a temporary that lives until label returns. The unspaced words go along
    // as the spoken name.
    label(letter_spaced(words), style, LineAlign::Centred, {.name = words, .id = {}, .live = live});
}

// Call it every frame, inside the window, before the screen's controls. The focus falls due only
// when the name differs from the last one; the same name changes nothing in the focus state.
void begin_screen(std::string_view name) {
    begin_screen(ImGui::GetID(name.data(), name.data() + name.size()));
    if (FrameLog* log = GuiContext::current().frame_log()) {
        log->begin_scope(name);
    }
}

bool close_keys_pressed() {
    // Escape counts only while no ImGui item is active, so pressing it in a field being edited
    // does not close. The shortcut has no such condition here.
    return escape_pressed() || GuiContext::current().close_shortcut();
}

// Only draws and reports: acting on the click is up to the caller. The clickable area is exactly
// the measured size of the text.
Response hyperlink(std::string_view text, std::string_view id, TextStyle style) {
    ImFont* font = font_for(style);
    const ImVec2 size = text_size(font, style.size, text.data(), text.data() + text.size());
    const ImGuiID widget_id = ImGui::GetID(id.data(), id.data() + id.size());
    Response r = allocate_exact(size, widget_id);
    take_accessible_requests(id, r);
    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 pos = snap_to_pixels(r.rect.min);
    list->AddText(font, style.size, pos, to_imgui(style.colour), text.data(), text.data() + text.size());
    // Placed from the snapped text position and kept inside the text's bottom edge: at scale 1, a
    // bottom at 32 puts the line at 31.5, filling the last pixel row.
    const float underline_y = stroke_centre(pos.y + size.y, 1.0F, RectSide::Max);
    // Hovering recolours the underline only; the text keeps its style's colour.
    const Rgba underline = r.hovered ? HYPERLINK : style.colour;
    list->AddLine(ImVec2(pos.x, underline_y), ImVec2(pos.x + size.x, underline_y), to_imgui(underline), 1.0F);
    if (r.ring) {
        draw_focus_ring(r.rect, 3.0F);
    }
    log_item(control_item("link", id, text, r, style));
    return r;
}

LoggedStyle logged_style(const TextStyle& style) {
    // The colour is logged as the style holds it, without the conversion to_imgui makes for
    // drawing.
    return {font_key(style.family), style.size, {style.colour.r, style.colour.g, style.colour.b, style.colour.a}};
}

LoggedRect logged_rect(const Rect& rect) {
    // Position and size instead of two corners: (10, 20) to (40, 60) becomes 10, 20, 30, 40.
    return {rect.min.x, rect.min.y, rect.width(), rect.height()};
}

void log_shape(std::string_view kind, std::string_view text, const Rect& rect) {
    if (FrameLog* log = GuiContext::current().frame_log()) {
        log->shape(kind, text, logged_rect(rect));
    }
}

// Fills in what the controls have in common; name, on and is_default are left to the caller. Build
// it after the focus and accessible requests are dealt with, since focused and ring are copied at
// this point.
FrameLog::Item control_item(std::string_view kind, std::string_view id, std::string_view text, const Response& response,
                            std::optional<TextStyle> style) {
    FrameLog::Item item;
    item.kind = kind;
    item.id = id;
    item.text = text;
    item.rect = logged_rect(response.rect);
    item.focused = response.focused;
    item.ring = response.ring;
    if (style) {
        item.style = logged_style(*style);
    }
    return item;
}

// Does nothing without a frame log, so callers need not check. The item is taken by value and
// moved on, which spares a copy when the caller moves it in.
void log_item(FrameLog::Item item) {
    if (FrameLog* log = GuiContext::current().frame_log()) {
        log->add(std::move(item));
    }
}

}  // namespace vornale
