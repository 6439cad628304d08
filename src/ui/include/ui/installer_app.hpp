#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/job_status.hpp"
#include "base/reporter.hpp"
#include "base/task.hpp"
#include "install/install_job.hpp"
#include "install/uninstall_job.hpp"
#include "platform/user_dirs.hpp"
#include "server/settings.hpp"
#include "shell/app.hpp"
#include "shell/gui_context.hpp"

namespace vornale {

// A folder the welcome screen looks at, where a killed job left its journal or stage.
struct Settled {};
struct SettleJob {
    std::filesystem::path folder;
    UserDirs dirs;
    Reporter<Settled> done;
};

// How the screens start work. The installer runs the real jobs on threads; screen tests put in
// starters of their own, so nothing races them.
struct JobStarter {
    std::function<Task(InstallJob)> install;
    std::function<Task(UninstallJob)> uninstall;
    // Finishes or undoes what a killed job left in a folder (settle_killed_job), then reports.
    std::function<Task(SettleJob)> settle;
};
JobStarter threaded_jobs();

// Body of the start-up query thread.
using VersionQuery = std::function<void(const ServerAccess&, Reporter<std::string>)>;

// Everything the application object needs from outside, read once at start.
struct InstallerSetup {
    Settings settings;
    UserDirs dirs;
    VersionQuery version_query;
    JobStarter jobs;
};

// The one application object. Touched only on the UI thread; workers reach it only through the
// channels.
struct InstallerApp final : App {
    std::optional<Texture> logo_texture;
    std::optional<Receiver<JobStatus>> job_receiver;
    std::optional<Receiver<std::string>> version_receiver;
    std::string install_path;  // the field as typed
    std::string path_notice;   // below the field: why BROWSE found no picker
    // The folder the last job was started for, resolved once at its start: LAUNCH starts what
    // that job installed, whatever the working directory or the field say by then.
    std::string job_folder;
    std::optional<std::string> latest_version;
    JobStatus job_status = Idle{};
    bool create_shortcut = true;
    bool uninstall_mode = false;

    Settings settings;
    UserDirs dirs;
    JobStarter jobs;
    Task job_task;  // the job started last
    // While a worker settles what a killed job left in the folder the welcome screen shows, that
    // screen offers no job on it. Each folder is looked at once: one a running job holds is not
    // tried again on every frame.
    std::optional<Receiver<Settled>> settle_receiver;
    std::string settle_checked_folder;
    Task settle_task;

    void update_frame(GuiContext& context) override;
    std::array<float, 4> clear_colour() const override;
    // The window is gone: a job still running is asked to stop and given a moment to clear up
    // (its temporary folder, a true receipt) before the process ends.
    void before_exit() override;
};

// How long a closing window waits for a stopping job.
inline constexpr std::chrono::milliseconds JOB_STOP_GRACE{1500};

// The application creator: theme, logo, default path, start-up channel and thread.
std::unique_ptr<InstallerApp> create_installer_app(GuiContext& context, InstallerSetup setup);

// Applies what the background threads sent since the last frame: the version, and the last job
// status of the batch, the end of a settling. A receiver whose sender has gone is let go.
void apply_channel_rules(InstallerApp& app);

}  // namespace vornale
