#include "ui/jobs.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <utility>

#include "app/installer_app.hpp"
#include "install/install_job.hpp"
#include "system/uninstall.hpp"
#include "ui/widgets.hpp"

namespace vornale {

void start_install_job(InstallerApp& app, ContextHandle context) {
    auto [sender, receiver] = make_channel<JobStatus>();
    // Replacing the receiver closes an earlier channel; its job's sends then go nowhere.
    app.job_receiver = std::move(receiver);
    app.job_status = Downloading{0.0F, 0.0F, 0.0F};
    InstallJob job{std::move(sender), app.install_path, std::move(context), app.create_shortcut};
    spawn_detached([job = std::move(job)]() mutable { run_install_job(std::move(job)); });
}

void start_uninstall_job(InstallerApp& app, ContextHandle context) {
    auto [sender, receiver] = make_channel<JobStatus>();
    app.job_receiver = std::move(receiver);
    app.job_status = Extracting{0.0F};
    spawn_detached([sender = std::move(sender), path = app.install_path,
                    context = std::move(context)]() mutable {
        run_uninstall_job(std::move(sender), std::move(path), std::move(context));
    });
}

void maintenance_row(float button_width, InstallerApp& app, const ContextHandle& context) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 row = ImVec2(column_left(), window->DC.CursorPos.y);
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    window->DC.CursorPos = row;
    const bool reinstall = styled_button("REINSTALL", "reinstall_btn", button_width, 42.0F).clicked;
    window->DC.CursorPos = ImVec2(row.x + button_width + gap, row.y);
    const bool uninstall = styled_button("UNINSTALL", "uninstall_btn", button_width, 42.0F).clicked;
    if (reinstall) {
        app.uninstall_mode = false;
        start_install_job(app, context);
    } else if (uninstall) {
        app.uninstall_mode = true;
        start_uninstall_job(app, context);
    }
}

}  // namespace vornale
