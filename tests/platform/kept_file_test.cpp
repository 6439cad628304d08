#include "platform/kept_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* STORE = "ours/downloads";

void write_data(const KeptFile& kept, const std::string& text) {
    ASSERT_EQ(::pwrite(kept.fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

// The data files in the store.
std::vector<std::string> data_files(const fs::path& store) {
    std::vector<std::string> names;
    for (const std::string& name : test::list_tree(store)) {
        if (name.ends_with(".data")) {
            names.push_back(name);
        }
    }
    return names;
}

TEST(KeptFile, EachOwnerFindsItsOwnBytesAndNoOneElses) {
    TempDir cache;
    const fs::path parent = cache / "cache";  // made by the first open
    {
        auto kept = KeptFile::open(parent, STORE, "/home/ann/KESTAM VORNALE");
        ASSERT_TRUE(kept) << kept.error().describe();
        EXPECT_EQ(kept->size(), 0U);
        EXPECT_EQ(kept->note(), "");
        write_data(*kept, "first bytes");
        ASSERT_EQ(kept->set_note("about them"), 0);
        // One job per entry: a second user of the same owner is turned away while the first holds it.
        auto again = KeptFile::open(parent, STORE, "/home/ann/KESTAM VORNALE");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, EWOULDBLOCK);
    }
    EXPECT_EQ(test::mode_of(parent), 0700U);
    EXPECT_EQ(test::mode_of(parent / "ours"), 0700U);
    {
        auto kept = KeptFile::open(parent, STORE, "/home/ann/KESTAM VORNALE");
        ASSERT_TRUE(kept) << kept.error().describe();
        EXPECT_EQ(kept->size(), 11U);
        EXPECT_EQ(kept->note(), "about them");
        EXPECT_EQ(test::read_file(kept->path()), "first bytes");
        auto other = KeptFile::open(parent, STORE, "/home/ann/elsewhere");
        ASSERT_TRUE(other) << other.error().describe();
        EXPECT_EQ(other->size(), 0U);
        EXPECT_NE(other->path(), kept->path());
    }
    // The note names its owner: an entry whose note names another (as a collision of the names'
    // hashes would) is emptied rather than handed over.
    {
        auto kept = KeptFile::open(parent, STORE, "/home/ann/KESTAM VORNALE");
        ASSERT_TRUE(kept);
        const fs::path note = fs::path(kept->path()).replace_extension(".note");
        test::write_file(note, std::string("/home/bob/KESTAM VORNALE") + '\0' + "about them");
    }
    auto kept = KeptFile::open(parent, STORE, "/home/ann/KESTAM VORNALE");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 0U);
    EXPECT_EQ(kept->note(), "");
    kept->remove();
    // The last entry takes the store's folders with it; the cache folder was there before this use.
    EXPECT_FALSE(test::exists_no_follow(parent / "ours"));
    EXPECT_TRUE(test::exists_no_follow(parent));
}

TEST(KeptFile, TheStoreIsReachedWithoutFollowingLinks) {
    TempDir cache;
    TempDir elsewhere("elsewhere");
    fs::create_directories(cache / "ours");
    fs::create_directory_symlink(elsewhere.path(), cache / "ours/downloads");
    auto kept = KeptFile::open(cache.path(), STORE, "/home/ann/KESTAM VORNALE");
    ASSERT_FALSE(kept);
    EXPECT_TRUE(test::list_tree(elsewhere.path()).empty());

    // A data file that is a link is replaced, never written through.
    fs::remove(cache / "ours/downloads");
    {
        auto first = KeptFile::open(cache.path(), STORE, "owner");
        ASSERT_TRUE(first) << first.error().describe();
        const fs::path data = first->path();
        first->remove();
        fs::create_directories(data.parent_path());
        test::write_file(elsewhere / "precious", "keep me");
        fs::create_symlink(elsewhere / "precious", data);
    }
    auto second = KeptFile::open(cache.path(), STORE, "owner");
    ASSERT_TRUE(second) << second.error().describe();
    write_data(*second, "bytes");
    EXPECT_EQ(test::read_file(elsewhere / "precious"), "keep me");
    EXPECT_FALSE(test::is_symlink(second->path()));
}

TEST(KeptFile, TheStoreKeepsTheMostRecentlyUsedAndNeverOneInUse) {
    TempDir cache;
    const auto keep = [&cache](const std::string& owner, long used) {
        auto kept = KeptFile::open(cache.path(), STORE, owner);
        ASSERT_TRUE(kept) << kept.error().describe();
        write_data(*kept, "bytes");
        ASSERT_EQ(kept->set_note("note"), 0);
        // Distinct times of use, whatever the file system's clock resolution.
        const timespec times[2] = {{0, UTIME_OMIT}, {used, 0}};
        ASSERT_EQ(::futimens(kept->fd(), times), 0);
    };
    const auto sizes = [&cache] {
        std::vector<std::uintmax_t> found;
        for (const std::string& name : data_files(cache / STORE)) {
            found.push_back(fs::file_size(cache / STORE / name));
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    {
        auto held = KeptFile::open(cache.path(), STORE, "held");
        ASSERT_TRUE(held);
        write_data(*held, "held bytes");
        ASSERT_EQ(held->set_note("note"), 0);
        for (int i = 0; i < 6; ++i) {
            keep("owner " + std::to_string(i), 1'000'000 + i);
        }
        // The entry in use stays whatever its age, beside the newest others.
        EXPECT_EQ(sizes(), (std::vector<std::uintmax_t>{5, 5, 5, 5, 10}));
        held->remove();
    }
    keep("owner 5", 1'000'005);
    EXPECT_EQ(sizes(), std::vector<std::uintmax_t>(MAX_KEPT_FILES, 5));
    for (const auto& [owner, size] : {std::pair{"owner 4", 5U}, std::pair{"owner 1", 0U}, std::pair{"owner 0", 0U}}) {
        auto kept = KeptFile::open(cache.path(), STORE, owner);
        ASSERT_TRUE(kept) << kept.error().describe();
        EXPECT_EQ(kept->size(), size) << owner;
    }
}

}  // namespace
}  // namespace vornale
