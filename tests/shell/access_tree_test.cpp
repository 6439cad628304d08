/*
 * Checks how the items of one frame become a tree of accessible nodes, how two trees are compared
 * into the events a listener hears, and how a client's text edits are applied. The helpers build
 * trees through make_access_tree and reduce trees and events to plain strings, so that a whole
 * result is compared at once. Diffs go from an older tree to a newer one: replay checks the order
 * and indexes of child events, described the wording of whole event lists. Order matters, since a
 * listener applies events one after another.
 */
#include "shell/access_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shell/accessibility.hpp"

namespace vornale {
namespace {

// An empty `id` makes the tree name the node by scope, kind and place instead, as in
// "header_label_0", so `scope` matters most for items without an id.
FrameLog::Item item(std::string kind, std::string id, std::string text, std::string scope = "welcome") {
    FrameLog::Item i;
    i.kind = std::move(kind);
    i.id = std::move(id);
    i.text = std::move(text);
    i.scope = std::move(scope);
    return i;
}

FrameLog::Item live(FrameLog::Item i) {
    i.live = true;
    return i;
}

// Marks only the item; whether its node gets the focus also depends on the window being active.
FrameLog::Item focused(FrameLog::Item i) {
    i.focused = true;
    return i;
}

// The window is the same in each tree built here but for `active`, so a diff of two results shows
// only what the items or that flag changed.
AccessTree tree(const std::vector<FrameLog::Item>& items, bool active = true) {
    return make_access_tree(items, AccessWindow{"VORNALE Installer", active, 0, 0, 360, 640, 1.0F});
}

std::vector<std::string> keys(const AccessTree& t) {
    std::vector<std::string> out;
    for (const AccessNode& n : t.nodes) {
        out.push_back(n.key);
    }
    return out;
}

// What a client's copy of the frame's children does with the events, as libatspi's cache does:
// a removal takes the child out wherever it is, an addition puts it in at its index. The copy must
// end as the new tree, and each removal must name the child at the index it gives.
std::vector<std::string> replay(const AccessTree& before, const std::vector<AccessEvent>& events) {
    // The copy changes with each event, so an index refers to the list as the earlier events left
    // it, not to either tree. With a, b and c, removing a at 0 moves b to 0, and removing b next
    // must say 0.
    std::vector<std::string> children = keys(before);
    for (const AccessEvent& e : events) {
        if (e.member != "ChildrenChanged") {
            continue;
        }
        const std::string& child = std::get<AccessEvent::Child>(e.data).key;
        if (e.detail == "remove") {
            EXPECT_LT(static_cast<std::size_t>(e.detail1), children.size());
            EXPECT_EQ(children[static_cast<std::size_t>(e.detail1)], child);
            std::erase(children, child);
        } else {
            // An addition may use the index just past the last child, which appends; a removal may
            // not, hence LT above and LE here.
            EXPECT_LE(static_cast<std::size_t>(e.detail1), children.size());
            children.insert(children.begin() + e.detail1, child);
        }
    }
    return children;
}

// One string for each event: category, member and key, then the detail and the text where there
// are any. A Child payload and the numbers detail1 and detail2 are left out, so tests that depend
// on those read the event itself.
std::vector<std::string> described(const std::vector<AccessEvent>& events) {
    std::vector<std::string> out;
    for (const AccessEvent& e : events) {
        std::string s = e.category + ":" + e.member + ":" + e.key;
        if (!e.detail.empty()) {
            s += ":" + e.detail;
        }
        if (const auto* text = std::get_if<std::string>(&e.data)) {
            s += "=" + *text;
        }
        out.push_back(s);
    }
    return out;
}

TEST(AccessTree, TextsAndControlsBecomeNodesWithTheirRolesAndStates) {
    FrameLog::Item toggle = item("toggle", "shortcut_toggle", "CREATE DESKTOP SHORTCUT");
    toggle.on = true;
    FrameLog::Item button = focused(item("button", "install_btn", "S T A R T"));
    button.name = "START";
    button.is_default = true;
    // The last character takes two bytes, so the path has 11 characters in 12 bytes, which tells a
    // caret counted in characters from one counted in bytes.
    FrameLog::Item field = item("field", "install_path_field", "/home/ann/\xCE\xA9");
    field.name = "INSTALLATION PATH";
    FrameLog::Item bar = item("bar", "", "0.5");
    bar.value = std::numeric_limits<float>::quiet_NaN();
    const AccessTree t =
        tree({item("image", "", "installer_logo", "header"), item("label", "", "A", "header"), item("strip", "", "0"),
              toggle, field, button, bar, item("badge", "", "success"), item("link", "eula_link", "EULA")});
    // Nine items go in and six nodes come out: the image, the strip and the badge are dropped.
    // This has to be an ASSERT, as the lines below index the nodes by these positions.
    ASSERT_EQ(keys(t), (std::vector<std::string>{"header_label_0", "shortcut_toggle", "install_path_field",
                                                 "install_btn", "welcome_bar_0", "eula_link"}))
        << "decoration is not exposed; texts are known by screen and place";
    EXPECT_EQ(t.nodes[0].role, AccessRole::Label);
    EXPECT_EQ(t.nodes[0].text, "A");
    EXPECT_TRUE(t.nodes[1].has(AccessState::Checked));
    EXPECT_TRUE(t.nodes[1].has(AccessState::Checkable));
    EXPECT_EQ(t.nodes[2].role, AccessRole::Entry);
    EXPECT_EQ(t.nodes[2].name, "INSTALLATION PATH");
    EXPECT_EQ(t.nodes[2].caret, 11) << "characters, not bytes; at the end unless the field says";
    EXPECT_TRUE(t.nodes[2].has(AccessState::Editable));
    EXPECT_EQ(t.nodes[3].name, "START");
    EXPECT_TRUE(t.nodes[3].has(AccessState::Focused));
    EXPECT_TRUE(t.nodes[3].has(AccessState::IsDefault));
    EXPECT_EQ(t.nodes[4].value, 0.0) << "not a number reads as nothing done";
    EXPECT_FALSE(t.nodes[4].has(AccessState::Focusable));
    EXPECT_TRUE(t.nodes[5].has_action());

    const AccessTree inactive = tree({button}, /*active=*/false);
    EXPECT_FALSE(inactive.nodes[0].has(AccessState::Focused)) << "no focus in a window without the keyboard";
}

// Transitions of the window, each checked by replaying its events on a client's copy.
TEST(AccessTree, ChildrenEventsTakeAListenersCopyFromOneTreeToTheNext) {
    const auto header = item("label", "", "HEADER", "header");
    const auto version = item("label", "version", "VERSION 1", "header");
    const std::vector<FrameLog::Item> welcome{header, version, item("field", "install_path_field", "/a"),
                                              item("button", "browse_btn", "BROWSE"),
                                              item("button", "install_btn", "START")};
    const std::vector<FrameLog::Item> installed{header,
                                                version,
                                                item("field", "install_path_field", "/b"),
                                                item("button", "browse_btn", "BROWSE"),
                                                item("button", "reinstall_btn", "REINSTALL"),
                                                item("button", "uninstall_btn", "UNINSTALL")};
    const std::vector<FrameLog::Item> download{header, version, item("label", "percentage", "0 %", "download"),
                                               live(item("label", "", "DOWNLOADING", "download")),
                                               item("bar", "", "0", "download")};
    // The two labels trade places while two controls vanish, so removals and additions have to
    // agree on their indexes.
    const std::vector<FrameLog::Item> reordered{version, header, item("button", "install_btn", "START")};
    // Six transitions that begin and end with an empty frame, so filling an empty window and
    // emptying a full one are covered along with the changes between.
    const std::vector<std::vector<FrameLog::Item>> frames{{}, welcome, installed, download, welcome, reordered, {}};
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        SCOPED_TRACE("transition " + std::to_string(i));
        const AccessTree before = tree(frames[i]);
        const AccessTree after = tree(frames[i + 1]);
        EXPECT_EQ(replay(before, diff_access_trees(before, after)), keys(after));
    }
}

TEST(AccessTree, ChangesInPlaceFocusAndNewsAreTold) {
    auto percentage = item("label", "percentage", "12 %", "download");
    auto title = live(item("label", "", "DOWNLOADING", "download"));
    auto field = focused(item("field", "install_path_field", "/home/\xCE\xB1\xCE\xB2"));
    field.name = "INSTALLATION PATH";
    const AccessTree before = tree({percentage, title, field, item("button", "install_btn", "START")});
    // Only the differing middle is told: "12 %" and "13 %" share "1" and " %", which leaves 2
    // deleted and 3 inserted. The label's name follows its text, so a name change is told too; the
    // field has a name of its own and tells only its text.
    percentage.text = "13 %";
    field.text = "/home/\xCE\xB1x\xCE\xB2";
    field.focused = false;
    const AccessTree after = tree({percentage, title, field, focused(item("button", "install_btn", "START"))},
                                  /*active=*/true);
    EXPECT_EQ(described(diff_access_trees(before, after)), (std::vector<std::string>{
                                                               "Object:PropertyChange:percentage:accessible-name=13 %",
                                                               "Object:TextChanged:percentage:delete=2",
                                                               "Object:TextChanged:percentage:insert=3",
                                                               "Object:TextChanged:install_path_field:insert=x",
                                                               "Object:TextCaretMoved:install_path_field",
                                                               "Object:StateChanged:install_path_field:focused",
                                                               "Object:StateChanged:install_btn:focused",
                                                               "Focus:Focus:install_btn",
                                                           }))
        << "a percentage is no news; the focus leaves before it arrives";
    const auto events = diff_access_trees(before, after);
    // The six characters of "/home/" and one two-byte letter come before the x, so the offset is
    // 7, where bytes would give 8.
    EXPECT_EQ(events[3].detail1, 7) << "the insertion's offset counts characters";
    EXPECT_EQ(events[3].detail2, 1);

    // The window losing the keyboard takes the focus away and says so; a step's news comes at once.
    auto failed_title = live(item("label", "", "INSTALLATION FAILED", "failed"));
    // Both live labels are new in this tree and are joined into one announcement, in item order
    // with a full stop between them. It comes after the other events, which said.back() checks.
    auto message = live(item("label", "", "Server returned error: 404 Not Found", "failed"));
    const AccessTree failed = tree({failed_title, message, focused(item("button", "back_btn", "GO BACK"))}, false);
    const auto said = described(diff_access_trees(after, failed));
    EXPECT_NE(std::find(said.begin(), said.end(), "Window:Deactivate:frame=VORNALE Installer"), said.end());
    EXPECT_EQ(said.back(), "Object:Announcement:frame=INSTALLATION FAILED. Server returned error: 404 Not Found");
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& s) { return s.starts_with("Focus:"); }), 0);
    EXPECT_TRUE(diff_access_trees(failed, failed).empty()) << "the same frame again tells nothing";
}

// One change between two otherwise equal frames, and all a listener hears of it.
TEST(AccessTree, EachKindOfChangeIsToldOnceAndAProgressValueNotAtAll) {
    auto toggle = item("toggle", "shortcut_toggle", "CREATE DESKTOP SHORTCUT");
    toggle.on = true;
    auto bar = item("bar", "", "0.2", "download");
    bar.value = 0.2F;
    auto button = item("button", "install_btn", "START");
    button.is_default = true;
    const auto other = item("button", "browse_btn", "BROWSE");
    const auto notice = live(item("label", "settling_notice", "Finishing", "welcome"));
    // The indexes given to `changed` refer to this order: toggle 0, progress 1, default button 2,
    // other button 3, notice 4.
    const std::vector<FrameLog::Item> base{toggle, bar, focused(button), other, notice};
    // Works on a fresh copy of `base` at each call, so a case holds exactly one change and the
    // cases can't affect each other.
    auto changed = [&](std::size_t at, auto&& change) {
        std::vector<FrameLog::Item> items = base;
        change(items[at]);
        return items;
    };
    const struct {
        const char* what;
        std::vector<FrameLog::Item> after;
        // The full list in order, so an extra event fails a case as much as a missing one; an
        // empty list means silence.
        std::vector<std::string> heard;
    } cases[] = {
        {"the toggle turned off",
         changed(0, [](auto& i) { i.on = false; }),
         {"Object:StateChanged:shortcut_toggle:checked"}},
        {"the progress line moved", changed(1, [](auto& i) { i.value = 0.7F; }), {}},
        {"the default moved away",
         changed(2, [](auto& i) { i.is_default = false; }),
         {"Object:StateChanged:install_btn:is-default"}},
        {"news changed in place",
         changed(4, [](auto& i) { i.text = "Done"; }),
         {"Object:PropertyChange:settling_notice:accessible-name=Done",
          "Object:TextChanged:settling_notice:delete=Finishing", "Object:TextChanged:settling_notice:insert=Done",
          "Object:Announcement:frame=Done"}},
        // The focused button goes and comes again: the listener's copy lost the focus with it.
        {"the focused button moved past another",
         {toggle, bar, other, focused(button), notice},
         {"Object:ChildrenChanged:frame:remove", "Cache:RemoveAccessible:install_btn",
          "Cache:AddAccessible:install_btn", "Object:ChildrenChanged:frame:add",
          "Object:StateChanged:install_btn:focused", "Focus:Focus:install_btn"}},
    };
    const AccessTree before = tree(base);
    for (const auto& c : cases) {
        EXPECT_EQ(described(diff_access_trees(before, tree(c.after))), c.heard) << c.what;
    }
    // described leaves detail1 out, so the toggle case is diffed again to read it.
    const auto off = diff_access_trees(before, tree(cases[0].after));
    ASSERT_EQ(off.size(), 1U);
    EXPECT_EQ(off[0].detail1, 0) << "a state that went is told with 0";
    AccessTree renamed = before;
    renamed.window.title = "VORNALE Uninstaller";
    EXPECT_EQ(described(diff_access_trees(before, renamed)),
              (std::vector<std::string>{"Object:PropertyChange:frame:accessible-name=VORNALE Uninstaller"}));
}

TEST(AccessTree, TextEditsCountCharactersAndStayInsideTheText) {
    const std::string path = "/home/\xCE\xB1\xCE\xB2";  // 8 characters, 10 bytes
    // Positions are characters, the end of a deletion is exclusive, and -1 there means the end of
    // the text: deleting 6 to 7 removes the one letter after "/home/", and 5 to -1 leaves "/home".
    // Insert positions are clamped, so 99 appends and -5 prepends, while a deletion whose end lies
    // before its start, 7 to 3, changes nothing.
    const struct {
        std::vector<AccessAction> edits;
        std::string expected;
    } cases[] = {
        {{{AccessAction::Kind::SetText, "f", "/opt/x", 0, 0}}, "/opt/x"},
        {{{AccessAction::Kind::Insert, "f", "Z", 7, 7}}, "/home/\xCE\xB1Z\xCE\xB2"},
        {{{AccessAction::Kind::Insert, "f", "!", 99, 99}}, path + "!"},
        {{{AccessAction::Kind::Insert, "f", "!", -5, -5}}, "!" + path},
        {{{AccessAction::Kind::Delete, "f", "", 6, 7}}, "/home/\xCE\xB2"},
        {{{AccessAction::Kind::Delete, "f", "", 5, -1}}, "/home"},
        {{{AccessAction::Kind::Delete, "f", "", 7, 3}}, path},
        {{{AccessAction::Kind::SetText, "f", "ab", 0, 0}, {AccessAction::Kind::Insert, "f", "c", 1, 1}}, "acb"},
    };
    // Edits in one list run in order, each on the result of the one before: "ab" is set, then c
    // goes in at 1, giving "acb".
    for (const auto& c : cases) {
        EXPECT_EQ(apply_text_edits(path, c.edits), c.expected);
    }
}

}  // namespace
}  // namespace vornale
