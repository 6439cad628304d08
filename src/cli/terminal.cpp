/*
 * Works out the bytes that return the cursor to the start of a line and clear it, for a given
 * terminal type. line_redraw_codes has the compiled terminfo descriptions searched folder by
 * folder, takes two strings from the first valid one and strips their delays; terminfo_search_path
 * builds such a folder list from the environment. An empty result means that the line cannot be
 * redrawn.
 */
#include "cli/terminal.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>

#include "base/environment.hpp"

namespace vornale {

namespace {

namespace fs = std::filesystem;

// Indexes of the string capabilities in a compiled description (term(5)).
constexpr std::size_t CARRIAGE_RETURN = 2;
constexpr std::size_t CLEAR_TO_END_OF_LINE = 6;

constexpr int LEGACY_MAGIC = 0432;     // numbers of 16 bits
constexpr int EXTENDED_MAGIC = 01036;  // numbers of 32 bits

// A description is a few kilobytes; anything much larger is not one.
constexpr std::streamsize MAX_DESCRIPTION = 1 << 16;

std::optional<std::string> read_description(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(MAX_DESCRIPTION);
    in.read(bytes.data(), MAX_DESCRIPTION);
    // A file shorter than the limit makes read() set the fail bit, so the length comes from
    // gcount(), not from the stream's state.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The string capabilities of a compiled description, by index; nullopt where it is absent or the
// description cannot be read.
class Description {
public:
    explicit Description(std::string bytes) : bytes_(std::move(bytes)) {}

    bool valid() const {
        // The header is six 16-bit numbers; the sizes in it are only meaningful once all 12 bytes
        // are there.
        if (bytes_.size() < 12) {
            return false;
        }
        const int magic = short_at(0);
        return (magic == LEGACY_MAGIC || magic == EXTENDED_MAGIC) && strings_end() <= bytes_.size();
    }

    std::optional<std::string> string(std::size_t index) const {
        if (index >= static_cast<std::size_t>(short_at(8))) {
            return std::nullopt;
        }
        const int offset = short_at(offsets_start() + 2 * index);
        if (offset < 0 || static_cast<std::size_t>(offset) >= table_size()) {
            return std::nullopt;  // -1 absent, -2 cancelled
        }
        const std::size_t start = table_start() + static_cast<std::size_t>(offset);
        const std::size_t end = bytes_.find('\0', start);
        if (end == std::string::npos || end > strings_end()) {
            return std::nullopt;
        }
        return bytes_.substr(start, end - start);
    }

private:
    // Little-endian and signed: bytes 1A 01 give 282, which is 0432, and FF FF give -1. A read
    // past the end also gives -1.
    int short_at(std::size_t at) const {
        if (at + 2 > bytes_.size()) {
            return -1;
        }
        const auto low = static_cast<std::uint8_t>(bytes_[at]);
        const auto high = static_cast<std::uint8_t>(bytes_[at + 1]);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    std::size_t count(std::size_t header_at) const {
        const int value = short_at(header_at);
        // A negative size would turn into a huge unsigned one and spoil the sums below, so it
        // counts as zero.
        return value < 0 ? 0 : static_cast<std::size_t>(value);
    }
    std::size_t offsets_start() const {
        std::size_t at = 12 + count(2) + count(4);
        // With 20 bytes of names and 21 flags, 12 + 20 + 21 = 53 is padded to 54; ten numbers then
        // put the offsets at 74, or at 94 in the extended format.
        at += at % 2;  // the numbers start on an even byte
        return at + count(6) * (short_at(0) == EXTENDED_MAGIC ? 4 : 2);
    }
    std::size_t table_start() const { return offsets_start() + 2 * count(8); }
    std::size_t table_size() const { return count(10); }
    std::size_t strings_end() const { return table_start() + table_size(); }

    std::string bytes_;
};

// A capability as it is sent: without the delays ("$<5>") written into it for slow terminals.
std::string without_padding(const std::string& capability) {
    std::string sent;
    for (std::size_t i = 0; i < capability.size(); ++i) {
        if (capability.compare(i, 2, "$<") == 0) {
            if (const std::size_t end = capability.find('>', i); end != std::string::npos) {
                // The loop's own increment steps past the '>': "\r$<5>" leaves just "\r". A "$<"
                // that is never closed is kept as text.
                i = end;
                continue;
            }
        }
        sent += capability[i];
    }
    return sent;
}

// `term` must not be empty, since its first character picks the subfolder. Earlier folders win,
// and an unreadable or invalid file does not end the search.
std::optional<Description> find_description(std::string_view term, const std::vector<fs::path>& dirs) {
    const std::string name(term);
    char hex[3];
    (void)std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<unsigned char>(name.front())));
    for (const fs::path& dir : dirs) {
        // "xterm" is looked for as x/xterm, then as 78/xterm.
        for (const fs::path& file : {dir / name.substr(0, 1) / name, dir / hex / name}) {
            if (auto bytes = read_description(file)) {
                Description description(std::move(*bytes));
                if (description.valid()) {
                    return description;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string line_redraw_codes(std::string_view term, const std::vector<fs::path>& terminfo_dirs) {
    // The name becomes part of a path, so a slash or a dot name would lead away from the
    // description files.
    if (term.empty() || term == "dumb" || term == "." || term == ".." || term.find('/') != std::string_view::npos) {
        return {};
    }
    const auto description = find_description(term, terminfo_dirs);
    if (!description) {
        return "\r\x1b[K";
    }
    const auto carriage_return = description->string(CARRIAGE_RETURN);
    const auto clear_to_end = description->string(CLEAR_TO_END_OF_LINE);
    // A description that was found but lacks either string gives no codes, not the fallback above.
    if (!carriage_return || !clear_to_end || carriage_return->empty() || clear_to_end->empty()) {
        return {};
    }
    return without_padding(*carriage_return) + without_padding(*clear_to_end);
}

std::vector<fs::path> terminfo_search_path() {
    const std::vector<fs::path> system = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};
    std::vector<fs::path> dirs;
    if (const std::string own = environment_variable("TERMINFO"); !own.empty()) {
        dirs.emplace_back(own);
    }
    if (const std::string home = environment_variable("HOME"); !home.empty()) {
        dirs.push_back(fs::path(home) / ".terminfo");
    }
    if (const std::string list = environment_variable("TERMINFO_DIRS"); !list.empty()) {
        const std::string_view text = list;
        std::size_t at = 0;
        // `<=` lets a trailing colon yield one last empty item. An empty item stands for the
        // system folders: "/a::/b" gives /a, the system folders, /b.
        while (at <= text.size()) {
            std::size_t end = text.find(':', at);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            if (end == at) {
                dirs.insert(dirs.end(), system.begin(), system.end());
            } else {
                dirs.emplace_back(std::string(text.substr(at, end - at)));
            }
            at = end + 1;
        }
    }
    dirs.insert(dirs.end(), system.begin(), system.end());
    return dirs;
}

}  // namespace vornale
