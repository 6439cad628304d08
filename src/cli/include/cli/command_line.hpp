#pragma once
// The installer without a window: `install` and `uninstall` from a shell or a script, with the
// same jobs, default path, texts and rules as the window.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "install/install_job.hpp"
#include "install/settings.hpp"
#include "install/uninstall_job.hpp"
#include "platform/user_dirs.hpp"

namespace vornale {

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report Ctrl-C

enum class Command { Window, Install, Uninstall, Version, Help };

struct CommandLine {
    Command command = Command::Window;
    std::optional<std::string> path;  // --path DIR
    bool create_shortcut = true;      // --no-shortcut turns it off
};

// The parsed arguments (without the program name), or the reason they make no sense.
Expected<CommandLine> parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

// What a command runs with: everything read from the environment once at start, where its
// output goes, and how it starts its job (tests may run it on the calling thread).
struct CommandEnvironment {
    Settings settings;
    UserDirs dirs;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool err_is_terminal = false;
    std::function<Task(InstallJob)> start_install;
    std::function<Task(UninstallJob)> start_uninstall;
};

// Runs `install` or `uninstall` to its end and returns the exit status. SIGINT, SIGTERM and SIGHUP
// stop the job cleanly first (130 for SIGINT, 128 + the signal otherwise); a second one ends
// the process at once.
int run_command(const CommandLine& command, const CommandEnvironment& environment);

}  // namespace vornale
