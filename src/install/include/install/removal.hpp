#pragma once
// Taking away what installations put into a folder: the recorded paths, or without a record the
// items of an earlier installation.

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace vornale {

struct RemovalOutcome {
    std::size_t failures = 0;
    std::string first_failure;  // "<path>: <cause>" of the first path that could not be removed
    bool stopped = false;       // a stop came before every path was handled
};

// Removes the paths (relative to `root_fd`) deepest first, never following a link: files and links
// are unlinked, folders removed only when empty. A path that is gone already, or a folder that
// still holds something (the user's own files), is no failure. Once `stop` is requested nothing
// more is removed.
RemovalOutcome remove_paths(int root_fd, std::vector<std::string> paths, const std::stop_token& stop = {});

// Removes the PREVIOUS_INSTALL_ITEMS directly inside `root_fd`: the files as single entries, the
// directories with their contents. Links are removed themselves, never followed. The rule for a
// folder that holds an installation but no receipt.
void remove_previous_install_items(int root_fd);

// Whether `relative` lies within one of the PREVIOUS_INSTALL_ITEMS.
bool within_previous_install_items(const std::string& relative);

}  // namespace vornale
