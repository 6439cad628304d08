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

// Starts the screens' work: every job with the settings and folders read at start. No screen
// changes it.
struct JobLauncher {
    Settings settings;
    UserDirs dirs;
    JobStarter jobs;
};

// The header's, above every screen: the logo, and the latest version once the start-up query has
// named it.
struct HeaderState {
    std::optional<Texture> logo_texture;
    std::optional<std::string> latest_version;
    std::optional<Receiver<std::string>> version_receiver;

    // One attempt: the start-up query sends at most one value, or goes without.
    void take_version();
};

// What the welcome screen edits: the choices the next job starts with.
struct WelcomeChoices {
    std::string install_path;  // the field as typed
    std::string path_notice;   // below the field: why BROWSE found no picker
    bool create_shortcut = true;
};

// While a worker settles what a killed job left in the folder the welcome screen shows, that
// screen offers no job on it. Each folder is looked at once: one a running job holds is not tried
// again on every frame.
struct SettleState {
    std::optional<Receiver<Settled>> receiver;
    std::string checked_folder;
    Task task;

    void take_end();
};

// The job started last: the welcome screen starts it, the progress screens follow it, the
// completion and failure screens end it.
struct JobState {
    JobStatus status = Idle{};
    std::optional<Receiver<JobStatus>> receiver;
    // The folder the job was started for, resolved once at its start: LAUNCH starts what that job
    // installed, whatever the working directory or the field say by then.
    std::string folder;
    bool uninstall = false;
    Task task;

    // The last status of those the job sent since the last frame. A job that went away without
    // its last word leaves the screens where they stand.
    void take_reports();
};

// The one application object. Touched only on the UI thread; workers reach it only through the
// channels.
struct InstallerApp final : App {
    JobLauncher launcher;
    HeaderState header;
    WelcomeChoices welcome;
    SettleState settle;
    JobState job;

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
