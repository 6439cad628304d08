/*
 * Takes stock of what is on disk so that it can be set against an install record. scan_folder
 * visits the top entries of the folder and what lies below them, notes for each whether it is the
 * installation's own, and marks the folders above foreign entries as mixed; the backup folder is
 * listed apart. scan_stage describes staged entries in the form the record uses. Both examine
 * entries without following links, and leave out an entry whose fstatat fails.
 */
#include "install/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string_view>
#include <utility>

#include "base/path_text.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

std::string under(std::string_view folder, const std::string& path) {
    std::string joined(folder);
    joined += '/';
    joined += path;
    return joined;
}

std::string link_target(int dir_fd, const char* name, const struct stat& st) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t got = readlinkat(dir_fd, name, target.data(), target.size());
    // readlinkat writes no terminating zero, so its count sets the length; a failed read gives an
    // empty target.
    target.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return target;
}

// The top of the folder, without the installer's own entries.
std::vector<std::string> top_names(int root) {
    std::vector<std::string> names;
    // Opening "." gives a descriptor with its own read position, and root stays open when closedir
    // closes this one.
    const int listing_fd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (listing == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds, so after a failure it is
        // closed here.
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return names;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != ".." && !is_installer_name(name)) {
            names.emplace_back(name);
        }
    }
    closedir(listing);
    return names;
}

}  // namespace

FolderScan scan_folder(int root, const InstallRecord& record, bool without_record) {
    // The keys and pointers refer into record, which has to stay unchanged until the scan ends.
    std::map<std::string_view, const OwnedEntry*> recorded;
    for (const OwnedEntry& entry : record.entries) {
        recorded.emplace(entry.path, &entry);
    }
    FolderScan scan;
    // Returns true only for a folder it has noted, which tells the loop below to descend; a link
    // to a folder gives false.
    const auto visit = [&](const std::string& path, int dir_fd, const char* name) {
        struct stat st {};
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        PresentEntry present;
        present.folder = S_ISDIR(st.st_mode);
        present.inode = st.st_ino;
        if (without_record) {
            // With no record to go by, folders, regular files and links all count as ours; a
            // socket or a FIFO does not.
            present.ours = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
        } else if (const auto it = recorded.find(path); it != recorded.end()) {
            present.recorded = true;
            // Ours but damaged (its data lost to a crash) is ours to replace or remove.
            present.ours = ownership_of(dir_fd, name, st, *it->second) != Ownership::Changed;
        }
        if (!present.ours) {
            // A foreign "a/b/c" marks "a/b" and then "a". A folder already in the set had its
            // parents marked when it went in, so the climb can end there.
            for (std::string_view up = folder_of(path); !up.empty(); up = folder_of(up)) {
                if (!scan.mixed.emplace(up).second) {
                    break;
                }
            }
        }
        scan.order.push_back(path);
        scan.at.emplace(path, present);
        return present.folder;
    };
    for (const std::string& name : top_names(root)) {
        if (!visit(name, root, name.c_str())) {
            continue;
        }
        auto dir = safe_fs::open_directory_beneath(root, name);
        if (!dir) {
            continue;
        }
        safe_fs::walk(dir->get(), [&](const safe_fs::WalkEntry& entry) {
            visit(under(name, entry.relative), entry.dir_fd, entry.name);
        });
    }
    if (auto backup = safe_fs::open_directory_beneath(root, BACKUP_NAME); backup) {
        safe_fs::walk(backup->get(), [&](const safe_fs::WalkEntry& entry) {
            struct stat st {};
            if (fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // The key is relative to the backup folder, not to root.
                scan.backups.emplace(entry.relative, st.st_ino);
            }
        });
    }
    return scan;
}

std::vector<StagedEntry> scan_stage(int stage, const safe_fs::PlacedFiles* written) {
    std::vector<StagedEntry> staged;
    safe_fs::walk(stage, [&](const safe_fs::WalkEntry& entry) {
        // The first name of the path decides, so whatever lies below an installer entry is left
        // out with it.
        if (is_installer_name(entry.relative.substr(0, entry.relative.find('/')))) {
            return;
        }
        // A match spares the fstatat call; an entry the writer did not note, or one replaced
        // since, falls through to it.
        if (written != nullptr && entry.type == DT_REG) {
            // The same inode at the path: the file the writer saw when it put it there.
            if (const auto known = written->find(entry.relative);
                known != written->end() && known->second.inode == entry.inode) {
                staged.push_back({owned_entry_of(entry.relative, known->second), known->second.inode});
                return;
            }
        }
        struct stat st {};
        if (fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        std::string target = S_ISLNK(st.st_mode) ? link_target(entry.dir_fd, entry.name, st) : std::string();
        staged.push_back({owned_entry_of(entry.relative, st, std::move(target)), st.st_ino});
    });
    return staged;
}

}  // namespace vornale
