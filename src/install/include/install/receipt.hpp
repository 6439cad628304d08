#pragma once
// The install receipt: a hidden file in the installation directory that lists every path the
// installations put there, so that an uninstallation removes exactly those and never the user's
// own files. Paths are relative, "/"-separated, each ended by a NUL byte (the one byte no file
// name can hold), after a fixed first line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

// The recorded paths that are clean relative paths (others are dropped), or none when the
// directory holds no readable, well-formed receipt. Never follows a link named like the receipt.
std::optional<std::vector<std::string>> read_receipt(int root_fd);

// Records `installed` together with the entries of the earlier receipt that still exist, and
// replaces the receipt atomically. With nothing to record, any earlier receipt is removed.
// Returns 0 or an errno.
int update_receipt(int root_fd, const std::vector<std::string>& installed);

}  // namespace vornale
