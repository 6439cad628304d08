#include "product/product.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

TEST(ResolveInstallPath, HomeAndWorkingDirectoryMakeEveryFolderAbsolute) {
    const std::optional<fs::path> home = fs::path("/home/ann");
    const std::optional<fs::path> work = fs::path("/srv/work");
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/home/ann"},
        {"~/", "/home/ann"},
        {"~/Apps/VORNALE", "/home/ann/Apps/VORNALE"},
        {"~/Apps//./VORNALE/", "/home/ann/Apps/VORNALE"},
        {"VORNALE", "/srv/work/VORNALE"},
        {"./x/", "/srv/work/x"},
        {".", "/srv/work"},
        {"../x", "/srv/work/../x"},  // the kernel's business: "work" may be a link
        {"/opt//v/.", "/opt/v"},
        {"/", "/"},
        {"~ann/x", "error: Only ~ and ~/ stand for a home folder, not ~ann: ~ann/x"},
        {"", "error: No installation folder was given."},
    };
    for (const auto& [typed, expected] : cases) {
        const auto resolved = resolve_install_path(typed, home, work);
        EXPECT_EQ(resolved ? resolved->string() : "error: " + resolved.error(), expected) << typed;
    }
    EXPECT_EQ(resolve_install_path("~/x", std::nullopt, work).error(), "There is no home folder to stand for ~: ~/x");
    EXPECT_EQ(resolve_install_path("x", home, std::nullopt).error(),
              "The working folder cannot be read, so a relative folder names nothing: x");
}

TEST(VersionInPackageName, TheFirstDottedNumberThatStandsOnItsOwn) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"vornale-2.3.1-linux.zip", "2.3.1"},
        {"vornale_v2026.9.1.tar.gz", "2026.9.1"},
        {"VORNALE 1.0 (beta 3).zip", "1.0"},
        {"3.2.tgz", "3.2"},
        {"vornale-x86_64-4.5.zip", "4.5"},  // "86" is part of a name, not a version
        {"vornale_linux.tar.gz", std::nullopt},
        {"vornale-2-linux.zip", std::nullopt},
        {"v2.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, version] : cases) {
        EXPECT_EQ(version_in_package_name(name), version) << name;
    }
}

}  // namespace
}  // namespace vornale
