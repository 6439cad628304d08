/*
 * Builds tar.gz archives in a temporary folder, unpacks them through test::extract_tar_gz and
 * compares what is left on disk with what the archive should have produced. The tests take an
 * Arrival parameter, so the same archive is read once as a complete file and once as a download
 * still coming in, and both must end alike. A JobProbe supplies the reporter for a run, and
 * draining it afterwards gives the progress fractions. The checks cover the file tree, modes, link
 * targets, the receipt of created paths and the exact failure text. Folders beside the
 * installation folder show whether a member got out of it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive/extract.hpp"
#include "support/files.hpp"
#include "support/install_run.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"
#include "support/unpack_into.hpp"

namespace vornale {
namespace {

using test::Arrival;
using test::JobProbe;
using test::TempDir;

namespace fs = std::filesystem;

// Start of the failure text for a file that opens but cannot be unpacked; the reader's own reason
// follows it. An archive that cannot be opened at all fails with a different text, as the missing
// file further down shows.
constexpr const char* DAMAGED = "The downloaded package is damaged or not a .tar.gz archive: ";

// The package as a complete file and as a download that arrives.
class ExtractTarGz : public ::testing::TestWithParam<Arrival> {};

// The name function puts the arrival into the test's name, so a failure tells which of the two
// ways of reading broke.
INSTANTIATE_TEST_SUITE_P(Arrivals, ExtractTarGz, ::testing::Values(Arrival::Complete, Arrival::Arriving),
                         [](const auto& test_info) { return test::arrival_name(test_info.param); });

// Uses lstat, so a symbolic link gives its own inode and not that of its target. Zero stands for a
// path that cannot be examined, so two missing paths would compare equal; the test that calls this
// also expects both names in the tree listing.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What every member of a hostile or careless archive turns into: what a user who is not root
// gets from tar, made safe. Nothing outside the folder changes.
TEST_P(ExtractTarGz, MembersBecomeWhatAnUnprivilegedUserGets) {
    TempDir dir;
    const fs::path install = dir / "install";
    test::write_file(dir / "outside/secret", "outside");
    // Stands for a file the user had before. The archive's hard_users entry points at it, and its
    // text and its mode 0640 must both survive.
    test::write_file(install / "users.txt", "the user's", 0640);
    // 0750 differs from the 0777 and 0700 that the archive's two entries for the root carry, so
    // applying either of them to the installation folder would show in the mode check.
    chmod(install.c_str(), 0750);
    // Modes are decimal because JSON has no octal: 420 is 0644, 493 is 0755, 384 is 0600, 448 is
    // 0700, 511 is 0777, 2541 is 04755 and 4095 is 07777. Order matters for the hard links:
    // plain.txt comes before the entry that links to it, while later.txt comes after hard_forward,
    // which therefore has nothing to link to yet.
    test::make_tar(dir / "p.tar.gz", R"({"entries": [
        {"name": "./", "type": "dir", "mode": 511},
        {"name": ".", "type": "dir", "mode": 448},
        {"name": "plain.txt", "text": "plain", "mode": 420},
        {"name": "tool.sh", "text": "#!/bin/sh", "mode": 493},
        {"name": "private.key", "text": "key", "mode": 384},
        {"name": "setuid", "text": "s", "mode": 2541},
        {"name": "all_bits", "text": "a", "mode": 4095},
        {"name": "kestam_vornale", "text": "product", "mode": 420},
        {"name": "sub/deeper/vornale", "text": "helper", "mode": 384},
        {"name": "Vornale", "text": "not the program", "mode": 420},
        {"name": "vornale.exe", "text": "not the program", "mode": 420},
        {"name": "new_folder", "type": "dir", "mode": 448},
        {"name": "link_out", "type": "symlink", "target": "../outside/secret"},
        {"name": "link_abs", "type": "symlink", "target": "/etc/passwd"},
        {"name": "hard", "type": "hardlink", "target": "plain.txt"},
        {"name": "hard_forward", "type": "hardlink", "target": "later.txt"},
        {"name": "hard_users", "type": "hardlink", "target": "users.txt"},
        {"name": "hard_out", "type": "hardlink", "target": "../outside/secret"},
        {"name": "hard_abs", "type": "hardlink", "target": "/etc/hostname"},
        {"name": "hard_link", "type": "hardlink", "target": "link_out"},
        {"name": "fifo", "type": "fifo"},
        {"name": "char_device", "type": "chardev"},
        {"name": "block_device", "type": "blockdev"},
        {"name": "../escape.txt", "text": "escape"},
        {"name": "sub/../../escape2.txt", "text": "escape"},
        {"name": "/absolute.txt", "text": "absolute"},
        {"name": "later.txt", "text": "later"}]})");

    // The umask belongs to the whole process and decides the modes of new files, so it is fixed
    // for the run: 0777 under 022 gives 0755. It is put back before the first ASSERT, which could
    // leave the test early.
    const mode_t old_mask = umask(022);
    JobProbe probe;
    const Status result = test::extract_tar_gz(dir / "p.tar.gz", install, probe.reporter, GetParam());
    umask(old_mask);
    ASSERT_TRUE(result) << result.error();

    // Names missing here were skipped without failing the run: hard links to a later member, to
    // the user's file, to paths outside or to a symbolic link, the fifo and devices, and the two
    // names that climb out. /absolute.txt loses its leading slash and lands inside.
    EXPECT_EQ(test::list_tree(install),
              (std::vector<std::string>{".vornale_receipt", "Vornale", "absolute.txt", "all_bits", "hard",
                                        "kestam_vornale", "later.txt", "link_abs", "link_out", "new_folder",
                                        "plain.txt", "private.key", "setuid", "sub", "sub/deeper", "sub/deeper/vornale",
                                        "tool.sh", "users.txt", "vornale.exe"}));
    struct Mode {
        const char* path;
        mode_t mode;
    };
    // The permission bits of a file pass through the umask and the set-id and sticky bits are
    // dropped, so 07777 becomes 0755. kestam_vornale and vornale become 0755 even from 0644 and
    // 0600, in subfolders too, but the match is exact: Vornale and vornale.exe stay 0644. Folders
    // get 0755 whatever the archive says, as new_folder with its 0700 shows.
    for (const Mode& m : {Mode{".", 0750}, Mode{"users.txt", 0640}, Mode{"plain.txt", 0644}, Mode{"tool.sh", 0755},
                          Mode{"private.key", 0600}, Mode{"setuid", 0755}, Mode{"all_bits", 0755},
                          Mode{"kestam_vornale", 0755}, Mode{"sub/deeper/vornale", 0755}, Mode{"Vornale", 0644},
                          Mode{"vornale.exe", 0644}, Mode{"new_folder", 0755}, Mode{"sub", 0755}}) {
        EXPECT_EQ(test::mode_of(install / m.path), m.mode) << m.path;
    }
    EXPECT_TRUE(test::is_symlink(install / "link_out"));
    // Link targets are kept as written even when they lead outside; storing such a link is
    // allowed, and only going through it is not.
    EXPECT_EQ(fs::read_symlink(install / "link_out"), "../outside/secret");
    EXPECT_EQ(fs::read_symlink(install / "link_abs"), "/etc/passwd");
    // Equal inodes prove a real hard link, where a copy of the text would have passed a content
    // check.
    EXPECT_EQ(inode_of(install / "hard"), inode_of(install / "plain.txt"));
    EXPECT_EQ(test::read_file(install / "users.txt"), "the user's");
    EXPECT_EQ(test::list_tree(dir / "outside"), std::vector<std::string>{"secret"});
    EXPECT_EQ(test::read_file(dir / "outside/secret"), "outside");
    EXPECT_FALSE(test::exists_no_follow(dir / "escape.txt"));
    EXPECT_FALSE(test::exists_no_follow(dir / "escape2.txt"));

    // One report per written member at most, growing, the last at the end of the archive.
    const std::vector<float> fractions = test::extracting_fractions(probe.drain());
    // Must be an ASSERT, because back() on an empty vector below is undefined.
    ASSERT_FALSE(fractions.empty());
    // The archive has 27 members, so the bound would be exceeded if the skipped ones reported as
    // well.
    EXPECT_LE(fractions.size(), 19U);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0F);

    // The receipt holds what the archive made, and only that.
    EXPECT_EQ(test::recorded_paths(install),
              (std::vector<std::string>{"Vornale", "absolute.txt", "all_bits", "hard", "kestam_vornale", "later.txt",
                                        "link_abs", "link_out", "new_folder", "plain.txt", "private.key", "setuid",
                                        "sub", "sub/deeper", "sub/deeper/vornale", "tool.sh", "vornale.exe"}));
}

// Plants a symbolic link with one member and tries to use it with a later one. Going through the
// link to reach a folder ends the run with an error, a file with the link's own name takes its
// place, and a hard link whose target lies behind it is passed over without an error.
TEST_P(ExtractTarGz, StoredLinksAreNeverFollowedLater) {
    struct Case {
        std::string label;
        std::string entries;
        std::string expected;  // failure text; empty for success
    };
    // The second case needs an absolute target, but the temporary folder does not exist yet when
    // this table is built. The word OUTSIDE holds its place until the loop puts the real path in.
    const std::vector<Case> cases = {
        {"a member beneath a stored link to a folder outside",
         R"({"name": "escape", "type": "symlink", "target": "../outside"},
            {"name": "escape/payload.txt", "text": "payload"})",
         "Failed to create output file: escape is a symbolic link"},
        {"a member beneath a stored absolute link",
         R"({"name": "escape", "type": "symlink", "target": ")" + std::string("OUTSIDE") + R"("},
            {"name": "escape/", "type": "dir"}, {"name": "escape/payload.txt", "text": "payload"})",
         "Failed to create output file: escape is a symbolic link"},
        {"a file over a stored link replaces the link",
         R"({"name": "x", "type": "symlink", "target": "../outside/secret"}, {"name": "x", "text": "package"})", ""},
        {"a hard link through a stored link",
         R"({"name": "l", "type": "symlink", "target": "../outside"}, {"name": "h", "type": "hardlink", "target": "l/secret"})",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder per case, so links planted by one case cannot affect the next.
        TempDir dir;
        test::write_file(dir / "outside/secret", "outside");
        std::string entries = c.entries;
        if (const auto at = entries.find("OUTSIDE"); at != std::string::npos) {
            // 7 is the length of the placeholder. The search is case-sensitive, so the lower-case
            // "outside" in the other cases is left alone.
            entries.replace(at, 7, (dir / "outside").string());
        }
        test::make_tar(dir / "p.tar.gz", R"({"entries": [)" + entries + "]}");
        fs::create_directories(dir / "install");
        JobProbe probe;
        const Status result = test::extract_tar_gz(dir / "p.tar.gz", dir / "install", probe.reporter, GetParam());
        // Success is turned into an empty string, so one comparison covers both the cases that
        // must fail and those that must pass.
        EXPECT_EQ(result ? std::string() : result.error(), c.expected);
        EXPECT_EQ(test::list_tree(dir / "outside"), std::vector<std::string>{"secret"});
        // The listing alone would miss a write through the link x: the name secret would still be
        // there, but its text would have become "package".
        EXPECT_EQ(test::read_file(dir / "outside/secret"), "outside");
    }
}

// The same tree packed by the tools and formats packages come from unpacks the same.
TEST_P(ExtractTarGz, ArchivesOfEveryCommonMakerUnpackAlike) {
    TempDir dir;
    test::write_file(dir / "tree/kestam_vornale", "product", 0755);
    test::write_file(dir / "tree/assets/materials/oak.vmat", std::string(70000, 'o'));
    test::write_file(dir / "tree/assets/\xc3\xbcml\xc3\xa4ut.txt", "utf-8 name");
    // This path is longer than the 100 bytes of a tar header's name field, so the formats store it
    // in different ways: ustar splits it between two fields, while GNU tar writes an extra entry
    // for the long name.
    test::write_file(dir / "tree/licenses" / std::string(120, 'l') / "long_path.txt", "long");
    fs::create_directories(dir / "tree/empty");
    fs::create_symlink("assets/materials/oak.vmat", dir / "tree/oak_link");
    // Holes in the middle and at the end, which sparse members leave to the reader.
    std::string sparse(3 << 20, '\0');
    sparse.replace(0, 5, "start");
    sparse.replace(sparse.size() / 2, 6, "middle");
    // Writes only up to the end of "middle", 1572870 of 3145728 bytes. The truncate call then
    // extends the file without writing data, which leaves the hole at the end. The string in
    // memory already has zeros there, so it serves as the expected content.
    test::write_file(dir / "tree/sparse.bin", sparse.substr(0, sparse.size() / 2 + 6));
    ASSERT_EQ(test::run("truncate", {"-s", std::to_string(sparse.size()), (dir / "tree/sparse.bin").string()}), 0);
    // The archive path is placed directly after the command, so each string has to end with the f
    // switch.
    const std::vector<std::string> makers = {
        "tar -czf",
        "tar --format=pax -czf",
        "tar --format=gnu -czf",
        "tar --sparse -czf",
        "tar --format=pax --sparse -czf",
        "bsdtar -czf",
        "bsdtar --format=ustar -czf",
    };
    // Tree listing from the first maker, which the listings of the later makers must equal.
    std::vector<std::string> first;
    for (const std::string& maker : makers) {
        SCOPED_TRACE(maker);
        const fs::path archive = dir / "p.tar.gz";
        fs::remove(archive);
        // The shell receives the two paths as $0 and $1 and not as part of the command text, so
        // characters in them need no quoting. Only the maker string is split into words.
        ASSERT_EQ(
            test::run("/bin/sh", {"-c", maker + " \"$0\" -C \"$1\" .", archive.string(), (dir / "tree").string()}), 0);
        const fs::path install = dir / "install";
        // Starts from an empty folder, since files left by the previous maker would hide anything
        // this one fails to deliver.
        fs::remove_all(install);
        fs::create_directories(install);
        JobProbe probe;
        const Status result = test::extract_tar_gz(archive, install, probe.reporter, GetParam());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(install / "assets/materials/oak.vmat"), std::string(70000, 'o'));
        EXPECT_EQ(test::read_file(install / "licenses" / std::string(120, 'l') / "long_path.txt"), "long");
        EXPECT_EQ(test::read_file(install / "assets/\xc3\xbcml\xc3\xa4ut.txt"), "utf-8 name");
        EXPECT_TRUE(test::is_symlink(install / "oak_link"));
        // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 3 MiB, as
        // EXPECT_EQ would.
        EXPECT_TRUE(test::read_file(install / "sparse.bin") == sparse);
        EXPECT_EQ(test::mode_of(install / "kestam_vornale"), 0755U);
        if (first.empty()) {
            first = test::list_tree(install);
        }
        EXPECT_EQ(test::list_tree(install), first);
    }
}

// Unpacks over a folder that already holds user files. The archive also has entries for its
// folders, so shared arrives as a member too, but it existed before and only the file put into it
// is recorded. The folder assets is new and is listed with its file.
TEST_P(ExtractTarGz, ReceiptListsWhatThePackageCreatedButNotWhatWasThere) {
    TempDir dir;
    test::write_file(dir / "src/kestam_vornale", "product");
    test::write_file(dir / "src/assets/a.png", "png");
    test::write_file(dir / "src/shared/readme.txt", "package readme");
    ASSERT_EQ(test::run("tar", {"-czf", (dir / "p.tar.gz").string(), "-C", (dir / "src").string(), "."}), 0);
    const auto install = dir / "install";
    test::write_file(install / "shared/user.txt", "mine");
    test::write_file(install / "user_settings.ini", "mine");

    JobProbe probe;
    ASSERT_TRUE(test::extract_tar_gz(dir / "p.tar.gz", install, probe.reporter, GetParam()));
    EXPECT_EQ(test::recorded_paths(install),
              (std::vector<std::string>{"assets", "assets/a.png", "kestam_vornale", "shared/readme.txt"}));
}

TEST_P(ExtractTarGz, ADamagedArchiveFailsAndWhatWasUnpackedIsRecorded) {
    TempDir dir;
    test::write_file(dir / "src/a_first.txt", "unpacked before the damage");
    std::string noise(4 << 20, '\0');
    // A fixed seed gives the same bytes on each run. Random bytes hardly compress, so the archive
    // stays close to 4 MiB and half of it still ends inside the noise.
    std::mt19937 generator(7);
    for (char& c : noise) {
        c = static_cast<char>(generator());
    }
    test::write_file(dir / "src/b_noise.bin", noise);
    // The members are named one by one to fix their order: a_first.txt must lie wholly before the
    // cut.
    ASSERT_EQ(test::run("tar", {"-czf", (dir / "p.tar.gz").string(), "-C", (dir / "src").string(), "a_first.txt",
                                "b_noise.bin"}),
              0);
    fs::resize_file(dir / "p.tar.gz", fs::file_size(dir / "p.tar.gz") / 2);
    test::write_file(dir / "plain.tar.gz", "this is not compressed at all, and no tar either\n");
    fs::create_directories(dir / "install");

    JobProbe probe;
    Status result = test::extract_tar_gz(dir / "p.tar.gz", dir / "install", probe.reporter, GetParam());
    ASSERT_FALSE(result);
    // Only the start is compared, since the reason after it comes from whatever the reader noticed
    // first.
    EXPECT_EQ(result.error().substr(0, std::string(DAMAGED).size()), DAMAGED) << result.error();
    EXPECT_EQ(test::read_file(dir / "install/a_first.txt"), "unpacked before the damage");
    // The member that was cut off is not recorded, while the one finished before it is, so a
    // failed run still leaves a usable receipt.
    EXPECT_EQ(test::recorded_paths(dir / "install"), std::vector<std::string>{"a_first.txt"});

    result = test::extract_tar_gz(dir / "plain.tar.gz", dir / "install", probe.reporter, GetParam());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(DAMAGED) + "Unrecognized archive format");
    if (GetParam() == Arrival::Complete) {  // a download always has its file
        result = test::extract_tar_gz(dir / "missing.tar.gz", dir / "install", probe.reporter, GetParam());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Failed to open downloaded archive: No such file or directory");
    }
}

// The gzip trailer is the only check of the bytes inside a stored block, and the tar can end
// before the file does: every member's CRC-32 and length are checked, up to the last byte.
TEST_P(ExtractTarGz, EveryGzipMembersTrailerIsChecked) {
    TempDir dir;
    std::string noise(200000, '\0');
    std::mt19937 generator(11);
    for (char& c : noise) {
        c = static_cast<char>(generator());
    }
    test::write_file(dir / "src/kestam_vornale", "product");
    test::write_file(dir / "src/noise.bin", noise);  // random bytes: gzip keeps them in stored blocks
    const fs::path tar = dir / "p.tar";
    // The tar is made without compression first, so that the test can compress it whole or in two
    // pieces and knows where each gzip member ends.
    ASSERT_EQ(test::run("tar", {"-cf", tar.string(), "-C", (dir / "src").string(), "kestam_vornale", "noise.bin"}), 0);
    const std::string tar_bytes = test::read_file(tar);
    // Compresses bytes through the file "part", which each call overwrites, and returns the
    // result. It uses EXPECT because an ASSERT returns without a value and cannot stand in a
    // lambda that returns a string.
    const auto gzip = [&](const std::string& bytes, const std::string& name) {
        test::write_file(dir / "part", bytes);
        EXPECT_EQ(
            test::run("/bin/sh", {"-c", "gzip -c \"$0\" >\"$1\"", (dir / "part").string(), (dir / name).string()}), 0);
        return test::read_file(dir / name);
    };
    const std::string whole = gzip(tar_bytes, "whole.gz");
    // Two members split inside the noise, as `cat a.gz b.gz` makes them.
    const std::size_t split = tar_bytes.find(noise.substr(100000, 64));
    ASSERT_NE(split, std::string::npos);
    const std::string first = gzip(tar_bytes.substr(0, split), "first.gz");
    // Gzip members may simply follow one another and unpack to their joined contents, so the
    // reader has to go on after the first trailer.
    const std::string two = first + gzip(tar_bytes.substr(split), "second.gz");

    // Takes the bytes by value, so the original stays whole for the other cases. XOR with 0x20
    // changes exactly one bit, and at() throws if the position is out of range.
    const auto flipped = [](std::string bytes, std::size_t at) {
        bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x20);
        return bytes;
    };
    // Finding 64 noise bytes unchanged in the compressed file proves that they are stored. A flip
    // there still decodes without complaint, so only the CRC-32 can reveal it.
    const std::size_t stored = whole.find(noise.substr(150000, 64));
    ASSERT_NE(stored, std::string::npos) << "the noise is stored as it is";
    const std::string crc = "the gzip CRC-32 does not match the unpacked data";
    const std::string length = "the gzip length does not match the unpacked data";
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;  // after the damaged-package text; empty for success
    };
    // A gzip trailer is 8 bytes, the CRC-32 and then the length, 4 bytes each. So size - 8 is the
    // first CRC byte, and size - 2 and size - 4 lie in the length. In the joined file,
    // first.size() - 7 is the second CRC byte of the first member.
    const std::vector<Case> cases = {
        {"one member", whole, ""},
        {"two members", two, ""},
        {"a byte flipped in a stored block", flipped(whole, stored + 10), crc},
        {"a wrong CRC-32 in the trailer", flipped(whole, whole.size() - 8), crc},
        {"a wrong length in the trailer", flipped(whole, whole.size() - 2), length},
        {"a truncated trailer", whole.substr(0, whole.size() - 3), "the gzip data ends early"},
        {"no trailer", whole.substr(0, whole.size() - 8), "the gzip data ends early"},
        {"bytes after the last member", whole + "junk", "the gzip data is followed by bytes that are not gzip"},
        {"a wrong CRC-32 in the first of two members", flipped(two, first.size() - 7), crc},
        {"a wrong length in the last of two members", flipped(two, two.size() - 4), length},
        {"the second member cut short", two.substr(0, first.size() + 100), "the gzip data ends early"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = dir / "damaged.tar.gz";
        test::write_file(archive, c.bytes);
        // The damage is real: gzip itself refuses the file.
        EXPECT_EQ(test::run_capture("gzip", {"-t", archive.string()}).first == 0, c.expected.empty());
        const fs::path install = dir / "install";
        fs::remove_all(install);
        fs::create_directories(install);
        JobProbe probe;
        const Status result = test::extract_tar_gz(archive, install, probe.reporter, GetParam());
        EXPECT_EQ(result ? std::string() : result.error(), c.expected.empty() ? "" : DAMAGED + c.expected);
        if (c.expected.empty()) {
            EXPECT_TRUE(test::read_file(install / "noise.bin") == noise);
            // Checksum handling must not cost the final report: an intact archive, in one member
            // or two, still ends at exactly 1.
            EXPECT_EQ(test::extracting_fractions(probe.drain()).back(), 1.0F);
        }
    }
}

// The extractor does not create the installation folder itself. The expected text names that
// folder and not the member, which tells the user what is really missing.
TEST_P(ExtractTarGz, AMissingInstallationDirectoryFailsAtTheFirstMember) {
    TempDir dir;
    test::write_file(dir / "src/file", "x");
    ASSERT_EQ(test::run("tar", {"-czf", (dir / "p.tar.gz").string(), "-C", (dir / "src").string(), "file"}), 0);
    JobProbe probe;
    const Status result = test::extract_tar_gz(dir / "p.tar.gz", dir / "missing", probe.reporter, GetParam());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to create output file: " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vornale
