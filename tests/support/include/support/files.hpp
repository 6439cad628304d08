#pragma once
// Real files for the tests that work on real files, archives and processes.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vornale::test {

// A fresh directory below TMPDIR (or /tmp), removed with everything in it at the end, whatever
// permissions a test took away inside it.
class TempDir {
public:
    explicit TempDir(const std::string& label = "vornale-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Makes the parent directories too.
void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);
mode_t mode_of(const std::filesystem::path& path);  // permission bits; 0 when missing
bool is_symlink(const std::filesystem::path& path);
bool exists_no_follow(const std::filesystem::path& path);
// Every path below `root`, relative, sorted; links not followed.
std::vector<std::string> list_tree(const std::filesystem::path& root);

// Waits for a file a started program writes last (by renaming it into place) and returns its
// content; empty after a generous wait means the program never ran.
std::string wait_for_marker(const std::filesystem::path& marker);

// Builds a ZIP archive with tests/support/make_zip.py from a JSON description.
void make_zip(const std::filesystem::path& archive, const std::string& layout_json);
// Builds a gzip-compressed tar archive with tests/support/make_tar.py from a JSON description.
void make_tar(const std::filesystem::path& archive, const std::string& layout_json);

}  // namespace vornale::test
