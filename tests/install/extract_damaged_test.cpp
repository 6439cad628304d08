// Packages the reference tools refuse (`gzip -t`, `unzip -t`) fail to install, whether the file
// is unpacked once complete or while it arrives, and leave the installation folder as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "install/install_job.hpp"
#include "product/product.hpp"
#include "support/files.hpp"
#include "support/install_package.hpp"
#include "support/install_run.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;

constexpr const char* DAMAGED = "The downloaded package is damaged or not a .tar.gz archive: ";

using test::snapshot;

std::string flipped(std::string bytes, std::size_t at, char mask = 0x01) {
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ mask);
    return bytes;
}

class DamagedPackage : public test::InstallRun {
protected:
    void SetUp() override {
        std::mt19937 generator(17);
        noise_.resize(200000);
        for (char& c : noise_) {
            c = static_cast<char>(generator());
        }
        test::write_file(tree_ / "kestam_vornale", "#!/bin/sh\n", 0755);
        test::write_file(tree_ / "assets/noise.bin", noise_);  // random bytes: gzip keeps them in stored blocks
        ASSERT_EQ(test::run("tar", {"-czf", (packages / "earlier.tar.gz").string(), "-C", tree_.path().string(), "."}),
                  0);
        fs::create_directories(install);
        test::JobProbe probe;
        const auto earlier = test::install_package_file({ArchiveKind::TarGz, packages / "earlier.tar.gz", nullptr},
                                                        install, dirs(), test::Shortcut::Create, probe.reporter);
        ASSERT_TRUE(earlier) << earlier.error();
        test::write_file(install / "notes.txt", "the user's own");
    }

    // The home folder, which holds the installation, and the menu entry's folder.
    std::map<std::string, std::string> state() const {
        auto out = snapshot(home);
        for (const auto& [path, what] : snapshot(data)) {
            out["data/" + path] = what;
        }
        return out;
    }

    // What `command` (with the file as "$0") says of the file: true when it accepts it.
    bool tool_accepts(const std::string& command, const std::string& bytes) {
        test::write_file(dir / "judged", bytes);
        return test::run("/bin/sh", {"-c", command + " >/dev/null 2>&1", (dir / "judged").string()}) == 0;
    }

    // Installs `bytes` as a package from a complete file and while it arrives from the server:
    // both fail with `failure` and leave the folder and the menu entry as they were.
    void expect_refused(const std::string& name, const std::string& bytes, const std::string& failure) {
        test::write_file(packages / name, bytes);
        const auto before = state();
        test::JobProbe probe;
        const ArchiveKind kind = archive_kind_for(name);
        const auto complete = test::install_package_file({kind, packages / name, nullptr}, install, dirs(),
                                                         test::Shortcut::Create, probe.reporter);
        EXPECT_EQ(complete ? std::string("installed") : complete.error(), failure);
        EXPECT_EQ(state(), before);
        serve(name);
        EXPECT_EQ(test::failure_of(run_job()), failure);
        EXPECT_EQ(state(), before);
    }

    // `bytes` compressed by gzip itself as the file `name` (which it stores in the header).
    std::string gzip_of(const std::string& bytes, const std::string& name) {
        test::write_file(dir / name, bytes);
        EXPECT_EQ(test::run("gzip", {"-f", (dir / name).string()}), 0);
        return test::read_file(dir / (name + ".gz"));
    }

    test::TempDir tree_;
    std::string noise_;
};

// The header CRC (FHCRC) set on gzip's own output: the flag, and the CRC-32's low half of the
// header bytes inserted after the name. `damage` is added to the CRC.
std::string with_header_crc(std::string gz, unsigned damage = 0) {
    EXPECT_EQ(gz.at(3), 0x08) << "gzip stores the name, and nothing else";
    gz.at(3) = static_cast<char>(0x08 | 0x02);
    const std::size_t end = gz.find('\0', 10) + 1;
    const std::uint32_t crc = (crc32_update(0, gz.data(), end) + damage) & 0xFFFFU;
    return gz.insert(end, {static_cast<char>(crc & 0xFFU), static_cast<char>(crc >> 8U)});
}

TEST_F(DamagedPackage, NoGzipLayerInstallsThatGzipRefuses) {
    ASSERT_EQ(test::run("tar", {"-cf", (dir / "p.tar").string(), "-C", tree_.path().string(), "."}), 0);
    const std::string gz = gzip_of(test::read_file(dir / "p.tar"), "p.tar");
    const std::size_t stored = gz.find(noise_.substr(150000, 64));
    ASSERT_NE(stored, std::string::npos) << "the noise is stored as it is";
    const std::string header_crc = "the gzip header CRC does not match the header";
    const std::string nested = "its gzip data holds another gzip file, not a tar archive";
    struct Case {
        const char* label;
        std::string bytes;
        std::string failure;  // after the damaged-package text
        bool gzip_accepts_outer = false;
        bool gzip_accepts_inner = false;  // of the data inside, for a package inside a package
    };
    const std::vector<Case> cases = {
        {"a wrong header CRC", with_header_crc(gz, 1), header_crc},
        {"a bit of the name flipped under the header CRC", flipped(with_header_crc(gz), 11), header_crc},
        {"a bit of the time flipped under the header CRC", flipped(with_header_crc(gz), 6), header_crc},
        {"a reserved flag", flipped(gz, 3, 0x20), "the gzip header sets reserved flags"},
        {"a package inside a package", gzip_of(gz, "inner.gz"), nested, true, true},
        {"a package inside a package, its inner data damaged", gzip_of(flipped(gz, stored + 10), "inner.gz"), nested,
         true},
        {"a package inside a package, its inner CRC-32 damaged", gzip_of(flipped(gz, gz.size() - 7), "inner.gz"),
         nested, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tool_accepts("gzip -t \"$0\"", c.bytes), c.gzip_accepts_outer);
        if (c.gzip_accepts_outer) {
            EXPECT_EQ(tool_accepts("gzip -dc \"$0\" | gzip -t", c.bytes), c.gzip_accepts_inner);
        }
        expect_refused("p.tar.gz", c.bytes, DAMAGED + c.failure);
    }
    // A right header CRC over the name is fine.
    EXPECT_TRUE(tool_accepts("gzip -t \"$0\"", with_header_crc(gz)));
    test::write_file(packages / "crc.tar.gz", with_header_crc(gz));
    serve("crc.tar.gz");
    EXPECT_EQ(test::failure_of(run_job()), "");
    EXPECT_EQ(test::read_file(install / "assets/noise.bin"), noise_);
}

// Two central-directory records whose entries overlap (the same local header listed twice, under
// one name or two, or one entry's data holding the next entry) are what `unzip -t` refuses; two
// entries of one name at two places are not.
TEST_F(DamagedPackage, NoZipWhoseEntriesOverlapInstalls) {
    const std::string entries = R"("entries": [{"name": "kestam_vornale", "text": "#!/bin/sh\n"},
        {"name": "assets/", "text": ""}, {"name": "assets/a.bin", "text": "first ", "repeat": 300, "method": "stored"},
        {"name": "assets/b.txt", "text": "second ", "repeat": 300}])";
    const std::string read_failure = "Failed to read zip archive: ";
    struct Case {
        const char* label;
        std::string layout;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"an entry listed twice", R"({"directory_records": [0, 1, 2, 2, 3], )" + entries + "}",
         "ZIP central directory record 4 lists the same entry as record 3"},
        {"an entry listed again at the end", R"({"directory_records": [0, 1, 2, 3, 0], )" + entries + "}",
         "ZIP central directory record 5 lists the same entry as record 1"},
        {"an entry listed again under another name",
         R"({"directory_records": [0, 1, 2, 3, [3, "assets/c.txt"]], )" + entries + "}",
         "ZIP central directory record 5 lists the same entry as record 4"},
        {"an entry whose data holds the next one",
         R"({"entries": [{"name": "kestam_vornale", "text": "#!/bin/sh\n"},
            {"name": "assets/a.bin", "text": "first ", "repeat": 300, "method": "stored", "overlaps_next": true},
            {"name": "assets/b.txt", "text": "second ", "repeat": 300}]})",
         "the entries of ZIP central directory records 2 and 3 overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::make_zip(dir / "p.zip", c.layout);
        const std::string bytes = test::read_file(dir / "p.zip");
        EXPECT_FALSE(tool_accepts("unzip -tq \"$0\"", bytes));
        expect_refused("p.zip", bytes, read_failure + c.failure);
    }
    // One name at two places is two entries: the later one is what stays.
    test::make_zip(packages / "twice.zip", R"({"entries": [{"name": "kestam_vornale", "text": "#!/bin/sh\n"},
        {"name": "readme.txt", "text": "first"}, {"name": "readme.txt", "text": "second"}]})");
    EXPECT_TRUE(tool_accepts("unzip -tq \"$0\"", test::read_file(packages / "twice.zip")));
    serve("twice.zip");
    EXPECT_EQ(test::failure_of(run_job()), "");
    EXPECT_EQ(test::read_file(install / "readme.txt"), "second");
}

}  // namespace
}  // namespace vornale
