#pragma once
// The installer without a window: `install`, `uninstall` and `status` from a shell or a script,
// with the same jobs, default path, texts and rules as the window, and the conventions of GNU
// tools: options anywhere, `--` ends them, -h/--help and -V/--version, one line and a pointer to
// --help for a usage error (status 2).

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "install/install_job.hpp"
#include "install/uninstall_job.hpp"
#include "platform/user_dirs.hpp"
#include "server/settings.hpp"

namespace vornale {

// Exit statuses.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NOT_INSTALLED = 3;  // `status`: no installation in the folder
inline constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT, as shells report Ctrl-C

enum class Command { Window, Install, Uninstall, StatusQuery, Version, Help };

struct CommandLine {
    Command command = Command::Window;
    Command help_topic = Command::Window;  // Help: the command it is about; Window: all of them
    std::optional<std::string> path;       // --path DIR, as typed
    bool create_shortcut = true;           // --no-shortcut turns it off
    bool quiet = false;                    // -q: no progress, no notices; errors still
    int retries = 0;                       // install --retry N: attempts after a passing failure
    std::optional<std::string> package;    // install --package FILE, as typed
};

// The parsed arguments (without the program name), or the reason they make no sense.
Expected<CommandLine> parse_command_line(const std::vector<std::string>& arguments);

// The program as it was invoked: the base name of argv[0], or the download's name without one.
std::string program_name(const char* argv0);

// What --help prints, for `name`, about one command or (Window) all of them.
std::string help_text(const std::string& name, Command topic);

// The two lines of a usage error: "NAME: why" and "Try 'NAME --help'.".
std::string usage_error_text(const std::string& name, const std::string& why);

// What a command runs with: everything read from the environment once at start, where its
// output goes, and how it starts its job (tests may run it on the calling thread).
struct CommandEnvironment {
    std::string name = "vornale-installer";  // the program as invoked, for messages
    Settings settings;
    UserDirs dirs;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // Standard error is a terminal that can redraw a line: the codes that do (line_redraw_codes).
    // Empty: progress goes as plain lines.
    std::string err_redraw;
    std::function<Task(InstallJob)> start_install;
    std::function<Task(UninstallJob)> start_uninstall;
};

// Runs `install` or `uninstall` to its end, or answers `status`, and returns the exit status.
// The folder is made absolute once, before the job starts. SIGINT, SIGTERM and SIGHUP stop the
// job cleanly first (130 for SIGINT, 128 + the signal otherwise); a second one ends the process
// at once. Progress and notices that cannot be written (a reader that went away) stop, and the
// job runs on; a result that cannot be written on `out` makes the status 1.
int run_command(const CommandLine& command, const CommandEnvironment& environment);

}  // namespace vornale
