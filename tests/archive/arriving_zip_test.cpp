// A ZIP package unpacked while it arrives ends as the same package unpacked once complete, or
// fails; what cannot be read as it arrives waits for the complete file.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/extract.hpp"
#include "base/package_stream.hpp"
#include "install/unpack_policy.hpp"
#include "platform/confined_writer.hpp"
#include "product/product.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::JobProbe;
using test::TempDir;

namespace fs = std::filesystem;

// Unpacks `input` into `folder` with the product's own unpack options, so the arriving and the
// complete runs differ only in where their bytes come from. The folder has to exist before `open`,
// which does not create it. `root` and `journal` are declared before `writer`, so they outlive the
// writer that uses them.
Expected<Unpacked> unpack_into(const ArchiveInput& input, const fs::path& folder, JobReporter& reporter) {
    fs::create_directories(folder);
    const safe_fs::Fd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    safe_fs::NoJournal journal;
    safe_fs::ConfinedWriter writer(root.get(), journal, ".part-");
    return unpack_archive(input, writer, reporter, package_unpack_options());
}

// The package as a download that has ended with all of it, or that broke after `broken_at` bytes.
Expected<Unpacked> unpack_arriving(const fs::path& archive, const fs::path& folder, std::uint64_t broken_at = 0) {
    // The stream reaches its final state before the unpack starts, so no second thread is needed.
    // A `broken_at` of 0 means no break, so a break at byte 0 cannot be asked for here.
    PackageStream stream;
    stream.started(archive);
    // The file on disk is whole even in this case. Only the count told to the stream says how much
    // has arrived, and the unpack has to respect it.
    if (broken_at > 0) {
        stream.grew(broken_at);
        stream.broke();
    } else {
        // `grew` takes the total received so far, not an increment.
        stream.grew(fs::file_size(archive));
        stream.complete();
    }
    JobProbe probe;
    // The path is left empty, so the stream is the one source the unpack is given.
    return unpack_into({ArchiveKind::Zip, {}, &stream}, folder, probe.reporter);
}

// Renders a tree as text so that two trees can be compared as strings. A regular file "a" holding
// "x" gives the line "a = x".
std::string contents(const fs::path& folder) {
    std::string out;
    for (const std::string& relative : test::list_tree(folder)) {
        out += relative;
        // `symlink_status` does not follow links, so a link is listed by name alone, as a folder
        // is, and not with its target's content.
        if (fs::is_regular_file(fs::symlink_status(folder / relative))) {
            out += " = " + test::read_file(folder / relative);
        }
        out += "\n";
    }
    return out;
}

// Polls for observable state, for as long as a busy machine could need.
bool eventually(const std::function<bool()>& holds) {
    // 12000 sleeps of 5 ms give at least 60 seconds before giving up, while a condition that
    // already holds costs no sleep.
    for (int i = 0; i < 12000 && !holds(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asks once more, so a state reached during the last sleep still counts.
    return holds();
}

// The seed is fixed, so each run gets the same text. Values 0 to 89 added to '!' give the
// printable characters '!' to 'z'.
std::string random_text(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : out) {
        state = state * 1103515245U + 12345U;
        c = static_cast<char>('!' + (state >> 16) % 90);
    }
    return out;
}

// Unpacks each archive first as it arrives and then from the complete file, into separate folders,
// and compares the two trees. The complete run serves as the reference, so the cases need no
// listing of expected files.
TEST(ArrivingZip, EndsAsTheCompletePackageWouldOrFails) {
    struct Case {
        const char* label;
        std::string layout;   // make_zip's, or a command that writes "$1"
        std::string failure;  // of the arriving unpack; empty: as the complete package
    };
    // Holds the bare entries without the enclosing array, so that each layout can wrap them with
    // its own options.
    const std::string plain =
        R"({"name": "kestam_vornale", "text": "program"}, {"name": "docs/", "text": ""},
           {"name": "docs/manual.txt", "text": "manual ", "repeat": 5000}, {"name": "empty.txt", "text": ""},
           {"name": "data/table.bin", "random": 70000, "method": "stored"})";
    const std::vector<Case> cases = {
        {"sizes in the local headers", R"({"entries": [)" + plain + "]}", ""},
        {"data descriptors after Deflate data", R"({"streamed": true, "entries": [)" + plain + "]}", ""},
        {"no entries at all", R"({"entries": []})", ""},
        // Where an entry cannot be read as it arrives, the rest comes from the complete file.
        {"a stored entry with a data descriptor",
         R"({"streamed": true, "entries": [{"name": "first.txt", "text": "deflated ", "repeat": 100},
            {"name": "stored.bin", "text": "PK\u0007\b looks like a descriptor", "method": "stored"},
            {"name": "last.txt", "text": "after"}]})",
         ""},
        {"a name in another charset",
         R"({"entries": [{"name": "plain.txt", "text": "a"}, {"name": "caf\u00e9.txt", "text": "b"},
            {"name": "z.txt", "text": "c"}]})",
         ""},
        {"Deflate64", "7zz", ""},
        {"a central directory that names another entry",
         R"({"directory_names": {"docs/manual.txt": "docs/MANUAL.txt"}, "entries": [)" + plain + "]}",
         "Failed to read zip archive: its central directory does not match its entries"},
        {"a central directory that disagrees after an entry left to it",
         R"({"streamed": true, "directory_names": {"first.txt": "FIRST.txt"},
            "entries": [{"name": "first.txt", "text": "a"}, {"name": "stored.bin", "text": "b", "method": "stored"}]})",
         "Failed to read zip archive: its central directory does not match its entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path archive = dir / "p.zip";
        if (c.layout == "7zz") {
            test::write_file(dir / "src/first/data.bin", random_text(300000));
            test::write_file(dir / "src/tail/plain.txt", "added later with Deflate");
            // `sh -c` hands the first argument after the script to it as $0 and the next as $1,
            // here the source folder and the archive. Two tools write to the same archive, so it
            // holds a Deflate64 entry beside one that `zip` made.
            ASSERT_EQ(test::run("/bin/sh", {"-c",
                                            "cd \"$0\" && zip -q \"$1\" tail/plain.txt && "
                                            "7zz a -tzip -mm=Deflate64 \"$1\" first >/dev/null",
                                            (dir / "src").string(), archive.string()}),
                      0);
        } else {
            test::make_zip(archive, c.layout);
        }
        const auto arriving = unpack_arriving(archive, dir / "arriving");
        // A case with a failure text ends here. It says nothing about how the complete package
        // would unpack.
        if (!c.failure.empty()) {
            ASSERT_FALSE(arriving);
            EXPECT_EQ(arriving.error(), c.failure);
            continue;
        }
        JobProbe probe;
        const auto complete = unpack_into({ArchiveKind::Zip, archive, nullptr}, dir / "complete", probe.reporter);
        ASSERT_TRUE(complete) << complete.error();
        ASSERT_TRUE(arriving) << arriving.error();
        EXPECT_EQ(arriving->holds_product, complete->holds_product);
        EXPECT_EQ(contents(dir / "arriving"), contents(dir / "complete"));
        // Two empty trees would compare equal, so an empty result is accepted only for the layout
        // that has no entries.
        EXPECT_FALSE(contents(dir / "complete").empty() && c.layout != R"({"entries": []})");
    }
}

// Breaks the download early, halfway and 30 bytes before its end. The tail of a ZIP with two
// entries, its central directory and end record, is longer than 30 bytes, so in the last case the
// data of both entries has arrived and the unpack must still fail.
TEST(ArrivingZip, ADownloadThatBreaksOffFailsAtTheMissingBytes) {
    TempDir dir;
    const fs::path archive = dir / "p.zip";
    test::make_zip(archive, R"({"entries": [{"name": "a.bin", "random": 300000, "method": "stored"},
                                           {"name": "b.bin", "random": 300000}]})");
    for (const std::uint64_t at : {std::uint64_t{100}, fs::file_size(archive) / 2, fs::file_size(archive) - 30}) {
        SCOPED_TRACE(at);
        const auto unpacked = unpack_arriving(archive, dir / ("out" + std::to_string(at)), at);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), "Failed to read zip archive: the download ended before the package was complete");
    }
}

// The entries are written while later bytes are still to come.
TEST(ArrivingZip, EntriesAreWrittenBeforeTheDownloadEnds) {
    TempDir dir;
    const fs::path archive = dir / "p.zip";
    test::make_zip(archive, R"({"entries": [{"name": "first.txt", "text": "early"},
                                           {"name": "big.bin", "random": 3000000, "method": "stored"}]})");
    PackageStream stream;
    stream.started(archive);
    // Announces everything but the last byte and leaves the stream open, so the first entry can be
    // read while the package is still incomplete.
    stream.grew(fs::file_size(archive) - 1);
    // Needs some starting value; the thread overwrites it with the real result.
    Expected<Unpacked> unpacked = fail(std::string());
    std::thread unpacker([&] {
        JobProbe probe;
        unpacked = unpack_into({ArchiveKind::Zip, {}, &stream}, dir / "out", probe.reporter);
    });
    // The outcome is kept and checked after the join. A failing ASSERT here would return while the
    // thread is still joinable, and its destructor would end the whole program.
    const bool early = eventually([&] { return fs::exists(dir / "out/first.txt"); });
    // The unpacker may be waiting for this last byte, so the stream has to end before the join.
    stream.grew(fs::file_size(archive));
    stream.complete();
    // `unpacked` is written by the other thread, so it may be read only after the join.
    unpacker.join();
    EXPECT_TRUE(early);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(test::read_file(dir / "out/first.txt"), "early");
}

}  // namespace
}  // namespace vornale
