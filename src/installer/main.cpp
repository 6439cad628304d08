// Process entry: reads the environment once, prepares the window options and the application's
// setup, and hands over to the window shell.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/system_text.hpp"
#include "base/thread.hpp"
#include "cli/command_line.hpp"
#include "cli/terminal.hpp"
#include "install/background.hpp"
#include "platform/user_dirs.hpp"
#include "product/product.hpp"
#include "server/curl_library.hpp"
#include "server/download.hpp"
#include "server/query.hpp"
#include "server/settings.hpp"
#include "shell/preload.hpp"
#include "shell/window.hpp"
#include "ui/installer_app.hpp"
#include "vornale_build_config.hpp"

namespace {

using namespace vornale;

// Test and demo builds only: closes the window after N presented frames, so the start-up
// benchmark can time "process start to first frame on screen" from outside.
class ExitAfterFrames final : public App {
public:
    ExitAfterFrames(std::unique_ptr<App> inner, long frames) : inner_(std::move(inner)), frames_left_(frames) {}
    void update_frame(GuiContext& context) override {
        inner_->update_frame(context);
        if (--frames_left_ <= 0) {
            context.close_window();
        }
    }
    std::array<float, 4> clear_colour() const override { return inner_->clear_colour(); }
    void before_exit() override { inner_->before_exit(); }

private:
    std::unique_ptr<App> inner_;
    long frames_left_;
};

// What test and demo builds let the environment change; release builds read none of it.
struct DevOverrides {
    long exit_after_frames = 0;
    std::string frame_log;
    // The unpacked files are written on a thread of their own, for measuring that again.
    bool unpack_writer_thread = false;
};

DevOverrides apply_dev_overrides(Settings& settings) {
    DevOverrides dev;
    if constexpr (build_config::dev_build) {
        if (const std::string server = environment_variable("VORNALE_DISTRIBUTION_SERVER"); !server.empty()) {
            settings.distribution_server = server;
            settings.licence_page_url = licence_url_for(server);
        }
        settings.ca_file = environment_variable("VORNALE_CA_FILE");
        dev.frame_log = environment_variable("VORNALE_FRAME_LOG");
        dev.exit_after_frames = std::strtol(environment_variable("VORNALE_EXIT_AFTER_FRAMES").c_str(), nullptr, 10);
        choose_curl_library(curl_choice_from(environment_variable("VORNALE_CURL_LIBRARIES"),
                                             environment_variable("VORNALE_CURL_VERSION")));
        dev.unpack_writer_thread = !environment_variable("VORNALE_UNPACK_WRITER_THREAD").empty();
    }
    return dev;
}

// Starts an install job with what the development overrides say of it.
std::function<Task(InstallJob)> install_starter(std::function<Task(InstallJob)> start, const DevOverrides& dev) {
    if (!dev.unpack_writer_thread) {
        return start;
    }
    return [start = std::move(start)](InstallJob job) {
        job.unpack_writer_thread = true;
        return start(std::move(job));
    };
}

// A standard descriptor closed by whoever started us would be taken by the next file, socket or
// eventfd opened, and progress written into it; /dev/null holds its place instead.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// What was printed on standard output must have arrived: a failed write is an error, as for any
// other tool.
int check_standard_output(const std::string& name, int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return status;
    }
    const int code = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: write error: %s\n", name.c_str(), system_error_text(code).c_str());
    return EXIT_FAILED;
}

int open_window(Settings settings, const DevOverrides& dev, const std::string& name) {
    WindowOptions options;
    options.app_name = std::string(INSTALLER_TITLE);
    options.title = std::string(INSTALLER_TITLE);
    options.inner_width = 360;
    options.inner_height = 640;
    options.resizable = false;
    options.decorations = true;
    options.vsync = true;
    options.environment = read_display_environment();
    options.frame_log_path = dev.frame_log;
    // Decoding the icon and logo and rasterising the fonts overlap with opening the display;
    // the icon is set when decoding succeeds.
    options.prepared = start_preparing_assets(options.environment);

    UserDirs dirs = read_user_dirs();
    // A run that was killed left its private temporary folder behind; clearing it must not hold
    // up the first frame.
    spawn_detached([temp_dir = dirs.temp_dir] { remove_stale_temp_dirs(temp_dir); });
    JobStarter jobs = threaded_jobs();
    jobs.install = install_starter(std::move(jobs.install), dev);
    InstallerSetup setup{std::move(settings), std::move(dirs), run_version_query, std::move(jobs)};
    const Status result = run_window(std::move(options), [&](GuiContext& gui) {
        std::unique_ptr<App> app = create_installer_app(gui, std::move(setup));
        if (dev.exit_after_frames > 0) {
            app = std::make_unique<ExitAfterFrames>(std::move(app), dev.exit_after_frames);
        }
        return app;
    });
    if (result) {
        return 0;
    }
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    if (result.error().starts_with(NO_DISPLAY_ERROR)) {
        std::fprintf(stderr, "Without a desktop, install from a terminal: %s install [--path DIR]\n", name.c_str());
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) try {
    hold_standard_descriptors();
    Settings settings = built_in_settings();
    const DevOverrides dev = apply_dev_overrides(settings);
    const std::string name = program_name(argc > 0 ? argv[0] : nullptr);

    int status = 0;
    const auto command = parse_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (!command) {
        std::fputs(usage_error_text(name, command.error()).c_str(), stderr);
        status = EXIT_USAGE;
    } else {
        if (command->command != Command::Window) {
            // A reader of the output that goes away must not kill a job half-way: writes fail
            // instead. Not for the window, whose product would inherit it.
            ::signal(SIGPIPE, SIG_IGN);
        }
        switch (command->command) {
            case Command::Window:
                status = open_window(std::move(settings), dev, name);
                break;
            case Command::Version:
                std::printf("%s %s\n", std::string(INSTALLER_TITLE).c_str(), build_config::version);
                status = check_standard_output(name, status);
                break;
            case Command::Help:
                std::fputs(help_text(name, command->help_topic).c_str(), stdout);
                status = check_standard_output(name, status);
                break;
            case Command::Install:
            case Command::Uninstall:
            case Command::StatusQuery: {
                CommandEnvironment environment;
                environment.name = name;
                environment.settings = std::move(settings);
                environment.dirs = read_user_dirs();
                remove_stale_temp_dirs(environment.dirs.temp_dir);
                if (::isatty(STDERR_FILENO) == 1) {
                    environment.err_redraw = line_redraw_codes(environment_variable("TERM"), terminfo_search_path());
                }
                environment.start_install =
                    install_starter([](InstallJob job) { return start_in_background(std::move(job)); }, dev);
                environment.start_uninstall = [](UninstallJob job) { return start_in_background(std::move(job)); };
                status = run_command(*command, environment);
                break;
            }
        }
    }
    // Exit at once: no static destructor runs underneath a thread that may still be using the
    // libraries (a job that did not stop in time is abandoned where it stands).
    std::fflush(nullptr);
    std::_Exit(status);
} catch (const std::exception& error) {
    // Out of memory at start, mostly: nothing the installer could do about it but say so.
    std::fprintf(stderr, "Error: %s\n", error.what());
    std::fflush(nullptr);
    std::_Exit(1);
}
