/*
 * Takes over what the background threads sent, then lays one undecorated ImGui window over the
 * whole viewport and lets draw_screen fill it. The channels are drained first, so a version or job
 * status shows in the same frame that received it.
 */
#include <imgui.h>

#include "app/installer_app.hpp"
#include "app/theme.hpp"
#include "ui/screens.hpp"

namespace vornale {

bool apply_channel_rules(InstallerApp& app) {
    if (app.version_receiver) {
        // One attempt: the start-up query sends at most one value.
        if (auto version = app.version_receiver->try_recv()) {
            app.latest_version = std::move(*version);
            app.version_receiver.reset();
        }
    }
    if (app.job_receiver) {
        std::optional<JobStatus> last;
        // Empties the queue and keeps only the newest status: with three waiting, the first two
        // are never shown.
        while (auto status = app.job_receiver->try_recv()) {
            last = std::move(*status);
        }
        if (last) {
            app.job_status = std::move(*last);
            // Tests job_status because last has just been moved from. A terminal status drops the
            // receiver, which ends the polling for this job.
            if (is_terminal(app.job_status)) {
                app.job_receiver.reset();
            }
        }
    }
    return app.version_receiver.has_value() || app.job_receiver.has_value();
}

void InstallerApp::update_frame(GuiContext& context) {
    // Each frame requests the next while a receiver is held, so polling goes on without user
    // input.
    if (apply_channel_rules(*this)) {
        context.request_repaint();
    }

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPanelMargin, kPanelMargin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui(kPanelFill));
    constexpr ImGuiWindowFlags kPanelFlags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("##installer_panel", nullptr, kPanelFlags);
    // Begin has already read these styles; popping them before draw_screen keeps them off anything
    // it opens. The count must match the three pushes.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    draw_screen(*this, context);
    ImGui::End();
}

}  // namespace vornale
