/*
 * Checks colour mixing and letter spacing by value, and the drawn widgets by the vertices ImGui
 * emits for them in a headless frame. Each call to draw() on the fixture runs one whole frame with
 * a chosen time step, returns the vertices the widgets added and leaves the frame's repaint answer
 * in last_repaint. The animation tests depend on call order: pointer input is set first and shows
 * up in the frames drawn after it. Many checks pick vertices by index or by exact colour, so
 * changing a widget's drawing order can fail them even if the picture looks the same.
 */
#include "ui/widgets.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "headless.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"

namespace vornale {
namespace {

using testing::HeadlessGui;

// Alpha is left out on purpose of the comparison: edge vertices can share a shape's colour and
// differ only in alpha, so tests that care check alpha() separately.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Lets GoogleTest print the three channels when a comparison fails. It is found through the
// argument's type, so it has to stay in the same namespace as Rgb.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb rgb(Rgba c) {
    return {c.r, c.g, c.b};
}
// Red sits in the lowest byte, then green, then blue. For example 0xFFFF6B34 gives 0x34, 0x6B,
// 0xFF, which is (52, 107, 255).
Rgb rgb(ImU32 c) {
    return {static_cast<int>(c & 0xFFU), static_cast<int>((c >> 8U) & 0xFFU), static_cast<int>((c >> 16U) & 0xFFU)};
}
int alpha(ImU32 c) {
    return static_cast<int>(c >> 24U);
}

// Draws widgets inside a window laid out like the installer's panel (360 × 640, 24-point
// margins) and keeps the vertices they added.
struct WidgetFixture : ::testing::Test {
    HeadlessGui gui;
    // GoogleTest builds a new fixture for each test, so every test starts with its own gui and a
    // freshly installed theme.
    WidgetFixture() { install_theme(gui.context()); }

    std::vector<ImDrawVert> draw(const std::function<void()>& widgets, float dt = 1.0F / 60.0F) {
        std::vector<ImDrawVert> added;
        last_repaint = gui.frame(
            [&] {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImVec2(360, 640));
                // Begin() reads the padding, so it must be pushed before and can be popped right
                // after, which keeps it from affecting the widgets. It leaves a column 360 - 2 ·
                // 24 = 312 points wide, the width the tests expect.
                ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
                ImGui::Begin("##panel", nullptr, ImGuiWindowFlags_NoDecoration);
                ImGui::PopStyleVar();
                ImDrawList* list = ImGui::GetWindowDrawList();
                // Skips whatever Begin() has drawn. An index is kept and not a pointer, because
                // the buffer may move in memory as the widgets make it grow.
                const int before = list->VtxBuffer.Size;
                widgets();
                // The vertices are copied out because the draw list belongs to ImGui, which reuses
                // it for the next frame.
                added.assign(list->VtxBuffer.Data + before, list->VtxBuffer.Data + list->VtxBuffer.Size);
                ImGui::End();
            },
            dt);
        return added;
    }
    bool last_repaint = false;
};

TEST(Palette, LinearLightBlendAndScale) {
    struct Case {
        Rgba from, to;
        float t;
        Rgb expected;
    };
    // Halfway cases tell linear light from a plain average of the bytes: 80 is about 0.080 in
    // linear light, the middle between that and 1.0 is 0.540, and this encodes to 194, where
    // averaging the bytes would give about 168.
    const Case cases[] = {
        {BUTTON_OUTLINE_IDLE, WHITE, 0.0F, {80, 80, 80}},
        {BUTTON_OUTLINE_IDLE, WHITE, 0.5F, {194, 194, 194}},
        {BUTTON_OUTLINE_IDLE, WHITE, 1.0F, {255, 255, 255}},
        {BUTTON_TEXT_IDLE, WHITE, 0.5F, {230, 230, 230}},
        {TOGGLE_OFF, ACCENT, 0.0F, {26, 26, 30}},
        {TOGGLE_OFF, ACCENT, 0.5F, {41, 79, 189}},
        {TOGGLE_OFF, ACCENT, 1.0F, {52, 107, 255}},
    };
    for (const Case& c : cases) {
        const Rgba mixed = blend_linear(c.from, c.to, c.t);
        EXPECT_EQ(rgb(mixed), c.expected) << "t = " << c.t;
        EXPECT_EQ(mixed.a, 255);
    }
    // Colour is scaled as light but alpha as a plain number: a channel of 255 becomes 124, since
    // 0.2 of full light encodes to about 0.485, while alpha becomes 0.2 · 255 = 51.
    const Rgba accent = scale_linear(ACCENT, 0.2F);
    EXPECT_EQ(rgb(accent), (Rgb{20, 48, 124}));
    EXPECT_EQ(accent.a, 51);
    const Rgba red = scale_linear(ERROR_RED, 0.2F);
    EXPECT_EQ(rgb(red), (Rgb{115, 28, 28}));
    EXPECT_EQ(red.a, 51);
}

TEST(LetterSpaced, OneSpaceAfterEachCharacterButTheLast) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A space in the input counts as a character too, so "GO BACK" has three between its words.
    // Multi-byte UTF-8 characters must stay whole. Some literals are split because a hex escape
    // swallows any hex digits after it, such as the B and E of "BER".
    const Case cases[] = {
        {"BROWSE", "B R O W S E"},
        {"GO BACK", "G O   B A C K"},
        {"A", "A"},
        {"\xC3\x9C"
         "BER",
         "\xC3\x9C B E R"},                         // Ü: two bytes
        {"\xCE\xA9\xD0\x96", "\xCE\xA9 \xD0\x96"},  // Ω Ж
        {"\xE2\x82\xAC"
         "5",
         "\xE2\x82\xAC 5"},                           // €: three bytes
        {"a\xF0\x9F\x98\x80", "a \xF0\x9F\x98\x80"},  // four bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(letter_spaced(c.in), c.out) << c.in;
    }
    EXPECT_EQ(letter_spaced("BROWSE").size(), 11U);
}

TEST_F(WidgetFixture, StepStripSegmentsForEachStep) {
    const Rgb white = rgb(WHITE);
    const Rgb accent = rgb(ACCENT);
    const Rgb idle = rgb(SEGMENT_IDLE);
    // Indexed by step, then segment: finished steps are white, the current one has the accent and
    // later ones are idle. Step 4 is one past the last segment, so all are white.
    const std::vector<Rgb> expected[] = {
        {accent, idle, idle, idle},    {white, accent, idle, idle},  {white, white, accent, idle},
        {white, white, white, accent}, {white, white, white, white},
    };
    // Four segments share 312 points with three gaps of 2: (312 - 6) / 4 = 76.5 each, so the
    // second starts at 78.5. Offsets count from the left margin.
    const float edges[4][2] = {{0, 76.5F}, {78.5F, 155}, {157, 233.5F}, {235.5F, 312}};
    for (unsigned step = 0; step <= 4; ++step) {
        SCOPED_TRACE(step);
        const std::vector<ImDrawVert> v = draw([&] { step_indicator(step); });
        ASSERT_EQ(v.size(), 16U);  // four plain rectangles
        for (unsigned i = 0; i < 4; ++i) {
            // ImGui writes a plain rectangle's corners clockwise from the top left, so vertices 0
            // and 2 of each group of four are opposite corners.
            const ImDrawVert& min = v[4 * i];
            const ImDrawVert& max = v[4 * i + 2];
            EXPECT_FLOAT_EQ(min.pos.x, 24.0F + edges[i][0]);
            EXPECT_FLOAT_EQ(max.pos.x, 24.0F + edges[i][1]);
            EXPECT_FLOAT_EQ(max.pos.y - min.pos.y, 3.0F);
            EXPECT_EQ(rgb(min.col), expected[step][i]) << "segment " << i;
        }
    }
}

TEST_F(WidgetFixture, ProgressLineFillAndDot) {
    struct Case {
        float fraction;
        float fill_width;  // 0: track only
    };
    // Fractions outside 0 to 1 are held at the ends, so 1.5 fills all 312 points, and NaN has to
    // draw like zero. In between, the width is proportional: 0.5 · 312 = 156.
    const Case cases[] = {
        {-0.5F, 0.0F}, {std::numeric_limits<float>::quiet_NaN(), 0.0F}, {0.0F, 0.0F}, {0.5F, 156.0F}, {1.5F, 312.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        const std::vector<ImDrawVert> v = draw([&] { slim_progress_bar(c.fraction); });
        ASSERT_GE(v.size(), 4U);
        EXPECT_EQ(rgb(v[0].col), rgb(TRACK_DARK));
        EXPECT_FLOAT_EQ(v[2].pos.x - v[0].pos.x, 312.0F);
        EXPECT_FLOAT_EQ(v[2].pos.y - v[0].pos.y, 2.0F);
        if (c.fill_width == 0.0F) {
            EXPECT_EQ(v.size(), 4U) << "no fill and no dot";
            continue;
        }
        // Vertices 0 to 3 are the track and 4 to 7 the fill; whatever follows belongs to the dot.
        ASSERT_GT(v.size(), 8U);
        EXPECT_EQ(rgb(v[4].col), rgb(ACCENT));
        EXPECT_FLOAT_EQ(v[6].pos.x - v[4].pos.x, c.fill_width);
        // The dot: a white disc of radius 2 centred on the end of the fill.
        float min_x = 1e9F;
        float max_x = -1e9F;
        for (std::size_t i = 8; i < v.size(); ++i) {
            EXPECT_EQ(rgb(v[i].col), rgb(WHITE));
            // Fringe vertices have the dot's colour but not full alpha, so they pass the colour
            // check above and are kept out of the measured width.
            if (alpha(v[i].col) == 255) {
                min_x = std::min(min_x, v[i].pos.x);
                max_x = std::max(max_x, v[i].pos.x);
            }
        }
        EXPECT_NEAR((min_x + max_x) / 2, 24.0F + c.fill_width, 0.01F);
        // Radius 2: ImGui's anti-aliasing fringe takes the outer half point, leaving a core 3 wide.
        EXPECT_NEAR(max_x - min_x, 3.0F, 0.1F);
    }
}

// The caption is the last thing a button draws, in the colour its hover value gives.
Rgb caption_colour(const std::vector<ImDrawVert>& v) {
    // Needs at least one vertex in v.
    return rgb(v.back().col);
}

TEST_F(WidgetFixture, ButtonHoverFadeRunsBackFromWhereItStands) {
    // 0.015 s frames: an eighth of the 0.12 s fade each.
    constexpr float dt = 0.015F;
    auto button = [] { styled_button("GO BACK", "back_btn", 312, 40); };
    gui.mouse_move(ImVec2(5, 5));
    // The first frame lets the window and button appear with the pointer away from them; the next
    // one is measured at rest.
    draw(button, dt);
    EXPECT_EQ(caption_colour(draw(button, dt)), rgb(BUTTON_TEXT_IDLE));
    EXPECT_FALSE(last_repaint) << "nothing moves: no frame requested";

    // The button sits at the top of the column: (24, 24) to (336, 64).
    gui.mouse_move(ImVec2(180, 44));
    // The first frame under the pointer still draws the old value, and the fade advances from the
    // second on: four steps of 0.015 / 0.12 = 0.125 reach 0.5. The way back repeats its starting
    // value for the same reason.
    const float expected_t[] = {0.0F, 0.125F, 0.25F, 0.375F, 0.5F};
    for (float t : expected_t) {
        EXPECT_EQ(caption_colour(draw(button, dt)), rgb(blend_linear(BUTTON_TEXT_IDLE, WHITE, t)))
            << "hovering, t = " << t;
    }
    // Leaving halfway: the value runs back from 0.5, it does not jump to either end.
    gui.mouse_move(ImVec2(5, 5));
    const float back_t[] = {0.5F, 0.375F, 0.25F, 0.125F, 0.0F};
    for (float t : back_t) {
        EXPECT_EQ(caption_colour(draw(button, dt)), rgb(blend_linear(BUTTON_TEXT_IDLE, WHITE, t)))
            << "leaving, t = " << t;
    }
}

TEST_F(WidgetFixture, ButtonRequestsFramesOnlyWhileItsFadeRuns) {
    auto button = [] { styled_button("EXIT INSTALLER", "exit_btn", 312, 40); };
    gui.mouse_move(ImVec2(5, 5));
    draw(button);
    draw(button);
    EXPECT_FALSE(last_repaint);
    gui.mouse_move(ImVec2(180, 30));
    int frames_requested = 0;
    // Goes on as long as the frame just drawn asked for another, so the count leaves out the final
    // quiet frame.
    for (draw(button); last_repaint; draw(button)) {
        ++frames_requested;
        // Turns a fade that never settles into a failure instead of an endless loop.
        ASSERT_LT(frames_requested, 100);
    }
    // 0.12 s at 1/60 s per frame: the flip frame and seven steps, then quiet.
    EXPECT_GE(frames_requested, 7);
    EXPECT_LE(frames_requested, 9);
}

TEST_F(WidgetFixture, ToggleClickedTwiceWithinTheAnimationTime) {
    bool flag = true;
    constexpr float dt = 0.01F;  // the animation takes 1/12 s: between eight and nine frames
    // The row is the first item: (24, 24) to (336, 48); the track is its last 30 points.
    const float track_left = 336.0F - 30.0F;
    // Averages the opaque white vertices in the track area, which gives the centre of a round
    // knob. The limit on x keeps out white vertices further left in the row. Returns -1 if there
    // are none, which fails the position checks below.
    auto knob_x = [&](const std::vector<ImDrawVert>& v) {
        float sum = 0.0F;
        int n = 0;
        for (const ImDrawVert& vert : v) {
            if (rgb(vert.col) == rgb(WHITE) && alpha(vert.col) == 255 && vert.pos.x >= track_left - 1) {
                sum += vert.pos.x;
                ++n;
            }
        }
        return n > 0 ? sum / static_cast<float>(n) : -1.0F;
    };
    auto toggle = [&] { shortcut_toggle(flag); };
    // The very first frame already shows the knob at rest at the on end, 328, so the starting
    // state is not animated.
    EXPECT_NEAR(knob_x(draw(toggle, dt)), 336.0F - 8.0F, 0.05F);

    std::vector<float> positions;
    auto frame = [&] { positions.push_back(knob_x(draw(toggle, dt))); };
    // Inside the row but left of the track, which starts at 306: a click anywhere on the row has
    // to count, not just one on the track.
    gui.mouse_move(ImVec2(300, 36));
    frame();
    // A click needs a frame with the button down and one with it up; the flag flips in the frame
    // that sees the release.
    gui.mouse_button(true);
    frame();
    gui.mouse_button(false);
    frame();  // first click: off
    EXPECT_FALSE(flag);
    frame();
    gui.mouse_button(true);
    frame();
    gui.mouse_button(false);
    frame();  // second click, 50 ms after the first: on again
    EXPECT_TRUE(flag);
    // 20 frames of 0.01 s are more than twice the animation time, so the knob has come to rest
    // wherever it turned round.
    for (int i = 0; i < 20; ++i) {
        frame();
    }
    const float far_end = track_left + 8.0F;
    for (float x : positions) {
        EXPECT_GT(x, far_end + 1.0F) << "the knob never reaches the off end";
    }
    // Without this check, a knob that ignored both clicks would pass as well.
    EXPECT_LT(*std::min_element(positions.begin(), positions.end()), 336.0F - 8.0F - 1.0F) << "it did start moving";
    EXPECT_NEAR(positions.back(), 336.0F - 8.0F, 0.05F) << "and came back";
}

TEST_F(WidgetFixture, ToggleTrackColoursFollowTheFlag) {
    bool flag = false;
    const std::vector<ImDrawVert> off = draw([&] { shortcut_toggle(flag); });
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(rgb(off.front().col), rgb(TOGGLE_OFF));
    const bool has_border =
        std::any_of(off.begin(), off.end(), [](const ImDrawVert& v) { return rgb(v.col) == rgb(TOGGLE_BORDER); });
    EXPECT_TRUE(has_border);
    flag = true;
    // The flag changed outside a click: the animation runs to it.
    for (int i = 0; i < 10; ++i) {
        // Ten frames of 1/60 s last about 0.17 s, twice the 1/12 s the animation takes.
        draw([&] { shortcut_toggle(flag); });
    }
    const std::vector<ImDrawVert> on = draw([&] { shortcut_toggle(flag); });
    EXPECT_EQ(rgb(on.front().col), rgb(ACCENT));
    EXPECT_FALSE(
        std::any_of(on.begin(), on.end(), [](const ImDrawVert& v) { return rgb(v.col) == rgb(TOGGLE_BORDER); }));
}

TEST_F(WidgetFixture, BadgeGeometry) {
    struct Case {
        const char* name;
        void (*badge)();
        Rgba colour;
        // Already mixed with the panel colour, because the outer ring is looked up by this exact
        // colour among fully opaque vertices.
        Rgb faint;
        float mark_left, mark_right, mark_top, mark_bottom;  // relative to the centre
    };
    // s = 0.16 · 56 and d = 0.18 · 56; the faint ring is 20 % of the colour over the panel.
    const float s = 0.16F * 56;
    const float d = 0.18F * 56;
    const Case cases[] = {
        {"success", success_badge, ACCENT, {26, 54, 132}, -s, s, -0.5F * s, 0.7F * s},
        {"failure", failure_badge, ERROR_RED, {121, 34, 36}, -d, d, -d, d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImRect item;
        const std::vector<ImDrawVert> v = draw([&] {
            c.badge();
            // Must be read inside the frame, right after the badge, while it is still ImGui's last
            // item.
            item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        });
        EXPECT_FLOAT_EQ(item.GetWidth(), 56.0F);
        EXPECT_FLOAT_EQ(item.GetHeight(), 56.0F);
        const ImVec2 centre = item.GetCenter();
        // The starting values lie far out of range, so a ring with no matching vertices fails its
        // radius check. The inverted rectangle for the mark works the same way.
        float outer_min = 1e9F, outer_max = 0, inner_min = 1e9F, inner_max = 0;
        ImRect mark(ImVec2(1e9F, 1e9F), ImVec2(-1e9F, -1e9F));
        for (const ImDrawVert& vert : v) {
            if (alpha(vert.col) != 255) {
                continue;  // anti-aliasing fringe
            }
            // Distance from the centre separates the ring from the mark, which share a colour: the
            // inner ring lies near 0.44 · 56 = 24.6, while the failure cross ends at about 14.3,
            // so 20 falls between them.
            const float r = std::hypot(vert.pos.x - centre.x, vert.pos.y - centre.y);
            if (rgb(vert.col) == c.faint) {
                outer_min = std::min(outer_min, r);
                outer_max = std::max(outer_max, r);
            } else if (rgb(vert.col) == rgb(c.colour) && r > 20.0F) {
                inner_min = std::min(inner_min, r);
                inner_max = std::max(inner_max, r);
            } else if (rgb(vert.col) == rgb(c.colour)) {
                mark.Add(vert.pos - centre);
            }
        }
        // Strokes are centred on their radius: 1.0 wide for the outer ring, 1.5 for the inner.
        EXPECT_NEAR((outer_min + outer_max) / 2, 28.0F, 0.3F);
        // The stroke's two edges lie equally far from its radius, so the middle of the smallest
        // and largest distance gives that radius whatever the stroke width.
        EXPECT_NEAR((inner_min + inner_max) / 2, 0.44F * 56, 0.3F);
        // The mark's opaque core, 2.5 wide, covers its segments' end points.
        const float half = 1.25F + 0.6F;
        EXPECT_NEAR(mark.Min.x, c.mark_left, half);
        EXPECT_NEAR(mark.Max.x, c.mark_right, half);
        EXPECT_NEAR(mark.Min.y, c.mark_top, half);
        EXPECT_NEAR(mark.Max.y, c.mark_bottom, half);
    }
}

}  // namespace
}  // namespace vornale
