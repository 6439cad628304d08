/*
 * Runs one frame of the installer window: it first takes in what the worker threads sent, then
 * draws the current screen in a borderless panel that fills the viewport. The three take methods
 * never wait, and each drops its receiver once nothing more is expected, which turns later calls
 * into no-ops. Polling before drawing lets the screen show the newest state in the same frame.
 */
#include <imgui.h>

#include "ui/installer_app.hpp"
#include "ui/screens.hpp"
#include "ui/theme.hpp"

namespace vornale {

void HeaderState::take_version() {
    if (!version_receiver) {
        return;
    }
    // An empty channel changes nothing and is asked again next frame.
    auto version = version_receiver->try_recv();
    if (version) {
        latest_version = std::move(*version);
        version_receiver.reset();
    } else if (version.error() == TryRecvError::Disconnected) {
        version_receiver.reset();
    }
}

void SettleState::take_end() {
    if (!receiver) {
        return;
    }
    auto done = receiver->try_recv();
    // A worker that vanished counts as finished too, so the receiver cannot stay set after its
    // sender has gone.
    if (done || done.error() == TryRecvError::Disconnected) {
        receiver.reset();
    }
}

void JobState::take_reports() {
    if (!receiver) {
        return;
    }
    std::optional<JobStatus> last;
    bool gone = false;
    // Empties the queue so that the screen does not lag behind the job: with 0.1 and 0.4 waiting,
    // 0.4 is kept. A final status is still applied when the sender is found gone in the same pass.
    for (;;) {
        auto reported = receiver->try_recv();
        if (!reported) {
            gone = reported.error() == TryRecvError::Disconnected;
            break;
        }
        last = std::move(*reported);
    }
    if (last) {
        status = std::move(*last);
    }
    if (gone || is_terminal(status)) {
        receiver.reset();
    }
}

void apply_channel_rules(InstallerApp& app) {
    app.header.take_version();
    app.settle.take_end();
    app.job.take_reports();
}

void InstallerApp::update_frame(GuiContext& context) {
    // Workers wake the loop when they send; nothing here asks for frames on their behalf.
    apply_channel_rules(*this);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(PANEL_MARGIN, PANEL_MARGIN));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui(PANEL_FILL));
    constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                             ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("##installer_panel", nullptr, PANEL_FLAGS);
    // Anti-aliasing fades a line's edges over one device pixel, not over one point: at twice the
    // scale a 1-point line is then two solid pixels instead of a soft four.
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
    ImGui::GetWindowDrawList()->_FringeScale = scale > 0.0F ? 1.0F / scale : 1.0F;
    // Begin has already read these styles, so they are taken back before draw_screen and do not
    // leak into windows the screens open. The count of 3 must match the PushStyleVar calls above.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    draw_screen(*this, context);
    // ImGui requires End after each Begin, whatever Begin returned.
    ImGui::End();
}

}  // namespace vornale
