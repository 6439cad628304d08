#include "install/receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "install/install_record.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

constexpr std::string_view kHeader = "VORNALE INSTALL RECEIPT 2\n";
constexpr std::string_view kFirstHeader = "VORNALE INSTALL RECEIPT 1\n";
// The format transactions write, which says which bytes are ours.
constexpr std::string_view kOwnershipHeader = "VORNALE INSTALL RECEIPT 3\n";

struct Parsed {
    std::vector<std::string> paths;  // sorted, unique
    bool tidy = true;                // nothing a rewrite would drop: current format, no retraction,
                                     // no repeat, no torn end
};

enum class ReadOutcome { Missing, Malformed, Read };

ReadOutcome read_text(int root_fd, std::string& text) {
    const std::string name(RECEIPT_NAME);
    safe_fs::Fd fd(openat(root_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Malformed;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ReadOutcome::Malformed;
    }
    text.reserve(static_cast<std::size_t>(st.st_size));
    return safe_fs::read_all(fd.get(), text) == 0 ? ReadOutcome::Read : ReadOutcome::Malformed;
}

std::optional<Parsed> parse(const std::string& text) {
    const bool first_format = text.compare(0, kFirstHeader.size(), kFirstHeader) == 0;
    if (!first_format && text.compare(0, kHeader.size(), kHeader) != 0) {
        return std::nullopt;
    }
    Parsed parsed;
    parsed.tidy = !first_format;
    std::set<std::string, std::less<>> paths;
    std::size_t start = kHeader.size();
    std::size_t records = 0;
    for (std::size_t end = text.find('\0', start); end != std::string::npos; end = text.find('\0', start)) {
        std::string_view record(text.data() + start, end - start);
        start = end + 1;
        ++records;
        char kind = '+';
        if (!first_format) {
            if (record.empty() || (record.front() != '+' && record.front() != '-')) {
                parsed.tidy = false;
                continue;
            }
            kind = record.front();
            record.remove_prefix(1);
        }
        if (!safe_fs::is_clean_relative(record)) {
            parsed.tidy = false;
            continue;
        }
        if (kind == '+') {
            paths.emplace(record);
        } else {
            parsed.tidy = false;
            if (const auto it = paths.find(record); it != paths.end()) {
                paths.erase(it);
            }
        }
    }
    if (start != text.size() || records != paths.size()) {
        parsed.tidy = false;
    }
    parsed.paths.assign(paths.begin(), paths.end());
    return parsed;
}

}  // namespace

// Paths are taken folder by folder, so each folder is opened once.
std::vector<std::string> paths_present(int root, const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<const std::string*>> by_folder;
    for (const std::string& path : paths) {
        const std::size_t slash = path.rfind('/');
        by_folder[slash == std::string::npos ? std::string() : path.substr(0, slash)].push_back(&path);
    }
    std::vector<std::string> out;
    for (const auto& [folder, members] : by_folder) {
        const auto dir = safe_fs::open_directory_beneath(root, folder, false);
        if (!dir) {
            continue;
        }
        for (const std::string* path : members) {
            const std::size_t slash = path->rfind('/');
            const char* leaf = path->c_str() + (slash == std::string::npos ? 0 : slash + 1);
            struct stat st {};
            if (fstatat(dir->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                out.push_back(*path);
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string receipt_failure(int code) {
    return std::string("Failed to write the install receipt: ") + std::strerror(code);
}

std::optional<std::vector<std::string>> read_receipt(int root_fd) {
    std::string text;
    if (read_text(root_fd, text) != ReadOutcome::Read) {
        return std::nullopt;
    }
    if (InstallRecord record; text.starts_with(kOwnershipHeader)) {
        std::string why;
        if (!parse_install_record(text, record, why)) {
            return std::nullopt;
        }
        std::vector<std::string> paths;
        for (OwnedEntry& entry : record.entries) {
            paths.push_back(std::move(entry.path));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    auto parsed = parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(parsed->paths);
}

int write_receipt(int root_fd, const std::vector<std::string>& paths) {
    const std::string name(RECEIPT_NAME);
    if (paths.empty()) {
        if (unlinkat(root_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
        return 0;
    }
    std::string text(kHeader);
    for (const std::string& path : paths) {
        text += '+';
        text += path;
        text += '\0';
    }
    // No fsync: readers only ever see the old or the new receipt thanks to the rename, and on file
    // systems that order data by journal commits an fsync here would wait for the whole unpacked
    // package to reach the disk.
    return safe_fs::replace_file(root_fd, name, text, std::string(RECEIPT_TEMPORARY_NAME));
}

Expected<InstallReceipt> InstallReceipt::open(int root_fd) {
    InstallReceipt receipt(root_fd);
    std::string text;
    const ReadOutcome outcome = read_text(root_fd, text);
    std::optional<Parsed> parsed;
    if (outcome == ReadOutcome::Read) {
        parsed = parse(text);
    }
    if (!parsed) {
        // Nothing of it can be trusted, and records must not be appended to it.
        if (outcome != ReadOutcome::Missing) {
            const std::string name(RECEIPT_NAME);
            if (unlinkat(root_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                return fail(receipt_failure(errno));
            }
        }
        return receipt;
    }
    receipt.had_receipt_ = true;
    if (parsed->tidy) {
        // Paths removed since by someone else may still be listed; the record stays a cover of
        // what is there, and the next rewrite drops them.
        receipt.earlier_ = std::move(parsed->paths);
    } else {
        // Records are appended only to a receipt that ends with a whole record.
        receipt.earlier_ = paths_present(root_fd, parsed->paths);
        if (const int code = write_receipt(root_fd, receipt.earlier_); code != 0) {
            return fail(receipt_failure(code));
        }
    }
    receipt.recorded_.insert(receipt.earlier_.begin(), receipt.earlier_.end());
    return receipt;
}

Status InstallReceipt::append(char kind, std::string_view relative) {
    record_.clear();
    if (!file_) {
        const std::string name(RECEIPT_NAME);
        file_.reset(
            openat(root_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        struct stat st {};
        if (!file_ || fstat(file_.get(), &st) != 0) {
            const int code = errno;
            file_.reset();
            return fail(receipt_failure(code));
        }
        if (!S_ISREG(st.st_mode)) {
            file_.reset();
            return fail(receipt_failure(EINVAL));
        }
        if (st.st_size == 0) {
            record_ = kHeader;
        }
    }
    record_ += kind;
    record_ += relative;
    record_ += '\0';
    if (const int code = safe_fs::write_all(file_.get(), record_.data(), record_.size()); code != 0) {
        return fail(receipt_failure(code));
    }
    return {};
}

Status InstallReceipt::will_create(std::string_view relative) {
    if (recorded_.contains(relative)) {
        return {};
    }
    if (Status appended = append('+', relative); !appended) {
        return appended;
    }
    recorded_.emplace(relative);
    added_.emplace_back(relative);
    // A file's temporary name is gone once the file is in place.
    const std::size_t slash = relative.rfind('/');
    if (relative.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with(PARTIAL_FILE_PREFIX)) {
        untidy_ = true;
    }
    return {};
}

void InstallReceipt::not_created(std::string_view relative) {
    // Only a record this job made is taken back: an earlier installation's stays.
    const auto it = recorded_.find(relative);
    if (it == recorded_.end() || std::binary_search(earlier_.begin(), earlier_.end(), relative)) {
        return;
    }
    if (append('-', relative)) {
        recorded_.erase(it);
        untidy_ = true;
    }
}

Status InstallReceipt::settle_if_untidy() {
    return untidy_ ? settle() : Status{};
}

void InstallReceipt::paths_removed() {
    untidy_ = true;
}

Status InstallReceipt::settle() {
    const std::vector<std::string> now =
        paths_present(root_, std::vector<std::string>(recorded_.begin(), recorded_.end()));
    // The file is replaced: later records go into the new one.
    file_.reset();
    if (const int code = write_receipt(root_, now); code != 0) {
        return fail(receipt_failure(code));
    }
    recorded_ = std::set<std::string, std::less<>>(now.begin(), now.end());
    untidy_ = false;
    return {};
}

}  // namespace vornale
