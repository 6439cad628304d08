#pragma once
// The window as assistive technology sees it: one node per text and control the last frame
// drew, made from the frame's record, and the events that tell a listener how one frame's tree
// became the next. Plain data, no bus: the AT-SPI exporter (accessibility.cpp) serves these.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/frame_log.hpp"

namespace vornale {

// AT-SPI 2 role numbers (AtspiRole).
enum class AccessRole : std::uint32_t {
    CheckBox = 7,
    Frame = 23,
    Label = 29,
    ProgressBar = 42,
    PushButton = 43,
    Application = 75,
    Entry = 79,
    Link = 88,
};

// AT-SPI 2 state numbers (AtspiStateType); a node's states are a bit set of them.
enum class AccessState : unsigned {
    Active = 1,
    Checked = 4,
    Editable = 7,
    Enabled = 8,
    Focusable = 11,
    Focused = 12,
    Horizontal = 14,
    Sensitive = 24,
    Showing = 25,
    SingleLine = 26,
    Visible = 30,
    SelectableText = 38,
    IsDefault = 39,
    Checkable = 41,
};

using AccessStates = std::uint64_t;
constexpr AccessStates access_bit(AccessState state) {
    return AccessStates{1} << static_cast<unsigned>(state);
}

// The state's name as events carry it ("focused", "is-default").
const char* access_state_name(AccessState state);
// The role's name as AT-SPI spells it ("push button").
const char* access_role_name(AccessRole role);

struct AccessNode {
    std::string key;  // its object path's last element; stable while the node stays on screen
    std::string id;   // the control's id (AccessibleId); empty for texts
    AccessRole role = AccessRole::Label;
    std::string name;
    std::string text;  // what the Text interface reads: a label's words, a field's content
    AccessStates states = 0;
    std::optional<double> value;  // a progress line, 0 to 100
    int caret = 0;                // characters
    LoggedRect rect;              // window points
    bool live = false;

    bool has_action() const {
        return role == AccessRole::PushButton || role == AccessRole::CheckBox || role == AccessRole::Link;
    }
    bool has_text() const { return role == AccessRole::Label || role == AccessRole::Entry; }
    bool editable() const { return role == AccessRole::Entry; }
    bool has(AccessState state) const { return (states & access_bit(state)) != 0; }
};

// The window around the nodes.
struct AccessWindow {
    std::string title;
    bool active = false;  // it has the keyboard
    int x = 0;            // its position on the screen, in pixels
    int y = 0;
    float width = 0.0F;  // points
    float height = 0.0F;
    float scale = 1.0F;  // pixels per point

    friend bool operator==(const AccessWindow&, const AccessWindow&) = default;
};

struct AccessTree {
    AccessWindow window;
    std::vector<AccessNode> nodes;  // the frame's children, in drawing order

    const AccessNode* find(const std::string& key) const;
    int index_of(const std::string& key) const;  // -1 when absent
};

// Texts and controls become nodes; shapes that only decorate (logo, strip, badges, box) do not.
AccessTree make_access_tree(const std::vector<FrameLog::Item>& items, AccessWindow window);

// The frame and the application around the nodes have keys of their own.
inline constexpr const char* FRAME_KEY = "frame";
inline constexpr const char* ROOT_KEY = "root";

// One AT-SPI event: a signal of interface org.a11y.atspi.Event.<category> named `member`, from
// the node `key`, with AT-SPI's detail, detail1, detail2 and any-data arguments. Cache events
// ("AddAccessible", "RemoveAccessible") carry the node instead.
struct AccessEvent {
    struct Child {
        std::string key;
        friend bool operator==(const Child&, const Child&) = default;
    };
    std::string category;  // "Object", "Window", "Focus", "Cache"
    std::string member;
    std::string key;
    std::string detail;
    int detail1 = 0;
    int detail2 = 0;
    std::variant<int, std::string, Child> data = 0;

    friend bool operator==(const AccessEvent&, const AccessEvent&) = default;
};

// What a listener must hear to go from `before` to `after`, in order: children that went (from
// the last, each index as it stands when it goes), children that came (from the first, each at
// its final index), then names, texts, carets and states of those that stayed, the focus moving
// (lost before gained), the window's activation, and one announcement of the news (live texts that
// appeared or changed). A progress line's value changes silently: progress is news only at its
// steps.
std::vector<AccessEvent> diff_access_trees(const AccessTree& before, const AccessTree& after);

// Character (code point) offsets of UTF-8 text.
int char_count(const std::string& text);
// Byte offset of character `index`, clamped to the text.
std::size_t byte_offset(const std::string& text, int index);

}  // namespace vornale
