#pragma once
// Test builds only: a record of what each presented frame shows, so end-to-end tests can read the
// screen without OCR. One JSON object per line, one line per frame, items in drawing order.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

struct LoggedRect {
    float x = 0.0F;  // window points, from the window's top-left corner
    float y = 0.0F;
    float width = 0.0F;
    float height = 0.0F;
};

// How a text was drawn: font key ("Outfit-Medium"), size in points, sRGB colour bytes as given
// to the painter (premultiplied below 255 alpha).
struct LoggedStyle {
    std::string font;
    float size = 0.0F;
    std::array<std::uint8_t, 4> colour{};
};

class FrameLog {
public:
    struct Item {
        std::string kind;  // "label", "button", "field", "toggle", "link", or a shape's kind
        std::string id;    // controls only
        std::string text;
        LoggedRect rect;
        bool focused = false;
        std::optional<bool> on;  // the toggle's state
        std::optional<LoggedStyle> style;
    };

    // Truncates the file; nothing when it cannot be opened.
    static std::unique_ptr<FrameLog> open(const std::string& path);
    // Keeps only the last frame, in memory (headless tests read it).
    static std::unique_ptr<FrameLog> in_memory();

    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;
    ~FrameLog();

    // A text that is only read, where it was drawn and how.
    void text(std::string_view text, LoggedRect rect, LoggedStyle style);
    // A drawn shape that is neither text nor control: the logo ("image"), the step strip
    // ("strip"), the progress line ("bar"), a status badge ("badge"), the error box ("box").
    // `text` says which state it shows.
    void shape(std::string_view kind, std::string_view text, LoggedRect rect);
    // Something the user can click or type into.
    void control(std::string_view kind, std::string_view id, std::string_view text, LoggedRect rect, bool focused,
                 std::optional<bool> on = std::nullopt, std::optional<LoggedStyle> style = std::nullopt);

    // Writes the frame's line and starts the next one.
    void end_frame(std::uint64_t frame);

    // The items of the last frame that ended.
    const std::vector<Item>& last_frame() const { return last_frame_; }

private:
    explicit FrameLog(std::FILE* file) : file_(file) {}

    std::FILE* file_;
    std::vector<Item> items_;
    std::vector<Item> last_frame_;
};

// JSON string literal for `text` (UTF-8 passes through; control characters are escaped).
std::string json_quote(std::string_view text);

}  // namespace vornale
