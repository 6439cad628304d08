#pragma once
// A record of what each presented frame shows, items in drawing order, made by the widgets as they
// draw. The accessibility tree is built from it, so nothing is drawn without being exposed; test
// builds can also write it to a file, one JSON object per frame, so end-to-end tests can read the
// screen without OCR.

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
        // "label", "button", "field", "toggle", "link", or a shape's kind: the logo ("image"), the
        // step strip ("strip"), the progress line ("bar"), a status badge ("badge"), the error
        // box ("box")
        std::string kind;
        std::string id;    // controls, and texts that change in place
        std::string text;  // as drawn; a shape's state
        LoggedRect rect;
        bool focused = false;    // has the keyboard focus (controls)
        bool ring = false;       // the focus ring is drawn
        std::optional<bool> on;  // the toggle's state
        std::optional<LoggedStyle> style;
        // What is said rather than shown: the plain words of a letter-spaced text, the heading
        // that names a field or a progress line. Empty: the text.
        std::string name;
        std::string scope;           // the screen the item belongs to (see begin_scope)
        bool live = false;           // news when it appears or changes: said at once
        bool is_default = false;     // the button Enter means on its screen
        std::optional<float> value;  // a progress line's fraction
        std::optional<int> caret;    // a text field's caret, in characters
    };

    // Truncates the file; nothing when it cannot be opened.
    static std::unique_ptr<FrameLog> open(const std::string& path);
    // Keeps only the last frame, in memory (the accessibility tree and headless tests read it).
    static std::unique_ptr<FrameLog> in_memory();

    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;
    ~FrameLog();

    // The items from here to the next call (or the frame's end) belong to this screen: an item
    // without an id is known by its screen and its place there.
    void begin_scope(std::string_view scope) { scope_ = scope; }
    void add(Item item);
    // A text that is only read, where it was drawn and how.
    void text(std::string_view text, LoggedRect rect, LoggedStyle style);
    // A drawn shape that is neither text nor control; `text` says which state it shows.
    void shape(std::string_view kind, std::string_view text, LoggedRect rect);

    // Writes the frame's line and starts the next one.
    void end_frame(std::uint64_t frame);

    // The items of the last frame that ended.
    const std::vector<Item>& last_frame() const { return last_frame_; }

private:
    explicit FrameLog(std::FILE* file) : file_(file) {}

    std::FILE* file_;
    std::string scope_;
    std::vector<Item> items_;
    std::vector<Item> last_frame_;
};

// JSON string literal for `text` (UTF-8 passes through; control characters are escaped).
std::string json_quote(std::string_view text);

}  // namespace vornale
