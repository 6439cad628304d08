#include "ui/screens.hpp"

#include <imgui.h>

#include "app/installer_app.hpp"

namespace vornale {

void draw_screen(InstallerApp& app, GuiContext& context) {
    ImGui::PushFont(context.fonts().get(FontFamily::OutfitMedium, 11.0F));
    ImGui::TextUnformatted("A U T O M A T I C   W E B   I N S T A L L E R");
    ImGui::PopFont();
    ImGui::TextUnformatted(app.latest_version ? app.latest_version->c_str() : "2026.6.1");
}

}  // namespace vornale
