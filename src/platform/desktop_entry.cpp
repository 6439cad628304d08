#include "platform/desktop_entry.hpp"

#include <string_view>

#include "base/text.hpp"

namespace vornale {

namespace {

std::string text_of(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

// The string escapes of a desktop entry value.
std::string escape_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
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
    for (const char c : escaped) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

}  // namespace

std::string desktop_entry_text(const DesktopEntry& entry) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + escape_value(entry.name) + "\n";
    text += "Comment=" + escape_value(entry.comment) + "\n";
    text += "Exec=" + exec_value(text_of(entry.program)) + "\n";
    text += "Path=" + escape_value(text_of(entry.working_dir)) + "\n";
    text += "Icon=" + escape_value(entry.icon) + "\n";
    text += "Terminal=false\n";
    text += "Categories=" + entry.categories + "\n";
    text += "StartupWMClass=" + entry.startup_wm_class + "\n";
    return text;
}

}  // namespace vornale
