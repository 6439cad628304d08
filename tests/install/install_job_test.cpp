/*
 * Runs whole install jobs against a test server and checks both the reports they give and what
 * they leave on disk. A test writes a package into `packages`, names it with `serve()`, then calls
 * `run_job()` and folds the reports into one string with `summary()`. The paths `install`,
 * `entry`, `icon` and `data` are shared through the fixture, and a test that reassigns one does so
 * before the run it should affect. Later runs in the same test meet the folder as the earlier ones
 * left it, which is how reinstalls and failed updates are covered.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "install/installation_info.hpp"
#include "support/files.hpp"
#include "support/install_run.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::TempDir;

using test::summary;

class InstallJobRun : public test::InstallRun {};

TEST_F(InstallJobRun, ZipPackageInstallsIntoANewDirectoryWithItsShortcut) {
    test::make_zip(packages / "vornale_linux.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/stone.png", "text": "png"},
        {"name": "licenses/LICENSE.txt", "text": "licence"}]})");
    serve("vornale_linux.zip");
    // Progress counts archive entries, so three entries step by a third: 0, 1/3, 2/3, 1.
    EXPECT_EQ(summary(run_job()),
              "Downloading*, Extracting(0), Extracting(0.333333), Extracting(0.666667), Extracting(1), Done");
    EXPECT_EQ(test::read_file(install / "assets/stone.png"), "png");
    EXPECT_EQ(test::read_file(install / "kestam_vornale"), "product");
    // The quotes are part of the searched text: without them a path with a space would be split
    // into several arguments when the menu starts the program.
    EXPECT_NE(test::read_file(entry).find("Exec=\"" + (install / "kestam_vornale").string() + "\""), std::string::npos);
    EXPECT_TRUE(test::exists_no_follow(dir / "data/icons/vornale_icon.png"));
}

TEST_F(InstallJobRun, TarPackageInstallsWithTheProductMarkedExecutable) {
    make_tar_gz("vornale_linux.tar.gz", {{"kestam_vornale", "product"}, {"assets/stone.png", "png"}});
    serve("vornale_linux.tar.gz");
    // The package unpacks while it arrives: how much is left to report once it is complete
    // depends on the connection, the end does not.
    const std::string reports = summary(run_job());
    EXPECT_TRUE(reports.starts_with("Downloading*, Extracting(0), ")) << reports;
    EXPECT_TRUE(reports.ends_with(", Extracting(1), Done")) << reports;
    // The full mode is compared, so a stray write bit for others fails here as well as a missing
    // execute bit.
    EXPECT_EQ(test::mode_of(install / "kestam_vornale"), 0755U);
    EXPECT_EQ(test::read_file(install / "assets/stone.png"), "png");
}

// What `status` tells: the version from the query, kept in the receipt through the rewrite a
// reinstall makes, and never left standing for a later installation that did not name one.
TEST_F(InstallJobRun, TheReceiptKeepsTheVersionThatWasInstalled) {
    // A folder nothing was installed into is an ordinary answer, not an error.
    EXPECT_FALSE(inspect_installation(install).installed);
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}, {"assets/stone.png", "png"}});
    serve("p.tar.gz");
    ASSERT_TRUE(summary(run_job()).ends_with("Done"));
    InstallationInfo info = inspect_installation(install);
    EXPECT_TRUE(info.installed);
    EXPECT_EQ(info.version, "1.0.0");
    // 7 + 3 = 10 bytes: only the package's files count, not the receipt lying beside them.
    EXPECT_EQ(info.size_bytes, std::string("product").size() + std::string("png").size());

    // The tail of both answers below; each adds the closing brace itself.
    const std::string url = R"("url": "https://{host}/packages/p.tar.gz")";
    // In a raw string the escapes reach the JSON parser untouched and become a real NUL and a real
    // newline. Both must be gone from the recorded version, which leaves "2.0 beta".
    server->set_answer(200, R"({"success": true, "version": "2.0\u0000\n beta", )" + url + "}");
    ASSERT_TRUE(summary(run_job()).ends_with("Done"));  // a reinstall: its receipt is rewritten
    EXPECT_EQ(inspect_installation(install).version, "2.0 beta");
    // The rewrite lists each path once. The folder is recorded beside its file, and the receipt
    // does not list itself.
    EXPECT_EQ(test::recorded_paths(install),
              (std::vector<std::string>{"assets", "assets/stone.png", "kestam_vornale"}));

    // A version that is a number, not a string, does not fail the job; it counts as none given,
    // and "2.0 beta" must not survive from the run before.
    server->set_answer(200, R"({"success": true, "version": 3, )" + url + "}");
    ASSERT_TRUE(summary(run_job()).ends_with("Done"));
    info = inspect_installation(install);
    EXPECT_TRUE(info.installed);
    EXPECT_EQ(info.version, std::nullopt);
}

TEST_F(InstallJobRun, EachFailingStepEndsTheJobWithItsText) {
    struct Case {
        std::string label;
        std::string answer;  // the query's answer body; empty: serve `package`
        std::string package;
        // Puts a regular file where the parent folder should be, so creating the folder fails even
        // for root, whom permission bits would not stop.
        bool install_under_a_file;
        std::string expected;  // summary; a trailing "..." matches any rest
    };
    test::make_zip(packages / "good.zip", R"({"entries": [{"name": "kestam_vornale", "text": "product"}]})");
    // Plain text downloads without trouble and fails only when opened as an archive, hence the
    // Extracting(0) before the failure. `missing.zip` below is never written, which gives the 404.
    test::write_file(packages / "broken.zip", "no archive here");
    make_tar_gz("good.tar.gz", {{"kestam_vornale", "product"}});
    test::write_file(packages / "broken.tar.gz", "no archive here");
    // The two folder cases expect no Downloading report: the installation folder is made before
    // the package is fetched.
    const std::vector<Case> cases = {
        {"query", R"({"success": false, "version": "1", "url": ""})", "", false,
         "Failed(Server reported an error for this download query.)"},
        {"download", "", "missing.zip", false, "Failed(Server returned error: 404 Not Found)"},
        {"zip", "", "broken.zip", false, "Downloading*, Extracting(0), Failed(Failed to read zip archive: ..."},
        {"tar", "", "broken.tar.gz", false,
         "Downloading*, Extracting(0), Failed(The downloaded package is damaged or not a .tar.gz archive: ..."},
        {"zip_directory", "", "good.zip", true, "Failed(Cannot create the installation folder: ..."},
        {"tar_directory", "", "good.tar.gz", true, "Failed(Cannot create the installation folder: ..."},
    };
    // `install` belongs to the fixture and outlives a loop round, so the usual path is kept to be
    // put back.
    const auto normal_install = install;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.answer.empty()) {
            serve(c.package);
        } else {
            // The order matters: the case's own answer has to replace the one set up here.
            serve("unused");
            server->set_answer(200, c.answer);
        }
        if (c.install_under_a_file) {
            test::write_file(dir / "a_file", "x");
            install = dir / "a_file/KESTAM VORNALE";
        } else {
            install = normal_install;
        }
        const std::string got = summary(run_job());
        if (c.expected.ends_with("...")) {
            // Drops the three dots and compares only that many characters. A shorter result is no
            // error for `substr`; it simply compares unequal.
            EXPECT_EQ(got.substr(0, c.expected.size() - 3), c.expected.substr(0, c.expected.size() - 3)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
        // Holds in every round because no case gets as far as a finished installation.
        EXPECT_FALSE(test::exists_no_follow(entry));
    }
}

// Unpacked while it still arrives, the package's gzip trailer is checked once it is complete.
TEST_F(InstallJobRun, ATarGzWithAWrongTrailerFailsAlsoWhileItArrives) {
    // Random bytes hardly compress, so the package stays large enough to be still arriving while
    // it is unpacked. The fixed seed gives the same bytes on every run.
    std::string noise(200000, '\0');
    std::mt19937 generator(3);
    for (char& c : noise) {
        c = static_cast<char>(generator());
    }
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}, {"assets/noise.bin", noise}});
    // A gzip file ends in eight bytes, the CRC-32 and then the length, four each. Flipping one bit
    // in the first of them leaves the compressed data and the length intact, so only the checksum
    // comparison can notice.
    std::string package = test::read_file(packages / "p.tar.gz");
    package[package.size() - 8] = static_cast<char>(package[package.size() - 8] ^ 1);
    test::write_file(packages / "p.tar.gz", package);
    serve("p.tar.gz", "?trickle=4096&interval=0.01");
    EXPECT_EQ(test::failure_of(run_job()),
              "The downloaded package is damaged or not a .tar.gz archive: the gzip CRC-32 does not match the unpacked "
              "data");
    // All the files could be unpacked before the trailer was read, yet the menu entry has to wait
    // for that check.
    EXPECT_FALSE(test::exists_no_follow(entry));
}

TEST_F(InstallJobRun, AFolderOfTheUsersOwnKeepsItsAssets) {
    // One folder is shared with the package and the other is not; both must outlive the
    // uninstallation.
    test::write_file(install / "assets/my_texture.png", "the user's");
    test::write_file(install / "licenses/my_licence.txt", "the user's");
    test::make_zip(packages / "p.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/stone.png", "text": "png"}]})");
    serve("p.zip");
    EXPECT_TRUE(summary(run_job()).ends_with("Done"));
    EXPECT_EQ(test::read_file(install / "assets/my_texture.png"), "the user's");
    EXPECT_EQ(test::read_file(install / "licenses/my_licence.txt"), "the user's");

    uninstall();
    // The exact listing also shows that the program, `stone.png` and the receipt are gone.
    EXPECT_EQ(test::list_tree(install),
              (std::vector<std::string>{"assets", "assets/my_texture.png", "licenses", "licenses/my_licence.txt"}));
}

TEST_F(InstallJobRun, WithTheShortcutOffNothingIsWrittenOutsideTheInstallation) {
    // Writing this creates `data/applications`, so the listing below contains it although the job
    // made nothing there.
    test::write_file(entry, "an older entry");
    test::make_zip(packages / "p.zip", R"({"entries": [{"name": "kestam_vornale", "text": "product"}]})");
    serve("p.zip");
    EXPECT_TRUE(summary(run_job({.create_shortcut = false})).ends_with("Done"));
    EXPECT_EQ(test::read_file(entry), "an older entry");
    // An icon would show up here as an `icons` folder.
    EXPECT_EQ(test::list_tree(dir / "data"),
              (std::vector<std::string>{"applications", "applications/vornale.desktop"}));
}

// The installation stands where its menu entry could not be made, and its end says so first (a
// file in the data folder's place stands for any folder that cannot be written), then the files it
// kept.
TEST_F(InstallJobRun, TheEndSaysWhenTheMenuEntryCouldNotBeMade) {
    test::make_zip(packages / "p.zip", R"({"entries": [{"name": "kestam_vornale", "text": "product"}]})");
    serve("p.zip");
    ASSERT_TRUE(summary(run_job()).ends_with("Done"));
    // The content now differs from what the first run installed, so the second run moves it to the
    // backup instead of overwriting it.
    test::write_file(install / "kestam_vornale", "the user's own");
    data = dir / "data-file";
    test::write_file(data, "x");
    const auto reports = run_job();
    EXPECT_EQ(describe(reports.back()),
              "Done(No applications-menu entry was made: " + (data / "applications/vornale.desktop").string() +
                  ": Not a directory.\nKept 1 file you changed: kestam_vornale)");
    EXPECT_EQ(test::read_file(install / ".vornale_backup/kestam_vornale"), "the user's own");
    EXPECT_EQ(test::read_file(data), "x");
}

// The menu runs what the entry says: whatever the umask, nobody else may change it or the folders
// made for it. The product's own files keep the umask's modes.
TEST_F(InstallJobRun, UnderUmaskZeroOnlyTheMenuEntryAndIconAreKeptFromOthers) {
    test::make_zip(packages / "p.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/stone.png", "text": "png"}]})");
    serve("p.zip");
    // Made beforehand and opened to all, so that one run covers both a folder that was there and
    // folders the job creates. The mode is set separately because creation is subject to the
    // umask.
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::all);
    // The umask belongs to the whole process, so it is put back before the checks. At zero, new
    // files default to 0666 and new folders to 0777; the stricter modes expected below must
    // therefore be set by the job.
    const mode_t umask_before = ::umask(0);
    const std::string reports = summary(run_job());
    ::umask(umask_before);
    EXPECT_TRUE(reports.ends_with(", Done")) << reports;
    EXPECT_EQ(test::mode_of(entry), 0644U);
    EXPECT_EQ(test::mode_of(icon), 0644U);
    EXPECT_EQ(test::mode_of(entry.parent_path()), 0755U);
    EXPECT_EQ(test::mode_of(icon.parent_path()), 0755U);
    EXPECT_EQ(test::mode_of(data), 0777U) << "a folder that was there keeps its mode";
    EXPECT_EQ(test::mode_of(install / "assets/stone.png"), 0666U);
}

TEST_F(InstallJobRun, AFailedDownloadLeavesTheEarlierInstallationAlone) {
    test::make_zip(packages / "p.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/stone.png", "text": "png"}]})");
    serve("p.zip");
    EXPECT_TRUE(summary(run_job()).ends_with("Done"));
    const auto before = test::list_tree(install);
    // No such package was written, so the query succeeds and the download fails.
    serve("gone.zip");
    EXPECT_EQ(summary(run_job()), "Failed(Server returned error: 404 Not Found)");
    // Compares the paths in the folder, not the contents of the files.
    EXPECT_EQ(test::list_tree(install), before);
}

}  // namespace
}  // namespace vornale
