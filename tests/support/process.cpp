/*
 * Runs child programs to their end, and changes an environment variable or the file size limit for
 * one scope. Both scope types save the old state in the constructor and put it back in the
 * destructor; run_capture() uses one of them to hand the output path to a shell.
 */
#include "support/process.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include "platform/spawn.hpp"
#include "support/files.hpp"

namespace vornale::test {

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    // Starting from the old limit keeps the hard limit as it was, so the destructor may raise the
    // soft one again without privileges.
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

int run(const std::string& program, const std::vector<std::string>& arguments) {
    auto pid = spawn_program(program, arguments, {.search_path = true});
    if (!pid) {
        return -1;
    }
    const int status = wait_for_child(*pid);
    // A child ended by a signal has no exit code and gives -1 too.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<int, std::string> run_capture(const std::string& program, const std::vector<std::string>& arguments) {
    TempDir dir;
    const auto out_path = dir / "out";
    // After -c and the script, sh takes the next argument as $0 and the rest as "$@", so the
    // program and its arguments pass through without being parsed as shell text.
    std::vector<std::string> argv = {"-c", "exec \"$0\" \"$@\" >\"$OUT_FILE\" 2>&1", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ScopedEnv out_env("OUT_FILE", out_path.string());
    const int code = run("/bin/sh", argv);
    return {code, read_file(out_path)};
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // A variable that was not set leaves old_ empty, and the destructor then unsets it instead of
    // setting it to "".
    if (const char* old = std::getenv(name)) {
        old_ = old;
    }
    apply(value);
}

ScopedEnv::~ScopedEnv() {
    apply(old_);
}

void ScopedEnv::apply(const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name_, value->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

}  // namespace vornale::test
