#include "ui/path_section.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <optional>
#include <vector>

#include "base/text.hpp"
#include "platform/folder_picker.hpp"
#include "shell/gui_context.hpp"
#include "ui/palette.hpp"
#include "ui/widgets.hpp"

namespace vornale {

namespace {

constexpr float FIELD_WIDTH = 228.0F;
constexpr float FIELD_GAP = 12.0F;
constexpr float BROWSE_WIDTH = 72.0F;
constexpr float BROWSE_HEIGHT = 28.0F;
constexpr float FIELD_FONT_SIZE = 12.0F;
constexpr float FIELD_PADDING_Y = 6.0F;
constexpr float HEADING_GAP = 8.0F;
constexpr float NOTICE_GAP = 2.0F;
constexpr const char* FIELD_ID = "install_path_field";
constexpr const char* HEADING_WORDS = "INSTALLATION PATH";

}  // namespace

void install_path_section(std::string& install_path, std::string& notice) {
    GuiContext& context = GuiContext::current();
    const float left = column_left();
    const float item_spacing = ImGui::GetStyle().ItemSpacing.y;

    set_layout_cursor(ImVec2(left, layout_cursor().y));
    label(letter_spaced(HEADING_WORDS), {FontFamily::OutfitMedium, 9.0F, NOTE_TEXT}, LineAlign::Left,
          {.name = HEADING_WORDS, .id = {}, .live = false});
    add_space(HEADING_GAP - item_spacing);

    // One row, items centred vertically: the field and BROWSE.
    const float row_top = layout_cursor().y;
    const float field_height = FIELD_FONT_SIZE + 2.0F * FIELD_PADDING_Y;
    const float row_height = std::max(field_height, BROWSE_HEIGHT);

    if (context.fonts().require_glyphs(install_path)) {
        context.request_repaint();  // the atlas gains the missing characters before the next frame
    }
    const ImGuiID field_id = ImGui::GetID("##install_path");
    if (const std::vector<AccessAction> edits = context.take_accessible_edits(FIELD_ID); !edits.empty()) {
        // Edits from assistive technology win over a copy the field holds while it is edited.
        stop_editing(field_id);
        install_path = apply_text_edits(std::move(install_path), edits);
    }
    const std::string before = install_path;
    set_layout_cursor(ImVec2(left, row_top + (row_height - field_height) / 2.0F));
    ImGui::PushFont(context.fonts().get(FontFamily::Proportional, FIELD_FONT_SIZE));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.0F, FIELD_PADDING_Y));
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(WHITE));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, to_imgui(FIELD_FILL));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, to_imgui(FIELD_FILL));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, to_imgui(FIELD_FILL));
    // The field shows focus with its underline and frame, not ImGui's navigation rectangle.
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, IM_COL32(0, 0, 0, 0));
    ImGui::SetNextItemWidth(FIELD_WIDTH);
    ImGui::InputText("##install_path", &install_path);
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar();
    ImGui::PopFont();

    const Rect field{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    if (context.take_accessible_focus(FIELD_ID)) {
        place_focus(field_id, FocusShown::Now);
    }
    const bool editing = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    const bool typing_here = editing && context.window_focused();
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (editing) {
        // The toolkit's focused text field: a thin light outline (the theme's selection stroke).
        add_rect_stroke(list, field, ImGui::GetStyle().FrameRounding, FIELD_FOCUS_STROKE, 1.0F);
    }
    const Rgba underline = typing_here ? ACCENT : hovered ? FIELD_LINE_HOVER : FIELD_LINE_IDLE;
    list->AddRectFilled(ImVec2(field.min.x, field.max.y + 4.0F), ImVec2(field.max.x, field.max.y + 5.0F),
                        to_imgui(underline));
    // Focus reached with the keyboard but not editing (after Enter): the installer's own ring.
    const bool nav_focus = has_visible_focus(field_id) && !editing;
    if (nav_focus) {
        draw_focus_ring(field, ImGui::GetStyle().FrameRounding);
    }
    if (context.frame_log() != nullptr) {
        Response shown;
        shown.rect = field;
        shown.focused = editing || has_focus(field_id);
        shown.ring = typing_here || nav_focus;
        FrameLog::Item item = control_item("field", FIELD_ID, install_path, shown,
                                           TextStyle{FontFamily::Proportional, FIELD_FONT_SIZE, WHITE});
        // The field is known by its heading.
        item.name = HEADING_WORDS;
        item.caret = text_cursor(field_id);
        log_item(std::move(item));
    }
    note_nav_focus(field_id);
    if (install_path != before) {
        notice.clear();  // the path is being typed: the picker is no longer the question
    }

    set_layout_cursor(ImVec2(left + FIELD_WIDTH + FIELD_GAP, row_top + (row_height - BROWSE_HEIGHT) / 2.0F));
    const bool browse = styled_button("BROWSE", "browse_btn", BROWSE_WIDTH, BROWSE_HEIGHT).clicked;
    set_layout_cursor(ImVec2(left, row_top + row_height + item_spacing));

    if (!notice.empty()) {
        // In the gap below the row, which keeps its height: what follows keeps its place.
        const ImVec2 below = layout_cursor();
        add_space(NOTICE_GAP);
        label(notice, {FontFamily::Proportional, 10.0F, NOTE_TEXT}, LineAlign::Left,
              {.name = {}, .id = "path_notice", .live = true});
        set_layout_cursor(below);
    }

    if (browse) {
        // Blocks this thread until the picker closes: no frames are drawn meanwhile.
        FolderPick pick = pick_folder();
        if (pick.folder) {
            stop_editing(field_id);
            install_path = to_valid_utf8(*pick.folder);
        }
        notice = pick.no_picker ? NO_PICKER_NOTICE : "";
    }
}

}  // namespace vornale
