#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"
#include "install/extract.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {
namespace {

using test::JobProbe;
using test::TempDir;

constexpr const char* kTarFailure =
    "Extraction via tar command failed. Please verify that tar is installed and the archive is valid.";

void make_tar_gz(const std::filesystem::path& source, const std::filesystem::path& archive) {
    ASSERT_EQ(test::run("tar", {"-czf", archive.string(), "-C", source.string(), "."}), 0);
}

struct ModeCase {
    std::string path;
    bool executable;
};

TEST(ExtractTarGz, UnpacksReportsOnceAndMarksOnlyTheProductExecutables) {
    const std::vector<ModeCase> cases = {
        {"kestam_vornale", true},      {"vornale", true},           {"sub/deeper/vornale", true},
        {"bin/kestam_vornale", true},  {"Vornale", false},          {"KESTAM_VORNALE", false},
        {"vornale.exe", false},        {"kestam_vornale.sh", false}, {"notes/vornale.txt", false},
    };
    TempDir dir;
    for (const ModeCase& c : cases) {
        test::write_file(dir / ("src/" + c.path), "binary " + c.path, 0644);
    }
    std::filesystem::create_directories(dir / "src/dirs/vornale");
    make_tar_gz(dir / "src", dir / "p.tar.gz");

    const auto install = dir / "install";
    std::filesystem::create_directories(install);
    // Already there before: the walk covers the whole directory, so this one is marked too.
    test::write_file(install / "old/vornale", "left from before", 0600);
    // A link with an executable's name is not a regular file; its target keeps its mode.
    test::write_file(dir / "outside/target", "not ours", 0644);
    std::filesystem::create_symlink(dir / "outside/target", install / "kestam_vornale_link");
    std::filesystem::create_directories(install / "links");
    std::filesystem::create_symlink(dir / "outside/target", install / "links/vornale");

    JobProbe probe;
    const Status result = extract_tar_gz(dir / "p.tar.gz", install, probe.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::describe_all(probe.drain()), "Extracting(1)");
    EXPECT_EQ(probe.repaint->count.load(), 1);
    for (const ModeCase& c : cases) {
        EXPECT_EQ(test::read_file(install / c.path), "binary " + c.path);
        EXPECT_EQ(test::mode_of(install / c.path), c.executable ? 0755U : 0644U) << c.path;
    }
    EXPECT_EQ(test::mode_of(install / "old/vornale"), 0755U);
    EXPECT_EQ(test::mode_of(dir / "outside/target"), 0644U);
    EXPECT_TRUE(std::filesystem::is_directory(install / "dirs/vornale"));
}

TEST(ExtractTarGz, ReceiptListsWhatTarCreatedButNotWhatWasThere) {
    TempDir dir;
    test::write_file(dir / "src/kestam_vornale", "product");
    test::write_file(dir / "src/assets/a.png", "png");
    test::write_file(dir / "src/shared/readme.txt", "package readme");
    make_tar_gz(dir / "src", dir / "p.tar.gz");
    const auto install = dir / "install";
    test::write_file(install / "shared/user.txt", "mine");
    test::write_file(install / "user_settings.ini", "mine");

    JobProbe probe;
    ASSERT_TRUE(extract_tar_gz(dir / "p.tar.gz", install, probe.reporter));
    const auto root = safe_fs::open_root(install);
    ASSERT_TRUE(root);
    const auto recorded = read_receipt(root->get());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, (std::vector<std::string>{"assets", "assets/a.png", "kestam_vornale", "shared/readme.txt"}));
}

TEST(ExtractTarGz, WithoutTarOnTheSearchPathTheCommandCannotStart) {
    TempDir dir;
    test::write_file(dir / "src/file", "x");
    make_tar_gz(dir / "src", dir / "p.tar.gz");
    std::filesystem::create_directories(dir / "empty_bin");
    std::filesystem::create_directories(dir / "install");
    const test::ScopedEnv path("PATH", (dir / "empty_bin").c_str());
    JobProbe probe;
    const Status result = extract_tar_gz(dir / "p.tar.gz", dir / "install", probe.reporter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to execute tar command: No such file or directory");
    EXPECT_TRUE(probe.drain().empty());
}

TEST(ExtractTarGz, ADamagedArchiveFailsWithTheFixedTextAndKeepsWhatWasUnpacked) {
    TempDir dir;
    test::write_file(dir / "src/a_first.txt", "unpacked before the damage");
    std::string noise(4 << 20, '\0');
    std::mt19937 generator(7);
    for (char& c : noise) {
        c = static_cast<char>(generator());
    }
    test::write_file(dir / "src/b_noise.bin", noise);
    ASSERT_EQ(test::run("tar", {"-czf", (dir / "p.tar.gz").string(), "-C", (dir / "src").string(), "a_first.txt",
                                "b_noise.bin"}),
              0);
    std::filesystem::resize_file(dir / "p.tar.gz", std::filesystem::file_size(dir / "p.tar.gz") / 2);
    std::filesystem::create_directories(dir / "install");

    JobProbe probe;
    const Status result = extract_tar_gz(dir / "p.tar.gz", dir / "install", probe.reporter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kTarFailure);
    EXPECT_EQ(test::read_file(dir / "install/a_first.txt"), "unpacked before the damage");
    EXPECT_TRUE(probe.drain().empty());
    // What tar left is recorded, so an uninstallation can take it away again.
    const auto root = safe_fs::open_root(dir / "install");
    ASSERT_TRUE(root);
    const auto recorded = read_receipt(root->get());
    ASSERT_TRUE(recorded);
    EXPECT_NE(std::find(recorded->begin(), recorded->end(), "a_first.txt"), recorded->end());
}

TEST(ExtractTarGz, AMissingInstallationDirectoryFailsWithTheFixedText) {
    TempDir dir;
    test::write_file(dir / "src/file", "x");
    make_tar_gz(dir / "src", dir / "p.tar.gz");
    JobProbe probe;
    const Status result = extract_tar_gz(dir / "p.tar.gz", dir / "missing", probe.reporter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kTarFailure);
}

}  // namespace
}  // namespace vornale
