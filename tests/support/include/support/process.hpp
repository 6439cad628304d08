#pragma once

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

}  // namespace vornale::test
