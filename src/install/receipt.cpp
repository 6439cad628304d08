#include "install/receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "install/product.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

constexpr std::string_view kHeader = "VORNALE INSTALL RECEIPT 1\n";
constexpr const char* kTemporaryName = RECEIPT_TEMPORARY_NAME.data();

}  // namespace

std::optional<std::vector<std::string>> read_receipt(int root_fd) {
    const std::string name(RECEIPT_NAME);
    safe_fs::Fd fd(openat(root_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.compare(0, kHeader.size(), kHeader) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    std::size_t start = kHeader.size();
    // A final piece without its NUL is a torn write of an older format: not trusted.
    for (std::size_t end = text.find('\0', start); end != std::string::npos; end = text.find('\0', start)) {
        std::string_view path(text.data() + start, end - start);
        if (safe_fs::is_clean_relative(path)) {
            paths.emplace_back(path);
        }
        start = end + 1;
    }
    return paths;
}

int update_receipt(int root_fd, const std::vector<std::string>& installed) {
    std::set<std::string> recorded(installed.begin(), installed.end());
    if (auto earlier = read_receipt(root_fd)) {
        for (std::string& path : *earlier) {
            if (!recorded.contains(path) && safe_fs::exists_beneath(root_fd, path)) {
                recorded.insert(std::move(path));
            }
        }
    }
    const std::string name(RECEIPT_NAME);
    if (recorded.empty()) {
        if (unlinkat(root_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
        return 0;
    }
    std::string text(kHeader);
    for (const std::string& path : recorded) {
        text += path;
        text += '\0';
    }
    unlinkat(root_fd, kTemporaryName, 0);
    safe_fs::Fd fd(openat(root_fd, kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        return errno;
    }
    // No fsync: readers only ever see the old or the new receipt thanks to the rename, and on
    // file systems that order data by journal commits an fsync here would wait for the whole
    // unpacked package to reach the disk.
    int error = safe_fs::write_all(fd.get(), text.data(), text.size());
    if (close(fd.release()) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && renameat(root_fd, kTemporaryName, root_fd, name.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlinkat(root_fd, kTemporaryName, 0);
    }
    return error;
}

}  // namespace vornale
