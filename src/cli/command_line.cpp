#include "cli/command_line.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/channel.hpp"
#include "base/reporter.hpp"
#include "cli/progress.hpp"
#include "install/product.hpp"
#include "platform/stop_signals.hpp"

namespace vornale {

namespace {

constexpr const char* kUsage =
    "usage: vornale-installer                                  open the installer's window\n"
    "       vornale-installer install [--path DIR] [--no-shortcut]\n"
    "       vornale-installer uninstall [--path DIR]\n"
    "       vornale-installer --version | --help\n"
    "\n"
    "  --path DIR       the installation folder (default: \"KESTAM VORNALE\" in your home)\n"
    "  --no-shortcut    do not add VORNALE to the applications menu\n";

Unexpected<std::string> bad_usage(const std::string& why) {
    return fail(why);
}

// Wakes the command's loop from the job's thread, through the signals' eventfd. It holds a
// descriptor of its own, as a job that overstays may still report after the command returned.
class SignalFdWaker final : public RepaintRequester {
public:
    explicit SignalFdWaker(const StopSignals& signals) : fd_(::fcntl(signals.fd(), F_DUPFD_CLOEXEC, 3)) {}
    SignalFdWaker(const SignalFdWaker&) = delete;
    SignalFdWaker& operator=(const SignalFdWaker&) = delete;
    ~SignalFdWaker() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    void request_repaint() noexcept override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

}  // namespace

std::string usage_text() {
    return kUsage;
}

Expected<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    if (arguments.empty()) {
        return line;
    }
    const std::string& first = arguments.front();
    if (first == "--version" || first == "--help" || first == "-h") {
        if (arguments.size() > 1) {
            return bad_usage("unexpected argument \"" + arguments[1] + "\"");
        }
        line.command = first == "--version" ? Command::Version : Command::Help;
        return line;
    }
    if (first == "install") {
        line.command = Command::Install;
    } else if (first == "uninstall") {
        line.command = Command::Uninstall;
    } else if (!first.empty() && first.front() == '-') {
        return bad_usage("unknown option \"" + first + "\"");
    } else {
        return bad_usage("unknown command \"" + first + "\"");
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--path" || argument.starts_with("--path=")) {
            if (line.path) {
                return bad_usage("--path given twice");
            }
            if (argument == "--path") {
                if (i + 1 >= arguments.size()) {
                    return bad_usage("--path needs a folder");
                }
                line.path = arguments[++i];
            } else {
                line.path = argument.substr(std::string_view("--path=").size());
            }
        } else if (argument == "--no-shortcut" && line.command == Command::Install) {
            line.create_shortcut = false;
        } else if (!argument.empty() && argument.front() == '-') {
            return bad_usage("unknown option \"" + argument + "\"");
        } else {
            return bad_usage("unexpected argument \"" + argument + "\"");
        }
    }
    return line;
}

int run_command(const CommandLine& command, const CommandEnvironment& environment) {
    const bool uninstall = command.command == Command::Uninstall;
    const std::string path = command.path ? *command.path : default_install_path(environment.dirs.home);

    const StopSignals signals;
    auto waker = std::make_shared<SignalFdWaker>(signals);
    auto [sender, receiver] = make_channel<JobStatus>();
    JobReporter reporter(std::move(sender), waker);
    Task task = uninstall ? environment.start_uninstall(UninstallJob{
                                .reporter = std::move(reporter), .install_path = path, .dirs = environment.dirs})
                          : environment.start_install(InstallJob{
                                .reporter = std::move(reporter),
                                .install_path = path,
                                .create_shortcut = command.create_shortcut,
                                .server = server_access(environment.settings, kInstallTimeout),
                                .dirs = environment.dirs,
                            });

    ProgressPrinter progress(environment.err_is_terminal, uninstall);
    std::optional<JobStatus> last;
    int stopped_by = 0;
    while (!last || !is_terminal(*last)) {
        signals.wait(std::chrono::milliseconds(500));
        if (const int caught = StopSignals::caught(); caught != 0 && stopped_by == 0) {
            stopped_by = caught;
            task.request_stop();
        }
        bool gone = false;
        for (;;) {
            auto status = receiver.try_recv();
            if (!status) {
                gone = status.error() == TryRecvError::Disconnected;
                break;
            }
            std::fputs(progress.update(*status).c_str(), environment.err);
            last = std::move(*status);
            if (is_terminal(*last)) {
                break;
            }
        }
        std::fflush(environment.err);
        if (gone && (!last || !is_terminal(*last))) {
            last = Failed{"the job ended without a result"};
        }
    }
    std::fputs(progress.finish().c_str(), environment.err);
    // The job's clean-up (its temporary folder) follows its last report; let it finish.
    task.wait_for(std::chrono::seconds(5));

    if (std::holds_alternative<Done>(*last)) {
        std::fprintf(
            environment.out, "%s\n",
            uninstall ? "VORNALE has been successfully removed from your system." : "VORNALE is ready for use.");
        if (const std::string& note = std::get<Done>(*last).note; !note.empty()) {
            std::fprintf(environment.out, "%s\n", note.c_str());
        }
        return kExitDone;
    }
    if (stopped_by != 0) {
        std::fprintf(environment.err, "%s\n", uninstall ? "Uninstallation stopped." : "Installation stopped.");
        return stopped_by == SIGINT ? kExitInterrupted : 128 + stopped_by;
    }
    std::fprintf(environment.err, "Error: %s\n", std::get<Failed>(*last).message.c_str());
    return kExitFailed;
}

}  // namespace vornale
