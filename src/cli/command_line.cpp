/*
 * Reads the command line and carries out install, uninstall and status without a window.
 * parse_command_line collects the arguments one by one and judges their combination after the
 * last, so options may come before or after the command. run_command settles the folder once,
 * answers status directly and otherwise starts a job that JobPump follows: reports come through a
 * channel, and reports and stop signals wake the loop through one descriptor. The job's last
 * status and the first signal caught then decide the exit status.
 */
#include "cli/command_line.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/channel.hpp"
#include "base/path_text.hpp"
#include "base/reporter.hpp"
#include "base/system_text.hpp"
#include "cli/progress.hpp"
#include "install/installation_info.hpp"
#include "install/shortcut.hpp"
#include "install/transaction.hpp"
#include "platform/stop_signals.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

Unexpected<std::string> bad_usage(const std::string& why) {
    return fail(why);
}

// The one place where the command words are spelled; command_named and the parser go through it.
// Commands that have no word of their own give an empty text.
const char* command_word(Command command) {
    switch (command) {
        case Command::Install:
            return "install";
        case Command::Uninstall:
            return "uninstall";
        case Command::StatusQuery:
            return "status";
        case Command::Help:
            return "help";
        case Command::Window:
        case Command::Version:
            break;
    }
    return "";
}

// Compares whole words, case included. A new command needs an entry in this list as well as its
// word in command_word, or it cannot be typed.
std::optional<Command> command_named(const std::string& word) {
    for (const Command command : {Command::Install, Command::Uninstall, Command::StatusQuery, Command::Help}) {
        if (word == command_word(command)) {
            return command;
        }
    }
    return std::nullopt;
}

std::string in_quotes(const std::string& text) {
    return "'" + text + "'";
}

// More attempts than this would keep a script waiting for an hour at the longest wait.
constexpr int MOST_RETRIES = 60;

// The value of an option given as "--name VALUE" or "--name=VALUE"; the index moves past it.
Expected<std::string> option_value(const std::vector<std::string>& arguments, std::size_t& i, std::string_view name,
                                   std::string_view what) {
    // The argument at i must be the name itself or begin with the name and '=', which is_option
    // has established for the callers here.
    const std::string& argument = arguments[i];
    const std::string prefix = std::string(name) + "=";
    std::string value;
    if (argument == name) {
        if (i + 1 >= arguments.size()) {
            return bad_usage("option '" + std::string(name) + "' needs " + std::string(what));
        }
        // The next argument is taken as it stands, even when it begins with a dash: "--path -q"
        // names the folder "-q".
        value = arguments[++i];
    } else {
        // Cuts off the first '=' alone, so "--path=/a=b" gives "/a=b".
        value = argument.substr(prefix.size());
    }
    // Refuses both "--path=" and an empty argument after "--path", so a value that is returned is
    // never empty.
    if (value.empty()) {
        return bad_usage("option '" + std::string(name) + "' needs " + std::string(what));
    }
    return value;
}

// The character after the name must be '=', which keeps "--pathology" from being taken for
// "--path".
bool is_option(const std::string& argument, std::string_view name) {
    return argument == name ||
           (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=');
}

// Writes to a stream until the first failure, then stays silent: once a reader of the progress
// has gone, the job goes on without it.
class Writer {
public:
    // The stream is borrowed: it is not closed here and must outlive the writer.
    explicit Writer(std::FILE* file) : file_(file) {}
    bool write(const std::string& text) {
        // Cleared so that a value left by some earlier call is not taken for the reason of this
        // failure.
        errno = 0;
        // Flushed with each text, so that it appears at once and a failure shows here, not at some
        // later write. An empty text writes nothing and reports the state so far.
        if (failed_ == 0 && !text.empty() && (std::fputs(text.c_str(), file_) == EOF || std::fflush(file_) == EOF)) {
            // failed_ doubles as the flag that silences the writer, so it must not stay 0 when
            // errno gives no reason.
            failed_ = errno != 0 ? errno : EIO;
        }
        return failed_ == 0;
    }
    int failure() const { return failed_; }

private:
    std::FILE* file_;
    int failed_ = 0;
};

// One MB is 1048576 bytes here, so 1572864 bytes read "1.5 MB".
std::string size_text(std::uint64_t bytes) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// The least time between two looks at a job's progress.
constexpr std::chrono::milliseconds PROGRESS_PAUSE{30};

// Wakes the command's loop from the job's thread, through the signals' eventfd. It holds a
// descriptor of its own, as a job that overstays may still report after the command returned.
// At most one wake-up is in flight: the loop drains every report it finds when it wakes. While the
// loop holds, progress wakes nothing; news still does.
class SignalFdWaker final : public RepaintRequester {
public:
    // The duplicate gets a number of at least 3, clear of the standard streams, and is closed on
    // exec so that no program started from here inherits it.
    explicit SignalFdWaker(const StopSignals& signals) : fd_(::fcntl(signals.fd(), F_DUPFD_CLOEXEC, 3)) {}
    SignalFdWaker(const SignalFdWaker&) = delete;
    SignalFdWaker& operator=(const SignalFdWaker&) = delete;
    ~SignalFdWaker() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    void request_repaint() noexcept override {
        // The first report finds false and writes; those after it find true and skip the system
        // call until the loop rearms.
        if (!pending_.exchange(true, std::memory_order_acq_rel)) {
            wake();
        }
    }
    void request_repaint_now() noexcept override {
        // Setting the flag without looking at it lets news through while the loop holds, and keeps
        // the progress reports that follow from adding a wake-up of their own.
        pending_.store(true, std::memory_order_release);
        wake();
    }

    // The loop, once awake and before it drains the reports: the next report wakes it again.
    void rearm() noexcept { pending_.store(false, std::memory_order_release); }
    // The loop, pausing between looks at progress: only news wakes it.
    void hold() noexcept { pending_.store(true, std::memory_order_release); }

private:
    void wake() const noexcept {
        const std::uint64_t one = 1;
        // An eventfd takes exactly eight bytes, which are added to its counter. The result is
        // dropped because a reporting job could do nothing about it, and the loop's waits carry a
        // time limit.
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }

    // This object's own duplicate, closed by the destructor; negative when duplicating failed.
    int fd_;
    // True while a wake-up is under way or the loop holds. Both sides write it, hence atomic.
    std::atomic<bool> pending_{false};
};

}  // namespace

// "/usr/bin/tool" gives "tool". A null argv0, an empty one, or one that ends in a slash leaves no
// name, and the installer's own name is used.
std::string program_name(const char* argv0) {
    const std::string_view invoked = argv0 != nullptr ? argv0 : "";
    const std::string_view base = leaf_of(invoked);
    return base.empty() ? std::string(INSTALLER_PROGRAM_NAME) : std::string(base);
}

std::string usage_error_text(const std::string& name, const std::string& why) {
    return name + ": " + why + "\nTry '" + name + " --help'.\n";
}

// The option texts are built once at the top and shared by the topics, so that a command's help
// and the general help agree. A topic without a text of its own gets the general help, which is
// why help_line uses Window for it.
std::string help_text(const std::string& name, Command topic) {
    const std::string folder_options =
        "  --path DIR      the installation folder (default: \"" + std::string(DEFAULT_INSTALL_FOLDER) +
        "\" in your home);\n"
        "                  ~ stands for your home, a relative folder is taken from the current one\n";
    const std::string quiet = "  -q, --quiet     no progress and no notices, only errors\n";
    const std::string retry_option =
        "  --retry N       after a time-out, a cut connection or a busy server, try again\n"
        "                  up to N times, waiting 1 s and twice as long each time\n";
    const std::string package_option =
        "  --package FILE  install this .zip or .tar.gz package instead of downloading one\n";
    switch (topic) {
        case Command::Install:
            return "Usage: " + name +
                   " install [--path DIR] [--no-shortcut] [--retry N] [--package FILE] [-q]\n"
                   "Download the latest " +
                   std::string(PRODUCT_NAME) +
                   " and install it, or install it again over an\n"
                   "installation in the folder, and add it to the applications menu. A download\n"
                   "that was cut off carries on where it stopped the next time.\n\n" +
                   folder_options + "  --no-shortcut   do not add it to the applications menu\n" + retry_option +
                   package_option + quiet +
                   "\nExit status: 0 installed, 1 failed, 2 usage error, 130 stopped by Ctrl-C,\n"
                   "129 and 143 stopped by SIGHUP and SIGTERM.\n";
        case Command::Uninstall:
            return "Usage: " + name +
                   " uninstall [--path DIR] [-q]\n"
                   "Remove " +
                   std::string(PRODUCT_NAME) +
                   " from the folder, and its applications-menu entry. Files\n"
                   "the installation did not put there stay.\n\n" +
                   folder_options + quiet +
                   "\nExit status: 0 removed, 1 failed, 2 usage error, 130 stopped by Ctrl-C,\n"
                   "129 and 143 stopped by SIGHUP and SIGTERM.\n";
        case Command::StatusQuery:
            return "Usage: " + name +
                   " status [--path DIR] [-q]\n"
                   "Tell whether " +
                   std::string(PRODUCT_NAME) +
                   " is installed in the folder, which version, and how\n"
                   "much room it takes.\n\n" +
                   folder_options + "  -q, --quiet     print nothing; the exit status tells\n" +
                   "\nExit status: 0 installed, 3 not installed, 1 the folder or its record cannot be read,\n"
                   "2 usage error.\n";
        case Command::Window:
        case Command::Version:
        case Command::Help:
            break;
    }
    return "Usage: " + name +
           " [COMMAND] [OPTION]...\n"
           "Install " +
           std::string(PRODUCT_NAME) + ", " + std::string(PRODUCT_COMMENT) +
           ". Without a command, open\n"
           "the installer's window.\n\n"
           "Commands:\n"
           "  install         download and install it\n"
           "  uninstall       remove it and its applications-menu entry\n"
           "  status          tell whether, which version and where it is installed\n"
           "  help [COMMAND]  show this help, or a command's\n\n"
           "Options:\n" +
           folder_options + "  --no-shortcut   install: do not add it to the applications menu\n" +
           "  --retry N       install: try a failed download again up to N times\n" +
           "  --package FILE  install: install this package file instead of downloading one\n" + quiet +
           "  -h, --help      show this help and exit\n"
           "  -V, --version   show the installer's version and exit\n"
           "  --              end of options\n\n"
           "Progress goes to standard error; on a terminal with speed and time left.\n"
           "Exit status: 0 done (status: installed), 1 failed, 2 usage error, 3 not installed\n"
           "(status), 130 stopped by Ctrl-C, 129 and 143 stopped by SIGHUP and SIGTERM.\n";
}

namespace {

// What the arguments said so far; some of it only matters once all have been read.
struct ParsedArguments {
    CommandLine line;
    // Decides what a further word means: the command if none was read yet, then a topic for help,
    // else an error.
    bool command_given = false;
    // Kept apart from the number, which could not tell "--retry 0" from no option at all.
    bool retry_given = false;
    bool help = false;
    bool version = false;
    // Set by "--"; from then on an argument with a leading dash is read as a word.
    bool options_end = false;
    // Kept as text and looked up in help_line, once all arguments are read.
    std::optional<std::string> help_word;
    std::string quiet_as_typed;  // a usage error names the option as it was typed
};

Status read_retry(const std::vector<std::string>& arguments, std::size_t& i, ParsedArguments& parsed) {
    if (parsed.retry_given) {
        return bad_usage("option '--retry' given twice");
    }
    parsed.retry_given = true;
    auto value = option_value(arguments, i, "--retry", "a number of retries");
    if (!value) {
        return propagate(std::move(value));
    }
    int& retries = parsed.line.retries;
    // The number must use up the whole value: "5x" stops before the x and is refused. from_chars
    // accepts no leading space or plus sign and reports overflow as an error, while "-1" is read
    // and then fails the range check.
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), retries);
    if (error != std::errc() || end != value->data() + value->size() || retries < 0 || retries > MOST_RETRIES) {
        return bad_usage("option '--retry' takes a number from 0 to " + std::to_string(MOST_RETRIES) + ", not " +
                         in_quotes(*value));
    }
    return {};
}

// An option that takes a value and may be given once: --package FILE, --path DIR.
Status read_once(const std::vector<std::string>& arguments, std::size_t& i, std::string_view name,
                 std::string_view what, std::optional<std::string>& slot) {
    // The slot itself records that the option was given, as option_value never succeeds with an
    // empty text.
    if (slot) {
        return bad_usage("option '" + std::string(name) + "' given twice");
    }
    auto value = option_value(arguments, i, name, what);
    if (!value) {
        return propagate(std::move(value));
    }
    slot = std::move(*value);
    return {};
}

Status read_option(const std::vector<std::string>& arguments, std::size_t& i, ParsedArguments& parsed) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
        // Help and version set a flag and reading goes on, so an unknown option after "--help" is
        // still a usage error.
        parsed.help = true;
    } else if (argument == "-V" || argument == "--version") {
        parsed.version = true;
    } else if (argument == "-q" || argument == "--quiet") {
        parsed.line.quiet = true;
        parsed.quiet_as_typed = argument;
    } else if (argument == "--no-shortcut") {
        parsed.line.create_shortcut = false;
    } else if (is_option(argument, "--retry")) {
        // The readers of options with a value may move i on to that value, so that the caller's
        // loop does not read it again as an argument.
        return read_retry(arguments, i, parsed);
    } else if (is_option(argument, "--package")) {
        return read_once(arguments, i, "--package", "a package file", parsed.line.package);
    } else if (is_option(argument, "--path")) {
        return read_once(arguments, i, "--path", "a folder", parsed.line.path);
    } else {
        return bad_usage("unrecognized option " + in_quotes(argument));
    }
    return {};
}

// A word that is no option: the command, or after `help` the command it is about.
Status read_word(const std::string& argument, ParsedArguments& parsed) {
    // The first word has to be a command. After it, "help install" takes one more word, while
    // "install x" and "help install x" are refused.
    if (!parsed.command_given) {
        const auto command = command_named(argument);
        if (!command) {
            return bad_usage("unknown command " + in_quotes(argument));
        }
        parsed.line.command = *command;
        parsed.command_given = true;
    } else if (parsed.line.command == Command::Help && !parsed.help_word) {
        parsed.help_word = argument;
    } else {
        return bad_usage("unexpected argument " + in_quotes(argument));
    }
    return {};
}

Status read_argument(const std::vector<std::string>& arguments, std::size_t& i, ParsedArguments& parsed) {
    const std::string& argument = arguments[i];
    // Consumed once: a second "--" is read as a word.
    if (!parsed.options_end && argument == "--") {
        parsed.options_end = true;
        return {};
    }
    // A lone "-" is too short for an option and goes on as a word.
    if (!parsed.options_end && argument.size() > 1 && argument.front() == '-') {
        return read_option(arguments, i, parsed);
    }
    return read_word(argument, parsed);
}

Expected<CommandLine> help_line(const ParsedArguments& parsed) {
    CommandLine line;
    line.command = Command::Help;
    // "install --help" is about install. For the word help itself the topic becomes Window, which
    // stands for the general text.
    line.help_topic = parsed.line.command == Command::Help ? Command::Window : parsed.line.command;
    if (parsed.help_word) {
        const auto named = command_named(*parsed.help_word);
        // "help help" is refused like an unknown word.
        if (!named || *named == Command::Help) {
            return bad_usage("no help for " + in_quotes(*parsed.help_word));
        }
        line.help_topic = *named;
    }
    return line;
}

// Options given to a command that has no use for them.
Status check_options_fit(const ParsedArguments& parsed) {
    const CommandLine& line = parsed.line;
    // The three commands that work on a folder; they are also the ones that can be quiet.
    const bool takes_folder =
        line.command == Command::Install || line.command == Command::Uninstall || line.command == Command::StatusQuery;
    if (line.path && !takes_folder) {
        return bad_usage("option '--path' goes with install, uninstall or status");
    }
    if (!line.create_shortcut && line.command != Command::Install) {
        return bad_usage("option '--no-shortcut' goes with install only");
    }
    // Tests whether the option was given, not its number, so "uninstall --retry 0" is refused too.
    if (parsed.retry_given && line.command != Command::Install) {
        return bad_usage("option '--retry' goes with install only");
    }
    if (line.package && line.command != Command::Install) {
        return bad_usage("option '--package' goes with install only");
    }
    // When both spellings were given, the message quotes the last one.
    if (line.quiet && !takes_folder) {
        return bad_usage("option " + in_quotes(parsed.quiet_as_typed) + " goes with install, uninstall or status");
    }
    return {};
}

}  // namespace

Expected<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
    ParsedArguments parsed;
    // read_argument takes i by reference and may advance it past an option's value; the loop then
    // steps to the next argument.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (Status read = read_argument(arguments, i, parsed); !read) {
            return propagate(std::move(read));
        }
    }
    // Help goes before version and before the check of fitting options, so "status --no-shortcut
    // --help" shows the help for status and no usage error.
    if (parsed.line.command == Command::Help || parsed.help) {
        return help_line(parsed);
    }
    if (parsed.version) {
        // A fresh line, so that nothing else that was typed travels along with the version
        // request.
        CommandLine version_line;
        version_line.command = Command::Version;
        return version_line;
    }
    if (Status fits = check_options_fit(parsed); !fits) {
        return propagate(std::move(fits));
    }
    return parsed.line;
}

namespace {

// Takes the access by value and hands back the changed copy, so that it fits into the job's
// initializer in start_job.
ServerAccess retrying(ServerAccess access, int retries) {
    access.retries = retries;
    return access;
}

int answer_status(const CommandLine& command, const CommandEnvironment& environment,
                  const std::filesystem::path& folder) {
    // A job killed half-way is finished or undone first, so the answer is the before or the after;
    // a folder a running job holds is told as it is now. A settle is let finish whatever signal
    // comes: one cut short would have to be done again by the next look.
    Status settled;
    int stopped_by = 0;
    {
        // Lives just for the settle; what was caught is read before it goes out of scope.
        const StopSignals signals;
        settled = settle_killed_job(folder, environment.dirs.home, environment.dirs.data_dir);
        stopped_by = StopSignals::caught();
    }
    // A signal outranks the outcome of the settle, so a failed settle prints no error after one.
    // Signals other than SIGINT give 128 plus their number: SIGTERM, 15, gives 143.
    if (stopped_by != 0) {
        return stopped_by == SIGINT ? EXIT_INTERRUPTED : 128 + stopped_by;
    }
    // The busy error is recognized by its text, so settle_killed_job has to return exactly
    // FOLDER_BUSY_TEXT for the inspection to go on.
    if (!settled && settled.error() != FOLDER_BUSY_TEXT) {
        (void)std::fprintf(environment.err, "Error: %s\n", settled.error().c_str());
        return EXIT_FAILED;
    }
    const InstallationInfo info = inspect_installation(folder);
    // A folder that cannot be judged is an error and not "not installed", so a script can tell the
    // two by the exit status.
    if (info.problem) {
        (void)std::fprintf(environment.err, "Error: %s\n", info.problem->c_str());
        return EXIT_FAILED;
    }
    std::string text;
    if (info.installed) {
        text = std::string(PRODUCT_NAME) + " is installed.\nVersion: " + info.version.value_or("unknown") +
               "\nFolder: " + folder.string() + "\nSize: " + size_text(info.size_bytes) + "\n";
    } else {
        text = std::string(PRODUCT_NAME) + " is not installed in " + folder.string() + ".\n";
    }
    if (!command.quiet) {
        Writer out(environment.out);
        // The answer is what this command is for, so failing to deliver it is a failure, whatever
        // the folder holds.
        if (!out.write(text)) {
            (void)std::fprintf(environment.err, "%s: write error: %s\n", environment.name.c_str(),
                               system_error_text(out.failure()).c_str());
            return EXIT_FAILED;
        }
    }
    // This status is the same with and without quiet, which drops the text alone.
    return info.installed ? EXIT_DONE : EXIT_NOT_INSTALLED;
}

// What the user is told before an installation starts.
void print_notices(const CommandEnvironment& environment, const CommandLine& command,
                   const std::filesystem::path& folder, Writer& err) {
    if (command.quiet) {
        return;
    }
    // The results of these writes are not looked at: the writer remembers a failure, and a notice
    // that nobody can read does not stop the installation.
    err.write("By installing, you agree to the EULA: " + environment.settings.licence_page_url + "\n");
    if (holds_installation(folder)) {
        err.write(std::string(PRODUCT_NAME) + " is installed in " + folder.string() + " already: reinstalling.\n");
    }
    // Said just when an entry is wanted and there is a data folder for it; in other cases no entry
    // was to be expected.
    if (command.create_shortcut && environment.dirs.data_dir && !can_have_desktop_entry(folder)) {
        err.write(
            "The folder's name is not valid UTF-8, which a menu entry must be: no applications-menu entry is "
            "made.\n");
    }
}

// The reporter is moved into the job and no copy stays behind, so the channel disconnects once the
// job lets go of it, and JobPump::drain notices. Any command but Uninstall starts an installation
// here; run_command has answered status before.
Task start_job(const CommandEnvironment& environment, const CommandLine& command, const std::filesystem::path& folder,
               const std::optional<std::filesystem::path>& package, JobReporter reporter) {
    if (command.command == Command::Uninstall) {
        return environment.start_uninstall(
            UninstallJob{.reporter = std::move(reporter), .install_path = folder.string(), .dirs = environment.dirs});
    }
    return environment.start_install(InstallJob{
        .reporter = std::move(reporter),
        .install_path = folder.string(),
        .create_shortcut = command.create_shortcut,
        .server = retrying(server_access(environment.settings, INSTALL_TIMEOUT), command.retries),
        .dirs = environment.dirs,
        .package_file = package,
    });
}

// How a job's run ended for the command: its last status, and the stop signal that ended it.
struct JobEnd {
    JobStatus last;
    // The first signal caught, or 0 when none was. It can be set although the job still ended in
    // Done.
    int stopped_by = 0;
};

// Follows a job from its start to its last status, drawing its progress and passing a stop signal
// on to it.
class JobPump {
public:
    // Signals, progress and err are kept as references and must outlive the pump. The waker is
    // shared, as the job's reporter holds it too.
    JobPump(const StopSignals& signals, Receiver<JobStatus> receiver, ProgressPrinter& progress, Writer& err,
            bool quiet)
        : signals_(signals),
          waker_(std::make_shared<SignalFdWaker>(signals)),
          receiver_(std::move(receiver)),
          progress_(progress),
          err_(err),
          quiet_(quiet) {}

    std::shared_ptr<SignalFdWaker> waker() const { return waker_; }

    // For one call per pump, since it moves the last status out at the end. After a stop signal it
    // goes on until the job sends its own last status, so the job has the time to undo its work.
    JobEnd run(Task& task) {
        // True after a look that found progress: the next wait is then short and leaves further
        // progress unheard. A look that finds nothing returns to the long wait, in which the next
        // report wakes the loop at once.
        bool pause = false;
        while (!last_ || !is_terminal(*last_)) {
            if (pause) {
                // Progress is drawn a few dozen times a second at most: every wake-up of this loop
                // takes a core from the job for a moment, and a download reports a few thousand times.
                waker_->hold();
                // Reports pile up in the channel meanwhile and are drained together afterwards. A
                // stop signal still ends this wait, as it comes through the same descriptor.
                signals_.wait(PROGRESS_PAUSE);
            } else {
                signals_.wait(std::chrono::milliseconds(500));
            }
            // Must come before drain. A report sent after the drain would otherwise find the flag
            // still set, write no wake-up and lie unseen until the wait runs out.
            waker_->rearm();
            // The first signal is kept and passed on; later ones change neither the exit status
            // nor the request.
            if (const int caught = StopSignals::caught(); caught != 0 && stopped_by_ == 0) {
                stopped_by_ = caught;
                task.request_stop();
            }
            // When drain returns true it has stored a status, so last_ can be dereferenced.
            pause = drain() && !is_terminal(*last_);
        }
        return {std::move(*last_), stopped_by_};
    }

private:
    // Takes every report waiting, up to the last one, and draws them; whether there were any.
    bool drain() {
        bool gone = false;
        bool received = false;
        // The drawings of all waiting reports are gathered and written once, which costs one flush
        // instead of one for each report.
        std::string shown;
        for (;;) {
            auto status = receiver_.try_recv();
            if (!status) {
                // An empty channel just ends this look; a disconnected one means that no report
                // can come any more.
                gone = status.error() == TryRecvError::Disconnected;
                break;
            }
            received = true;
            // Quiet drops the drawing, but the status is still kept, as it ends the loop and
            // decides the result.
            if (!quiet_) {
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
                shown += progress_.update(*status, elapsed.count());
            }
            last_ = std::move(*status);
            if (is_terminal(*last_)) {
                break;
            }
        }
        err_.write(shown);
        // Without this a job that dropped its reporter before a terminal status would keep run
        // waiting forever. The made-up failure gives the loop its end and the user a reason.
        if (gone && (!last_ || !is_terminal(*last_))) {
            last_ = Failed{"the job ended without a result"};
        }
        return received;
    }

    const StopSignals& signals_;
    std::shared_ptr<SignalFdWaker> waker_;
    Receiver<JobStatus> receiver_;
    ProgressPrinter& progress_;
    Writer& err_;
    bool quiet_;
    // Counted from the construction of the pump, which run_command does just before it starts the
    // job.
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::optional<JobStatus> last_;
    int stopped_by_ = 0;
};

// The exit status of a job that ran, with its result on `out` or its reason on `err`.
int report_result(const CommandEnvironment& environment, bool uninstall, const JobEnd& end, Writer& err) {
    // Looked at before the signal: a job that finished although a stop was requested is reported
    // as done.
    if (const auto* done = std::get_if<Done>(&end.last)) {
        Writer out(environment.out);
        std::string result(uninstall ? PRODUCT_REMOVED_TEXT : PRODUCT_READY_TEXT);
        result += '\n';
        if (!done->note.empty()) {
            result += done->note + "\n";
        }
        // A result that cannot be written makes the exit status a failure, though the job's work
        // stays done.
        if (!out.write(result)) {
            err.write(environment.name + ": write error: " + system_error_text(out.failure()) + "\n");
            return EXIT_FAILED;
        }
        return EXIT_DONE;
    }
    // After a signal the job's own failure message is left out, since the stop explains it. As in
    // answer_status, 128 is added to the signal's number: SIGHUP, 1, gives 129.
    if (end.stopped_by != 0) {
        err.write(uninstall ? "Uninstallation stopped.\n" : "Installation stopped.\n");
        return end.stopped_by == SIGINT ? EXIT_INTERRUPTED : 128 + end.stopped_by;
    }
    // The status is terminal and not Done at this point, so it holds Failed and std::get does not
    // throw.
    err.write("Error: " + std::get<Failed>(end.last).message + "\n");
    return EXIT_FAILED;
}

}  // namespace

int run_command(const CommandLine& command, const CommandEnvironment& environment) {
    const bool uninstall = command.command == Command::Uninstall;
    const std::string typed = command.path ? *command.path : default_install_path(environment.dirs.home);
    // Once, here: the job, its receipt and its menu entry all see this one absolute folder.
    const auto folder = resolve_install_path(typed, environment.dirs.home);
    if (!folder) {
        (void)std::fprintf(environment.err, "Error: %s\n", folder.error().c_str());
        return EXIT_FAILED;
    }
    if (command.command == Command::StatusQuery) {
        // Status needs neither a job nor a package, so it leaves before either is prepared.
        return answer_status(command, environment, *folder);
    }
    std::optional<std::filesystem::path> package;
    if (command.package) {
        // The package's path goes through the same resolution as the folder's, so both are read by
        // one set of rules.
        auto file = resolve_install_path(*command.package, environment.dirs.home);
        if (!file) {
            (void)std::fprintf(environment.err, "Error: %s\n", file.error().c_str());
            return EXIT_FAILED;
        }
        package = std::move(*file);
    }
    // One writer serves the notices, the progress and the result, so the first failed write
    // silences all that follows on this stream.
    Writer err(environment.err);
    if (!uninstall) {
        print_notices(environment, command, *folder, err);
    }

    // Set up before the job starts, so that a signal in its first moments is already caught. It is
    // declared ahead of the pump, which refers to it, and is therefore destroyed after it.
    const StopSignals signals;
    auto [sender, receiver] = make_channel<JobStatus>();
    ProgressPrinter progress(environment.err_redraw, uninstall);
    JobPump pump(signals, std::move(receiver), progress, err, command.quiet);
    // The reporter takes the sending end and a share of the pump's waker, so each report both
    // enters the channel and can wake the loop.
    Task task = start_job(environment, command, *folder, package, JobReporter(std::move(sender), pump.waker()));
    const JobEnd end = pump.run(task);
    // What the progress display still has to print goes out before the result, so that the two do
    // not mix.
    err.write(progress.finish());
    // The job's clean-up (its temporary folder) follows its last report; let it finish.
    task.wait_for(std::chrono::seconds(5));
    return report_result(environment, uninstall, end, err);
}

}  // namespace vornale
