#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

#include "shell/gui_context.hpp"

namespace vornale {

ImU32 to_imgui(Rgba c) {
    if (c.a == 255 || c.a == 0) {
        return IM_COL32(c.r, c.g, c.b, c.a);
    }
    // Un-premultiply where the channel allows it; a premultiplied channel above alpha (an
    // additive colour) is clamped, which is what straight-alpha blending can express.
    auto channel = [&](unsigned char v) {
        const float straight = std::min(255.0F, std::round(static_cast<float>(v) * 255.0F / static_cast<float>(c.a)));
        return static_cast<unsigned>(straight);
    };
    return IM_COL32(channel(c.r), channel(c.g), channel(c.b), c.a);
}

Rgba over_panel(Rgba p) {
    auto mix = [&](unsigned char src, unsigned char dst) {
        const float v = static_cast<float>(src) + static_cast<float>(dst) * (1.0F - static_cast<float>(p.a) / 255.0F);
        return static_cast<unsigned char>(std::clamp(std::round(v), 0.0F, 255.0F));
    };
    return {mix(p.r, PANEL_FILL.r), mix(p.g, PANEL_FILL.g), mix(p.b, PANEL_FILL.b), 255};
}

namespace {

ImVec4 vec(Rgba c) {
    return ImGui::ColorConvertU32ToFloat4(to_imgui(c));
}

void install_visuals() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();

    // Widget states. Inactive, hovered and active (pressed) are the installer's own: rounding 8,
    // no background stroke, white-tinted fills and brighter text strokes.
    style.FrameRounding = 8.0F;
    style.FrameBorderSize = 0.0F;
    style.GrabRounding = 8.0F;
    style.Colors[ImGuiCol_FrameBg] = vec(over_panel({34, 34, 34, 4}));
    style.Colors[ImGuiCol_FrameBgHovered] = vec(over_panel({56, 56, 56, 10}));
    style.Colors[ImGuiCol_FrameBgActive] = vec(over_panel({66, 66, 66, 14}));
    style.Colors[ImGuiCol_Button] = style.Colors[ImGuiCol_FrameBg];
    style.Colors[ImGuiCol_ButtonHovered] = style.Colors[ImGuiCol_FrameBgHovered];
    style.Colors[ImGuiCol_ButtonActive] = style.Colors[ImGuiCol_FrameBgActive];
    style.Colors[ImGuiCol_Text] = vec(grey(180));
    style.Colors[ImGuiCol_TextDisabled] = vec(grey(140));

    // Selection, text cursor and the keyboard-focus marker.
    style.Colors[ImGuiCol_TextSelectedBg] = vec({52, 107, 255, 255});
    style.Colors[ImGuiCol_NavHighlight] = vec({52, 107, 255, 255});
    style.Colors[ImGuiCol_CheckMark] = vec({192, 222, 255, 255});

    // Windows: rounding 16, black fill, no stroke. Popups and menus as the dark defaults.
    style.WindowRounding = 16.0F;
    style.WindowBorderSize = 0.0F;
    style.Colors[ImGuiCol_WindowBg] = vec({0, 0, 0, 255});
    style.Colors[ImGuiCol_ChildBg] = vec({0, 0, 0, 0});
    style.Colors[ImGuiCol_PopupBg] = vec(grey(27));
    style.Colors[ImGuiCol_Border] = vec(grey(60));
    style.PopupRounding = 6.0F;
    style.ChildRounding = 0.0F;

    // Spacing the layouts rely on.
    style.ItemSpacing = ImVec2(8.0F, 3.0F);
    style.ItemInnerSpacing = ImVec2(8.0F, 3.0F);
    style.FramePadding = ImVec2(4.0F, 1.0F);
    style.WindowPadding = ImVec2(PANEL_MARGIN, PANEL_MARGIN);
    style.WindowMinSize = ImVec2(1.0F, 1.0F);
    style.DisplaySafeAreaPadding = ImVec2(0.0F, 0.0F);
    style.AntiAliasedLines = true;
    style.AntiAliasedFill = true;
}

}  // namespace

void install_theme(GuiContext& context) {
    install_visuals();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // A blinking cursor would need a frame every half second; the installer idles at zero frames.
    io.ConfigInputTextCursorBlink = false;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    FontSet& fonts = context.fonts();
    if (fonts.built() && fonts.scale() == context.display_scale()) {
        fonts.activate();  // rasterised ahead of time, off the UI thread
    } else {
        fonts.build(context.display_scale());
    }
}

}  // namespace vornale
