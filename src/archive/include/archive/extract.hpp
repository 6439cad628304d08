#pragma once
// Unpacking a downloaded package into the installation directory: one read loop over libarchive
// for both kinds of package, every name through the confined writer (so nothing is written
// outside the directory, nothing is followed, files are replaced rather than rewritten, and every
// name is on record before it exists).

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/package_stream.hpp"
#include "base/reporter.hpp"
#include "platform/confined_writer.hpp"

namespace vornale {

// The relative path a ZIP entry may be written to, derived from its stored name with both "/"
// and "\" as separators: drive, device and network-share prefixes and roots at the start are
// dropped, "." and empty components vanish, ".." takes back the last kept component. None for a
// name holding a NUL byte or climbing above the top. The result may be empty.
std::optional<std::string> safe_entry_path(std::string_view stored_name);

inline constexpr std::string_view DAMAGED_TAR_GZ_TEXT = "The downloaded package is damaged or not a .tar.gz archive: ";

struct ArchiveInput {
    ArchiveKind kind = ArchiveKind::TarGz;
    // The package file, when it is complete.
    std::filesystem::path path;
    // A package still being downloaded: followed as it arrives instead of `path`.
    const PackageStream* arriving = nullptr;
};

// What the caller decides about the names it installs, asked with an entry's safe relative path.
struct UnpackPolicy {
    // A name no entry may take (it is skipped): the installer's own files.
    std::function<bool(std::string_view)> is_reserved;
    // A place where the product's program is found once written (Unpacked::holds_product).
    std::function<bool(std::string_view)> is_product_place;
    // A tar.gz file that gets mode 0755 whatever it stores: the product's executables.
    std::function<bool(std::string_view)> is_executable;
    // The failure a stop ends the unpacking with.
    std::string stopped_text;
};

struct UnpackOptions {
    UnpackPolicy policy;
    // The files are written on a thread of their own instead of the reading one.
    bool writer_thread = false;
};

struct Unpacked {
    // The product's executable is among what was written, where the menu entry looks for it: at
    // the top or one folder down.
    bool holds_product = false;
};

// Unpacks `input` through `writer`.
//
// Names: every entry name goes through safe_entry_path; entries whose name climbs out, cleans to
// nothing ("." and "./" make nothing), or that the policy reserves are skipped.
// ZIP: directories and files (a stored link becomes a file holding its target), files 0666 less
// the umask; progress (k + 1) / n after entry k of n, none for skipped entries. Deflate64 entries
// are decoded through the central directory. A central directory that lists one entry twice, or
// whose entries overlap, is refused (see read_zip_entries_in_file_order). A ZIP package that is
// still `arriving` is unpacked in the order of its local headers as far as they can be read that
// way (see arriving_zip.hpp), the rest once it is complete; its central directory must then list
// exactly the entries read, and no progress is reported while it arrives.
// tar.gz: as an unprivileged tar would: files with their stored permission bits less the umask
// and never setuid, setgid or sticky; new folders 0777 less the umask; symbolic links as links;
// hard links only to a file this archive wrote; devices, FIFOs and sockets skipped. The files the
// policy names executable get mode 0755. Progress is the fraction
// of the compressed archive consumed, at most once per member, the last 1.0, and none while
// `arriving` is still incomplete. Its gzip data is read to the file's last byte: every member's
// header (its CRC where it has one), CRC-32 and length must match, and nothing but whole members
// may follow the first; unpacked data that is itself gzip is refused (a file that does not start
// as gzip does goes to the tar reader as it is).
//
// A stop ends it at the next entry with the policy's stopped_text.
Expected<Unpacked> unpack_archive(const ArchiveInput& input, safe_fs::ConfinedWriter& writer, JobReporter& reporter,
                                  const UnpackOptions& options, std::stop_token stop = {});

}  // namespace vornale
