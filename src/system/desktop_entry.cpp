/*
 * Puts the installed product into the user's application menu by writing an icon and a desktop
 * entry under the user data directory. install_desktop_entry drives the work: it finds the data
 * directory and the executable, makes the paths absolute, writes the icon and then the entry. The
 * entry comes last because its text names the icon only when the icon was written. Failures are
 * passed along as an empty optional, false or a fallback path, and no state is kept between calls.
 */
#include "system/desktop_entry.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/assets.hpp"
#include "app/text.hpp"
#include "system/safe_fs.hpp"

namespace vornale {

namespace {

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    // sysconf gives -1 when the system names no limit; the buffer then gets 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without a database entry gives 0 with found left null, so both are checked. pw_dir
    // points into buffer, and the returned path copies it before buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// stat follows symbolic links, so a link counts when its target exists and a dangling one does
// not. A stat that fails for another reason, such as a directory that may not be searched, reads
// as absent too.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool write_whole_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
    safe_fs::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        return false;
    }
    const bool written = safe_fs::write_all(fd.get(), bytes.data(), bytes.size()) == 0;
    // close comes first in the expression, so the descriptor is closed even after a failed write.
    // Its result counts because some file systems report a write error only there.
    return close(fd.release()) == 0 && written;
}

std::string text_of(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// The string escapes of a desktop entry value.
std::string escape_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// One argument of "Exec=" in double quotes, with the characters that stay special inside them
// escaped by a backslash.
std::string quote_argument(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// Quoting has to come before the string escapes, because the backslashes it adds must themselves
// be doubled. The program /opt/a$b is quoted as "/opt/a\$b" and written as "/opt/a\\$b"; the
// desktop undoes the two layers in reverse.
std::string exec_value(const std::string& program) {
    std::string command;
    if (program.find('%') == std::string::npos) {
        command = quote_argument(program);
    } else {
        // GLib checks that the program of "Exec=" exists before it expands "%%", so a program
        // path holding "%" is never found. The path goes to the shell as its $0 instead, which
        // the shell runs in its own place (exec, no arguments); "%%" is then expanded by the
        // desktop like in any other argument.
        command = "/bin/sh -c " + quote_argument("exec \"$0\"") + " " + quote_argument(program);
    }
    std::string escaped = escape_value(command);
    std::string out;
    out.reserve(escaped.size());
    // A single % would start a field code, so /opt/50%/x stands in the entry as /opt/50%%/x.
    for (const char c : escaped) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
        return std::filesystem::path(data_home);
    }
    if (auto home = home_directory()) {
        return *home / ".local/share";
    }
    return std::nullopt;
}

std::pair<std::filesystem::path, std::filesystem::path> locate_product_executable(
    const std::filesystem::path& install_dir) {
    // Doubles as the answer when nothing is found, so a returned path is no proof that the file
    // exists.
    std::filesystem::path top = install_dir / PRODUCT_EXECUTABLE_NAME;
    if (metadata_readable(top)) {
        return {top, install_dir};
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(install_dir, ec);
    if (ec) {
        return {top, install_dir};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code type_ec;
        // is_directory follows links, so a link to a directory needs the second test to be
        // skipped. An entry whose type cannot be read counts as no directory and is passed over
        // without ending the scan.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) {
            continue;
        }
        std::filesystem::path candidate = it->path() / PRODUCT_EXECUTABLE_NAME;
        if (metadata_readable(candidate)) {
            return {candidate, it->path()};
        }
    }
    return {top, install_dir};
}

std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::filesystem::path& working_dir, const std::string& icon) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=VORNALE\n";
    text += "Comment=PBR Material Generation Tool\n";
    // Exec is a command line and needs the argument quoting; Path and Icon are plain strings,
    // where added quotes would become part of the value.
    text += "Exec=" + exec_value(text_of(executable)) + "\n";
    text += "Path=" + escape_value(text_of(working_dir)) + "\n";
    text += "Icon=" + escape_value(icon) + "\n";
    text += "Terminal=false\n";
    text += "Categories=Graphics;Development;\n";
    text += "StartupWMClass=kestam-vornale\n";
    return text;
}

void install_desktop_entry(const std::filesystem::path& install_dir) {
    const auto data_dir = user_data_dir();
    if (!data_dir) {
        return;
    }
    // The outcome of create_directories is not looked at: if the directory is missing, opening a
    // file in it fails and write_whole_file returns false. absolute clears ec on success, so an
    // earlier error does not make its result be dropped.
    std::error_code ec;
    const std::filesystem::path applications = *data_dir / "applications";
    std::filesystem::create_directories(applications, ec);

    auto [executable, working_dir] = locate_product_executable(install_dir);
    // The desktop starts the entry from its own working directory, so a relative installation
    // path has to be made absolute against the installer's.
    if (auto absolute = std::filesystem::absolute(executable, ec); !ec) {
        executable = std::move(absolute);
    }
    if (auto absolute = std::filesystem::absolute(working_dir, ec); !ec) {
        working_dir = std::move(absolute);
    }

    // Stays empty when the icon could not be written, so the entry does not point at a failed
    // file.
    std::string icon;
    if (const auto icon_dir = user_data_dir()) {
        const std::filesystem::path icons = *icon_dir / "icons";
        std::filesystem::create_directories(icons, ec);
        const std::filesystem::path icon_path = icons / ICON_FILE_NAME;
        if (write_whole_file(icon_path, assets::icon_png())) {
            icon = text_of(icon_path);
        }
    }
    const std::string text = desktop_entry_text(executable, working_dir, icon);
    write_whole_file(applications / DESKTOP_ENTRY_NAME,
                     std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace vornale
