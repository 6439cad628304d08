/*
 * Turns the controls logged for a frame into a flat list of accessible nodes, and compares two
 * such lists to produce the events that bring a listener from the first to the second.
 * make_access_tree gives each node a key, which is the identity the comparison goes by: index_of
 * and find look nodes up by it, and events name their object with it. diff_access_trees depends on
 * the order of the nodes as well, so its events have to be replayed in the order returned. Offsets
 * in text count characters, and byte_offset leads from them to bytes.
 */
#include "shell/access_tree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "base/text.hpp"

namespace vornale {

namespace {

// The states each node starts with in make_access_tree; its role then adds others.
constexpr AccessStates SHOWN = access_bit(AccessState::Enabled) | access_bit(AccessState::Sensitive) |
                               access_bit(AccessState::Showing) | access_bit(AccessState::Visible);

// Object path elements take letters, digits and underscores only.
std::string path_element(std::string_view text) {
    // Works byte by byte, so a letter outside ASCII gives one underscore for each of its bytes:
    // "sök-1" becomes "s__k_1".
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += plain ? c : '_';
    }
    return out.empty() ? std::string("item") : out;
}

std::optional<AccessRole> role_of(const std::string& kind) {
    if (kind == "label") {
        return AccessRole::Label;
    }
    if (kind == "button") {
        return AccessRole::PushButton;
    }
    if (kind == "field") {
        return AccessRole::Entry;
    }
    if (kind == "toggle") {
        return AccessRole::CheckBox;
    }
    if (kind == "link") {
        return AccessRole::Link;
    }
    if (kind == "bar") {
        return AccessRole::ProgressBar;
    }
    // make_access_tree leaves out an item whose kind ends up here, and such an item takes no
    // ordinal.
    return std::nullopt;
}

struct StateName {
    AccessState state;
    const char* name;
};
// The order here is also the order in which diff_access_trees reports several state changes of one
// node. A state missing from the table would change without an event from that loop.
constexpr std::array<StateName, 14> STATE_NAMES{{
    {AccessState::Active, "active"},
    {AccessState::Checked, "checked"},
    {AccessState::Editable, "editable"},
    {AccessState::Enabled, "enabled"},
    {AccessState::Focusable, "focusable"},
    {AccessState::Focused, "focused"},
    {AccessState::Horizontal, "horizontal"},
    {AccessState::Sensitive, "sensitive"},
    {AccessState::Showing, "showing"},
    {AccessState::SingleLine, "single-line"},
    {AccessState::Visible, "visible"},
    {AccessState::SelectableText, "selectable-text"},
    {AccessState::IsDefault, "is-default"},
    {AccessState::Checkable, "checkable"},
}};

AccessEvent object_event(std::string member, const std::string& key, std::string detail, int detail1, int detail2,
                         std::variant<int, std::string, AccessEvent::Child> data) {
    return {"Object", std::move(member), key, std::move(detail), detail1, detail2, std::move(data)};
}

AccessEvent state_event(const std::string& key, AccessState state, bool on) {
    return object_event("StateChanged", key, access_state_name(state), on ? 1 : 0, 0, 0);
}

// The part of `after` that differs from `before`, in characters: what went and what came.
void text_change(const std::string& key, const std::string& before, const std::string& after,
                 std::vector<AccessEvent>& out) {
    // The extra last offset lets char_at measure the final character like the others; "né" gives
    // 0, 1, 3.
    std::vector<std::size_t> b;  // byte offsets of each character, then the end
    std::vector<std::size_t> a;
    // Needs a length of at least one from decode_utf8 at each offset, or the walk would not end.
    for (std::size_t i = 0; i < before.size(); i += decode_utf8(before, i).length) {
        b.push_back(i);
    }
    b.push_back(before.size());
    for (std::size_t i = 0; i < after.size(); i += decode_utf8(after, i).length) {
        a.push_back(i);
    }
    a.push_back(after.size());
    const std::size_t nb = b.size() - 1;
    const std::size_t na = a.size() - 1;
    auto char_at = [](const std::string& s, const std::vector<std::size_t>& at, std::size_t i) {
        return std::string_view(s).substr(at[i], at[i + 1] - at[i]);
    };
    std::size_t prefix = 0;
    while (prefix < nb && prefix < na && char_at(before, b, prefix) == char_at(after, a, prefix)) {
        ++prefix;
    }
    std::size_t suffix = 0;
    // The suffix may not reach into the prefix, or repeated characters would count twice: from
    // "aa" to "aaa" the prefix takes both, the suffix stays 0 and one "a" is inserted at 2.
    while (suffix < nb - prefix && suffix < na - prefix &&
           char_at(before, b, nb - 1 - suffix) == char_at(after, a, na - 1 - suffix)) {
        ++suffix;
    }
    const auto start = static_cast<int>(prefix);
    // The delete goes before the insert and both use the same start, so the insert position holds
    // in the text left after the deletion. "cat" to "cut" gives a delete of "a" and an insert of
    // "u", each at 1 with length 1.
    if (nb - prefix - suffix > 0) {
        out.push_back(object_event("TextChanged", key, "delete", start, static_cast<int>(nb - prefix - suffix),
                                   before.substr(b[prefix], b[nb - suffix] - b[prefix])));
    }
    if (na - prefix - suffix > 0) {
        out.push_back(object_event("TextChanged", key, "insert", start, static_cast<int>(na - prefix - suffix),
                                   after.substr(a[prefix], a[na - suffix] - a[prefix])));
    }
}

const AccessNode* focused_node(const AccessTree& tree) {
    // The first focused node in list order. The pointer leads into the tree's own list; null means
    // that nothing holds focus, as in an inactive window.
    for (const AccessNode& node : tree.nodes) {
        if (node.has(AccessState::Focused)) {
            return &node;
        }
    }
    return nullptr;
}

// Joins the news of one frame into one sentence after another.
void append_news(std::string& news, const std::string& text) {
    if (text.empty()) {
        return;
    }
    // "Done" and "Ready" join as "Done. Ready", while "Done!" keeps its own mark and gives "Done!
    // Ready".
    if (!news.empty()) {
        const char last = news.back();
        news += (last == '.' || last == '!' || last == '?' || last == ':') ? " " : ". ";
    }
    news += text;
}

}  // namespace

const char* access_state_name(AccessState state) {
    for (const StateName& entry : STATE_NAMES) {
        if (entry.state == state) {
            return entry.name;
        }
    }
    return "invalid";
}

const char* access_role_name(AccessRole role) {
    switch (role) {
        case AccessRole::CheckBox:
            return "check box";
        case AccessRole::Frame:
            return "frame";
        case AccessRole::Label:
            return "label";
        case AccessRole::ProgressBar:
            return "progress bar";
        case AccessRole::PushButton:
            return "push button";
        case AccessRole::Application:
            return "application";
        case AccessRole::Entry:
            return "entry";
        case AccessRole::Link:
            return "link";
    }
    return "unknown";
}

int char_count(const std::string& text) {
    int n = 0;
    for (std::size_t i = 0; i < text.size(); i += decode_utf8(text, i).length) {
        ++n;
    }
    return n;
}

std::size_t byte_offset(const std::string& text, int index) {
    // Finds the byte where character `index` starts. In "héllo" index 2 gives 3, as é takes two
    // bytes. A negative index gives 0, and one past the end stops at the end of the text.
    std::size_t i = 0;
    for (int n = 0; n < index && i < text.size(); ++n) {
        i += decode_utf8(text, i).length;
    }
    return i;
}

const AccessNode* AccessTree::find(const std::string& key) const {
    // The pointer returned is valid while `nodes` is neither changed nor replaced.
    const int i = index_of(key);
    return i < 0 ? nullptr : &nodes[static_cast<std::size_t>(i)];
}

int AccessTree::index_of(const std::string& key) const {
    // The first match wins and -1 means none; diff_access_trees counts on -1 being below each real
    // index.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].key == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

AccessTree make_access_tree(const std::vector<FrameLog::Item>& items, AccessWindow window) {
    AccessTree tree;
    tree.window = std::move(window);
    std::map<std::string, int> ordinals;  // per screen and kind
    for (const FrameLog::Item& item : items) {
        const std::optional<AccessRole> role = role_of(item.kind);
        if (!role) {
            continue;
        }
        AccessNode node;
        node.role = *role;
        node.id = item.id;
        const std::string scope = item.scope.empty() ? std::string("window") : item.scope;
        if (!item.id.empty()) {
            node.key = path_element(item.id);
        } else {
            // Items without an id are numbered in list order, so two labels of scope "main" become
            // main_label_0 and main_label_1. A new one ahead of them shifts the numbers, and the
            // diff then sees changed nodes rather than a new first one.
            const int n = ordinals[scope + "/" + item.kind]++;
            node.key = path_element(scope + "_" + item.kind + "_" + std::to_string(n));
        }
        // Two controls with one id (never drawn so, but the bus must not take it on trust).
        while (tree.find(node.key) != nullptr) {
            // Different ids can also meet after path_element: "a-b" and "a.b" both give "a_b", and
            // the second becomes "a_b_".
            node.key += "_";
        }
        node.name = item.name.empty() ? item.text : item.name;
        node.rect = item.rect;
        node.live = item.live;
        node.states = SHOWN;
        // An inactive window has no focused node, so switching windows shows up in the diff as
        // focus lost or gained.
        const bool focused = item.focused && tree.window.active;
        switch (node.role) {
            case AccessRole::Label:
                node.text = node.name;
                break;
            case AccessRole::Entry:
                node.text = item.text;
                // Without a logged caret the end of the text is assumed, and a caret beyond it is
                // pulled back, so the value stays within 0 to the character count.
                node.caret = std::clamp(item.caret.value_or(char_count(item.text)), 0, char_count(item.text));
                node.states |= access_bit(AccessState::Editable) | access_bit(AccessState::SingleLine) |
                               access_bit(AccessState::SelectableText);
                break;
            case AccessRole::CheckBox:
                node.states |= access_bit(AccessState::Checkable);
                if (item.on.value_or(false)) {
                    node.states |= access_bit(AccessState::Checked);
                }
                break;
            case AccessRole::ProgressBar: {
                // The fraction becomes a percentage with a cap: 0.25 gives 25 and 1.7 gives 100.
                const float fraction = item.value.value_or(0.0F);
                // Written so that NaN, like anything not above zero, reads as nothing done.
                node.value = fraction > 0.0F ? std::min(1.0, static_cast<double>(fraction)) * 100.0 : 0.0;
                node.states |= access_bit(AccessState::Horizontal);
                break;
            }
            default:
                break;
        }
        // Labels and progress bars take no focus here, even if the log marks them as focused.
        if (node.role != AccessRole::Label && node.role != AccessRole::ProgressBar) {
            node.states |= access_bit(AccessState::Focusable);
            if (focused) {
                node.states |= access_bit(AccessState::Focused);
            }
        }
        if (item.is_default) {
            node.states |= access_bit(AccessState::IsDefault);
        }
        tree.nodes.push_back(std::move(node));
    }
    return tree;
}

std::vector<AccessEvent> diff_access_trees(const AccessTree& before, const AccessTree& after) {
    std::vector<AccessEvent> events;

    // Nodes that stay: in both trees, in the same order. One that moved past another goes and
    // comes again, which a listener's copy of the list follows without fail.
    std::vector<bool> kept_before(before.nodes.size(), false);
    std::vector<bool> kept_after(after.nodes.size(), false);
    // Starts at -1, the index of a key not found, so new nodes fail the test below just as moved
    // ones do. Before A, B, C and after C, A, B: C at 2 is kept, then A at 0 and B at 1 are not
    // above 2 and count as moved.
    int last = -1;
    for (std::size_t j = 0; j < after.nodes.size(); ++j) {
        const int i = before.index_of(after.nodes[j].key);
        if (i > last) {
            kept_before[static_cast<std::size_t>(i)] = true;
            kept_after[j] = true;
            last = i;
        }
    }
    // Goes from the end backwards, so that each index still fits the listener's list while it
    // shrinks.
    for (std::size_t i = before.nodes.size(); i-- > 0;) {
        if (!kept_before[i]) {
            const std::string& key = before.nodes[i].key;
            events.push_back(
                object_event("ChildrenChanged", FRAME_KEY, "remove", static_cast<int>(i), 0, AccessEvent::Child{key}));
            events.push_back({"Cache", "RemoveAccessible", key, "", 0, 0, AccessEvent::Child{key}});
        }
    }
    std::string news;
    // Goes upwards, so that each node lands at its final index: with C kept at 0, A goes in at 1
    // and B at 2.
    for (std::size_t j = 0; j < after.nodes.size(); ++j) {
        if (!kept_after[j]) {
            const AccessNode& node = after.nodes[j];
            events.push_back({"Cache", "AddAccessible", node.key, "", 0, 0, AccessEvent::Child{node.key}});
            events.push_back(object_event("ChildrenChanged", FRAME_KEY, "add", static_cast<int>(j), 0,
                                          AccessEvent::Child{node.key}));
            // A live node that moved counts as new here and is announced again.
            if (node.live) {
                append_news(news, node.name);
            }
        }
    }

    const AccessStates focus_bit = access_bit(AccessState::Focused);
    for (std::size_t j = 0; j < after.nodes.size(); ++j) {
        if (!kept_after[j]) {
            continue;
        }
        const AccessNode& now = after.nodes[j];
        const AccessNode& was = *before.find(now.key);
        if (now.name != was.name) {
            events.push_back(object_event("PropertyChange", now.key, "accessible-name", 0, 0, now.name));
            if (now.live) {
                append_news(news, now.name);
            }
        }
        if (now.has_text() && now.text != was.text) {
            text_change(now.key, was.text, now.text, events);
        }
        if (now.editable() && now.caret != was.caret) {
            events.push_back(object_event("TextCaretMoved", now.key, "", now.caret, 0, 0));
        }
        // Focus is left out, as its loss and gain are reported further down, around the window's
        // own change.
        const AccessStates changed = (now.states ^ was.states) & ~focus_bit;
        if (changed != 0) {
            for (const StateName& entry : STATE_NAMES) {
                if ((changed & access_bit(entry.state)) != 0) {
                    events.push_back(state_event(now.key, entry.state, now.has(entry.state)));
                }
            }
        }
    }

    const AccessNode* lost = focused_node(before);
    const AccessNode* gained = focused_node(after);
    // Loss is reported just for a node that stayed; one removed or moved has already left the
    // listener's list.
    if (lost != nullptr && (gained == nullptr || gained->key != lost->key)) {
        const int i = after.index_of(lost->key);
        if (i >= 0 && kept_after[static_cast<std::size_t>(i)]) {
            events.push_back(state_event(lost->key, AccessState::Focused, false));
        }
    }
    if (after.window.active != before.window.active) {
        events.push_back(state_event(FRAME_KEY, AccessState::Active, after.window.active));
        events.push_back(
            {"Window", after.window.active ? "Activate" : "Deactivate", FRAME_KEY, "", 0, 0, after.window.title});
    }
    // A focused node that was removed and added again has to report focus anew, although its key
    // is the same.
    if (gained != nullptr && (lost == nullptr || lost->key != gained->key ||
                              !kept_after[static_cast<std::size_t>(after.index_of(gained->key))])) {
        events.push_back(state_event(gained->key, AccessState::Focused, true));
        events.push_back({"Focus", "Focus", gained->key, "", 0, 0, 0});
    }
    if (after.window.title != before.window.title) {
        events.push_back(object_event("PropertyChange", FRAME_KEY, "accessible-name", 0, 0, after.window.title));
    }
    if (!news.empty()) {
        // Polite: said after whatever is being said, not over it.
        events.push_back(object_event("Announcement", FRAME_KEY, "", 1, 0, news));
    }
    return events;
}

}  // namespace vornale
