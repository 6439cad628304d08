/*
 * Records the drawn interface as one JSON object per frame, one per line. Calls to text and
 * control append finished items to the shared items_ buffer in call order; end_frame wraps them in
 * an array, writes the line and empties the buffer. Strings from callers pass through json_quote,
 * so quotes or line breaks in them cannot split a line.
 */
#include "app/frame_log.hpp"

#include <cstdlib>

#include "vornale_build_config.hpp"

namespace vornale {

std::unique_ptr<FrameLog> FrameLog::from_environment() {
    if constexpr (build_config::dev_build) {
        const char* path = std::getenv("VORNALE_FRAME_LOG");
        // An unset or empty variable means no logging, as does a build without dev_build or a file
        // that cannot be opened; callers get null in each case.
        if (path != nullptr && *path != '\0') {
            return open(path);
        }
    }
    return nullptr;
}

std::unique_ptr<FrameLog> FrameLog::open(const std::string& path) {
    // Mode w empties an existing file; e, a glibc extension, closes the descriptor on exec so
    // child programs don't inherit it.
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<FrameLog>(new FrameLog(file));
}

FrameLog::~FrameLog() { std::fclose(file_); }

void FrameLog::begin_item() {
    // The comma goes before every item but the frame's first, so the array never ends in one.
    if (!items_.empty()) {
        items_ += ',';
    }
}

void FrameLog::text(std::string_view text) {
    begin_item();
    items_ += R"({"kind":"label","text":)";
    items_ += json_quote(text);
    items_ += '}';
}

void FrameLog::control(std::string_view kind, std::string_view id, std::string_view text,
                       LoggedRect rect, bool focused, std::optional<bool> on) {
    begin_item();
    char numbers[160];
    // A rect of 10, 20, 100 and 30.5 becomes [10.00,20.00,100.00,30.50].
    std::snprintf(numbers, sizeof numbers, R"("rect":[%.2f,%.2f,%.2f,%.2f],"focused":%s)",
                  static_cast<double>(rect.x), static_cast<double>(rect.y),
                  static_cast<double>(rect.width), static_cast<double>(rect.height),
                  focused ? "true" : "false");
    items_ += R"({"kind":)" + json_quote(kind) + R"(,"id":)" + json_quote(id) +
              R"(,"text":)" + json_quote(text) + ',' + numbers;
    // Without a value the key is left out altogether, which a reader can tell apart from false.
    if (on) {
        items_ += *on ? R"(,"on":true)" : R"(,"on":false)";
    }
    items_ += '}';
}

void FrameLog::end_frame(std::uint64_t frame) {
    std::fprintf(file_, "{\"frame\":%llu,\"items\":[%s]}\n",
                 static_cast<unsigned long long>(frame), items_.c_str());
    // A test reads the file while the window runs; each line must be complete when it looks.
    std::fflush(file_);
    // An empty buffer also tells begin_item that the next frame's first item needs no comma.
    items_.clear();
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall into the c < 0x20
        // branch; as unsigned they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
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
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace vornale
