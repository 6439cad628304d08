#include "ui/jobs.hpp"

#include <imgui.h>

#include <string>
#include <utility>

#include "install/transaction.hpp"
#include "product/product.hpp"
#include "ui/installer_app.hpp"
#include "ui/widgets.hpp"

namespace vornale {

namespace {

// The folder a job starts for: "~" and relative texts made absolute now, once. A text that names
// no folder goes to the job as typed, and the job fails with the reason.
std::string folder_for_job(const InstallerApp& app) {
    const auto folder = resolve_install_path(app.install_path, app.dirs.home);
    return folder ? folder->string() : app.install_path;
}

}  // namespace

void start_install_job(InstallerApp& app, const ContextHandle& context) {
    auto [sender, receiver] = make_channel<JobStatus>();
    // Replacing the receiver closes an earlier channel; its job's sends then go nowhere.
    app.job_receiver = std::move(receiver);
    app.job_status = Downloading{0.0F, 0.0F, 0.0F};
    app.job_folder = folder_for_job(app);
    app.job_task = app.jobs.install(InstallJob{
        .reporter = JobReporter(std::move(sender), context),
        .install_path = app.job_folder,
        .create_shortcut = app.create_shortcut,
        .server = server_access(app.settings, INSTALL_TIMEOUT),
        .dirs = app.dirs,
    });
}

void start_uninstall_job(InstallerApp& app, const ContextHandle& context) {
    auto [sender, receiver] = make_channel<JobStatus>();
    app.job_receiver = std::move(receiver);
    app.job_status = Extracting{0.0F};
    app.job_folder = folder_for_job(app);
    app.job_task = app.jobs.uninstall(UninstallJob{
        .reporter = JobReporter(std::move(sender), context),
        .install_path = app.job_folder,
        .dirs = app.dirs,
    });
}

bool settling_killed_job(InstallerApp& app, const std::filesystem::path& folder, const ContextHandle& context) {
    if (app.settle_receiver) {
        return true;
    }
    if (folder.string() == app.settle_checked_folder) {
        return false;
    }
    app.settle_checked_folder = folder.string();
    if (!app.jobs.settle || !left_by_a_killed_job(folder)) {
        return false;
    }
    auto [sender, receiver] = make_channel<Settled>();
    app.settle_receiver = std::move(receiver);
    app.settle_task = app.jobs.settle(SettleJob{folder, app.dirs, Reporter<Settled>(std::move(sender), context)});
    return true;
}

void maintenance_row(float button_width, InstallerApp& app, const ContextHandle& context) {
    const ImVec2 row = ImVec2(column_left(), layout_cursor().y);
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    set_layout_cursor(row);
    const bool reinstall =
        styled_button("REINSTALL", "reinstall_btn", button_width, 42.0F, ButtonRole::Default).clicked;
    set_layout_cursor(ImVec2(row.x + button_width + gap, row.y));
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
