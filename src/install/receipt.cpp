/*
 * Keeps the install receipt, a list of the paths an installation has put in its folder. On disk it
 * is a header followed by records, each a '+' or '-', a path and a zero byte. InstallReceipt::open
 * loads it and rewrites it unless it is tidy; will_create then appends a path ahead of its
 * creation, and not_created takes one back. The list may name paths that are gone, and settle cuts
 * it down to what is present. recorded_ holds the listed paths in memory, and untidy_ remembers
 * that a rewrite is due.
 */
#include "install/receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/path_text.hpp"
#include "base/system_text.hpp"
#include "install/install_record.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

struct Parsed {
    std::vector<std::string> paths;  // sorted, unique
    bool tidy = true;                // nothing a rewrite would drop: the name list of the second
                                     // format, no retraction, no repeat, no torn end
};

enum class ReadOutcome { Missing, Malformed, Read };

ReadOutcome read_text(int root_fd, std::string& text) {
    auto read = safe_fs::read_regular_file(root_fd, RECEIPT_NAME, std::size_t{256} * 1024 * 1024);
    if (!read) {
        // Missing and malformed are kept apart because open deletes a malformed receipt but has
        // nothing to delete for a missing one.
        return read.error().missing() ? ReadOutcome::Missing : ReadOutcome::Malformed;
    }
    text = std::move(*read);
    return ReadOutcome::Read;
}

std::optional<Parsed> parse(const std::string& text) {
    auto paths = recorded_paths_of(text);
    if (!paths) {
        return std::nullopt;
    }
    Parsed parsed;
    parsed.tidy = text.starts_with(NAME_LIST_HEADER) && text.ends_with('\0');
    std::size_t records = 0;
    // The loop runs only on text that ends with a zero byte, so find always has one to meet. Every
    // record must start with '+': a '-' record ends the loop with tidy false.
    for (std::size_t at = NAME_LIST_HEADER.size(); parsed.tidy && at < text.size(); ++records) {
        const std::size_t end = text.find('\0', at);
        parsed.tidy = text[at] == '+';
        at = end + 1;
    }
    // paths holds no repeats, so a differing count means a path was listed twice: two records of
    // "a" give 2 against 1.
    parsed.tidy = parsed.tidy && records == paths->size();
    parsed.paths = std::move(*paths);
    return parsed;
}

}  // namespace

// Paths are taken folder by folder, so each folder is opened once.
std::vector<std::string> paths_present(int root, const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<const std::string*>> by_folder;
    for (const std::string& path : paths) {
        by_folder[std::string(folder_of(path))].push_back(&path);
    }
    std::vector<std::string> out;
    for (const auto& [folder, members] : by_folder) {
        const auto dir = safe_fs::open_directory_beneath(root, folder);
        if (!dir) {
            continue;
        }
        for (const std::string* path : members) {
            const std::string leaf(leaf_of(*path));
            struct stat st {};
            // Links are not followed, so a dangling link still counts as present.
            if (fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                out.push_back(*path);
            }
        }
    }
    // Grouping by folder upsets the order: for "a/z" and "b" the top folder comes first and gives
    // "b" before "a/z". The binary search on earlier_ relies on the sorted order.
    std::sort(out.begin(), out.end());
    return out;
}

std::string receipt_failure(int code) {
    return std::string("Failed to write the install receipt: ") + system_error_text(code);
}

std::optional<std::vector<std::string>> read_receipt(int root_fd) {
    std::string text;
    if (read_text(root_fd, text) != ReadOutcome::Read) {
        return std::nullopt;
    }
    return recorded_paths_of(text);
}

int write_receipt(int root_fd, const std::vector<std::string>& paths) {
    const std::string name(RECEIPT_NAME);
    // With no path left to list there is no receipt at all, and one that is already gone is no
    // error.
    if (paths.empty()) {
        if (unlinkat(root_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
        return 0;
    }
    std::string text(NAME_LIST_HEADER);
    for (const std::string& path : paths) {
        text += '+';
        text += path;
        text += '\0';
    }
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
    // With the earlier paths in recorded_, will_create does not append them a second time.
    receipt.recorded_.insert(receipt.earlier_.begin(), receipt.earlier_.end());
    return receipt;
}

Status InstallReceipt::append(char kind, std::string_view relative) {
    record_.clear();
    if (!file_) {
        const std::string name(RECEIPT_NAME);
        // O_NONBLOCK keeps the open from hanging on a FIFO under this name, and O_NOFOLLOW refuses
        // a link.
        file_.reset(
            openat(root_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        struct stat st {};
        if (!file_ || fstat(file_.get(), &st) != 0) {
            // Saved first, because closing the descriptor in reset may change errno.
            const int code = errno;
            file_.reset();
            return fail(receipt_failure(code));
        }
        if (!S_ISREG(st.st_mode)) {
            file_.reset();
            return fail(receipt_failure(EINVAL));
        }
        if (st.st_size == 0) {
            // An empty file gets its header in the same write_all call as its first record.
            record_ = NAME_LIST_HEADER;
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
    // The record goes to the file before memory changes, so after a failed append recorded_ does
    // not claim the path.
    if (Status appended = append('+', relative); !appended) {
        return appended;
    }
    recorded_.emplace(relative);
    added_.emplace_back(relative);
    // A file's temporary name is gone once the file is in place.
    if (leaf_of(relative).starts_with(PARTIAL_FILE_PREFIX)) {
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
    // If the retraction cannot be written, the path stays in recorded_: the list may name too
    // much, but not too little.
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
    // When nothing is left this deletes the file, and the next append creates it again, header
    // included.
    if (const int code = write_receipt(root_, now); code != 0) {
        return fail(receipt_failure(code));
    }
    // Reached only after a successful write; after a failed one untidy_ keeps its value, so a
    // rewrite that was due stays due.
    recorded_ = std::set<std::string, std::less<>>(now.begin(), now.end());
    untidy_ = false;
    return {};
}

}  // namespace vornale
