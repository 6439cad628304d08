/*
 * Unpacks zip archives through test::extract_zip and checks the files, modes, progress reports,
 * receipt and failure texts that result. The archives come from test::make_zip, which takes a JSON
 * layout, or from 7-Zip for the methods that helper does not write. The fixtures carry an Arrival,
 * so an archive is read both as a complete file and as one still arriving; the two readers may
 * word a failure differently but must leave the same files. A run starts with a JobProbe, whose
 * reporter collects the fractions that the test drains afterwards.
 */
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"
#include "support/unpack_into.hpp"

namespace vornale {
namespace {

using test::Arrival;
using test::JobProbe;
using test::TempDir;

// About 300 KB of text: several blocks of the reader, compressible by every method.
const std::string TEXT = "VORNALE material graph 0123456789\n";
// TEXT is 34 bytes long, so 9000 copies make 306000 bytes.
constexpr int REPEAT = 9000;

// The content that both kinds of writer must reproduce: 7-Zip packs a file holding it, while
// make_zip gets the single line and a repeat count.
std::string repeated_text() {
    std::string out;
    for (int i = 0; i < REPEAT; ++i) {
        out += TEXT;
    }
    return out;
}

// Archives 7-Zip makes from a one-file directory, for the methods Python cannot write.
void make_7z_zip(const TempDir& dir, const std::string& switches, const std::filesystem::path& archive) {
    // The file sits in a folder named dir below src, so its entry is called dir/data.bin, the same
    // name the make_zip layouts use.
    test::write_file(dir / "src/dir/data.bin", repeated_text());
    // Running from inside src keeps the entry names relative. The archive path is used after that
    // cd, so it has to be absolute. The switches are joined into the command text so that the
    // shell can split several of them, while the paths travel as $0 and $1.
    const int code = test::run("/bin/sh", {"-c", "cd \"$0\" && 7zz a -tzip " + switches + " \"$1\" dir >/dev/null",
                                           (dir / "src").string(), archive.string()});
    // ASSERT needs a function returning void, and on failure it leaves only this helper, not the
    // test that called it.
    ASSERT_EQ(code, 0);
}

// The method is both the name handed to the writer and a part of the test's name, so it may hold
// only characters that GoogleTest accepts there.
struct MethodCase {
    std::string method;
    std::string writer;  // "zipfile", "raw" or "7zz"
};

class ZipMethods : public ::testing::TestWithParam<std::tuple<MethodCase, Arrival>> {};

// Packs the same content with one method per case and expects the same bytes back, so a difference
// points at the decoder for that method.
TEST_P(ZipMethods, EveryMethodTheReaderKnowsUnpacksByteForByte) {
    TempDir dir;
    const auto archive = dir / "package.zip";
    const auto& [c, arrival] = GetParam();
    if (c.writer == "7zz") {
        make_7z_zip(dir, "-mm=" + c.method, archive);
    } else {
        // The doubled backslash reaches the JSON as \n and becomes a line break when the layout is
        // parsed, so the entry's text equals TEXT.
        test::make_zip(archive, R"({"writer": ")" + c.writer + R"(", "entries": [
            {"name": "dir/data.bin", "text": ")" +
                                    std::string("VORNALE material graph 0123456789\\n") + R"(", "repeat": )" +
                                    std::to_string(REPEAT) + R"(, "method": ")" + c.method + R"("}]})");
    }
    std::filesystem::create_directories(dir / "install");
    JobProbe probe;
    const Status result = test::extract_zip(archive, dir / "install", probe.reporter, arrival);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(dir / "install/dir/data.bin"), repeated_text());
    const auto reports = probe.drain();
    // 7-Zip also stores an entry for the folder dir, which makes two entries and the fractions 1/2
    // and 2/2. The other writers store just the file.
    EXPECT_EQ(test::describe_all(reports), c.writer == "7zz" ? "Extracting(0.5), Extracting(1)" : "Extracting(1)");
    // Each report must ask for exactly one repaint, or the window would miss progress or redraw
    // for nothing.
    EXPECT_EQ(probe.repaint->count.load(), static_cast<int>(reports.size()));
}

// Combines eight methods with two arrivals into 16 tests.
INSTANTIATE_TEST_SUITE_P(
    Methods, ZipMethods,
    ::testing::Combine(::testing::Values(MethodCase{"stored", "zipfile"}, MethodCase{"deflate", "zipfile"},
                                         MethodCase{"bzip2", "zipfile"}, MethodCase{"lzma", "zipfile"},
                                         MethodCase{"xz", "raw"}, MethodCase{"zstd", "raw"}, MethodCase{"PPMd", "7zz"},
                                         MethodCase{"Deflate64", "7zz"}),
                       ::testing::Values(Arrival::Complete, Arrival::Arriving)),
    [](const auto& test_info) {
        return std::get<0>(test_info.param).method + test::arrival_name(std::get<1>(test_info.param));
    });

// The package as a complete file and as a download that arrives: the same entries, the same
// progress.
class ExtractZip : public ::testing::TestWithParam<Arrival> {};

INSTANTIATE_TEST_SUITE_P(Arrivals, ExtractZip, ::testing::Values(Arrival::Complete, Arrival::Arriving),
                         [](const auto& test_info) { return test::arrival_name(test_info.param); });

// Mixes absolute names, drive letters, backslashes and dot segments. In the JSON a doubled
// backslash is a single one, so "win\\" is the folder win followed by a backslash. Names that
// climb out are dropped without failing the run, and the rest are reduced to a path inside the
// folder.
TEST_P(ExtractZip, NamesAreMadeSafeAndSkippedEntriesSendNoReport) {
    TempDir dir;
    const auto archive = dir / "names.zip";
    const auto install = dir / "install";
    test::make_zip(archive, R"({"entries": [
        {"name": "../evil.txt", "text": "evil"},
        {"name": "/abs.txt", "text": "abs"},
        {"name": "C:\\drive.txt", "text": "drive"},
        {"name": "a/../b.txt", "text": "b"},
        {"name": "./x//y.txt", "text": "y"},
        {"name": "p\\q.txt", "text": "q"},
        {"name": "win\\", "text": ""},
        {"name": "win\\inside.txt", "text": "inside"},
        {"name": "..\\..\\evil2.txt", "text": "evil"},
        {"name": "\u00fcn\u00ef/x.txt", "text": "utf"},
        {"name": "only/parents/made.txt", "text": "deep"}]})");
    std::filesystem::create_directories(install);
    JobProbe probe;
    const Status result = test::extract_zip(archive, install, probe.reporter, GetParam());
    ASSERT_TRUE(result) << result.error();

    // a/../b.txt becomes b.txt and leaves no folder a behind. The folders only and only/parents
    // have no entries and are made for the file below them. The accented name comes last because
    // its first UTF-8 byte is above the ASCII letters.
    EXPECT_EQ(test::list_tree(install),
              (std::vector<std::string>{".vornale_receipt", "abs.txt", "b.txt", "drive.txt", "only", "only/parents",
                                        "only/parents/made.txt", "p", "p/q.txt", "win", "win/inside.txt", "x",
                                        "x/y.txt", "\u00fcn\u00ef", "\u00fcn\u00ef/x.txt"}));
    EXPECT_FALSE(test::exists_no_follow(dir / "evil.txt"));
    // Two steps up from install is the parent of the temporary folder, so that is where
    // ..\..\evil2.txt would have landed.
    EXPECT_FALSE(test::exists_no_follow(dir.path().parent_path() / "evil2.txt"));
    EXPECT_EQ(test::read_file(install / "win/inside.txt"), "inside");
    EXPECT_EQ(test::read_file(install / "x/y.txt"), "y");

    // Entries 0 and 8 of 11 are skipped: no report for them, and the others keep their index.
    const std::vector<float> expected = {2 / 11.0F, 3 / 11.0F, 4 / 11.0F,  5 / 11.0F, 6 / 11.0F,
                                         7 / 11.0F, 8 / 11.0F, 10 / 11.0F, 11 / 11.0F};
    EXPECT_EQ(test::extracting_fractions(probe.drain()), expected);
    // Eleven entries less the two skipped ones leave nine reports, with one repaint for each.
    EXPECT_EQ(probe.repaint->count.load(), 9);
    // UTF-8 names needed a UTF-8 character type only on the job's own thread.
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

// The fractions depend on the total number of entries, which must be found whether the archive
// ends in a plain record, a zip64 one, a comment or extra bytes. A wrong total shows at once: with
// 5 in place of 4 the first report would be 0.2.
TEST_P(ExtractZip, ProgressCountsEveryEntryWhateverFormTheEndRecordTakes) {
    // Each form is pasted into the JSON object ahead of "entries", so it has to be empty or end
    // with a comma.
    const std::vector<std::string> end_forms = {"", R"("zip64_end": true,)",
                                                R"("comment": "built by the release pipeline",)",
                                                R"("trailing": "bytes after the end record",)"};
    for (const std::string& form : end_forms) {
        SCOPED_TRACE(form);
        TempDir dir;
        test::make_zip(dir / "p.zip", "{" + form + R"( "entries": [{"name": "a", "text": "1"},
            {"name": "b/", "text": ""}, {"name": "b/c", "text": "3"}, {"name": "d", "text": "4"}]})");
        std::filesystem::create_directories(dir / "install");
        JobProbe probe;
        const Status result = test::extract_zip(dir / "p.zip", dir / "install", probe.reporter, GetParam());
        ASSERT_TRUE(result) << result.error();
        // The folder entry b/ counts like a file, so four entries give steps of a quarter.
        EXPECT_EQ(test::extracting_fractions(probe.drain()), (std::vector<float>{0.25F, 0.5F, 0.75F, 1.0F}));
        EXPECT_EQ(test::read_file(dir / "install/b/c"), "3");
    }
}

// Unlike the tar extractor, this one ignores the stored modes: 493 is 0755, yet tool ends up as
// 0644. An entry marked as a symbolic link becomes an ordinary file whose content is the link's
// target.
TEST_P(ExtractZip, WritesPlainFilesWithDefaultModes) {
    TempDir dir;
    const auto archive = dir / "modes.zip";
    const auto install = dir / "install";
    test::make_zip(archive, R"({"entries": [
        {"name": "tool", "text": "#!/bin/sh\n", "mode": 493},
        {"name": "link", "text": "../../etc/passwd", "symlink": true},
        {"name": "empty", "text": ""},
        {"name": "docs/", "text": ""}]})");
    std::filesystem::create_directories(install);
    // With the umask at 022, new files get 0644 and new folders 0755 on any machine. The old value
    // returns before the first ASSERT can end the test.
    const mode_t old_mask = umask(022);
    JobProbe probe;
    const Status result = test::extract_zip(archive, install, probe.reporter, GetParam());
    umask(old_mask);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::mode_of(install / "tool"), 0644U);
    // No link may be created here, as later entries could otherwise be led through it. The target
    // text is kept as file content, so nothing is lost silently.
    EXPECT_FALSE(test::is_symlink(install / "link"));
    EXPECT_EQ(test::read_file(install / "link"), "../../etc/passwd");
    EXPECT_EQ(test::mode_of(install / "link"), 0644U);
    EXPECT_EQ(test::read_file(install / "empty"), "");
    EXPECT_EQ(test::mode_of(install / "docs"), 0755U);
}

// Besides the forms noted at the field, archive may be "7zz-corrupt:" with switches, or one of the
// words missing, not-a-zip and empty-file. Any other text is handed to make_zip as a layout. The
// label becomes part of the test's name, hence the underscores.
struct FailureCase {
    std::string label;
    std::string archive;                   // make_zip layout, or "7zz:<switches>" for a 7-Zip archive
    std::string expected;                  // the whole failure text, or its start when it ends in "..."
    std::vector<std::string> left_behind;  // files that must exist afterwards
    std::string arriving_expected = {};    // where the reader of an arriving package says otherwise
};

class ZipFailures : public ::testing::TestWithParam<std::tuple<FailureCase, Arrival>> {};

TEST_P(ZipFailures, EndsWithTheStepsFailureText) {
    const auto& [c, arrival] = GetParam();
    if (arrival == Arrival::Arriving && c.archive == "missing") {
        GTEST_SKIP() << "a download always has its file";
    }
    // The arriving reader's own text applies only where a case provides one; an empty string means
    // that both readers must say the same.
    const std::string& expected =
        arrival == Arrival::Arriving && !c.arriving_expected.empty() ? c.arriving_expected : c.expected;
    TempDir dir;
    const auto archive = dir / "bad.zip";
    // rfind with position 0 looks only at the start of the string, so this is a prefix test. The
    // two 7-Zip prefixes differ at their fourth character, so neither can match the other's cases.
    if (c.archive.rfind("7zz:", 0) == 0) {
        make_7z_zip(dir, c.archive.substr(4), archive);
    } else if (c.archive.rfind("7zz-corrupt:", 0) == 0) {
        make_7z_zip(dir, c.archive.substr(12), archive);
        std::string bytes = test::read_file(archive);
        // XOR with a value other than zero is certain to change the byte, so the archive really
        // differs from the one 7-Zip made.
        bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x55);
        test::write_file(archive, bytes);
    } else if (c.archive == "not-a-zip") {
        test::write_file(archive, "this is plain text, no archive at all\n");
    } else if (c.archive == "empty-file") {
        test::write_file(archive, "");
    } else if (c.archive != "missing") {
        // For "missing" no branch writes anything, so the extractor is given a path with no file
        // behind it.
        test::make_zip(archive, c.archive);
    }
    std::filesystem::create_directories(dir / "install");
    JobProbe probe;
    const Status result = test::extract_zip(archive, dir / "install", probe.reporter, arrival);
    ASSERT_FALSE(result);
    // The three dots are a marker and not part of the message. "Failed to read zip archive: ..."
    // has 31 characters, of which the first 28 are compared, because the rest is the library's
    // wording.
    if (expected.ends_with("...")) {
        EXPECT_EQ(result.error().substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3))
            << result.error();
    } else {
        EXPECT_EQ(result.error(), expected);
    }
    // Entries finished before the failure stay on disk; a failed run does not clean up after
    // itself.
    for (const std::string& file : c.left_behind) {
        EXPECT_TRUE(test::exists_no_follow(dir / "install" / file)) << file;
    }
}

// Bad data is reported at the write step for a complete file but at the extract step for an
// arriving one, so those cases carry two texts. The two "in place of" cases need their entry
// order: the first entry takes the name a as a file or a folder, and the second then needs it to
// be the other kind.
INSTANTIATE_TEST_SUITE_P(
    Failures, ZipFailures,
    ::testing::Combine(
        ::testing::Values(
            FailureCase{"missing", "missing", "Failed to open downloaded archive: No such file or directory", {}},
            FailureCase{"not_a_zip", "not-a-zip", "Failed to read zip archive: ...", {}},
            FailureCase{"empty_file", "empty-file", "Failed to read zip archive: ...", {}},
            FailureCase{
                "encrypted", "7zz:-pSecret", "Failed to extract file from zip: Passphrase required for this entry", {}},
            FailureCase{"bad_crc_stored",
                        R"({"writer": "zipfile", "entries": [{"name": "first.txt", "text": "ok"},
                        {"name": "second.txt", "text": "checksum me ", "repeat": 50, "method": "stored", "corrupt": true}]})",
                        "Failed to write extracted file: ZIP bad CRC...",
                        {"first.txt"},
                        "Failed to extract file from zip: ZIP bad CRC"},
            FailureCase{"damaged_deflate",
                        R"({"entries": [{"name": "first.txt", "text": "ok"},
                        {"name": "noise.bin", "random": 200000, "method": "deflate", "corrupt": true}]})",
                        "Failed to write extracted file: ...",
                        {"first.txt"},
                        "Failed to extract file from zip: ..."},
            FailureCase{"file_in_place_of_directory",
                        R"({"entries": [{"name": "a", "text": "file"}, {"name": "a/b", "text": "below a file"}]})",
                        "Failed to create output file: a: Not a directory",
                        {"a"}},
            FailureCase{"folder_in_place_of_file",
                        R"({"entries": [{"name": "a/b", "text": "file"}, {"name": "a", "text": "over a folder"}]})",
                        "Failed to create output file: a: Is a directory",
                        {"a/b"}},
            FailureCase{"damaged_deflate64", "7zz-corrupt:-mm=Deflate64", "Failed to write extracted file: ...", {}}),
        ::testing::Values(Arrival::Complete, Arrival::Arriving)),
    [](const auto& test_info) {
        return std::get<0>(test_info.param).label + test::arrival_name(std::get<1>(test_info.param));
    });

// Names that clean to nothing name the installation folder itself: such entries are skipped like
// names that climb out, whatever kind of entry they are.
TEST_P(ExtractZip, EntriesWhoseNamesCleanToNothingAreSkipped) {
    // Covers a bare drive, dot names, a/.. which cancels itself out, a lone slash and a server
    // share. kept.txt sits among them to show that the run goes on past skipped entries.
    TempDir dir;
    test::make_zip(dir / "p.zip", R"({"writer": "raw", "entries": [
        {"name": "C:", "text": "x"}, {"name": ".", "text": "x"}, {"name": "a/..", "text": "x"},
        {"name": "./", "text": ""}, {"name": "/", "text": ""}, {"name": "kept.txt", "text": "kept"},
        {"name": "\\\\server\\share", "text": "x"}]})");
    std::filesystem::create_directories(dir / "install");
    JobProbe probe;
    const Status result = test::extract_zip(dir / "p.zip", dir / "install", probe.reporter, GetParam());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::list_tree(dir / "install"), (std::vector<std::string>{".vornale_receipt", "kept.txt"}));
    // kept.txt is the sixth of seven entries, so the only report is 6/7. The last entry is
    // skipped, and no closing report of 1 is made up for it.
    EXPECT_EQ(test::extracting_fractions(probe.drain()), std::vector<float>{6 / 7.0F});
}

// Deflate64 entries are found through the central directory by the offset of their local header,
// among entries of other methods and in whatever order the directory lists them.
TEST_P(ExtractZip, Deflate64EntriesAmongOthersUnpackByteForByte) {
    TempDir dir;
    const auto archive = dir / "mixed.zip";
    test::write_file(dir / "src/first/data.bin", repeated_text());
    test::write_file(dir / "src/second.txt", std::string(200000, 'z'));
    test::write_file(dir / "src/tail/plain.txt", "added later with Deflate");
    // 7-Zip writes the first entries with Deflate64, then zip adds one to the same file with its
    // own method. The && makes the exit code cover both steps, so a failure of either tool stops
    // the test here.
    ASSERT_EQ(test::run("/bin/sh", {"-c",
                                    "cd \"$0\" && 7zz a -tzip -mm=Deflate64 \"$1\" first second.txt >/dev/null && "
                                    "zip -q \"$1\" tail/plain.txt",
                                    (dir / "src").string(), archive.string()}),
              0);
    std::filesystem::create_directories(dir / "install");
    JobProbe probe;
    const Status result = test::extract_zip(archive, dir / "install", probe.reporter, GetParam());
    ASSERT_TRUE(result) << result.error();
    // Content is compared for entries on both sides of the change of method, since a wrong offset
    // would yield another entry's data or none.
    EXPECT_EQ(test::read_file(dir / "install/first/data.bin"), repeated_text());
    EXPECT_EQ(test::read_file(dir / "install/second.txt"), std::string(200000, 'z'));
    EXPECT_EQ(test::read_file(dir / "install/tail/plain.txt"), "added later with Deflate");
    const std::vector<float> fractions = test::extracting_fractions(probe.drain());
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0F);
}

// No entries means nothing to count, so the run succeeds without even a closing report of 1.
// Callers cannot rely on a final fraction to learn that the job is over.
TEST_P(ExtractZip, AnEmptyArchiveSucceedsWithoutReports) {
    TempDir dir;
    test::make_zip(dir / "empty.zip", R"({"entries": []})");
    JobProbe probe;
    const Status result = test::extract_zip(dir / "empty.zip", dir.path(), probe.reporter, GetParam());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(probe.drain().empty());
}

TEST_P(ExtractZip, AnInstallationDirectoryThatCannotExistFails) {
    TempDir dir;
    test::write_file(dir / "plain_file", "x");
    test::make_zip(dir / "p.zip", R"({"entries": [{"name": "d/", "text": ""}, {"name": "f", "text": "x"}]})");
    JobProbe probe;
    // The path runs through an ordinary file, so the folder can neither be opened nor created.
    const auto install = dir / "plain_file/install";
    const Status result = test::extract_zip(dir / "p.zip", install, probe.reporter, GetParam());
    ASSERT_FALSE(result);
    // The message names the whole installation path, whereas a problem inside the folder is
    // reported with the path relative to it.
    EXPECT_EQ(result.error(), "Failed to create output file: " + install.string() + ": Not a directory");
}

// A link inside the installation directory, left by an earlier package or made by the user,
// must not carry a write or a directory creation outside.
TEST_P(ExtractZip, NeverWritesThroughALinkInTheInstallationDirectory) {
    TempDir dir;
    const auto install = dir / "install";
    const auto outside = dir / "outside";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(outside);
    test::write_file(outside / "target.txt", "precious");
    // Two kinds of link are set up: escape stands for a folder on the way to a file, and leaf.txt
    // stands in the place of the file itself. The first must stop a write, and the second must
    // give way to it.
    std::filesystem::create_directory_symlink(outside, install / "escape");
    std::filesystem::create_symlink(outside / "target.txt", install / "leaf.txt");
    test::make_zip(dir / "p.zip", R"({"entries": [
        {"name": "escape/sub/", "text": ""},
        {"name": "leaf.txt", "text": "from the package"},
        {"name": "escape/payload.txt", "text": "payload"}]})");
    JobProbe probe;
    const Status result = test::extract_zip(dir / "p.zip", install, probe.reporter, GetParam());
    ASSERT_FALSE(result);
    // leaf.txt is replaced although it comes after escape/sub/ in the archive, so the refused
    // folder entry did not end the run. It is the file escape/payload.txt that does.
    EXPECT_EQ(result.error(), "Failed to create output file: escape is a symbolic link");
    // Also proves that no folder named sub was made on the far side of the link.
    EXPECT_EQ(test::list_tree(outside), std::vector<std::string>{"target.txt"});
    EXPECT_EQ(test::read_file(outside / "target.txt"), "precious");
    // The link in the file's own place was replaced by the package's file.
    EXPECT_FALSE(test::is_symlink(install / "leaf.txt"));
    EXPECT_EQ(test::read_file(install / "leaf.txt"), "from the package");
    EXPECT_TRUE(test::is_symlink(install / "escape"));
}

TEST_P(ExtractZip, ReceiptListsWhatWasWrittenAlsoAfterAFailure) {
    TempDir dir;
    const auto install = dir / "install";
    std::filesystem::create_directories(install / "existing");
    // The third entry fails its checksum, which splits the list: the two before it must be in the
    // receipt, and never.txt after it must not be reached.
    test::make_zip(dir / "p.zip", R"({"entries": [
        {"name": "existing/new.txt", "text": "1"},
        {"name": "fresh/deeper/file.txt", "text": "2"},
        {"name": "broken.txt", "text": "checksum me ", "repeat": 50, "method": "stored", "corrupt": true},
        {"name": "never.txt", "text": "3"}]})");
    JobProbe probe;
    ASSERT_FALSE(test::extract_zip(dir / "p.zip", install, probe.reporter, GetParam()));
    // Reads the receipt through the same functions the program has for it, starting from an opened
    // root folder, so the file on disk must be complete and readable after the failure.
    const auto root = safe_fs::open_root(install);
    ASSERT_TRUE(root);
    const auto recorded = read_receipt(root->get());
    ASSERT_TRUE(recorded);
    // The directory that was there before is the user's, not the package's; the file that failed
    // never took its place.
    EXPECT_EQ(*recorded,
              (std::vector<std::string>{"existing/new.txt", "fresh", "fresh/deeper", "fresh/deeper/file.txt"}));
    // A file whose data turns out to be bad must not be left under its final name, where it could
    // be taken for a good one.
    EXPECT_FALSE(test::exists_no_follow(install / "broken.txt"));
}

}  // namespace
}  // namespace vornale
