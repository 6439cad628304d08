/*
 * Checks how the product's executable is found, how the text of its applications-menu entry is
 * built and escaped, and how entry and icon are written below a data folder. The text tests
 * compare desktop_entry_text with literal strings; the fixture tests then take that text as the
 * expected content of the file install_desktop_entry writes, so they check which values it was
 * given and where it went. The last test has outside tools validate and launch the entry, and a
 * shell script standing in for the product reports back through a marker file.
 */
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.hpp"
#include "install/shortcut.hpp"
#include "platform/user_dirs.hpp"
#include "product/product.hpp"
#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::TempDir;

// The product's entry, as the installer writes it.
std::string product_entry(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                          const std::string& icon) {
    // The text comes from the function under test, so a comparison with it shows that the right
    // values were passed in, not that the format is right; the tests with literal strings cover
    // the format.
    return desktop_entry_text({
        .name = "VORNALE",
        .comment = "PBR Material Generation Tool",
        .program = program,
        .working_dir = working_dir,
        .icon = icon,
        .categories = "Graphics;Development;",
        .startup_wm_class = "kestam-vornale",
    });
}

// What install_desktop_entry says could not be made; empty when everything was.
std::string problem_of(const Status& made) {
    return made ? std::string() : made.error();
}

std::string icon_bytes() {
    // The length is passed along with the pointer because PNG data contains zero bytes, at which a
    // plain C string would end.
    const auto icon = assets::icon_png();
    return std::string(reinterpret_cast<const char*>(icon.data()), icon.size());
}

// A product that records how it was started: its own path, its argument count and its working
// directory.
void write_product(const std::filesystem::path& executable) {
    // The script writes to a .tmp name and renames it, so whoever waits for the marker sees all
    // three lines or no file. Mode 0755 is what lets it be started directly through its #! line.
    test::write_file(executable,
                     "#!/bin/sh\n"
                     "printf '%s\\n%s\\n%s\\n' \"$0\" \"$#\" \"$(pwd)\" >\"$VORNALE_TEST_MARKER.tmp\"\n"
                     "mv \"$VORNALE_TEST_MARKER.tmp\" \"$VORNALE_TEST_MARKER\"\n",
                     0755);
}

TEST(LocateProductExecutable, TopLevelThenFirstLevelDirectoriesThenTheDefault) {
    TempDir dir;
    const auto install = dir / "install";
    // A first-level directory without the product is passed over. The result is then the default
    // path at the top, although nothing exists there.
    std::filesystem::create_directories(install / "empty_dir");
    EXPECT_EQ(locate_product_executable(install), std::make_pair(install / "kestam_vornale", install));

    // A link to a directory that holds the product does not count, a real directory does.
    test::write_file(dir / "elsewhere/kestam_vornale", "x");
    std::filesystem::create_directory_symlink(dir / "elsewhere", install / "linked");
    // Two levels down is too deep: only the direct children of the installation folder are looked
    // into, so the default still comes back here.
    test::write_file(install / "too/deep/kestam_vornale", "x");
    EXPECT_EQ(locate_product_executable(install), std::make_pair(install / "kestam_vornale", install));
    test::write_file(install / "VORNALE-1.2/kestam_vornale", "x");
    EXPECT_EQ(locate_product_executable(install),
              std::make_pair(install / "VORNALE-1.2/kestam_vornale", install / "VORNALE-1.2"));

    // Any kind of object at the top wins.
    std::filesystem::create_directories(install / "kestam_vornale");
    // The object at the top is a directory here, yet it wins over the regular file in VORNALE-1.2,
    // which was the answer a moment ago.
    EXPECT_EQ(locate_product_executable(install), std::make_pair(install / "kestam_vornale", install));
    EXPECT_EQ(locate_product_executable(dir / "missing"),
              std::make_pair(dir / "missing/kestam_vornale", dir / "missing"));
}

TEST(ProductDesktopEntry, HasTheTenLines) {
    EXPECT_EQ(product_entry("/opt/v/kestam_vornale", "/opt/v", "/home/ann/.local/share/icons/vornale_icon.png"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=VORNALE\n"
              "Comment=PBR Material Generation Tool\n"
              "Exec=\"/opt/v/kestam_vornale\"\n"
              "Path=/opt/v\n"
              "Icon=/home/ann/.local/share/icons/vornale_icon.png\n"
              "Terminal=false\n"
              "Categories=Graphics;Development;\n"
              "StartupWMClass=kestam-vornale\n");
}

TEST(ProductDesktopEntry, EscapesEveryValue) {
    const std::string text = product_entry("/a \"b\" $c `d` \\e\tf/kestam_vornale", "/w\\x\ny\rz", "/i\\con");
    // Exec is escaped twice: first for the quoted argument, then as a string value, which doubles
    // each backslash. A quote goes from " to \" to \\" in the file, and a single backslash ends up
    // as four. The tab needs the second step alone and becomes \t.
    EXPECT_NE(text.find("Exec=\"/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` \\\\\\\\e\\tf/kestam_vornale\"\n"),
              std::string::npos)
        << text;
    // Path and Icon are not command lines, so they get the string escaping alone: one backslash
    // becomes two, and line breaks become \n and \r, which keeps the value on one line.
    EXPECT_NE(text.find("Path=/w\\\\x\\ny\\rz\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Icon=/i\\\\con\n"), std::string::npos) << text;
    // Invalid UTF-8 in a path is replaced.
    EXPECT_NE(product_entry("/bad\xff/kestam_vornale", "/bad\xff", "").find("Path=/bad\xEF\xBF\xBD\n"),
              std::string::npos);
}

// In Exec a percent sign starts a field code, and %% stands for a literal one. Once both layers of
// escaping are undone, the shell runs exec "$0" with the path, given as a separate argument, as
// $0; the path is therefore not parsed as shell code.
TEST(ProductDesktopEntry, APercentSignInTheProgramPathGoesThroughTheShellsZeroArgument) {
    EXPECT_NE(product_entry("/p/100%/kestam_vornale", "/p/100%", "")
                  .find("Exec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"/p/100%%/kestam_vornale\"\n"),
              std::string::npos);
}

class DesktopEntry : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are initialised from it, in order of
    // declaration. None of them exists until a test or the installer creates it.
    TempDir dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path entry = dir / "data/applications/vornale.desktop";
    std::filesystem::path icon = dir / "data/icons/vornale_icon.png";
};

TEST_F(DesktopEntry, WritesTheIconAndTheEntryAndOverwritesThemNextTime) {
    const auto install = dir / "install";
    test::write_file(install / "kestam_vornale", "x", 0755);
    EXPECT_EQ(problem_of(install_desktop_entry(install, data)), "");
    EXPECT_EQ(test::read_file(icon), icon_bytes());
    EXPECT_EQ(test::read_file(entry), product_entry(install / "kestam_vornale", install, icon.string()));
    // The product was written with mode 0755, but the entry itself must carry no execute bit for
    // anyone.
    EXPECT_EQ(test::mode_of(entry) & 0111, 0U);

    test::write_file(icon, "stale");
    test::write_file(entry, "stale");
    EXPECT_EQ(problem_of(install_desktop_entry(install, data)), "");
    EXPECT_EQ(test::read_file(icon), icon_bytes());
    EXPECT_EQ(test::read_file(entry), product_entry(install / "kestam_vornale", install, icon.string()));
}

// Links where the entry and the icon go (planted, or the user's own) are replaced, never written
// through.
TEST_F(DesktopEntry, LinksInTheirPlacesAreReplacedNotWrittenThrough) {
    test::write_file(dir / "outside/entry", "keep");
    test::write_file(dir / "outside/icon", "keep");
    std::filesystem::create_directories(entry.parent_path());
    std::filesystem::create_directories(icon.parent_path());
    std::filesystem::create_symlink(dir / "outside/entry", entry);
    std::filesystem::create_symlink(dir / "outside/icon", icon);
    const auto install = dir / "install";
    // Nothing was created at the installation path, so the entry names the default executable
    // there.
    EXPECT_EQ(problem_of(install_desktop_entry(install, data)), "");
    EXPECT_EQ(test::read_file(dir / "outside/entry"), "keep");
    EXPECT_EQ(test::read_file(dir / "outside/icon"), "keep");
    EXPECT_FALSE(test::is_symlink(entry));
    EXPECT_FALSE(test::is_symlink(icon));
    EXPECT_EQ(test::read_file(icon), icon_bytes());
    EXPECT_EQ(test::read_file(entry), product_entry(install / "kestam_vornale", install, icon.string()));
    // The complete listing also shows that no temporary file stays behind beside the two results.
    EXPECT_EQ(test::list_tree(data), (std::vector<std::string>{"applications", "applications/vornale.desktop", "icons",
                                                               "icons/vornale_icon.png"}));
}

// What cannot be made is left out and said, in the sentence the end of the job shows.
TEST_F(DesktopEntry, WhatCannotBeMadeIsSaid) {
    const auto install = dir / "install";
    test::write_file(dir / "data/icons", "a file where the directory should be");
    EXPECT_EQ(problem_of(install_desktop_entry(install, data)),
              "The applications-menu entry has no icon: " + icon.string() + ": Not a directory.");
    // A failed icon does not stop the entry: it is still written, with an empty icon value.
    EXPECT_EQ(test::read_file(entry), product_entry(install / "kestam_vornale", install, ""));

    // A file in the data folder's place (as a read-only one would): neither entry nor icon.
    const auto file = dir / "data-file";
    test::write_file(file, "x");
    EXPECT_EQ(problem_of(install_desktop_entry(install, file)),
              "No applications-menu entry was made: " + (file / "applications/vornale.desktop").string() +
                  ": Not a directory.");
    EXPECT_EQ(test::read_file(file), "x");
    // A data folder of nullopt means no home folder is known, which is reported as a problem
    // rather than thrown.
    EXPECT_EQ(problem_of(install_desktop_entry(install, std::nullopt)),
              "No applications-menu entry was made: there is no home folder to hold it.");
}

// Run as root with another user's home (what `sudo -E` gives), nothing of root's goes among that
// user's folders, where the user could neither replace nor remove it.
TEST_F(DesktopEntry, RootMakesNothingAmongAnotherUsersFolders) {
    // Handing folders to another user with chown, and acting as root on them, both need root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as root with a folder of another user";
    }
    const uid_t other = 3999999;
    const auto home = dir / "home";
    std::filesystem::create_directories(home / ".local/share/applications");
    for (const auto& folder : {home, home / ".local", home / ".local/share", home / ".local/share/applications"}) {
        ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    }
    const auto share = home / ".local/share";
    EXPECT_EQ(problem_of(install_desktop_entry(dir / "install", share)),
              "No applications-menu entry was made: " + (share / "applications/vornale.desktop").string() + ": " +
                  (share / "applications").string() + " belongs to user 3999999.");
    // Not even the icons folder was made, so the refusal comes before anything is created.
    EXPECT_EQ(test::list_tree(share), (std::vector<std::string>{"applications"}));
}

TEST_F(DesktopEntry, ARelativeInstallationPathIsWrittenAbsolute) {
    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks on
    // the file. EXPECT rather than ASSERT lets the test reach that line even when the message
    // differs.
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(problem_of(install_desktop_entry("relative/install", data)), "");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(test::read_file(entry),
              product_entry(dir / "relative/install/kestam_vornale", dir / "relative/install", icon.string()));
}

TEST_F(DesktopEntry, ValidatesAndStartsExactlyTheProductWhateverTheDirectoryIsCalled) {
    // The names cover what is special in a quoted Exec argument (quote, dollar, backtick,
    // backslash), field codes, characters that need string escapes, and shell syntax. "per%%two %s
    // %f" already looks escaped and must still come through literally.
    const std::vector<std::string> names = {
        "plain",
        "with space",
        "dq\"uote",
        "dollar$HOME",
        "back`tick`",
        "back\\slash",
        "per%cent",
        "per%%two %s %f",
        "tab\there",
        "new\nline",
        "all \" $ ` \\ % ' ; & | * ? ~ mixed",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto install = dir / ("installs/" + name);
        // The product lies one level down, so the working directory must be the sub folder and not
        // the installation folder itself.
        const auto product = install / "sub/kestam_vornale";
        write_product(product);
        EXPECT_EQ(problem_of(install_desktop_entry(install, data)), "");

        const auto [code, output] = test::run_capture("desktop-file-validate", {entry.string()});
        EXPECT_EQ(code, 0);
        // The one hint concerns the fixed categories (two main categories), nothing else.
        EXPECT_EQ(output, entry.string() +
                              ": hint: value \"Graphics;Development;\" for key \"Categories\" in group "
                              "\"Desktop Entry\" contains more than one main category; application might "
                              "appear more than once in the application menu\n");
        const auto [strict_code, strict_output] =
            test::run_capture("desktop-file-validate", {"--no-hints", entry.string()});
        EXPECT_EQ(strict_code, 0);
        EXPECT_EQ(strict_output, "");

        const auto marker = dir / "marker";
        // A marker left by the previous name would satisfy the wait at once and hide a launch that
        // failed.
        std::filesystem::remove(marker);
        // The variable has to be set before the launch, because the script inherits it through
        // gio.
        const test::ScopedEnv marker_env("VORNALE_TEST_MARKER", marker.c_str());
        const auto [launch_code, launch_output] = test::run_capture("gio", {"launch", entry.string()});
        EXPECT_EQ(launch_code, 0) << launch_output;
        // For "plain" the marker holds the path ending in installs/plain/sub/kestam_vornale, then
        // 0, then the folder ending in installs/plain/sub. The 0 shows that no part of the path
        // was split off or expanded into an argument. Comparing the whole text, not line by line,
        // also works for the name with a line break.
        EXPECT_EQ(test::wait_for_marker(marker), product.string() + "\n0\n" + (install / "sub").string() + "\n");
    }
}

}  // namespace
}  // namespace vornale
