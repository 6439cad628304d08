// What an install and an uninstall may do to the folder the user chose: everything the package
// put there goes again, nothing else is changed, followed, recorded or removed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "product/product.hpp"
#include "support/files.hpp"
#include "support/install_run.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::failure_of;
using test::summary;
using test::TempDir;

namespace fs = std::filesystem;

constexpr const char* NO_PRODUCT = "The downloaded package contains no VORNALE program (kestam_vornale).";

class InstallSafety : public test::InstallRun {
protected:
    // The same package in either form: ZIP written by Python, tar.gz by GNU tar from a tree.
    void make_package(const std::string& kind, const std::string& stem,
                      const std::vector<std::pair<std::string, std::string>>& files) {
        if (kind == "tar.gz") {
            make_tar_gz(stem + ".tar.gz", files);
            return;
        }
        std::string layout = R"({"entries": [)";
        for (std::size_t i = 0; i < files.size(); ++i) {
            layout += (i > 0 ? ", " : "") + std::string(R"({"name": ")") + files[i].first + R"(", "text": ")" +
                      files[i].second + R"("})";
        }
        test::make_zip(packages / (stem + ".zip"), layout + "]}");
    }
    void install_package(const std::string& kind, const std::string& stem) {
        serve(stem + "." + kind);
        const auto reports = run_job();
        ASSERT_TRUE(summary(reports).ends_with("Done")) << summary(reports);
    }
};

// A folder link the user keeps in the installation folder leads nowhere: with or without a
// member for that folder, nothing outside changes and the link stays the user's link.
// A link of the user's where the package has a folder is set aside into the backup, never
// followed, and comes back with the uninstallation.
TEST_F(InstallSafety, AFolderLinkInsideTheInstallationIsNeverFollowedAndComesBack) {
    struct Case {
        std::string label;
        std::vector<std::string> members;  // as GNU tar is told them
    };
    const std::vector<Case> cases = {
        {"no member for the folder", {"kestam_vornale", "assets/stone.png"}},
        {"a member for the folder", {"kestam_vornale", "assets", "assets/stone.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tree;
        test::write_file(tree / "kestam_vornale", "product");
        test::write_file(tree / "assets/stone.png", "from the package");
        std::vector<std::string> args = {"-czf", (packages / "p.tar.gz").string(), "-C", tree.path().string(),
                                         "--no-recursion"};
        args.insert(args.end(), c.members.begin(), c.members.end());
        ASSERT_EQ(test::run("tar", args), 0);

        const fs::path outside = dir / ("outside-" + std::to_string(&c - cases.data()));
        test::write_file(outside / "stone.png", "the user's own");
        fs::remove_all(install);
        fs::create_directories(install);
        fs::create_directory_symlink(outside, install / "assets");

        serve("p.tar.gz");
        EXPECT_EQ(summary(run_job()).substr(0, 12), "Downloading*");
        EXPECT_EQ(test::read_file(install / "assets/stone.png"), "from the package");
        EXPECT_EQ(test::list_tree(outside), std::vector<std::string>{"stone.png"});
        EXPECT_EQ(test::read_file(outside / "stone.png"), "the user's own");

        EXPECT_TRUE(summary(uninstall()).ends_with("Done"));
        EXPECT_EQ(test::list_tree(install), std::vector<std::string>{"assets"});
        EXPECT_TRUE(test::is_symlink(install / "assets"));
        EXPECT_EQ(test::read_file(outside / "stone.png"), "the user's own");
    }
}

TEST_F(InstallSafety, FoldersThatWereThereKeepTheirModes) {
    const mode_t old_mask = umask(022);
    TempDir tree;
    test::write_file(tree / "kestam_vornale", "product");
    test::write_file(tree / "assets/stone.png", "png");
    test::write_file(tree / "licenses/LICENSE", "licence");
    chmod(tree.path().c_str(), 0755);
    ASSERT_EQ(test::run("tar", {"-czf", (packages / "p.tar.gz").string(), "-C", tree.path().string(), "."}), 0);

    fs::create_directories(install);
    test::write_file(install / "assets/mine.png", "the user's");
    chmod((install / "assets").c_str(), 0700);
    chmod(install.c_str(), 0700);
    serve("p.tar.gz");
    const auto reports = run_job();
    umask(old_mask);
    ASSERT_TRUE(summary(reports).ends_with("Done")) << summary(reports);
    EXPECT_EQ(test::mode_of(install), 0700U);
    EXPECT_EQ(test::mode_of(install / "assets"), 0700U);
    // A folder the package brings is new: 0777 less the umask.
    EXPECT_EQ(test::mode_of(install / "licenses"), 0755U);
}

TEST_F(InstallSafety, OnlyTheProgramsOfThePackageAreMadeExecutable) {
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}, {"bin/vornale", "helper"}});
    test::write_file(install / "tools/vornale", "the user's script", 0644);
    test::write_file(install / "backup/kestam_vornale", "the user's copy", 0600);
    serve("p.tar.gz");
    ASSERT_TRUE(summary(run_job()).ends_with("Done"));
    EXPECT_EQ(test::mode_of(install / "kestam_vornale"), 0755U);
    EXPECT_EQ(test::mode_of(install / "bin/vornale"), 0755U);
    EXPECT_EQ(test::mode_of(install / "tools/vornale"), 0644U);
    EXPECT_EQ(test::mode_of(install / "backup/kestam_vornale"), 0600U);
}

// Other programs go on using the folder while the package is unpacked: an editor saves a file
// by writing a copy and renaming it over the old one, a program writes its settings. The
// receipt is not theirs to take, so the uninstallation leaves those files.
TEST_F(InstallSafety, FilesOthersSaveDuringTheInstallAreNotRecorded) {
    TempDir tree;
    test::write_file(tree / "kestam_vornale", "product");
    std::mt19937 generator(3);
    for (int i = 0; i < 40; ++i) {
        std::string noise(8000, '\0');
        for (char& c : noise) {
            c = static_cast<char>(generator());
        }
        test::write_file(tree / ("assets/item_" + std::to_string(i)), noise);
    }
    ASSERT_EQ(test::run("tar", {"-czf", (packages / "p.tar.gz").string(), "-C", tree.path().string(), "."}), 0);
    test::write_file(install / "notes.txt", "before");
    test::write_file(install / "notes2.txt", "before");

    // What runs beside the unpacking: a program the installer starts on the way (the system's
    // tar, where one is used), and the user saving while the package arrives and is unpacked.
    const fs::path bin = dir / "bin";
    test::write_file(bin / "tar",
                     "#!/bin/sh\n"
                     "printf saved >\"$VORNALE_TEST_FOLDER/notes.txt.swp\"\n"
                     "mv \"$VORNALE_TEST_FOLDER/notes.txt.swp\" \"$VORNALE_TEST_FOLDER/notes.txt\"\n"
                     "printf created >\"$VORNALE_TEST_FOLDER/settings.ini\"\n"
                     "exec /usr/bin/tar \"$@\"\n",
                     0755);
    const test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    const test::ScopedEnv folder("VORNALE_TEST_FOLDER", install.string());
    int downloading = 0;
    serve("p.tar.gz", "?trickle=16384&interval=0.01");
    const auto reports = run_job({.on_report = [&](const JobStatus& status) {
        if (std::holds_alternative<Downloading>(status) && ++downloading == 3) {
            test::write_file(install / "notes2.txt.swp", "saved");
            fs::rename(install / "notes2.txt.swp", install / "notes2.txt");
            test::write_file(install / "settings2.ini", "created");
        }
    }});
    ASSERT_TRUE(summary(reports).ends_with("Done")) << summary(reports);
    ASSERT_GE(downloading, 3);
    std::vector<std::string> users = {"notes.txt", "notes2.txt", "settings2.ini"};
    if (test::exists_no_follow(install / "settings.ini")) {
        users.insert(users.begin() + 2, "settings.ini");
    }

    uninstall();
    EXPECT_EQ(test::list_tree(install), users);
    EXPECT_EQ(test::read_file(install / "notes2.txt"), "saved");
}

TEST_F(InstallSafety, ReinstallKeepsTheUsersFilesInsideThePackagesFolders) {
    for (const std::string kind : {"zip", "tar.gz"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(install);
        make_package(kind, "v1", {{"kestam_vornale", "v1"}, {"assets/old.png", "v1"}, {"licenses/old.txt", "v1"}});
        make_package(kind, "v2", {{"kestam_vornale", "v2"}, {"assets/new.png", "v2"}, {"licenses/new.txt", "v2"}});
        install_package(kind, "v1");
        test::write_file(install / "assets/my_texture.png", "the user's");
        test::write_file(install / "licenses/my_notes.txt", "the user's");
        test::write_file(install / "settings.ini", "the user's");
        install_package(kind, "v2");
        EXPECT_EQ(test::list_tree(install),
                  (std::vector<std::string>{".vornale_receipt", "assets", "assets/my_texture.png", "assets/new.png",
                                            "kestam_vornale", "licenses", "licenses/my_notes.txt", "licenses/new.txt",
                                            "settings.ini"}));
        EXPECT_EQ(test::read_file(install / "kestam_vornale"), "v2");

        uninstall();
        EXPECT_EQ(test::list_tree(install), (std::vector<std::string>{"assets", "assets/my_texture.png", "licenses",
                                                                      "licenses/my_notes.txt", "settings.ini"}));
    }
}

// The receipt is the installer's own record; a file of that name in a package is not.
TEST_F(InstallSafety, AReceiptShippedInThePackageDecidesNothing) {
    const std::string forged =
        std::string("VORNALE INSTALL RECEIPT 1\n") + "holiday.jpg" + '\0' + "kestam_vornale" + '\0';
    for (const std::string kind : {"zip", "tar.gz"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(install);
        test::write_file(install / "holiday.jpg", "the user's");
        if (kind == "zip") {
            TempDir tree;
            test::write_file(tree / "kestam_vornale", "product");
            test::write_file(tree / ".vornale_receipt", forged);
            test::write_file(tree / ".vornale_receipt.new", forged);
            fs::remove(packages / "p.zip");
            ASSERT_EQ(test::run("/bin/sh", {"-c",
                                            "cd \"$0\" && zip -q \"$1\" kestam_vornale .vornale_receipt "
                                            ".vornale_receipt.new",
                                            tree.path().string(), (packages / "p.zip").string()}),
                      0);
        } else {
            make_tar_gz(
                "p.tar.gz",
                {{"kestam_vornale", "product"}, {".vornale_receipt", forged}, {".vornale_receipt.new", forged}});
        }
        serve("p." + kind);
        ASSERT_TRUE(summary(run_job()).ends_with("Done"));
        EXPECT_NE(test::read_file(install / ".vornale_receipt"), forged);
        EXPECT_FALSE(test::exists_no_follow(install / ".vornale_receipt.new"));

        uninstall();
        EXPECT_EQ(test::list_tree(install), std::vector<std::string>{"holiday.jpg"});
    }
}

// A backup that shares the installed files' inodes (a hard-linked snapshot) keeps its content
// when the package replaces them.
TEST_F(InstallSafety, ReplacedFilesLeaveHardLinkedCopiesAlone) {
    for (const std::string kind : {"zip", "tar.gz"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(install);
        fs::remove_all(dir / "backup");
        make_package(kind, "v1", {{"kestam_vornale", "v1"}, {"lib/core.so", "v1"}});
        make_package(kind, "v2", {{"kestam_vornale", "v2"}, {"lib/core.so", "v2"}});
        install_package(kind, "v1");
        fs::create_directories(dir / "backup");
        fs::create_hard_link(install / "lib/core.so", dir / "backup/core.so");
        fs::create_hard_link(install / "kestam_vornale", dir / "backup/kestam_vornale");
        install_package(kind, "v2");
        EXPECT_EQ(test::read_file(install / "lib/core.so"), "v2");
        EXPECT_EQ(test::read_file(dir / "backup/core.so"), "v1");
        EXPECT_EQ(test::read_file(dir / "backup/kestam_vornale"), "v1");
    }
}

TEST_F(InstallSafety, APackageWithoutTheProgramFails) {
    struct Case {
        std::string label;
        std::string package;
        std::string expected;  // the failure text, or its start when it ends in "..."
    };
    test::make_zip(packages / "empty.zip", R"({"entries": []})");
    test::make_zip(packages / "assets_only.zip", R"({"entries": [{"name": "assets/stone.png", "text": "png"}]})");
    ASSERT_EQ(test::run("tar", {"-czf", (packages / "empty.tar.gz").string(), "-T", "/dev/null"}), 0);
    make_tar_gz("assets_only.tar.gz", {{"assets/stone.png", "png"}});
    make_tar_gz("deeper.tar.gz", {{"VORNALE-1/bin/kestam_vornale", "product one level too deep"}});
    // A web server's error page where the package should be, gzip-compressed on the way.
    test::make_tar(packages / "error_page.tar.gz", R"({"text_only": "<html><body>502 Bad Gateway</body></html>\n"})");
    const std::vector<Case> cases = {
        {"empty zip", "empty.zip", NO_PRODUCT},
        {"zip without the program", "assets_only.zip", NO_PRODUCT},
        {"empty tar.gz", "empty.tar.gz", NO_PRODUCT},
        {"tar.gz without the program", "assets_only.tar.gz", NO_PRODUCT},
        {"program too deep", "deeper.tar.gz", NO_PRODUCT},
        {"error page", "error_page.tar.gz", "The downloaded package is damaged or not a .tar.gz archive: ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(install);
        serve(c.package);
        const std::string failure = failure_of(run_job());
        if (c.expected.ends_with("...")) {
            EXPECT_EQ(failure.substr(0, c.expected.size() - 3), c.expected.substr(0, c.expected.size() - 3)) << failure;
        } else {
            EXPECT_EQ(failure, c.expected);
        }
        EXPECT_FALSE(test::exists_no_follow(entry));
        // Nothing of the package stays, and the folder the job made goes again.
        EXPECT_FALSE(test::exists_no_follow(install));
    }
}

TEST_F(InstallSafety, HomeAndRelativeFoldersAreMadeAbsoluteAtTheStart) {
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}});
    serve("p.tar.gz");
    const TempDir cwd;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd.path());

    ASSERT_TRUE(summary(run_job({.install_path = "~/Apps/VORNALE"})).ends_with("Done"));
    EXPECT_EQ(test::read_file(home / "Apps/VORNALE/kestam_vornale"), "product");
    ASSERT_TRUE(summary(run_job({.install_path = "~"})).ends_with("Done"));
    EXPECT_EQ(test::read_file(home / "kestam_vornale"), "product");
    ASSERT_TRUE(summary(uninstall("~/Apps/VORNALE/")).ends_with("Done"));
    EXPECT_FALSE(test::exists_no_follow(home / "Apps/VORNALE"));

    // A relative folder is the working directory's, as for every other tool; the menu entry
    // names it in full, as the desktop starts entries from a folder of its own.
    ASSERT_TRUE(summary(run_job({.install_path = "./Apps//VORNALE/"})).ends_with("Done"));
    EXPECT_EQ(test::read_file(cwd.path() / "Apps/VORNALE/kestam_vornale"), "product");
    EXPECT_NE(test::read_file(entry).find("\nPath=" + (cwd.path() / "Apps/VORNALE").string() + "\n"),
              std::string::npos);
    ASSERT_TRUE(summary(uninstall("Apps/VORNALE")).ends_with("Done"));
    EXPECT_FALSE(test::exists_no_follow(cwd.path() / "Apps/VORNALE"));

    const std::size_t requests_before = server->requests().size();
    const std::pair<std::string, std::string> refused[] = {
        {"~ann/VORNALE", "Only ~ and ~/ stand for a home folder, not ~ann: ~ann/VORNALE"},
        {"", "No installation folder was given."},
    };
    for (const auto& [typed, failure] : refused) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(summary(run_job({.install_path = typed})), "Failed(" + failure + ")");
    }
    EXPECT_EQ(server->requests().size(), requests_before) << "no question to the server for a path that cannot be";
    fs::current_path(old_cwd);
}

TEST_F(InstallSafety, AFolderThatCannotBeMadeFailsBeforeTheDownload) {
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}});
    serve("p.tar.gz");
    test::write_file(dir / "a_file", "x");
    const fs::path impossible = dir / "a_file/KESTAM VORNALE";
    const auto reports = run_job({.install_path = impossible.string()});
    EXPECT_EQ(summary(reports),
              "Failed(Cannot create the installation folder: " + impossible.string() + ": Not a directory)");
    EXPECT_EQ(package_requests(), std::vector<std::string>{});

    // Folders the job made on the way are taken back when it fails.
    server->set_answer(200, R"({"success": true, "version": "1", "url": "https://{host}/packages/missing.tar.gz"})");
    const fs::path deep = dir / "new/deeper/KESTAM VORNALE";
    EXPECT_EQ(summary(run_job({.install_path = deep.string()})), "Failed(Server returned error: 404 Not Found)");
    EXPECT_FALSE(test::exists_no_follow(dir / "new"));
}

TEST_F(InstallSafety, FolderNamesAndTemporaryFoldersAreTakenLiterally) {
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}, {"assets/stone.png", "png"}});
    serve("p.tar.gz");
    const fs::path odd_temp = dir / "tmp:with colon";
    fs::create_directories(odd_temp);
    temp = odd_temp;
    for (const std::string name : {"back\\bslash", "new\nline", "tab\there \\n \\t", "host:folder"}) {
        SCOPED_TRACE(name);
        install = dir / name / "KESTAM VORNALE";
        const auto reports = run_job();
        ASSERT_TRUE(summary(reports).ends_with("Done")) << summary(reports);
        EXPECT_EQ(test::read_file(install / "assets/stone.png"), "png");
    }
}

// Something that keeps one installed file in place: an immutable file for root, a folder
// without write permission for anyone else.
class Obstacle {
public:
    explicit Obstacle(fs::path path) : path_(std::move(path)) {
        if (geteuid() == 0) {
            immutable_ = test::run("chattr", {"+i", path_.string()}) == 0;
            error_ = "Operation not permitted";
        } else {
            immutable_ = false;
            // Moving a folder elsewhere needs write access to the folder itself.
            chmod((fs::is_directory(path_) ? path_ : path_.parent_path()).c_str(), 0555);
            error_ = "Permission denied";
        }
    }
    Obstacle(const Obstacle&) = delete;
    Obstacle& operator=(const Obstacle&) = delete;
    ~Obstacle() { lift(); }
    bool placed() const { return immutable_ || geteuid() != 0; }
    const std::string& error() const { return error_; }
    void lift() {
        if (immutable_) {
            test::run("chattr", {"-i", path_.string()});
            immutable_ = false;
        } else if (geteuid() != 0) {
            chmod((fs::is_directory(path_) ? path_ : path_.parent_path()).c_str(), 0755);
        }
    }

private:
    fs::path path_;
    bool immutable_ = false;
    std::string error_;
};

TEST_F(InstallSafety, AnUninstallThatCannotRemoveEverythingSaysSoAndCanBeRepeated) {
    make_tar_gz(
        "p.tar.gz",
        {{"kestam_vornale", "product"}, {"lib/core.so", "elf"}, {"lib/extra.so", "elf"}, {"assets/stone.png", "png"}});
    install_package("tar.gz", "p");
    Obstacle obstacle(install / "lib");
    if (!obstacle.placed()) {
        GTEST_SKIP() << "this file system has no immutable files";
    }
    const auto before = test::list_tree(install);
    EXPECT_EQ(summary(uninstall()),
              "Extracting(0.1), Extracting(0.4), Failed(Could not remove lib: " + obstacle.error() + ")");
    // All or nothing: what was set aside before the failure is back.
    EXPECT_EQ(test::list_tree(install), before);
    EXPECT_EQ(test::read_file(install / "kestam_vornale"), "product");

    obstacle.lift();
    EXPECT_EQ(summary(uninstall()), "Extracting(0.1), Extracting(0.4), Extracting(1), Done");
    EXPECT_FALSE(test::exists_no_follow(install));
}

TEST_F(InstallSafety, TheMenuEntryAndIconGoOnlyWithTheInstallationTheyPointInto) {
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}});
    make_tar_gz("nested.tar.gz", {{"VORNALE-1.2/kestam_vornale", "product"}});
    const fs::path first = home / "KESTAM VORNALE";
    const fs::path second = home / "KESTAM VORNALE 2";
    serve("p.tar.gz");
    ASSERT_TRUE(summary(run_job({.install_path = first.string()})).ends_with("Done"));
    ASSERT_TRUE(summary(run_job({.install_path = second.string()})).ends_with("Done"));
    const std::string second_entry = test::read_file(entry);
    ASSERT_NE(second_entry.find("Path=" + second.string() + "\n"), std::string::npos) << second_entry;

    // The entry is the second installation's; uninstalling the first leaves it and its icon.
    EXPECT_TRUE(summary(uninstall(first.string())).ends_with("Done"));
    EXPECT_EQ(test::read_file(entry), second_entry);
    EXPECT_TRUE(test::exists_no_follow(icon));
    EXPECT_TRUE(summary(uninstall(second.string())).ends_with("Done"));
    EXPECT_FALSE(test::exists_no_follow(entry));
    EXPECT_FALSE(test::exists_no_follow(icon));

    // The program one folder down: the entry's working folder is that folder.
    serve("nested.tar.gz");
    ASSERT_TRUE(summary(run_job({.install_path = first.string()})).ends_with("Done"));
    EXPECT_TRUE(summary(uninstall(first.string())).ends_with("Done"));
    EXPECT_FALSE(test::exists_no_follow(entry));
    EXPECT_FALSE(test::exists_no_follow(icon));
}

}  // namespace
}  // namespace vornale
