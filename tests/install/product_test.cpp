#include "install/product.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;

// The one rule behind both the screens' choice of buttons and the install job's clean-up.
TEST(HoldsInstallation, TheProductOrAReceiptMakeAnInstallation) {
    test::TempDir dir;
    const fs::path folder = dir.path();
    EXPECT_FALSE(holds_installation(folder));
    fs::create_symlink(folder / "elsewhere", folder / "kestam_vornale");
    EXPECT_FALSE(holds_installation(folder)) << "a dangling link is no installation";
    test::write_file(folder / "elsewhere", "x");
    EXPECT_TRUE(holds_installation(folder)) << "a package may ship its executable as a link";
    EXPECT_TRUE(holds_installation(folder.string() + "/"));
    EXPECT_FALSE(holds_installation(folder / "elsewhere")) << "a file is no folder";
    EXPECT_FALSE(holds_installation(dir / "missing"));

    // What a crash or a half-done uninstall leaves: no product, but a record of what was put
    // there. It still offers to uninstall the rest.
    test::TempDir half;
    test::write_file(half / ".vornale_receipt", "VORNALE INSTALL RECEIPT 1\n");
    EXPECT_TRUE(holds_installation(half.path()));
}

TEST(DefaultInstallPath, IsTheFolderInTheHomeOrOptWithoutOne) {
    EXPECT_EQ(default_install_path(fs::path("/home/ann")), "/home/ann/KESTAM VORNALE");
    EXPECT_EQ(default_install_path(fs::path("/home/ann/")), "/home/ann/KESTAM VORNALE");
    EXPECT_EQ(default_install_path(fs::path("/")), "/KESTAM VORNALE");
    EXPECT_EQ(default_install_path(fs::path("/home/\xFF"
                                            "ann")),
              "/home/\xEF\xBF\xBD"
              "ann/KESTAM VORNALE");
    EXPECT_EQ(default_install_path(std::nullopt), "/opt/kestam_vornale");
}

}  // namespace
}  // namespace vornale
