/*
 * Drives WritePipeline over a real temporary folder, through a ConfinedWriter and a journal that
 * can be told to refuse a name. Files go in as create_file, write_at and commit, and finish()
 * reports how the whole run ended. What the callback recorded is then compared with what stands in
 * the folder. The parameterised tests run the same steps with and without a thread of the
 * pipeline's own, so both ways must give the same result. The last test drops a pipeline without
 * calling finish().
 */
#include "archive/write_pipeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/safe_fs.hpp"
#include "support/files.hpp"

namespace vornale {
namespace {

using test::TempDir;

// Refuses the announcement numbered `refuse_at` (counting from 1; 0: never).
class RefusingJournal final : public safe_fs::CreationJournal {
public:
    explicit RefusingJournal(int refuse_at = 0) : refuse_at_(refuse_at) {}
    Status will_create(std::string_view /*relative*/) override {
        // The count is raised before it is compared, so the first announcement is number 1 and a
        // refuse_at of 0 matches none.
        return ++count_ == refuse_at_ ? fail("the journal is full") : Status{};
    }
    void not_created(std::string_view /*relative*/) override {}

private:
    int refuse_at_;
    int count_ = 0;
};

// The order of the members matters: the folder must exist before root opens it, and on destruction
// the descriptor is closed before the folder is removed.
struct Target {
    TempDir dir{"vornale-pipeline"};
    safe_fs::Fd root{open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

// More data than may wait at once, so that the handing side has to wait for the writing one.
std::string big_content() {
    // The excess over the limit is 300000 bytes, three pieces of the default size in
    // hand_over_file.
    std::string content(WritePipeline::QUEUED_BYTES + 3 * 100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The letters repeat every 26 bytes, and a piece of 100000 bytes is not a multiple of
        // that: the first piece begins with 'a' and the second with 'c', so neighbouring pieces
        // written in the wrong order change the content.
        content[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return content;
}

// Stops at the first step that is refused and returns its error, leaving the file without a
// commit. Empty content makes no write_at call but still creates and commits the file.
Status hand_over_file(WritePipeline& pipeline, const std::string& relative, const std::string& content,
                      std::size_t piece = 100000) {
    if (Status created = pipeline.create_file(relative, 0644); !created) {
        return created;
    }
    for (std::size_t at = 0; at < content.size(); at += piece) {
        // The last piece is cut to what is left: 250000 bytes go as 100000, 100000 and 50000.
        const std::size_t size = std::min(piece, content.size() - at);
        if (Status written = pipeline.write_at(at, content.data() + at, size); !written) {
            return written;
        }
    }
    return pipeline.commit();
}

class Pipelines : public testing::TestWithParam<bool> {};

// The flag reaches the pipeline as its last constructor argument; true means that it writes on a
// thread of its own. The lambda turns the flag into a readable test name.
INSTANTIATE_TEST_SUITE_P(ThreadedAndNot, Pipelines, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
    return param.param ? "OnItsOwnThread" : "OnTheCallersThread";
});

TEST_P(Pipelines, EveryStepIsDoneInTheOrderHandedOver) {
    Target target;
    RefusingJournal journal;
    safe_fs::ConfinedWriter writer(target.root.get(), journal, ".part-");
    std::vector<std::string> written;
    // The callback may run on another thread, so the list it fills is read only after finish() has
    // returned.
    WritePipeline pipeline(
        writer, [&](const std::string& relative) { written.push_back(relative); }, GetParam());

    const std::string big = big_content();
    ASSERT_TRUE(pipeline.make_directory("empty/folder"));
    ASSERT_TRUE(hand_over_file(pipeline, "data/big.bin", big));
    ASSERT_TRUE(pipeline.create_file("sparse", 0600));
    // Writing at 4 leaves a gap before the data and resize(10) adds four bytes after it; both must
    // read as zeros, which gives the ten bytes compared below. The commit then replaces mode 0600
    // by 0750.
    ASSERT_TRUE(pipeline.write_at(4, "xy", 2));
    ASSERT_TRUE(pipeline.resize(10));
    ASSERT_TRUE(pipeline.commit(0750));
    ASSERT_TRUE(pipeline.make_symlink("link", "data/big.bin"));
    ASSERT_TRUE(pipeline.make_hard_link("data/same.bin", "data/big.bin"));
    // Only to a file put in place here, and not to one a link has replaced since.
    ASSERT_TRUE(pipeline.make_hard_link("nothing", "elsewhere"));
    ASSERT_TRUE(hand_over_file(pipeline, "replaced", "first"));
    ASSERT_TRUE(pipeline.make_symlink("replaced", "data"));
    ASSERT_TRUE(pipeline.make_hard_link("nothing either", "replaced"));
    // Written a second time after data/same.bin was linked to it. The new content must arrive as a
    // new file under the old name: writing into the existing one would change data/same.bin too,
    // which is expected to keep the first content.
    ASSERT_TRUE(hand_over_file(pipeline, "data/big.bin", "second"));
    ASSERT_TRUE(pipeline.finish());

    // One entry for each file or link put in place, in order and with repeats: "replaced" comes
    // once as a file and once as a link. The folder and the two hard links that were not made are
    // missing from it.
    EXPECT_EQ(written, (std::vector<std::string>{"data/big.bin", "sparse", "link", "data/same.bin", "replaced",
                                                 "replaced", "data/big.bin"}));
    EXPECT_EQ(test::list_tree(target.dir.path()),
              (std::vector<std::string>{"data", "data/big.bin", "data/same.bin", "empty", "empty/folder", "link",
                                        "replaced", "sparse"}));
    EXPECT_EQ(test::read_file(target.dir / "data/same.bin"), big);
    EXPECT_EQ(test::read_file(target.dir / "data/big.bin"), "second");
    // The length is given because the text begins with NUL bytes, at which a plain literal would
    // end.
    EXPECT_EQ(test::read_file(target.dir / "sparse"), std::string("\0\0\0\0xy\0\0\0\0", 10));
    EXPECT_EQ(test::mode_of(target.dir / "sparse"), 0750U);
    EXPECT_TRUE(test::is_symlink(target.dir / "replaced"));
}

// A failure ends the writing at its step: nothing handed over later is done, the file it was
// writing goes, and the handing side learns it at its next step or at the end.
TEST_P(Pipelines, AFailedStepEndsTheWritingThere) {
    struct Case {
        const char* label;
        int refuse_at;  // 0: the failure is a folder that cannot be made
        const char* failure;
    };
    // In the first case "first" and "blocker" are announcements 1 and 2, so the refusal falls on
    // "third". In the second the journal refuses nothing, and "blocker", a plain file, stands
    // where "blocker/inside" needs a folder.
    const std::vector<Case> cases = {
        {"the journal refuses a name", 3, "the journal is full"},
        {"a file where a folder is needed", 0, "Failed to create output file: blocker: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Target target;
        RefusingJournal journal(c.refuse_at);
        safe_fs::ConfinedWriter writer(target.root.get(), journal, ".part-");
        std::vector<std::string> written;
        WritePipeline pipeline(
            writer, [&](const std::string& relative) { written.push_back(relative); }, GetParam());
        const std::string big = big_content();
        ASSERT_TRUE(hand_over_file(pipeline, "first", "one"));
        ASSERT_TRUE(hand_over_file(pipeline, "blocker", "not a folder"));
        Status handed = hand_over_file(pipeline, c.refuse_at != 0 ? "third" : "blocker/inside", big);
        // With a thread of its own the pipeline may accept steps before the failed one has been
        // tried. Up to 50 further files, 15 MB in all, give the failure time to come back; the
        // loop ends as soon as it does.
        for (int i = 0; handed && i < 50; ++i) {
            handed = hand_over_file(pipeline, "later/" + std::to_string(i), big.substr(0, 300000));
        }
        const Status finished = pipeline.finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), c.failure);
        // The handing side may or may not have seen the failure by now, so its error is checked
        // only if there is one. finish() has to report it in either case.
        if (!handed) {
            EXPECT_EQ(handed.error(), c.failure);
        }
        EXPECT_EQ(written, (std::vector<std::string>{"first", "blocker"}));
        // Neither a temporary ".part-" file nor a "later" folder may remain.
        EXPECT_EQ(test::list_tree(target.dir.path()), (std::vector<std::string>{"blocker", "first"}));
    }
}

TEST(WritePipeline, DroppedWithStepsWaitingItLeavesNoHalfWrittenFile) {
    Target target;
    RefusingJournal journal;
    safe_fs::ConfinedWriter writer(target.root.get(), journal, ".part-");
    std::vector<std::string> handed;
    {
        // The inner block destroys the pipeline before the folder is listed, and finish() is left
        // out on purpose: the destructor alone has to deal with waiting steps and with the file
        // still open.
        WritePipeline pipeline(writer, [](const std::string&) {});
        const std::string content = big_content().substr(0, 1000000);
        for (int i = 0; i < 40; ++i) {
            // Starting at 100 keeps the names equally long, f100 to f139, so their alphabetical
            // order is the order they were handed over in.
            handed.push_back("f" + std::to_string(100 + i));
            ASSERT_TRUE(hand_over_file(pipeline, handed.back(), content));
        }
        ASSERT_TRUE(pipeline.create_file("unfinished", 0644));
        ASSERT_TRUE(pipeline.write_at(0, content.data(), content.size()));
    }
    // Whatever was done before the drop is a start of what was handed over, each file whole.
    const std::vector<std::string> left = test::list_tree(target.dir.path());
    // Has to hold before the next line, which would otherwise step past the end of handed. With
    // "unfinished" or a temporary file left behind, either this check or the comparison fails.
    ASSERT_LE(left.size(), handed.size());
    EXPECT_EQ(left, std::vector<std::string>(handed.begin(), handed.begin() + static_cast<long>(left.size())));
    for (const std::string& name : left) {
        EXPECT_EQ(std::filesystem::file_size(target.dir / name), 1000000U) << name;
    }
}

}  // namespace
}  // namespace vornale
