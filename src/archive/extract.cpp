#include "archive/extract.hpp"

#include <locale.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/entry_writer.hpp"
#include "archive/formats.hpp"

namespace vornale {

namespace {

// libarchive gives up on names it cannot convert to the locale's charset, so the C locale loses
// every non-ASCII name; the process-wide locale is left alone.
class Utf8CharacterType {
public:
    Utf8CharacterType() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (locale_ != static_cast<locale_t>(nullptr)) {
            previous_ = uselocale(locale_);
        }
    }
    Utf8CharacterType(const Utf8CharacterType&) = delete;
    Utf8CharacterType& operator=(const Utf8CharacterType&) = delete;
    ~Utf8CharacterType() {
        if (locale_ != static_cast<locale_t>(nullptr)) {
            uselocale(previous_);
            freelocale(locale_);
        }
    }

private:
    locale_t locale_;
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace

std::optional<std::string> safe_entry_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    const std::size_t n = name.size();
    const auto component_end = [&](std::size_t from) {
        while (from < n && !is_separator(name[from])) {
            ++from;
        }
        return from;
    };
    const auto skip_separator = [&](std::size_t at) { return at < n && is_separator(name[at]) ? at + 1 : at; };

    // Prefixes are recognised at the start only; anywhere else "C:" is an ordinary file name.
    std::size_t i = 0;
    if (n >= 2 && is_separator(name[0]) && is_separator(name[1])) {
        if (n >= 3 && (name[2] == '?' || name[2] == '.') && (n == 3 || is_separator(name[3]))) {
            // Verbatim (\\?\C:, \\?\UNC\server\share, \\?\name) or device (\\.\name) prefix.
            i = skip_separator(3);
            std::size_t end = component_end(i);
            if (name[2] == '?' && name.substr(i, end - i) == "UNC") {
                i = component_end(skip_separator(end));  // server
                end = component_end(skip_separator(i));  // share
            }
            i = end;
        } else {
            // Network share: \\server\share.
            i = component_end(skip_separator(component_end(2)));
        }
    } else if (n >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        i = 2;
    }

    std::vector<std::string_view> kept;
    while (i < n) {
        const std::size_t end = component_end(i);
        const std::string_view part = name.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (kept.empty()) {
                return std::nullopt;
            }
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string path;
    for (const std::string_view part : kept) {
        if (!path.empty()) {
            path += '/';
        }
        path += part;
    }
    return path;
}

Expected<Unpacked> unpack_archive(const ArchiveInput& input, safe_fs::ConfinedWriter& writer, JobReporter& reporter,
                                  const UnpackOptions& options, std::stop_token stop) {
    // libarchive turns UTF-8 names into the current locale's charset, so names are read under a
    // UTF-8 character type on this thread only.
    const Utf8CharacterType utf8_names;
    EntryWriter entries(writer, options, reporter, input.arriving, std::move(stop));
    Status unpacked;
    if (input.kind == ArchiveKind::TarGz) {
        unpacked = unpack_tar_gz(input, entries);
    } else if (input.arriving != nullptr) {
        unpacked = unpack_arriving_zip(*input.arriving, entries);
    } else {
        unpacked = unpack_zip(input.path, entries);
    }
    if (!unpacked) {
        return propagate(std::move(unpacked));
    }
    return entries.result();
}

}  // namespace vornale
