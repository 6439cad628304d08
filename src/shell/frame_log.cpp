/*
 * Records what a frame put on screen and, if a file is open, writes it as one line of JSON per
 * frame. Items pile up through text, shape and add until end_frame writes them, keeps them as
 * last_frame_ and starts an empty list. An in-memory log goes the same way without the writing, so
 * last_frame_ is filled in both cases.
 */
#include "shell/frame_log.hpp"

namespace vornale {

// Returns null when the file cannot be opened. The mode empties an existing file, and its "e"
// keeps the descriptor from being inherited by programs this process executes.
std::unique_ptr<FrameLog> FrameLog::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<FrameLog>(new FrameLog(file));
}

// The null file is what marks a log as memory only; end_frame and the destructor both test for it.
std::unique_ptr<FrameLog> FrameLog::in_memory() {
    return std::unique_ptr<FrameLog>(new FrameLog(nullptr));
}

FrameLog::~FrameLog() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// The current scope is stamped on here, overwriting one set by the caller, so the scope has to be
// set before the item is added.
void FrameLog::add(Item item) {
    item.scope = scope_;
    items_.push_back(std::move(item));
}

void FrameLog::text(std::string_view text, LoggedRect rect, LoggedStyle style) {
    Item item;
    item.kind = "label";
    item.text = text;
    item.rect = rect;
    item.style = std::move(style);
    add(std::move(item));
}

// Leaves the style unset, so end_frame writes no font, size or colour for these items.
void FrameLog::shape(std::string_view kind, std::string_view text, LoggedRect rect) {
    Item item;
    item.kind = kind;
    item.text = text;
    item.rect = rect;
    add(std::move(item));
}

// Call once after the frame's last item: whatever is added later belongs to the next frame.
// Optional fields are left out of the JSON when unset, so a reader must treat a missing key as not
// given.
void FrameLog::end_frame(std::uint64_t frame) {
    if (file_ != nullptr) {
        std::string line = "{\"frame\":" + std::to_string(frame) + ",\"items\":[";
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (i > 0) {
                line += ',';
            }
            line += "{\"kind\":" + json_quote(item.kind);
            if (!item.id.empty()) {
                line += ",\"id\":" + json_quote(item.id);
            }
            line += ",\"text\":" + json_quote(item.text);
            char numbers[160];
            std::snprintf(numbers, sizeof numbers, ",\"rect\":[%.2f,%.2f,%.2f,%.2f]", static_cast<double>(item.rect.x),
                          static_cast<double>(item.rect.y), static_cast<double>(item.rect.width),
                          static_cast<double>(item.rect.height));
            line += numbers;
            // Focus is written, true or false, only for items that have an id.
            if (!item.id.empty()) {
                line += item.focused ? ",\"focused\":true" : ",\"focused\":false";
            }
            if (item.style) {
                const LoggedStyle& style = *item.style;
                // The braces widen the colour parts to unsigned, which is what %u expects. The
                // buffer is reused, so its text must be appended to the line before the next
                // snprintf.
                std::snprintf(numbers, sizeof numbers, R"(,"size":%.2f,"colour":[%u,%u,%u,%u])",
                              static_cast<double>(style.size), unsigned{style.colour[0]}, unsigned{style.colour[1]},
                              unsigned{style.colour[2]}, unsigned{style.colour[3]});
                line += ",\"font\":" + json_quote(style.font) + numbers;
            }
            // Here a missing key and false differ: unset means the item has no on/off state, while
            // false means it is off.
            if (item.on) {
                line += *item.on ? ",\"on\":true" : ",\"on\":false";
            }
            if (item.ring) {
                line += ",\"ring\":true";
            }
            if (!item.name.empty()) {
                line += ",\"name\":" + json_quote(item.name);
            }
            if (!item.scope.empty()) {
                line += ",\"scope\":" + json_quote(item.scope);
            }
            if (item.live) {
                line += ",\"live\":true";
            }
            if (item.is_default) {
                line += ",\"default\":true";
            }
            if (item.value) {
                std::snprintf(numbers, sizeof numbers, ",\"value\":%.4f", static_cast<double>(*item.value));
                line += numbers;
            }
            if (item.caret) {
                line += ",\"caret\":" + std::to_string(*item.caret);
            }
            line += '}';
        }
        line += "]}\n";
        std::fputs(line.c_str(), file_);
        // A test reads the file while the window runs; each line must be complete when it looks.
        std::fflush(file_);
    }
    // A moved-from vector has no guaranteed content, so the clear is what makes the next frame
    // start empty. The scope is reset too and does not carry over.
    last_frame_ = std::move(items_);
    items_.clear();
    scope_.clear();
}

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, so
// UTF-8 input stays UTF-8.
std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x20 test
        // as a control character; the cast prevents that.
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
