/*
 * File helpers for tests: a self-removing temporary directory, whole-file reads and writes,
 * queries that look at a link itself and not its target, and archive building through Python
 * scripts. Most failures show up as an empty or zero result, while a failed archive script is
 * reported as a test failure.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace vornale::test {

TempDir::TempDir(const std::string& label) {
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so pattern
    // then holds the real path.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + label + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Tests take permissions away; give them back so everything can go.
    std::error_code ec;
    // The root must be readable before the walk can open it. Errors go to ec because a destructor
    // must not throw.
    chmod(path_.c_str(), 0755);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        // Each directory is opened up before the iterator steps into it. Links are left out
        // because chmod follows them and could change a directory outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            chmod(it->path().c_str(), 0755);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Set after the stream has closed, so a read-only mode does not block the write; unlike a mode
    // given at creation, it ignores the umask.
    chmod(path.c_str(), mode);
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    // Drops the file type and keeps the setuid, setgid and sticky bits: 0100644 gives 0644.
    return st.st_mode & 07777;
}

bool is_symlink(const std::filesystem::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    // A dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        // With root "/t", the entry "/t/a/b" is listed as "a/b". A missing root gives an empty
        // list.
        out.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string wait_for_marker(const std::filesystem::path& marker) {
    // 600 rounds of 50 ms make 30 seconds at most.
    for (int i = 0; i < 600 && !exists_no_follow(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_file(marker);
}

void make_zip(const std::filesystem::path& archive, const std::string& layout_json) {
    const std::string script = std::string(VORNALE_SOURCE_DIR) + "/tests/support/make_zip.py";
    const auto [code, output] = run_capture("/usr/bin/python3", {script, archive.string(), layout_json});
    // ASSERT_EQ returns from this function only, so the calling test carries on unless it checks
    // for the failure.
    ASSERT_EQ(code, 0) << output;
}

void make_tar(const std::filesystem::path& archive, const std::string& layout_json) {
    const std::string script = std::string(VORNALE_SOURCE_DIR) + "/tests/support/make_tar.py";
    const auto [code, output] = run_capture("/usr/bin/python3", {script, archive.string(), layout_json});
    ASSERT_EQ(code, 0) << output;
}

}  // namespace vornale::test
