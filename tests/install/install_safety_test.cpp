// What an install and an uninstall may do to the folder the user chose: everything the package
// put there goes again, nothing else is changed, followed, recorded or removed.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "install/product.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "support/files.hpp"
#include "support/install_run.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::failure_of;
using test::summary;
using test::TempDir;

namespace fs = std::filesystem;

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
