/*
 * Turns the user's choices into background work and wires its reports back to the screens. Each
 * start makes a fresh channel, puts the receiver and a first status into the job state, then hands
 * the sender, wrapped in a reporter, to one of the launcher's job starters. Settling what a killed
 * job left takes the same route through its own state, and leftovers are looked for only when the
 * folder in question changes.
 */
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
std::string folder_for_job(const JobLauncher& launcher, const WelcomeChoices& choices) {
    const auto folder = resolve_install_path(choices.install_path, launcher.dirs.home);
    return folder ? folder->string() : choices.install_path;
}

// Replacing the receiver closes an earlier channel; its job's sends then go nowhere.
Sender<JobStatus> begin_job(const JobLauncher& launcher, const WelcomeChoices& choices, JobState& job,
                            JobStatus first) {
    auto [sender, receiver] = make_channel<JobStatus>();
    job.receiver = std::move(receiver);
    job.status = std::move(first);
    // Fixed here for the whole job: later edits of the path field change neither the folder it
    // works on nor the one launched afterwards.
    job.folder = folder_for_job(launcher, choices);
    return std::move(sender);
}

}  // namespace

void start_install_job(const JobLauncher& launcher, const WelcomeChoices& choices, JobState& job,
                       const ContextHandle& context) {
    // Has to come before the starter is called, because the job below takes its path from
    // `job.folder`, which is set in here.
    Sender<JobStatus> sender = begin_job(launcher, choices, job, Downloading{0.0F, 0.0F, 0.0F});
    job.uninstall = false;
    job.task = launcher.jobs.install(InstallJob{
        .reporter = JobReporter(std::move(sender), context),
        .install_path = job.folder,
        .create_shortcut = choices.create_shortcut,
        .server = server_access(launcher.settings, INSTALL_TIMEOUT),
        .dirs = launcher.dirs,
    });
}

void start_uninstall_job(const JobLauncher& launcher, const WelcomeChoices& choices, JobState& job,
                         const ContextHandle& context) {
    Sender<JobStatus> sender = begin_job(launcher, choices, job, Extracting{0.0F});
    job.uninstall = true;
    job.task = launcher.jobs.uninstall(UninstallJob{
        .reporter = JobReporter(std::move(sender), context),
        .install_path = job.folder,
        .dirs = launcher.dirs,
    });
}

bool settling_killed_job(const JobLauncher& launcher, SettleState& settle, const std::filesystem::path& folder,
                         const ContextHandle& context) {
    // One settling at a time: while a receiver is held, the answer is true for whatever folder is
    // asked about.
    if (settle.receiver) {
        return true;
    }
    if (folder.string() == settle.checked_folder) {
        return false;
    }
    // Remembered before the check, so a folder without leftovers is not examined again on every
    // frame. Going from A to B and back to A does examine A again.
    settle.checked_folder = folder.string();
    if (!launcher.jobs.settle || !left_by_a_killed_job(folder)) {
        return false;
    }
    auto [sender, receiver] = make_channel<Settled>();
    settle.receiver = std::move(receiver);
    settle.task = launcher.jobs.settle(SettleJob{folder, launcher.dirs, Reporter<Settled>(std::move(sender), context)});
    return true;
}

void maintenance_row(float button_width, const JobLauncher& launcher, const WelcomeChoices& choices, JobState& job,
                     const ContextHandle& context) {
    const ImVec2 row = ImVec2(column_left(), layout_cursor().y);
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    set_layout_cursor(row);
    const bool reinstall =
        styled_button("REINSTALL", "reinstall_btn", button_width, 42.0F, ButtonRole::Default).clicked;
    // The first button moved the cursor on, so the second is put back on the same row by hand.
    set_layout_cursor(ImVec2(row.x + button_width + gap, row.y));
    const bool uninstall = styled_button("UNINSTALL", "uninstall_btn", button_width, 42.0F).clicked;
    // Acts only after both buttons are drawn, so the row is complete in the frame of the click.
    // Should both report a click, reinstalling wins.
    if (reinstall) {
        start_install_job(launcher, choices, job, context);
    } else if (uninstall) {
        start_uninstall_job(launcher, choices, job, context);
    }
}

}  // namespace vornale
