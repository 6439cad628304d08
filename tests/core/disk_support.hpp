#pragma once
// Helpers for the tests that work on real files, real archives and real processes.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../support/distribution_server.hpp"
#include "app/channel.hpp"
#include "app/job_status.hpp"
#include "app/repaint.hpp"

namespace vornale::test {

// A fresh directory below TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A job channel with its receiving end kept, and a counting repaint handle.
struct JobProbe {
    JobProbe();
    std::vector<JobStatus> drain();
    Sender<JobStatus> sender;
    Receiver<JobStatus> receiver;
    std::shared_ptr<RepaintCounter> repaint = std::make_shared<RepaintCounter>();
    ContextHandle context() const { return repaint; }
};

std::string describe_all(const std::vector<JobStatus>& statuses);

// Runs a program (found through PATH) with the arguments and returns its exit code, or -1.
int run(const std::string& program, const std::vector<std::string>& arguments);
// Like run, and also returns what it wrote to standard output and standard error together.
std::pair<int, std::string> run_capture(const std::string& program, const std::vector<std::string>& arguments);

std::string read_file(const std::filesystem::path& path);
// Waits for a file a started program writes last (by renaming it into place) and returns its
// content; empty after a generous wait means the program never ran.
std::string wait_for_marker(const std::filesystem::path& marker);
void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);
mode_t mode_of(const std::filesystem::path& path);
bool is_symlink(const std::filesystem::path& path);
bool exists_no_follow(const std::filesystem::path& path);

// Every path below `root`, relative, sorted; links not followed.
std::vector<std::string> list_tree(const std::filesystem::path& root);

// Builds a ZIP archive with tests/core/fixtures/make_zip.py from a JSON description.
void make_zip(const std::filesystem::path& archive, const std::string& layout_json);

}  // namespace vornale::test
