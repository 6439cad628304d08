#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/gui_context.hpp"
#include "ui/palette.hpp"

namespace vornale {

namespace {

// An animation step never covers more than this, so the first frame after a long idle spell
// does not finish a fade in one jump.
constexpr float kMaxAnimationStep = 0.1F;

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) {
        return 4;
    }
    if (lead >= 0xE0 && lead < 0xF0) {
        return 3;
    }
    if (lead >= 0xC0 && lead < 0xE0) {
        return 2;
    }
    return 1;
}

ImVec2 snap_to_pixels(ImVec2 p) {
    // Text at a fractional pixel position is resampled and looks soft.
    const float scale = GuiContext::current().display_scale();
    return {std::round(p.x * scale) / scale, std::round(p.y * scale) / scale};
}

ImFont* font_for(const TextStyle& style) {
    return GuiContext::current().fonts().get(style.family, style.size);
}

ImVec2 text_size(ImFont* font, float size, const char* begin, const char* end) {
    return font->CalcTextSizeA(size, std::numeric_limits<float>::max(), 0.0F, begin, end);
}

// Key under which a widget's id keeps the frame it last held navigation focus.
ImGuiID nav_alive_key() { return ImHashStr("##nav_alive"); }
// Key under which the window keeps the control the pointer last pressed.
ImGuiID pointer_focus_key() { return ImHashStr("##pointer_focus"); }

bool enter_pressed() {
    const ImGuiIO& io = ImGui::GetIO();
    return ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Enter], false) ||
           ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_KeyPadEnter], false);
}

void add_rect_stroke(ImDrawList* list, const ImRect& r, float rounding, Rgba colour,
                     float width) {
    // ImGui strokes along a path half a point inside the rectangle; the design's strokes are
    // centred on its edge.
    list->AddRect(r.Min - ImVec2(0.5F, 0.5F), r.Max + ImVec2(0.5F, 0.5F), to_imgui(colour), rounding,
                  ImDrawFlags_RoundCornersAll, width);
}

}  // namespace

void note_nav_focus(ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    if (id != 0 && g.NavId == id) {
        ImGui::GetStateStorage()->SetInt(nav_alive_key(), g.FrameCount);
    }
}

std::string letter_spaced(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n =
            std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        out.append(text.substr(i, n));
        out += ' ';
        i += n;
    }
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

float animate_bool(ImGuiID id, bool target, float duration) {
    // Values, not references: a reference into the storage dies when the next key is inserted.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID value_key = ImHashStr("##anim_value", 0, id);
    const ImGuiID target_key = ImHashStr("##anim_target", 0, id);
    const float goal = target ? 1.0F : 0.0F;
    const int wanted = target ? 1 : 0;
    float value = storage->GetFloat(value_key, std::numeric_limits<float>::quiet_NaN());
    const int last_target = storage->GetInt(target_key, -1);
    if (std::isnan(value)) {
        value = goal;
    } else if (last_target == wanted && value != goal) {
        // (The frame that flips the target shows the value where it stands, so a fade reversed
        // halfway runs back from halfway.)
        const float step = std::min(ImGui::GetIO().DeltaTime, kMaxAnimationStep) / duration;
        value = target ? std::min(1.0F, value + step) : std::max(0.0F, value - step);
    }
    storage->SetFloat(value_key, value);
    storage->SetInt(target_key, wanted);
    if (value != goal) {
        GuiContext::current().request_repaint();
    }
    return value;
}

bool has_visible_focus(ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    return id != 0 && g.NavId == id && !g.NavDisableHighlight && g.NavWindow != nullptr &&
           g.NavWindow == g.CurrentWindow;
}

void prepare_keyboard_navigation() {
    ImGuiContext& g = *GImGui;
    const bool tabbing = g.NavMoveScoringItems &&
                         (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0 &&
                         (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi) == 0;
    if (!tabbing) {
        return;
    }
    // ImGui starts over at the first item unless a text field is being edited. From a control
    // that holds the focus the user gave it (by keyboard, or by pressing it) and that was on
    // screen last frame, Tab moves on to the next one instead. (ImGui also parks the focus on the
    // first item when the window opens; that one is not the user's and Tab starts there.)
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const bool focus_on_screen =
        g.NavId != 0 && storage->GetInt(nav_alive_key(), -1) == g.FrameCount - 1;
    const bool users_focus =
        !g.NavDisableHighlight || static_cast<ImGuiID>(storage->GetInt(pointer_focus_key(), 0)) == g.NavId;
    if (g.NavTabbingDir == 0 && focus_on_screen && users_focus) {
        g.NavTabbingDir = +1;
    }
    g.NavDisableHighlight = false;
}

Response allocate_exact(ImVec2 size, ImGuiID id) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    Response r;
    r.id = id;
    r.rect = ImRect(window->DC.CursorPos, window->DC.CursorPos + size);
    ImGui::ItemSize(size);
    if (id == 0) {
        ImGui::ItemAdd(r.rect, 0);
        return r;
    }
    // Inputable makes the item a Tab stop; ImGui 1.86 otherwise tabs only through text fields.
    if (!ImGui::ItemAdd(r.rect, id, nullptr, ImGuiItemFlags_Inputable)) {
        return r;
    }
    bool held = false;
    r.clicked = ImGui::ButtonBehavior(r.rect, id, &r.hovered, &held,
                                      ImGuiButtonFlags_NoHoveredOnFocus);
    if (held && GImGui->ActiveIdSource == ImGuiInputSource_Mouse) {
        ImGui::GetStateStorage()->SetInt(pointer_focus_key(), static_cast<int>(id));
    }
    note_nav_focus(id);
    r.focused = has_visible_focus(id);
    // Space clicks through ImGui's navigation; Enter is the other key people press on a button.
    if (r.focused && GImGui->ActiveId == 0 && enter_pressed()) {
        r.clicked = true;
    }
    return r;
}

void draw_focus_ring(const ImRect& rect, float rounding) {
    constexpr float kGap = 3.0F;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRect(rect.Min - ImVec2(kGap, kGap), rect.Max + ImVec2(kGap, kGap), to_imgui(ACCENT),
                  rounding + kGap, ImDrawFlags_RoundCornersAll, 1.5F);
}

Response styled_button(std::string_view label, std::string_view id, float width, float height) {
    const ImGuiID widget_id = ImGui::GetID(id.data(), id.data() + id.size());
    Response r = allocate_exact(ImVec2(width, height), widget_id);
    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    // Keyboard focus lights the button up the way the pointer does.
    const float t = animate_bool(widget_id, r.hovered || r.focused, kButtonHoverFade);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(r.rect.Min, r.rect.Max, to_imgui(BUTTON_FILL), 8.0F);
    add_rect_stroke(list, r.rect, 8.0F, blend_linear(BUTTON_OUTLINE_IDLE, WHITE, t), 1.0F);
    const std::string caption = letter_spaced(label);
    painted_text(caption, {FontFamily::OutfitMedium, 11.0F, blend_linear(BUTTON_TEXT_IDLE, WHITE, t)},
                 r.rect.GetCenter(), ImVec2(0.5F, 0.5F));
    if (r.focused) {
        draw_focus_ring(r.rect, 8.0F);
    }
    log_control("button", id, caption, r);
    return r;
}

void step_indicator(unsigned step) {
    const Response r = allocate_exact(ImVec2(kColumnWidth, 3.0F));
    constexpr float kEdges[4][2] = {{0.0F, 76.5F}, {78.5F, 155.0F}, {157.0F, 233.5F}, {235.5F, 312.0F}};
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (unsigned i = 0; i < 4; ++i) {
        const Rgba colour = i < step ? WHITE : i == step ? ACCENT : SEGMENT_IDLE;
        list->AddRectFilled(ImVec2(r.rect.Min.x + kEdges[i][0], r.rect.Min.y),
                            ImVec2(r.rect.Min.x + kEdges[i][1], r.rect.Max.y), to_imgui(colour));
    }
}

void slim_progress_bar(float fraction) {
    const Response r = allocate_exact(ImVec2(kColumnWidth, 2.0F));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(r.rect.Min, r.rect.Max, to_imgui(TRACK_DARK));
    // Written so that NaN, like anything not above zero, draws no fill.
    const float w = fraction > 0.0F ? std::min(fraction, 1.0F) * kColumnWidth : 0.0F;
    if (w > 0.0F) {
        list->AddRectFilled(r.rect.Min, ImVec2(r.rect.Min.x + w, r.rect.Max.y), to_imgui(ACCENT));
        list->AddCircleFilled(ImVec2(r.rect.Min.x + w, r.rect.GetCenter().y), 2.0F,
                              to_imgui(WHITE), 12);
    }
}

Response shortcut_toggle(bool& create_shortcut) {
    const ImGuiID id = ImGui::GetID("shortcut_toggle");
    Response r = allocate_exact(ImVec2(kColumnWidth, 24.0F), id);
    if (r.clicked) {
        create_shortcut = !create_shortcut;
        r.changed = true;
    }
    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    const float t = animate_bool(id, create_shortcut, kAnimationTime);
    const ImRect track(ImVec2(r.rect.Max.x - 30.0F, r.rect.Min.y + (r.rect.GetHeight() - 16.0F) / 2),
                       ImVec2(r.rect.Max.x, r.rect.Min.y + (r.rect.GetHeight() - 16.0F) / 2 + 16.0F));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(track.Min, track.Max, to_imgui(blend_linear(TOGGLE_OFF, ACCENT, t)), 8.0F);
    if (!create_shortcut) {
        add_rect_stroke(list, track, 8.0F, TOGGLE_BORDER, 1.0F);
    }
    const float knob_x = (track.Min.x + 8.0F) + ((track.Max.x - 8.0F) - (track.Min.x + 8.0F)) * t;
    list->AddCircleFilled(ImVec2(knob_x, track.GetCenter().y), 5.5F, to_imgui(WHITE), 20);
    painted_text("CREATE DESKTOP SHORTCUT",
                 {FontFamily::Proportional, 12.0F, r.hovered ? WHITE : TOGGLE_TEXT_IDLE},
                 ImVec2(r.rect.Min.x, r.rect.GetCenter().y), ImVec2(0.0F, 0.5F));
    if (r.focused) {
        draw_focus_ring(track, 8.0F);
    }
    if (FrameLog* log = GuiContext::current().frame_log()) {
        log->control("toggle", "shortcut_toggle", "CREATE DESKTOP SHORTCUT",
                     {r.rect.Min.x, r.rect.Min.y, r.rect.GetWidth(), r.rect.GetHeight()},
                     r.focused, create_shortcut);
    }
    return r;
}

namespace {

void badge_rings(const ImRect& rect, Rgba colour, ImVec2& centre, float& w) {
    centre = rect.GetCenter();
    w = rect.GetWidth();
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The faint outer ring is 20 % of the colour; it sits on the panel, where the premultiplied
    // colour composites to an opaque one ImGui can draw.
    // (ImGui strokes a circle half a point inside its radius; the design centres it on it.)
    list->AddCircle(centre, 0.5F * w + 0.5F, to_imgui(over_panel(scale_linear(colour, 0.2F))), 64,
                    1.0F);
    list->AddCircle(centre, 0.44F * w + 0.5F, to_imgui(colour), 64, 1.5F);
}

}  // namespace

void success_badge() {
    const Response r = allocate_exact(ImVec2(56.0F, 56.0F));
    ImVec2 c;
    float w = 0.0F;
    badge_rings(r.rect, ACCENT, c, w);
    const float s = 0.16F * w;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = to_imgui(ACCENT);
    list->AddLine(ImVec2(c.x - s, c.y), ImVec2(c.x - 0.3F * s, c.y + 0.7F * s), colour, 2.5F);
    list->AddLine(ImVec2(c.x - 0.3F * s, c.y + 0.7F * s), ImVec2(c.x + s, c.y - 0.5F * s), colour,
                  2.5F);
}

void failure_badge() {
    const Response r = allocate_exact(ImVec2(56.0F, 56.0F));
    ImVec2 c;
    float w = 0.0F;
    badge_rings(r.rect, ERROR_RED, c, w);
    const float d = 0.18F * w;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = to_imgui(ERROR_RED);
    list->AddLine(ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), colour, 2.5F);
    list->AddLine(ImVec2(c.x + d, c.y - d), ImVec2(c.x - d, c.y + d), colour, 2.5F);
}

// ---- layout helpers ------------------------------------------------------------------------

float column_left() { return ImGui::GetCurrentWindow()->ContentRegionRect.Min.x; }

void add_space(float points) { ImGui::GetCurrentWindow()->DC.CursorPos.y += points; }

void centre_next(float width) {
    ImGui::GetCurrentWindow()->DC.CursorPos.x = column_left() + (kColumnWidth - width) / 2.0F;
}

float text_width(std::string_view text, TextStyle style) {
    return text_size(font_for(style), style.size, text.data(), text.data() + text.size()).x;
}

void painted_text(std::string_view text, TextStyle style, ImVec2 anchor, ImVec2 align) {
    ImFont* font = font_for(style);
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 size = text_size(font, style.size, begin, end);
    const ImVec2 pos = snap_to_pixels(anchor - ImVec2(size.x * align.x, size.y * align.y));
    ImGui::GetWindowDrawList()->AddText(font, style.size, pos, to_imgui(style.colour), begin, end);
}

void label(std::string_view text, TextStyle style, bool centred) {
    ImFont* font = font_for(style);
    const float scale = style.size / font->FontSize;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float left = centred ? column_left() : window->DC.CursorPos.x;
    const float top = window->DC.CursorPos.y;
    ImDrawList* list = window->DrawList;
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
            const char* line_end = p < paragraph_end
                                       ? font->CalcWordWrapPositionA(scale, p, paragraph_end, kColumnWidth)
                                       : paragraph_end;
            if (line_end == p && p < paragraph_end) {
                line_end = p + std::min<std::ptrdiff_t>(
                                   static_cast<std::ptrdiff_t>(utf8_sequence_length(static_cast<unsigned char>(*p))),
                                   paragraph_end - p);
            }
            const char* visible_end = line_end;
            while (visible_end > p && visible_end[-1] == ' ') {
                --visible_end;
            }
            const float w = text_size(font, style.size, p, visible_end).x;
            widest = std::max(widest, w);
            const float x = centred ? left + (kColumnWidth - w) / 2.0F : left;
            list->AddText(font, style.size, snap_to_pixels(ImVec2(x, y)), colour, p, visible_end);
            y += style.size;
            p = line_end;
            while (p < paragraph_end && *p == ' ') {
                ++p;
            }
        } while (p < paragraph_end);
        if (paragraph_end == end) {
            break;
        }
        s = paragraph_end + 1;
    }
    const float x0 = centred ? left + (kColumnWidth - widest) / 2.0F : left;
    window->DC.CursorPos.x = x0;
    allocate_exact(ImVec2(widest, y - top));
    log_text(text);
}

Response hyperlink(std::string_view text, std::string_view id, TextStyle style) {
    ImFont* font = font_for(style);
    const ImVec2 size = text_size(font, style.size, text.data(), text.data() + text.size());
    const ImGuiID widget_id = ImGui::GetID(id.data(), id.data() + id.size());
    Response r = allocate_exact(size, widget_id);
    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 pos = snap_to_pixels(r.rect.Min);
    list->AddText(font, style.size, pos, to_imgui(style.colour), text.data(), text.data() + text.size());
    const float underline_y = pos.y + size.y - 0.5F;
    const Rgba underline = r.hovered ? kHyperlink : style.colour;
    list->AddLine(ImVec2(pos.x, underline_y), ImVec2(pos.x + size.x, underline_y), to_imgui(underline),
                  1.0F);
    if (r.focused) {
        draw_focus_ring(r.rect, 3.0F);
    }
    log_control("link", id, text, r);
    return r;
}

void log_text(std::string_view text) {
    if (FrameLog* log = GuiContext::current().frame_log()) {
        log->text(text);
    }
}

void log_control(std::string_view kind, std::string_view id, std::string_view text,
                 const Response& response) {
    if (FrameLog* log = GuiContext::current().frame_log()) {
        log->control(kind, id, text,
                     {response.rect.Min.x, response.rect.Min.y, response.rect.GetWidth(),
                      response.rect.GetHeight()},
                     response.focused);
    }
}

}  // namespace vornale
