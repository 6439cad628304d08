#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornale::test {

// Runs a program (found through PATH) with the arguments and returns its exit code, or -1.
int run(const std::string& program, const std::vector<std::string>& arguments);
// Like run, and also returns what it wrote to standard output and standard error together.
std::pair<int, std::string> run_capture(const std::string& program, const std::vector<std::string>& arguments);

// Sets or clears an environment variable for one scope; tests set it before any thread starts.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    void apply(const std::optional<std::string>& value);
    const char* name_;
    std::optional<std::string> old_;
};

// A limit on the size of the files this process writes, for one scope: a write past it fails with
// EFBIG (SIGXFSZ is ignored meanwhile), as on a disk that is full.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    ~ScopedFileSizeLimit();

private:
    struct sigaction old_action_ {};
    struct rlimit old_limit_ {};
};

}  // namespace vornale::test
