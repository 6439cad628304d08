/*
 * Drives the installer's screens through windowless ImGui frames and checks what they draw and
 * what input to them changes. A test puts a status into the app or feeds pointer, keys, text or an
 * accessibility request; a frame then runs the app's update, and the frame log is read back for
 * texts, rectangles, colours and focus. Lookups describe the latest frame, so a frame has to run
 * after a change and before the look. A click depends on this too, as it takes its target from the
 * logged rectangle. Jobs started by the screens are held in a shared record, and a test plays the
 * worker by reporting through them. Colours and shapes that the log lacks are read from ImGui's
 * draw data of the same frame.
 */
#include "ui/screens.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless.hpp"
#include "support/files.hpp"
#include "ui/installer_app.hpp"
#include "ui/palette.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessGui;

using test::TempDir;

// Flattens a logged item into one comparable string: a control becomes kind:id:text, such as
// "button:back_btn:G O   B A C K", and a label becomes label:text. A label's id is left out even
// if it has one, so expected lists name labels by their words alone.
std::string summary(const FrameLog::Item& item) {
    std::string s = item.kind + ":";
    if (!item.id.empty() && item.kind != "label") {
        s += item.id + ":";
    }
    return s + item.text;
}

// The app in a headless window, with the frame log kept in memory. The jobs the screens start
// are recorded, not run: a test reports through them what a job would.
struct ScreenFixture : ::testing::Test {
    // Members are destroyed in reverse order, so these folders outlive the app and the gui, which
    // hold paths into them. Keep them declared first.
    TempDir data_home;
    TempDir install_dir;
    HeadlessGui gui;
    // Shared with the setup given to the app: the screens append to it and the tests read from it.
    std::shared_ptr<testing::RecordedJobs> jobs = std::make_shared<testing::RecordedJobs>();
    // Declared last so that it is destroyed first. It was created from the gui's context, which
    // must still exist while the app goes away.
    std::unique_ptr<InstallerApp> app;

    // Both the data folder and the install path point into temporary folders, which keeps a test
    // apart from the user's real files. No home is set; a test that needs one puts it into the
    // launcher's dirs afterwards.
    ScreenFixture() {
        app = create_installer_app(
            gui.context(),
            testing::quiet_setup(jobs, {.home = std::nullopt, .data_dir = data_home.path(), .temp_dir = "/tmp"}));
        app->welcome.install_path = install_dir.path().string();
        // Must be in place before the first frame is looked at, since items() dereferences the log
        // without a null check.
        gui.context().set_frame_log(FrameLog::in_memory());
        // Parks the pointer in the corner outside the 24-point margin where the controls start, so
        // that no control is hovered unless a test moves there.
        gui.mouse_move(ImVec2(1, 1));
    }

    // Captures the fixture itself, so the returned function may be used only while the fixture
    // lives. The gui runs it between NewFrame and Render.
    std::function<void()> body() {
        return [this] { app->update_frame(gui.context()); };
    }
    // The result tells whether another repaint was asked for. Most callers ignore it; the glyph
    // test uses it to see the window go from busy to idle.
    bool frame() { return gui.frame(body()); }
    // Needs at least one frame to have run. Pointers and references into the list belong to that
    // frame, so look items up again after running another.
    const std::vector<FrameLog::Item>& items() { return gui.context().frame_log()->last_frame(); }
    // The texts and controls, in drawing order.
    std::vector<std::string> summaries() {
        std::vector<std::string> out;
        for (const FrameLog::Item& item : items()) {
            // Items with neither an id nor the kind "label", such as the logo, the step strip and
            // the progress bar, are skipped. Tests of the wording therefore do not depend on the
            // decoration.
            if (!item.id.empty() || item.kind == "label") {
                out.push_back(summary(item));
            }
        }
        return out;
    }
    // Returns the first match in drawing order. The null result doubles as the check that a
    // control is not on the screen, so callers that expect the control must test it or be sure of
    // it before dereferencing.
    const FrameLog::Item* find(const std::string& id) {
        for (const FrameLog::Item& item : items()) {
            if (item.id == id) {
                return &item;
            }
        }
        return nullptr;
    }
    // Clicks the middle of a control as it lay in the latest frame, so that frame must already
    // show it. A failed assertion here leaves this helper only, and the calling test carries on.
    void click(const std::string& id) {
        const FrameLog::Item* item = find(id);
        ASSERT_NE(item, nullptr) << id << " is not on screen";
        // For the browse button at x 264 with width 72 this aims at x 300. The position is worked
        // out before the click runs its own frames, which replace the logged item.
        gui.click(ImVec2(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2), body());
        // Takes the pointer away again so that hover does not affect later frames. No frame runs
        // after this move: a test that needs the effect drawn runs one itself.
        gui.mouse_move(ImVec2(1, 1));
    }
    // The file's presence under this name is what makes the welcome screen offer reinstalling. The
    // temporary stream closes at the end of the statement, so the file exists before the next
    // frame looks for it.
    void make_installed() { std::ofstream(install_dir.path() / "kestam_vornale") << "#!/bin/sh\n"; }
    // Ends the job started last the way a job ends, and lets the frames take it in.
    void finish_job(JobReporter& reporter) {
        // The report only queues the result; the frame after it makes the app read it. The
        // receiver being gone shows that the app has let go of the job, which leaves it ready for
        // the next one.
        reporter.report(Done{});
        frame();
        EXPECT_FALSE(app->job.receiver) << describe(app->job.status);
    }
};

// Headings are letter-spaced by putting a space between neighbouring characters. A space between
// two words is itself a character, so a word gap comes out as three spaces.
const std::string TITLE = "label:A U T O M A T I C   W E B   I N S T A L L E R";
// The quiet setup makes no start-up query, so this is the line shown when no version is known. It
// must change together with the nullopt case of VersionLineSpacing.
const std::string VERSION_LINE = "label:L A T E S T   V E R S I O N   2 0 2 6 . 6 . 1";

// One fixture serves the whole table, so every case sets the status, the uninstall flag and the
// installed marker anew instead of relying on what the case before it left.
TEST_F(ScreenFixture, EachStateShowsItsScreen) {
    struct Case {
        const char* name;
        JobStatus status;
        // Chooses the wording of the working, finished and failed screens. On the welcome screen
        // it has no say: the case after an uninstall shows the install button because the marker
        // file is absent.
        bool uninstall;
        bool installed;
        std::vector<std::string> shown;  // after the two header lines
    };
    const std::string path = install_dir.path().string();
    // The part of the welcome screen that is the same with and without an installation. Only the
    // buttons below it differ, and the cases supply those.
    const std::vector<std::string> welcome_top = {
        "label:I N S T A L L A T I O N   P A T H", "field:install_path_field:" + path,
        "button:browse_btn:B R O W S E",           "toggle:shortcut_toggle:CREATE DESKTOP SHORTCUT",
        "label:By installing, you agree to the",   "link:eula_link:EULA"};
    auto welcome = [&](std::vector<std::string> last) {
        std::vector<std::string> all = welcome_top;
        all.insert(all.end(), last.begin(), last.end());
        return all;
    };
    // clang-format off
    const Case cases[] = {
        {"welcome", Idle{}, false, false, welcome({"button:install_btn:S T A R T   I N S T A L L A T I O N"})},
        {"welcome after an uninstall", Idle{}, true, false,
         welcome({"button:install_btn:S T A R T   I N S T A L L A T I O N"})},
        {"welcome, installed", Idle{}, false, true,
         welcome({"button:reinstall_btn:R E I N S T A L L", "button:uninstall_btn:U N I N S T A L L"})},
        {"download", Downloading{0.5F, 12.34F, 250.0F}, false, false,
         {"label:50 %", "label:D O W N L O A D I N G   P A C K A G E S", "label:12.3 MB  /  250.0 MB"}},
        {"download without a size", Downloading{0.0F, 3.0F, 0.0F}, false, false,
         {"label:0 %", "label:D O W N L O A D I N G   P A C K A G E S", "label:3.0 MB  /  0.0 MB"}},
        {"download carried on", Downloading{0.9F, 243.0F, 270.0F, true}, false, false,
         {"label:90 %", "label:D O W N L O A D I N G   P A C K A G E S", "label:243.0 MB  /  270.0 MB",
          "label:Resuming download..."}},
        {"extraction", Extracting{0.999F}, false, true,
         {"label:99 %", "label:E X T R A C T I N G   A N D   C O N F I G U R I N G",
          "label:Registering system libraries and shortcuts..."}},
        {"uninstalling", Extracting{0.0F}, true, true,
         {"label:0 %", "label:U N I N S T A L L I N G   S Y S T E M",
          "label:Removing system files and shortcuts..."}},
        {"installed", Done{}, false, true,
         {"label:I N S T A L L A T I O N   C O M P L E T E", "label:VORNALE is ready for use.",
          "button:launch_btn:L A U N C H   V O R N A L E", "button:exit_btn:E X I T   I N S T A L L E R"}},
        {"uninstalled", Done{}, true, false,
         {"label:U N I N S T A L L A T I O N   C O M P L E T E",
          "label:VORNALE has been successfully removed from your system.",
          "button:exit_btn:E X I T   I N S T A L L E R"}},
        {"uninstalled, files kept", Done{"Kept 2 files you changed, the first: assets/logo.png"}, true, false,
         {"label:U N I N S T A L L A T I O N   C O M P L E T E",
          "label:VORNALE has been successfully removed from your system.",
          "label:Kept 2 files you changed, the first: assets/logo.png",
          "button:exit_btn:E X I T   I N S T A L L E R"}},
        {"install failed", Failed{"Download failed: HTTP 404 Not Found"}, false, false,
         {"label:I N S T A L L A T I O N   F A I L E D", "label:Download failed: HTTP 404 Not Found",
          "button:back_btn:G O   B A C K"}},
        {"uninstall failed", Failed{"Permission denied"}, true, true,
         {"label:U N I N S T A L L A T I O N   F A I L E D", "label:Permission denied",
          "button:back_btn:G O   B A C K"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so a marker left by an earlier case has to go first.
        // Removing a file that is not there is no error.
        fs::remove(install_dir.path() / "kestam_vornale");
        if (c.installed) {
            make_installed();
        }
        // Written straight into the app, with no job running that could report over it. This
        // reaches states such as a download without a size without staging a whole job.
        app->job.status = c.status;
        app->job.uninstall = c.uninstall;
        frame();
        // The two header lines stand above each of these screens, so they are added here and not
        // repeated in the table.
        std::vector<std::string> expected = {TITLE, VERSION_LINE};
        expected.insert(expected.end(), c.shown.begin(), c.shown.end());
        EXPECT_EQ(summaries(), expected);
    }
}

// What each screen draws, item by item in drawing order: the font, size and colour of every text,
// and the vertical distance to the item before it. A distance is the design's explicit gap plus
// the theme's item spacing of 3 (`Below`), or an offset within a row (`Level`: top to top).
TEST_F(ScreenFixture, FontsColoursAndGapsOfEveryScreen) {
    // Panel measures from the panel's inner top edge at y 24 and serves the first item, which has
    // no predecessor. The other two need the item before it in drawing order.
    enum class From { Panel, Below, Level };
    struct Expected {
        std::string kind;
        std::string text;  // a label's text, a control's id, a shape's state
        From from;
        float distance;
        std::string font = "";  // texts only
        float size = 0.0F;
        Rgba colour{};
    };
    // These four are literal numbers, so changing the matching colour in the screens fails the
    // test. WHITE, NOTE_TEXT, ACCENT and ERROR_RED are shared names, and a change to their values
    // passes through unnoticed.
    constexpr Rgba GREY160{160, 160, 160, 255};
    constexpr Rgba GREY140{140, 140, 150, 255};
    constexpr Rgba EXPECTED_ERROR_TEXT{180, 180, 190, 255};
    constexpr Rgba BUTTON_TEXT{200, 200, 200, 255};
    const std::string medium = "Outfit-Medium";
    const std::string regular = "Outfit-Regular";
    // The common start of every list below. The logo sits 16 under the panel's inner edge, at y
    // 40, and the title begins 12 + 3 = 15 below the logo's bottom.
    const std::vector<Expected> header = {
        {"image", "installer_logo", From::Panel, 16.0F},
        {"label", "A U T O M A T I C   W E B   I N S T A L L E R", From::Below, 12 + 3, medium, 11, WHITE},
        {"label", "L A T E S T   V E R S I O N   2 0 2 6 . 6 . 1", From::Below, 4 + 3, medium, 11, NOTE_TEXT},
    };
    struct Screen {
        const char* name;
        JobStatus status;
        bool uninstall;
        std::vector<Expected> items;
    };
    // clang-format off
    const Screen screens[] = {
        {"welcome", Idle{}, false,
         {{"strip", "0", From::Below, 36 + 3},
          {"label", "I N S T A L L A T I O N   P A T H", From::Below, 48 + 3, medium, 9, NOTE_TEXT},
          // The row: field and button centred on one line, 8 below the heading.
          {"field", "install_path_field", From::Below, 8 + 2, regular, 12, WHITE},
          {"button", "browse_btn", From::Level, -2, medium, 11, BUTTON_TEXT},
          {"toggle", "shortcut_toggle", From::Below, 32 + 3, regular, 12, GREY160},
          {"label", "By installing, you agree to the", From::Below, 64 + 3, regular, 10, NOTE_TEXT},
          {"link", "eula_link", From::Below, 0 + 3, regular, 10, ACCENT},
          {"button", "install_btn", From::Below, 24 + 3, medium, 11, BUTTON_TEXT}}},
        {"download", Downloading{0.5F, 1.0F, 2.0F}, false,
         {{"strip", "1", From::Below, 36 + 3},
          {"label", "50 %", From::Below, 50 + 3, medium, 56, WHITE},
          {"label", "D O W N L O A D I N G   P A C K A G E S", From::Below, 24 + 3, medium, 9, GREY160},
          {"bar", "0.500000", From::Below, 20 + 3},
          {"label", "1.0 MB  /  2.0 MB", From::Below, 16 + 3, regular, 11, NOTE_TEXT}}},
        // A download that carries on from kept bytes says so, in the screen's secondary style.
        {"download carried on", Downloading{0.5F, 1.0F, 2.0F, true}, false,
         {{"strip", "1", From::Below, 36 + 3},
          {"label", "50 %", From::Below, 50 + 3, medium, 56, WHITE},
          {"label", "D O W N L O A D I N G   P A C K A G E S", From::Below, 24 + 3, medium, 9, GREY160},
          {"bar", "0.500000", From::Below, 20 + 3},
          {"label", "1.0 MB  /  2.0 MB", From::Below, 16 + 3, regular, 11, NOTE_TEXT},
          {"label", "Resuming download...", From::Below, 0 + 3, regular, 11, NOTE_TEXT}}},
        {"uninstalling", Extracting{0.25F}, true,
         {{"strip", "2", From::Below, 36 + 3},
          {"label", "25 %", From::Below, 50 + 3, medium, 56, WHITE},
          {"label", "U N I N S T A L L I N G   S Y S T E M", From::Below, 24 + 3, medium, 9, GREY160},
          {"bar", "0.250000", From::Below, 20 + 3},
          {"label", "Removing system files and shortcuts...", From::Below, 16 + 3, regular, 11, NOTE_TEXT}}},
        {"installed", Done{}, false,
         {{"strip", "4", From::Below, 36 + 3},
          {"badge", "success", From::Below, 40 + 3},
          {"label", "I N S T A L L A T I O N   C O M P L E T E", From::Below, 24 + 3, medium, 12, WHITE},
          {"label", "VORNALE is ready for use.", From::Below, 10 + 3, regular, 12, GREY140},
          {"button", "launch_btn", From::Below, 56 + 3, medium, 11, BUTTON_TEXT},
          {"button", "exit_btn", From::Below, 12 + 3, medium, 11, BUTTON_TEXT}}},
        {"failed", Failed{"Read failed: timeout"}, false,
         {{"badge", "failure", From::Below, 36 + 40 + 3},
          {"label", "I N S T A L L A T I O N   F A I L E D", From::Below, 24 + 3, medium, 12, ERROR_RED},
          // The box's text, 12 inside the box, is drawn first; then the box around it.
          {"label", "Read failed: timeout", From::Below, 16 + 3 + 12, regular, 12, EXPECTED_ERROR_TEXT},
          {"box", "error", From::Level, -12},
          {"button", "back_btn", From::Below, 40 + 3, medium, 11, BUTTON_TEXT}}},
    };
    // clang-format on
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        app->job.status = screen.status;
        app->job.uninstall = screen.uninstall;
        frame();
        // The index in this joined list must match the index in the log, so decoration without
        // text is listed as well, unlike in the wording test.
        std::vector<Expected> expected = header;
        expected.insert(expected.end(), screen.items.begin(), screen.items.end());
        const std::vector<FrameLog::Item>& shown = items();
        // Has to stop the test on a mismatch: the loop counts over the shown items and indexes the
        // expected ones with the same number.
        ASSERT_EQ(shown.size(), expected.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const FrameLog::Item& item = shown[i];
            const Expected& want = expected[i];
            SCOPED_TRACE(want.text);
            EXPECT_EQ(item.kind, want.kind);
            // Labels are compared by their words, controls by their id, and shapes without an id
            // by their state. The bar's state is its fraction printed with six decimals, so a half
            // is "0.500000".
            EXPECT_EQ(item.kind == "label" ? item.text : !item.id.empty() ? item.id : item.text, want.text);
            float distance = item.rect.y - 24.0F;
            if (want.from != From::Panel) {
                const LoggedRect& before = shown[i - 1].rect;
                // In the error box the text is drawn before its frame. If the box's top is at 300,
                // its text is at 312: the text counts 16 + 3 + 12 from the heading, and the box
                // then counts -12 from the text, top to top. The button after it is measured from
                // the bottom of the box.
                distance = want.from == From::Below ? item.rect.y - (before.y + before.height) : item.rect.y - before.y;
            }
            // The toolkit rounds the layout cursor down to whole points after each item.
            EXPECT_NEAR(distance, want.distance, 0.5F);
            // An empty font in the table marks a shape, which must carry no text style at all. A
            // control missing its font in the table would fail here.
            if (want.font.empty()) {
                EXPECT_FALSE(item.style);
                continue;
            }
            ASSERT_TRUE(item.style);
            EXPECT_EQ(item.style->font, want.font);
            EXPECT_FLOAT_EQ(item.style->size, want.size);
            // Compares all four channels exactly, alpha included. The outer parentheses keep the
            // commas of the array from being taken as separators of the macro's arguments.
            EXPECT_EQ(item.style->colour,
                      (std::array<std::uint8_t, 4>{want.colour.r, want.colour.g, want.colour.b, want.colour.a}));
        }
    }
}

// The underline below the path field tells its state: idle, hovered, focused. Focus wins over
// hover and stays while the pointer is elsewhere.
TEST_F(ScreenFixture, PathUnderlineShowsIdleHoverAndFocus) {
    // The underline is not an item of its own in the log, so its colour is taken from the vertices
    // of the last rendered frame. An absent field or line gives nullopt, which then counts as a
    // mismatch.
    auto underline_colour = [&]() -> std::optional<Rgba> {
        const FrameLog::Item* field = find("install_path_field");
        if (field == nullptr) {
            return std::nullopt;
        }
        // The line's top edge lies 4 points under the field's bottom edge.
        const float top = field->rect.y + field->rect.height + 4.0F;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            for (const ImDrawVert& v : list->VtxBuffer) {
                // Looks for the line's top left corner by exact float equality. This works while
                // the line is drawn at just these coordinates; an offset of half a pixel would
                // make the search come back empty.
                if (v.pos.y == top && v.pos.x == field->rect.x) {
                    // ImGui packs a vertex colour with red in the lowest byte and alpha in the
                    // highest: 0xFF102030 unpacks to red 0x30, green 0x20, blue 0x10 and alpha
                    // 0xFF.
                    return Rgba{
                        static_cast<unsigned char>(v.col & 0xFFU), static_cast<unsigned char>((v.col >> 8U) & 0xFFU),
                        static_cast<unsigned char>((v.col >> 16U) & 0xFFU), static_cast<unsigned char>(v.col >> 24U)};
                }
            }
        }
        return std::nullopt;
    };
    auto same = [](std::optional<Rgba> a, Rgba b) {
        return a && a->r == b.r && a->g == b.g && a->b == b.b && a->a == b.a;
    };
    frame();
    EXPECT_TRUE(same(underline_colour(), FIELD_LINE_IDLE));
    const FrameLog::Item* field = find("install_path_field");
    ASSERT_NE(field, nullptr);
    // A point well inside the field, which is 228 wide. Nothing is pressed, so the field is
    // hovered without gaining the focus.
    gui.mouse_move(ImVec2(field->rect.x + 10, field->rect.y + 5));
    frame();
    EXPECT_TRUE(same(underline_colour(), FIELD_LINE_HOVER));
    // The helper moves the pointer back to the corner after clicking, so the next frame draws a
    // field that has the focus but no hover.
    click("install_path_field");
    frame();
    EXPECT_TRUE(same(underline_colour(), ACCENT)) << "focused, with the pointer away";
}

// The numbers describe a panel 360 wide with margins of 24: the content runs from 24 to 336 and
// its middle is 180.
TEST_F(ScreenFixture, LayoutOfTheWelcomeScreen) {
    // With an installation in place the screen shows the pair of maintenance buttons, whose
    // placement is checked below.
    make_installed();
    frame();
    // Returns a value, so it cannot use a fatal assertion. A missing item records a failure and
    // yields a zero rectangle, and the later checks fail on numbers instead of dereferencing null.
    auto rect = [&](const char* id) {
        const FrameLog::Item* item = find(id);
        EXPECT_NE(item, nullptr) << id;
        return item != nullptr ? item->rect : LoggedRect{};
    };
    const LoggedRect field = rect("install_path_field");
    const LoggedRect browse = rect("browse_btn");
    EXPECT_FLOAT_EQ(field.x, 24.0F);
    EXPECT_FLOAT_EQ(field.width, 228.0F);
    // Field, gap and button fill the row: 24 + 228 + 12 = 264, and 264 + 72 = 336, the same right
    // edge as the toggle's 24 + 312.
    EXPECT_FLOAT_EQ(browse.x, 24.0F + 228.0F + 12.0F);
    EXPECT_FLOAT_EQ(browse.width, 72.0F);
    EXPECT_FLOAT_EQ(browse.height, 28.0F);
    EXPECT_FLOAT_EQ(field.y + field.height / 2, browse.y + browse.height / 2) << "centred in the row";
    const LoggedRect toggle = rect("shortcut_toggle");
    EXPECT_FLOAT_EQ(toggle.x, 24.0F);
    EXPECT_FLOAT_EQ(toggle.width, 312.0F);
    EXPECT_FLOAT_EQ(toggle.height, 24.0F);
    const LoggedRect reinstall = rect("reinstall_btn");
    const LoggedRect uninstall = rect("uninstall_btn");
    EXPECT_FLOAT_EQ(reinstall.x, 24.0F);
    EXPECT_FLOAT_EQ(uninstall.x, 24.0F + 150.0F + 8.0F);
    EXPECT_FLOAT_EQ(reinstall.width, 150.0F);
    EXPECT_FLOAT_EQ(reinstall.height, 42.0F);
    EXPECT_FLOAT_EQ(reinstall.y, uninstall.y);
    const LoggedRect link = rect("eula_link");
    // A text's width comes from its glyphs and need not be a whole number, so the centre gets a
    // small tolerance.
    EXPECT_NEAR(link.x + link.width / 2, 180.0F, 0.01F) << "centred";
    EXPECT_FLOAT_EQ(link.height, 10.0F);
    EXPECT_LT(reinstall.y + reinstall.height, 640.0F - 24.0F) << "inside the panel";
}

TEST_F(ScreenFixture, ClicksAndWhatTheyChange) {
    // Start: the installer shows no installation, then gets one in place for the row.
    app->job.uninstall = true;  // as after a failed uninstall and GO BACK
    frame();
    click("install_btn");
    // The status is already a download at zero although the recorded job has reported nothing: the
    // click itself sets it. The stale uninstall flag has to be cleared at the same moment, or the
    // screens that follow would speak of uninstalling.
    EXPECT_EQ(app->job.status, JobStatus(Downloading{0.0F, 0.0F, 0.0F}));
    EXPECT_FALSE(app->job.uninstall);
    EXPECT_TRUE(app->job.receiver);
    // Guards the indexing below. The recorded lists only grow, so the second installation later is
    // found at index 1.
    ASSERT_EQ(jobs->installs.size(), 1U);
    EXPECT_EQ(jobs->installs[0].install_path, install_dir.path().string());
    EXPECT_TRUE(jobs->installs[0].create_shortcut);
    EXPECT_EQ(jobs->installs[0].server.server, "127.0.0.1:9");
    // The folders handed over when the app was created must reach the job unchanged.
    EXPECT_EQ(jobs->installs[0].dirs.data_dir, data_home.path());
    finish_job(jobs->installs[0].reporter);
    EXPECT_EQ(app->job.status, JobStatus(Done{}));

    // The finished screen offers no way back to the welcome screen, so the test resets the status
    // by hand to start the next round.
    app->job.status = Idle{};
    app->welcome.create_shortcut = false;
    make_installed();
    frame();
    click("reinstall_btn");
    EXPECT_EQ(app->job.status, JobStatus(Downloading{0.0F, 0.0F, 0.0F}));
    EXPECT_FALSE(app->job.uninstall);
    ASSERT_EQ(jobs->installs.size(), 2U);
    // The job receives the choice as it stands when the button is clicked: the first one had the
    // shortcut on, this one has it off.
    EXPECT_FALSE(jobs->installs[1].create_shortcut);
    finish_job(jobs->installs[1].reporter);

    app->job.status = Idle{};
    make_installed();
    frame();
    click("uninstall_btn");
    EXPECT_TRUE(app->job.uninstall);
    ASSERT_EQ(jobs->uninstalls.size(), 1U);
    EXPECT_EQ(jobs->uninstalls[0].install_path, install_dir.path().string());
    // Straight to the uninstalling screen at 0 %; the download screen never shows.
    frame();
    // Index 3 is the heading, after the title, the version line and the percentage. With at(), a
    // shorter list throws and fails the test instead of reading past the end.
    EXPECT_EQ(summaries().at(3), "label:U N I N S T A L L I N G   S Y S T E M");
    finish_job(jobs->uninstalls[0].reporter);
    EXPECT_EQ(jobs->installs.size(), 2U) << "one job per click";
}

// Spells the click out frame by frame, so the status is looked at right after the frame that takes
// the release.
TEST_F(ScreenFixture, UninstallStartsAtZeroPercent) {
    make_installed();
    frame();
    const FrameLog::Item* button = find("uninstall_btn");
    ASSERT_NE(button, nullptr);
    // Copied out as a value because the item belongs to the frame just drawn, and more frames run
    // before the position is last needed.
    const ImVec2 centre(button->rect.x + button->rect.width / 2, button->rect.y + button->rect.height / 2);
    gui.mouse_move(centre);
    frame();
    // A button acts when the mouse is let go over it. This frame only holds it down; the next one
    // starts the job.
    gui.mouse_button(true);
    frame();
    gui.mouse_button(false);
    frame();  // the click
    EXPECT_EQ(app->job.status, JobStatus(Extracting{0.0F})) << "set before the job reported";
    EXPECT_TRUE(app->job.uninstall);
    ASSERT_EQ(jobs->uninstalls.size(), 1U);
}

// Going back resets the status and nothing else. The uninstall flag stays set, and it is up to the
// next job's button to put it right, which ClicksAndWhatTheyChange checks.
TEST_F(ScreenFixture, GoBackKeepsEveryChoice) {
    app->welcome.create_shortcut = false;
    app->job.uninstall = true;
    app->job.status = Failed{"Extraction failed: disk full"};
    frame();
    click("back_btn");
    EXPECT_EQ(app->job.status, JobStatus(Idle{}));
    EXPECT_FALSE(app->welcome.create_shortcut);
    EXPECT_TRUE(app->job.uninstall);
    EXPECT_EQ(app->welcome.install_path, install_dir.path().string());
    frame();
    const FrameLog::Item* toggle = find("shortcut_toggle");
    ASSERT_NE(toggle, nullptr);
    // The drawn toggle has to agree with the stored choice, not merely leave the stored value
    // untouched.
    EXPECT_EQ(toggle->on, false);
}

TEST_F(ScreenFixture, ExitClosesTheWindow) {
    app->job.status = Done{};
    frame();
    EXPECT_FALSE(gui.context().close_requested());
    click("exit_btn");
    EXPECT_TRUE(gui.context().close_requested());
}

// The install folder holds no program here, as no marker was made. The window has to close all the
// same.
TEST_F(ScreenFixture, LaunchClosesTheWindowEvenWithNothingToStart) {
    app->job.status = Done{};
    frame();
    click("launch_btn");
    EXPECT_TRUE(gui.context().close_requested());
}

TEST_F(ScreenFixture, ToggleAndLicenceLink) {
    frame();
    // The toggle starts switched on. The second click finds it through the frames that the first
    // one ran.
    click("shortcut_toggle");
    EXPECT_FALSE(app->welcome.create_shortcut);
    click("shortcut_toggle");
    EXPECT_TRUE(app->welcome.create_shortcut);
    click("eula_link");
    // Opened addresses are collected by the headless gui, so the test can see that one click opens
    // one page.
    ASSERT_EQ(gui.opened_urls().size(), 1U);
    EXPECT_EQ(gui.opened_urls()[0], "https://127.0.0.1:9/eula.html");
}

// A desktop entry is UTF-8 text: a folder whose name is not gets none, and the welcome screen says
// so below the toggle while it is on, without moving anything else.
TEST_F(ScreenFixture, AFolderNameThatIsNotUtf8IsToldToHaveNoMenuEntry) {
    const std::string note = "label:No menu entry: the folder's name is not UTF-8.";
    frame();
    // Remembered before the note appears, to show later that the link below it has not moved.
    const float eula_y = find("eula_link")->rect.y;
    // The byte 0xFF cannot occur in UTF-8. The typed path "~/Apps" is plain ASCII, so the note can
    // only appear if the check looks at the folder after ~ has been replaced by the home. The
    // escape ends before the R, which is not a hexadecimal digit.
    app->launcher.dirs.home = install_dir.path() / "V\xFFRNALE";
    app->welcome.install_path = "~/Apps";
    frame();
    auto shown = summaries();
    EXPECT_NE(std::find(shown.begin(), shown.end(), note), shown.end());
    EXPECT_EQ(find("eula_link")->rect.y, eula_y);
    // Switches the shortcut off. The folder's name is as before, so the note's absence afterwards
    // comes from the toggle alone.
    click("shortcut_toggle");
    frame();
    shown = summaries();
    EXPECT_EQ(std::find(shown.begin(), shown.end(), note), shown.end()) << "no entry is asked for";
}

TEST_F(ScreenFixture, TypingAnInstalledPathSwapsTheButtonsOnTheSameFrame) {
    TempDir other;
    fs::create_directory(other.path() / "kestam_vornale");  // a directory counts too
    frame();
    click("install_path_field");
    // Selects the whole old path, so that the typed text replaces it instead of being inserted.
    gui.press_key(ImGuiKey_A, body(), HeadlessGui::Held::Ctrl);
    gui.type(other.path().c_str(), body());
    EXPECT_EQ(app->welcome.install_path, other.path().string());
    // No extra frame runs between typing and this check. Adding one would hide a screen that looks
    // at the folder a frame late.
    EXPECT_NE(find("reinstall_btn"), nullptr) << "the frame that took the text shows the row";
    EXPECT_EQ(find("install_btn"), nullptr);
    gui.press_key(ImGuiKey_Backspace, body());
    // Backspace takes one character while substr takes one byte. The two agree as long as the
    // temporary path ends in an ASCII character. The shortened path has no installation, so the
    // install button returns.
    EXPECT_EQ(app->welcome.install_path, other.path().string().substr(0, other.path().string().size() - 1));
    EXPECT_NE(find("install_btn"), nullptr);

    // Non-ASCII text arrives whole.
    gui.press_key(ImGuiKey_A, body(), HeadlessGui::Held::Ctrl);
    // The non-ASCII characters here take two bytes each, so handling the input byte by byte would
    // show up as a broken path.
    gui.type("/tmp/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1/\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2/Caf\xC3\xA9",
             body());
    EXPECT_EQ(app->welcome.install_path,
              "/tmp/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1/\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2/Caf\xC3\xA9");
}

// A folder where a killed job left its journal is settled before the screen offers a job on it:
// the job might have been an uninstallation that gets undone.
TEST_F(ScreenFixture, WhatAKilledJobLeftIsSettledBeforeAnyButtonShows) {
    std::ofstream(install_dir.path() / ".vornale_journal") << "";
    // The empty journal file is enough to start a settling: its presence counts, not its content.
    // Until the settling is over, neither an install nor a reinstall button may appear.
    frame();
    ASSERT_EQ(jobs->settles.size(), 1U);
    EXPECT_EQ(jobs->settles[0].folder, install_dir.path());
    EXPECT_EQ(find("install_btn"), nullptr);
    EXPECT_EQ(find("reinstall_btn"), nullptr);
    frame();
    EXPECT_EQ(jobs->settles.size(), 1U) << "one settling at a time";

    // The worker undid an uninstallation: the product is back.
    fs::remove(install_dir.path() / ".vornale_journal");
    make_installed();
    // The journal is gone and the product back before the report, as a worker would leave them.
    // When the app then looks at the folder again, it finds nothing more to settle.
    jobs->settles[0].done.report(Settled{});
    frame();
    // The frames let the app take in the report and then draw the buttons that suit the folder's
    // new state.
    frame();
    EXPECT_NE(find("reinstall_btn"), nullptr);

    // A folder a running job still holds is tried once, not on every frame.
    std::ofstream(install_dir.path() / ".vornale_lock") << "";
    // The app remembers which folder it has looked at. Forgetting it makes the next frame examine
    // the same path again, now with the lock file in it.
    app->settle.checked_folder.clear();
    frame();
    ASSERT_EQ(jobs->settles.size(), 2U);
    // The lock file stays while the settling is reported as over. The count must still be 2
    // afterwards: without the remembered folder, the lock would start a new settling frame after
    // frame.
    jobs->settles[1].done.report(Settled{});
    frame();
    frame();
    EXPECT_EQ(jobs->settles.size(), 2U);
    EXPECT_NE(find("reinstall_btn"), nullptr);
}

TEST_F(ScreenFixture, KeyboardReachesEveryControl) {
    frame();
    // Gives the id of the first item that has the focus, or an empty text if none has it.
    auto focused = [&]() -> std::string {
        for (const FrameLog::Item& item : items()) {
            if (item.focused) {
                return item.id;
            }
        }
        return "";
    };
    // The field stands at both ends of the list because Tab wraps round from the last control to
    // the first. The walk also begins with such a wrap, since the install button has the focus
    // when the screen opens.
    const char* order[] = {"install_path_field", "browse_btn",  "shortcut_toggle",
                           "eula_link",          "install_btn", "install_path_field"};
    for (const char* id : order) {
        gui.press_key(ImGuiKey_Tab, body());
        // Pressing a key runs its own two frames, down and up. One more lets the log show where
        // the focus has moved.
        frame();
        EXPECT_EQ(focused(), id);
    }
    gui.press_key(ImGuiKey_Tab, body(), HeadlessGui::Held::Shift);
    frame();
    EXPECT_EQ(focused(), "install_btn") << "Shift+Tab goes back";

    // Back to the toggle: Space flips it, Enter flips it back.
    gui.press_key(ImGuiKey_Tab, body(), HeadlessGui::Held::Shift);
    // Two steps back from the install button: first to the licence link, then to the toggle.
    gui.press_key(ImGuiKey_Tab, body(), HeadlessGui::Held::Shift);
    frame();
    ASSERT_EQ(focused(), "shortcut_toggle");
    // Acting on a control takes effect within the frames of the key press, so no further frame is
    // needed before looking at the value.
    gui.press_key(ImGuiKey_Space, body());
    EXPECT_FALSE(app->welcome.create_shortcut);
    gui.press_key(ImGuiKey_Enter, body());
    EXPECT_TRUE(app->welcome.create_shortcut);

    gui.press_key(ImGuiKey_Tab, body());
    frame();
    ASSERT_EQ(focused(), "eula_link");
    gui.press_key(ImGuiKey_Enter, body());
    EXPECT_EQ(gui.opened_urls().size(), 1U);

    gui.press_key(ImGuiKey_Tab, body());
    frame();
    ASSERT_EQ(focused(), "install_btn");
    gui.press_key(ImGuiKey_Enter, body());
    EXPECT_EQ(app->job.status, JobStatus(Downloading{0.0F, 0.0F, 0.0F}));
    // The press spans two frames and must still start just one job.
    EXPECT_EQ(jobs->installs.size(), 1U);
}

// A mouse click also sets the place from which Tab counts. Otherwise Tab would go on from the
// default button and wrap to the path field.
TEST_F(ScreenFixture, TabAfterAClickMovesOnFromTheClickedControl) {
    frame();
    click("shortcut_toggle");
    gui.press_key(ImGuiKey_Tab, body());
    frame();
    const FrameLog::Item* link = find("eula_link");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->focused);
}

TEST_F(ScreenFixture, FailureBoxReachesIntoTheMarginAndGrowsWithItsText) {
    // Shows a failure with the given message and measures the box from the vertices of its fill,
    // because the clipping and the true painted edges matter here. The button's position is passed
    // out through back_y.
    auto box = [&](const std::string& message, float& back_y) {
        app->job.status = Failed{message};
        frame();
        back_y = find("back_btn")->rect.y;
        // Starts inside out, so the first vertex added sets both corners. If no vertex matches, it
        // stays that way and the size checks fail.
        ImRect found(ImVec2(1e9F, 1e9F), ImVec2(-1e9F, -1e9F));
        ImVec4 clip;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                    // Each draw command has its own start in the index list, and its indices count
                    // from its own vertex offset. Leaving either out would read vertices of some
                    // other shape.
                    const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
                    // Matches the fill by its colour at full opacity. The vertices of the soft
                    // outer edge have the same red, green and blue but are transparent, and
                    // counting them would make the box look larger.
                    if ((v.col & 0x00FFFFFFU) == (to_imgui(ERROR_BOX_FILL) & 0x00FFFFFFU) && (v.col >> 24U) == 255) {
                        found.Add(v.pos);
                        clip = cmd.ClipRect;
                    }
                }
            }
        }
        // The box spans 8 to 352, which is 16 beyond the content on both sides, so the clip
        // rectangle has to be at least that wide. With no matching vertex the clip stays zero, and
        // the check on its right side fails.
        EXPECT_LE(clip.x, 8.0F) << "not clipped by the panel";
        EXPECT_GE(clip.z, 352.0F);
        return found;
    };
    float short_y = 0.0F;
    float long_y = 0.0F;
    const ImRect one_line = box("Read failed: timed out", short_y);
    // The opaque part of an anti-aliased fill stops half a point inside its edge.
    EXPECT_NEAR(one_line.Min.x, 24.0F - 16.0F, 0.51F);
    EXPECT_NEAR(one_line.Max.x, 336.0F + 16.0F, 0.51F);
    // Padding of 12, one line of 12 and padding of 12 make 36. The tolerance is twice that of a
    // single edge, as both top and bottom may fall half a point short.
    EXPECT_NEAR(one_line.GetHeight(), 12.0F + 12.0F + 12.0F, 1.01F);
    const ImRect three_lines =
        box("Extraction failed: could not create /home/someone/KESTAM VORNALE/resources/materials/"
            "presets/brushed_metal.vmat because the disk is full and nothing more fits on it",
            long_y);
    // Three lines make 12 + 36 + 12 = 60. This is a lower bound, because the font's widths decide
    // where the text wraps and there may be more lines.
    EXPECT_GE(three_lines.GetHeight(), 12.0F + 3 * 12.0F + 12.0F - 1.01F);
    // Compares two differences, so it holds for any number of lines: with three lines against one,
    // both the box and the button shift by 24.
    EXPECT_NEAR(long_y - short_y, three_lines.GetHeight() - one_line.GetHeight(), 1.0F)
        << "everything below moves down with the box";
}

TEST_F(ScreenFixture, MissingGlyphsAreAddedFromASystemFontWithoutStoppingTheFrames) {
    ImFont* font = gui.context().fonts().get(FontFamily::Proportional, 12.0F);
    // Greek, Cyrillic and accented Latin are in the atlas from the start.
    EXPECT_FALSE(gui.context().fonts().require_glyphs("/tmp/\xCE\xA9\xD0\x96\xC3\xA9"));
    // The letter must be missing at first, or finding it later would prove nothing. The test needs
    // a system font that has the Hebrew letters.
    EXPECT_EQ(font->FindGlyphNoFallback(0x05E9), nullptr);
    app->welcome.install_path = "/tmp/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // Hebrew
    EXPECT_TRUE(frame()) << "the frame that met the text asks for another";
    // The search runs beside the frames, which go on with the old atlas, and wakes the window
    // when the new one is ready.
    const int wakes = gui.wakes();
    bool found = false;
    // Waits at least five seconds in steps of 5 milliseconds before giving up, while frames go on
    // being drawn as they would in a window.
    for (int i = 0; i < 1000 && !found; ++i) {
        frame();
        // Asked for anew on each round: the finished atlas brings its own font objects, so the
        // pointer fetched earlier must not be used for the new glyphs.
        font = gui.context().fonts().get(FontFamily::Proportional, 12.0F);
        found = font->FindGlyphNoFallback(0x05E9) != nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(found);
    EXPECT_GT(gui.wakes(), wakes);
    // Another letter of the same path, so the text's missing letters came together and not just
    // the first of them.
    EXPECT_NE(font->FindGlyphNoFallback(0x05DD), nullptr);
    // Runs frames until none asks for another. If the app kept requesting repaints, this loop
    // would not end.
    while (frame()) {
    }
    EXPECT_FALSE(frame()) << "and then the window can idle";
}

TEST(Screens, LayoutIsTheSameAtDisplayScaleTwo) {
    // Builds a gui and an app of its own for the scale, and both are gone when it returns. The two
    // layouts therefore do not share an ImGui context, and it does not matter which is computed
    // first.
    auto layout = [](float scale) {
        HeadlessGui gui(scale);
        auto app = create_installer_app(gui.context(), testing::quiet_setup());
        // A fixed path without an installation gives both runs the same text and the same single
        // install button.
        app->welcome.install_path = "/nonexistent/vornale-ui-test";
        gui.context().set_frame_log(FrameLog::in_memory());
        gui.frame([&] { app->update_frame(gui.context()); });
        std::vector<std::string> rects;
        for (const FrameLog::Item& item : gui.context().frame_log()->last_frame()) {
            // Hinting at twice the pixels gives a text a slightly different width; where things
            // are placed does not change.
            rects.push_back(item.kind == "label"
                                ? item.text + " " + std::to_string(item.rect.y)
                                : item.id + " " + std::to_string(item.rect.x) + " " + std::to_string(item.rect.y) +
                                      " " + std::to_string(item.rect.width));
        }
        // Text is rasterised at the physical size, not stretched.
        EXPECT_FLOAT_EQ(gui.context().fonts().get(FontFamily::Proportional, 12.0F)->FontSize, 12.0F * scale);
        return rects;
    };
    EXPECT_EQ(layout(1.0F), layout(2.0F));
}

// The percentage is cut towards zero, not rounded: 0.999 gives 99.9 and shows 99, and -0.005 gives
// -0.5 and shows 0. A fraction that is not a number shows 0, and infinity stops at the largest
// 32-bit integer.
TEST(Screens, PercentageAndCounterTexts) {
    struct Case {
        float fraction;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {0.0F, "0 %"},
        {0.5F, "50 %"},
        {0.999F, "99 %"},
        {1.0F, "100 %"},
        {std::numeric_limits<float>::quiet_NaN(), "0 %"},
        {-0.005F, "0 %"},
        {-0.5F, "-50 %"},
        {std::numeric_limits<float>::infinity(), "2147483647 %"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(percentage_text(c.fraction), c.text) << c.fraction;
    }
    EXPECT_EQ(counter_text(12.34F, 250.0F), "12.3 MB  /  250.0 MB");
    EXPECT_EQ(counter_text(0.0F, 0.0F), "0.0 MB  /  0.0 MB");
    // Unlike the percentage, the counter rounds to one decimal: 0.96 becomes 1.0. Large sizes stay
    // in megabytes and are not turned into gigabytes.
    EXPECT_EQ(counter_text(0.96F, 1024.0F), "1.0 MB  /  1024.0 MB");
}

// ---- assistive technology and the keys -----------------------------------------------------

TEST_F(ScreenFixture, RequestsFromAssistiveTechnologyActAsTheControlsInputDoes) {
    TempDir other;
    fs::create_directory(other.path() / "kestam_vornale");
    frame();
    // Hands over one request and runs the frame that acts on it, so the checks after a call see
    // its effect without a further frame.
    auto request = [&](AccessAction::Kind kind, const char* id, std::string text = "") {
        gui.context().set_accessible_actions({{kind, id, std::move(text), 0, 0}});
        frame();
    };
    // Sets the whole text at once: the path is replaced, with no click or selection before it.
    request(AccessAction::Kind::SetText, "install_path_field", other.path().string());
    EXPECT_EQ(app->welcome.install_path, other.path().string());
    EXPECT_NE(find("reinstall_btn"), nullptr) << "the installed test follows on the same frame";
    EXPECT_EQ(find("install_path_field")->text, other.path().string());

    request(AccessAction::Kind::Click, "shortcut_toggle");
    EXPECT_FALSE(app->welcome.create_shortcut);
    request(AccessAction::Kind::Focus, "eula_link");
    EXPECT_TRUE(find("eula_link")->ring) << "focus moved from outside shows";
    EXPECT_FALSE(find("reinstall_btn")->focused);
    request(AccessAction::Kind::Click, "install_btn");  // not on this screen: dropped
    // One frame more than usual, to show that the request for the absent button was dropped and
    // not kept for later.
    frame();
    EXPECT_TRUE(jobs->installs.empty());
    request(AccessAction::Kind::Click, "uninstall_btn");
    ASSERT_EQ(jobs->uninstalls.size(), 1U);
    EXPECT_EQ(jobs->uninstalls[0].install_path, other.path().string());
}

TEST_F(ScreenFixture, EachScreenPutsTheFocusOnItsDefaultButtonAndTheFirstKeyUsesIt) {
    frame();
    EXPECT_TRUE(find("install_btn")->focused);
    // Having the focus and showing it are separate: the ring stays hidden until a key is used or
    // the focus is moved from outside.
    EXPECT_FALSE(find("install_btn")->ring) << "shown once the keyboard is used";
    EXPECT_TRUE(find("install_btn")->is_default);

    // Typing an installed path swaps in the maintenance row, whose default button must not take
    // the focus from the field being typed into.
    TempDir other;
    fs::create_directory(other.path() / "kestam_vornale");
    click("install_path_field");
    gui.press_key(ImGuiKey_A, body(), HeadlessGui::Held::Ctrl);
    gui.type(other.path().c_str(), body());
    ASSERT_NE(find("reinstall_btn"), nullptr);
    EXPECT_TRUE(find("install_path_field")->focused);
    // Where the letter lands is the real proof: it has to extend the path after the buttons below
    // were swapped.
    gui.type("x", body());
    EXPECT_EQ(app->welcome.install_path, other.path().string() + "x");

    // A screen that appears: its default button has the focus, and Space acts on it at once.
    app->job.status = Failed{"Read failed: timed out"};
    frame();
    EXPECT_TRUE(find("back_btn")->focused);
    gui.press_key(ImGuiKey_Space, body());
    EXPECT_EQ(app->job.status, JobStatus(Idle{}));
    frame();
    EXPECT_TRUE(find("install_btn")->ring) << "the keyboard is in use now: the focus shows";

    // The flag matters here: a finished installation also has a launch button, while a finished
    // uninstallation leaves only the exit button to be the default.
    app->job.uninstall = true;
    app->job.status = Done{};
    frame();
    EXPECT_TRUE(find("exit_btn")->focused) << "after an uninstallation EXIT is the only way on";
    EXPECT_TRUE(find("exit_btn")->is_default);
    gui.press_key(ImGuiKey_Enter, body());
    EXPECT_TRUE(gui.context().close_requested());
}

TEST_F(ScreenFixture, EscapeFirstUndoesAnEditOfThePathThenClosesTheWindow) {
    frame();
    const std::string typed = app->welcome.install_path;
    click("install_path_field");
    // Puts the cursor at the end of the path and drops any selection, so that the typed letters
    // are appended.
    gui.press_key(ImGuiKey_End, body());
    gui.type("xyz", body());
    ASSERT_EQ(app->welcome.install_path, typed + "xyz");
    gui.press_key(ImGuiKey_Escape, body());
    // Gives the restored text a frame to settle before both the path and the still open window are
    // checked.
    frame();
    EXPECT_EQ(app->welcome.install_path, typed);
    EXPECT_FALSE(gui.context().close_requested());
    // With the edit undone there is nothing left for Escape to take back, so this press reaches
    // the window.
    gui.press_key(ImGuiKey_Escape, body());
    EXPECT_TRUE(gui.context().close_requested());
}

TEST_F(ScreenFixture, CtrlQClosesTheWindowDuringAJob) {
    frame();
    // The recorded job is not run and reports nothing, so the app stays in the middle of a
    // download for the rest of the test.
    click("install_btn");
    ASSERT_EQ(jobs->installs.size(), 1U);
    frame();
    EXPECT_FALSE(gui.context().close_requested());
    // The shortcut is passed to the context as a flag, not as key input. The check just before
    // shows that the running job alone does not close the window.
    gui.context().set_close_shortcut(true);
    frame();
    EXPECT_TRUE(gui.context().close_requested()) << "as the close button, which stops the job";
}

TEST(Screens, VersionLineSpacing) {
    struct Case {
        // Without a value the built-in version is shown. An empty text is a value of its own: it
        // leaves the words with their three trailing spaces and no number.
        std::optional<std::string> version;
        // White space at the end is dropped before the letters are spaced out, including the
        // two-byte no-break space. Spacing goes by character: the two bytes of the Greek letter
        // stay together. Its literal is split in two because the digit 2 would otherwise be read
        // as part of the escape.
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {std::nullopt, "L A T E S T   V E R S I O N   2 0 2 6 . 6 . 1"},
        {"2026.7.0", "L A T E S T   V E R S I O N   2 0 2 6 . 7 . 0"},
        {"2026.7.0  \t", "L A T E S T   V E R S I O N   2 0 2 6 . 7 . 0"},
        {"1.0\xC2\xA0", "L A T E S T   V E R S I O N   1 . 0"},  // no-break space trails too
        {"\xCE\xB2" "2", "L A T E S T   V E R S I O N   \xCE\xB2 2"},
        {"", "L A T E S T   V E R S I O N   "},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(version_line(c.version), c.line);
    }
}

}  // namespace
}  // namespace vornale
