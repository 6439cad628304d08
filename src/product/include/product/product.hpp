#pragma once
// The product being installed: every name it has on disk, and the rules built on them. Nothing
// else in the program spells these names.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "base/package_stream.hpp"

namespace vornale {

inline constexpr std::string_view PRODUCT_NAME = "VORNALE";
inline constexpr std::string_view PRODUCT_COMMENT = "PBR Material Generation Tool";
inline constexpr std::string_view PRODUCT_CATEGORIES = "Graphics;Development;";
inline constexpr std::string_view PRODUCT_WM_CLASS = "kestam-vornale";
// The installer's window title and the name it gives itself.
inline constexpr std::string_view INSTALLER_TITLE = "VORNALE Installer";
// The installer's own name, for messages when it was started without one (argv[0] empty).
inline constexpr std::string_view INSTALLER_PROGRAM_NAME = "vornale-installer";
// The product token of the User-Agent every request carries: "VORNALE-Installer/<version>".
inline constexpr std::string_view USER_AGENT_PRODUCT = "VORNALE-Installer";

// What the end of a job says of the product, in the window and on the command line, and the
// button that starts it.
inline constexpr std::string_view PRODUCT_READY_TEXT = "VORNALE is ready for use.";
inline constexpr std::string_view PRODUCT_REMOVED_TEXT = "VORNALE has been successfully removed from your system.";
inline constexpr std::string_view LAUNCH_PRODUCT_LABEL = "LAUNCH VORNALE";
// The executable the menu entry and LAUNCH_PRODUCT_LABEL start.
inline constexpr std::string_view PRODUCT_EXECUTABLE_NAME = "kestam_vornale";
// Regular files of a package that are made executable: the product's executables.
inline constexpr std::array<std::string_view, 2> EXECUTABLE_NAMES = {"kestam_vornale", "vornale"};

// The items an earlier installation leaves directly in the installation directory; the last two
// are directories.
// clang-format off
inline constexpr std::array<std::string_view, 10> PREVIOUS_INSTALL_ITEMS = {
    "kestam_vornale.exe", "kestam_vornale", "vornale", "DirectML.dll", "onnxruntime.dll",
    "onnxruntime_providers_shared.dll", "integrity.bin", "steam_appid.txt", "assets", "licenses"};
// clang-format on

// In the user's data directory.
inline constexpr std::string_view DESKTOP_ENTRY_NAME = "vornale.desktop";
inline constexpr std::string_view ICON_FILE_NAME = "vornale_icon.png";

// The install receipt in the installation directory, and the name it is written under first.
// Both are the installer's own: a package entry of either name is never unpacked.
inline constexpr std::string_view RECEIPT_NAME = ".vornale_receipt";
inline constexpr std::string_view RECEIPT_TEMPORARY_NAME = ".vornale_receipt.new";
// The start of the names files are written under before they are renamed into their places.
inline constexpr std::string_view PARTIAL_FILE_PREFIX = ".vornale-part-";

// The installer's own entries in an installation directory, besides the receipt: the lock a job
// holds, its journal, the folder a package is unpacked into before it is put in place, the folder
// of what a job sets aside to delete once it commits, and the folder that keeps the user's files a
// package replaced until the uninstallation puts them back.
inline constexpr std::string_view LOCK_NAME = ".vornale_lock";
inline constexpr std::string_view JOURNAL_NAME = ".vornale_journal";
inline constexpr std::string_view STAGE_NAME = ".vornale_stage";
inline constexpr std::string_view TRASH_NAME = ".vornale_trash";
inline constexpr std::string_view BACKUP_NAME = ".vornale_backup";
// In a folder an install job made (and the parents it made on the way): how many levels are the
// job's own until it commits, so that a rollback, also after a kill, removes them again.
inline constexpr std::string_view MADE_FOLDERS_NAME = ".vornale_made";
// Where that note is written before it is renamed into place whole.
inline constexpr std::string_view MADE_FOLDERS_TEMPORARY_NAME = ".vornale_made.new";

// Whether a name at the top of an installation directory is one of the installer's own, which no
// package entry may take.
inline bool is_installer_name(std::string_view top) {
    return top.starts_with(".vornale_") || top.starts_with(PARTIAL_FILE_PREFIX);
}

// The package as it lies in the private temporary directory while it is unpacked.
inline constexpr std::string_view ZIP_ARCHIVE_NAME = "vornale_setup.zip";
inline constexpr std::string_view TAR_GZ_ARCHIVE_NAME = "vornale_setup.tar.gz";

// Decided from the address text alone: "windows_zip" or ".zip" anywhere means Zip, anything
// else TarGz. Case-sensitive; the query part counts too.
ArchiveKind archive_kind_for(std::string_view url);

// "vornale_setup.zip" or "vornale_setup.tar.gz".
const char* archive_file_name(ArchiveKind kind);

// The version a package file's name carries: the first run of numbers joined by dots that starts
// after a character other than a letter or digit ("vornale-2.1.0-linux.tar.gz" gives "2.1.0"); none
// for a name without one.
std::optional<std::string> version_in_package_name(std::string_view file_name);

// In the user's cache folder: where the package of a job that did not finish stays, one per
// installation folder, for the next job on that folder to carry on from.
inline constexpr std::string_view KEPT_DOWNLOADS_STORE = "vornale-installer/downloads";

// mkdtemp pattern of that private directory, and the marker inside it that its job keeps locked.
inline constexpr std::string_view TEMP_DIR_PATTERN = "vornale-XXXXXX";
inline constexpr std::string_view TEMP_DIR_MARKER_NAME = "vornale.lock";

// The one text a job ends with when it was asked to stop.
inline constexpr std::string_view CANCELLED_TEXT = "Cancelled.";

inline constexpr std::string_view DEFAULT_INSTALL_FOLDER = "KESTAM VORNALE";
inline constexpr std::string_view INSTALL_PATH_WITHOUT_HOME = "/opt/kestam_vornale";

// "<home>/KESTAM VORNALE", or "/opt/kestam_vornale" without a home; invalid UTF-8 replaced, as
// it is a text the user edits.
std::string default_install_path(const std::optional<std::filesystem::path>& home);

// The installation folder a typed text names, as an absolute path: "~" and "~/..." stand for the
// home folder, any other relative text is taken against the working directory ("." components
// and a trailing slash dropped). A job resolves its folder once, when it starts. The error text
// says why the text names no folder (empty, "~user", no home or working directory).
Expected<std::filesystem::path> resolve_install_path(std::string_view text,
                                                     const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::filesystem::path>& working_dir);
// The same against the process's working directory.
Expected<std::filesystem::path> resolve_install_path(std::string_view text,
                                                     const std::optional<std::filesystem::path>& home);

// Whether the folder holds an installation: the product's executable (links followed: a package
// may ship it as a link) or an install receipt, which also covers an installation that a crash
// or a failed uninstall left half done. The one rule for the screens and the jobs.
bool holds_installation(const std::filesystem::path& install_dir);

// (executable, working directory): the executable at the top of the installation directory,
// else in the first first-level sub-directory (real directories only, listing order) that holds
// one; the top-level default when neither exists.
std::pair<std::filesystem::path, std::filesystem::path> locate_product_executable(
    const std::filesystem::path& install_dir);

// Starts the installed product without a shell, arguments or waiting; false when it could not.
bool launch_product(const std::filesystem::path& install_dir);

}  // namespace vornale
