// The one file that reaches into Dear ImGui's internals. They change between versions without
// notice, so the build stops here for any version but the one this was written and tested for.
#include "ui/toolkit.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/gui_context.hpp"

static_assert(IMGUI_VERSION_NUM == 18600,
              "toolkit.cpp uses Dear ImGui 1.86 internals (layout cursor, item submission, "
              "keyboard navigation); check them against the new version before changing this");

namespace vornale {

namespace {

// An animation step never covers more than this, so the first frame after a long idle spell
// does not finish a fade in one jump.
constexpr float MAX_ANIMATION_STEP = 0.1F;

// Key under which a widget's id keeps the frame it last held navigation focus.
ImGuiID nav_alive_key() {
    return ImHashStr("##nav_alive");
}
// Key under which the window keeps the control the focus was given to by a press of the
// pointer or by its screen: Tab moves on from there even while the focus is not shown.
ImGuiID given_focus_key() {
    return ImHashStr("##pointer_focus");
}
// Keys of the screen being drawn, the frame it appeared, and whether it still owes its default
// control the focus.
ImGuiID screen_key() {
    return ImHashStr("##screen");
}
ImGuiID screen_frame_key() {
    return ImHashStr("##screen_frame");
}
ImGuiID default_due_key() {
    return ImHashStr("##default_due");
}

bool enter_pressed() {
    const ImGuiIO& io = ImGui::GetIO();
    return ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Enter], false) ||
           ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_KeyPadEnter], false);
}

bool space_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_Space], false);
}

ImRect to_imrect(const Rect& r) {
    return {r.min, r.max};
}

}  // namespace

ImVec2 layout_cursor() {
    return ImGui::GetCurrentWindow()->DC.CursorPos;
}

void set_layout_cursor(ImVec2 position) {
    ImGui::GetCurrentWindow()->DC.CursorPos = position;
}

float content_left() {
    return ImGui::GetCurrentWindow()->ContentRegionRect.Min.x;
}

Rect window_rect() {
    const ImRect r = ImGui::GetCurrentWindow()->Rect();
    return {r.Min, r.Max};
}

void note_nav_focus(ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    if (id != 0 && g.NavId == id) {
        ImGui::GetStateStorage()->SetInt(nav_alive_key(), g.FrameCount);
    }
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
        const float step = std::min(ImGui::GetIO().DeltaTime, MAX_ANIMATION_STEP) / duration;
        value = target ? std::min(1.0F, value + step) : std::max(0.0F, value - step);
    }
    storage->SetFloat(value_key, value);
    storage->SetInt(target_key, wanted);
    if (value != goal) {
        GuiContext::current().request_repaint();
    }
    return value;
}

bool has_focus(ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    return id != 0 && g.NavId == id && g.NavWindow != nullptr && g.NavWindow == g.CurrentWindow;
}

bool has_visible_focus(ImGuiID id) {
    return has_focus(id) && !GImGui->NavDisableHighlight;
}

void place_focus(ImGuiID id, FocusShown shown) {
    ImGuiContext& g = *GImGui;
    const bool hidden = g.NavDisableHighlight;
    ImGui::SetFocusID(id, g.CurrentWindow);
    // The window's own first choice, due at the end of its first frame, would take it back.
    g.NavInitRequest = false;
    g.NavInitResultId = 0;
    g.NavDisableHighlight = shown == FocusShown::Now ? false : hidden;
    ImGui::GetStateStorage()->SetInt(given_focus_key(), static_cast<int>(id));
    note_nav_focus(id);
}

bool begin_screen(ImGuiID screen) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const bool appeared = static_cast<ImGuiID>(storage->GetInt(screen_key(), 0)) != screen;
    if (appeared) {
        storage->SetInt(screen_key(), static_cast<int>(screen));
        storage->SetInt(screen_frame_key(), GImGui->FrameCount);
        storage->SetInt(default_due_key(), 1);
    }
    return appeared;
}

bool take_default_focus(ImGuiID id) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    if (storage->GetInt(default_due_key(), 0) == 0) {
        return false;
    }
    storage->SetInt(default_due_key(), 0);
    const ImGuiContext& g = *GImGui;
    const bool fresh = storage->GetInt(screen_frame_key(), -1) == g.FrameCount;
    // Still on screen last frame, or drawn already in this one.
    const int alive = storage->GetInt(nav_alive_key(), -1);
    const bool users_focus = g.NavId != 0 && g.NavId != id && alive >= g.FrameCount - 1;
    if (!fresh && users_focus) {
        return false;
    }
    place_focus(id, FocusShown::OnKeyboardUse);
    return true;
}

bool escape_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_Escape], false) && GImGui->ActiveId == 0;
}

void prepare_keyboard_navigation() {
    ImGuiContext& g = *GImGui;
    const bool tabbing = g.NavMoveScoringItems && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0 &&
                         (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi) == 0;
    if (!tabbing) {
        return;
    }
    // ImGui starts over at the first item unless a text field is being edited. From a control
    // that holds the focus the user gave it (by keyboard, or by pressing it) and that was on
    // screen last frame, Tab moves on to the next one instead. (ImGui also parks the focus on the
    // first item when the window opens; that one is not the user's and Tab starts there.)
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const bool focus_on_screen = g.NavId != 0 && storage->GetInt(nav_alive_key(), -1) == g.FrameCount - 1;
    const bool users_focus =
        !g.NavDisableHighlight || static_cast<ImGuiID>(storage->GetInt(given_focus_key(), 0)) == g.NavId;
    if (g.NavTabbingDir == 0 && focus_on_screen && users_focus) {
        g.NavTabbingDir = +1;
    }
    g.NavDisableHighlight = false;
}

Response allocate_exact(ImVec2 size, ImGuiID id) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    Response r;
    r.id = id;
    r.rect = {window->DC.CursorPos, window->DC.CursorPos + size};
    const ImRect rect = to_imrect(r.rect);
    ImGui::ItemSize(size);
    if (id == 0) {
        ImGui::ItemAdd(rect, 0);
        return r;
    }
    // Inputable makes the item a Tab stop; ImGui 1.86 otherwise tabs only through text fields.
    if (!ImGui::ItemAdd(rect, id, nullptr, ImGuiItemFlags_Inputable)) {
        return r;
    }
    bool held = false;
    r.clicked = ImGui::ButtonBehavior(rect, id, &r.hovered, &held, ImGuiButtonFlags_NoHoveredOnFocus);
    if (held && GImGui->ActiveIdSource == ImGuiInputSource_Mouse) {
        ImGui::GetStateStorage()->SetInt(given_focus_key(), static_cast<int>(id));
    }
    note_nav_focus(id);
    r.focused = has_focus(id);
    // Space clicks through ImGui's navigation while the focus is shown; Enter is the other key
    // people press on a button. A focus not shown yet (where the screen put it, or a click left
    // it) takes both too, and shows from then on: the first key press is not lost.
    if (r.focused && GImGui->ActiveId == 0 && (enter_pressed() || (GImGui->NavDisableHighlight && space_pressed()))) {
        r.clicked = true;
        GImGui->NavDisableHighlight = false;
    }
    r.ring = has_visible_focus(id);
    return r;
}

std::optional<int> text_cursor(ImGuiID id) {
    const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    if (state == nullptr || GImGui->ActiveId != id) {
        return std::nullopt;
    }
    // The field edits 16-bit characters, one per character the toolkit can show.
    return state->Stb.cursor;
}

void stop_editing(ImGuiID id) {
    if (ImGui::GetActiveID() == id) {
        ImGui::ClearActiveID();
    }
}

}  // namespace vornale
