#include "archive/read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vornale {
namespace {

// A producer of `count` blocks, each filled with its number and one byte long per number; then
// the end, or `error` when it is not empty.
ReadAhead::Produce numbered(int count, std::string error, std::atomic<int>* calls = nullptr) {
    return [count, error, calls, made = 0](std::vector<char>& into, ReadAhead::Position& at,
                                           const std::stop_token&) mutable -> Expected<std::size_t> {
        if (calls != nullptr) {
            ++*calls;
        }
        if (made == count) {
            if (!error.empty()) {
                return fail(error);
            }
            return std::size_t{0};
        }
        ++made;
        std::fill(into.begin(), into.end(), static_cast<char>(made));
        at = {static_cast<std::uint64_t>(made) * 10, made == count ? 99U : 0U};
        return static_cast<std::size_t>(made);
    };
}

TEST(ReadAhead, HandsOverEveryBlockInOrderThenTheEndOrTheFailure) {
    for (const std::string error : {"", "the gzip data ends early"}) {
        SCOPED_TRACE(error);
        ReadAhead ahead(numbered(9, error), 16, {});
        ReadAhead::Position at;
        for (int n = 1; n <= 9; ++n) {
            const void* block = nullptr;
            auto got = ahead.next(&block, at);
            ASSERT_TRUE(got) << got.error();
            ASSERT_EQ(*got, static_cast<std::size_t>(n));
            EXPECT_EQ(static_cast<const char*>(block)[0], static_cast<char>(n));
            EXPECT_EQ(at.consumed, static_cast<std::uint64_t>(n) * 10);
        }
        EXPECT_EQ(at.total, 99U);
        for (int again = 0; again < 2; ++again) {
            const void* block = nullptr;
            auto last = ahead.next(&block, at);
            EXPECT_EQ(last ? std::string() : last.error(), error);
            if (last) {
                EXPECT_EQ(*last, 0U);
            }
        }
    }
}

// The block the reader holds stays as it was while the thread fills every other one.
TEST(ReadAhead, NeverWritesTheBlockTheReaderHolds) {
    std::atomic<int> calls = 0;
    ReadAhead ahead(numbered(20, "", &calls), 64, {});
    ReadAhead::Position at;
    const void* held = nullptr;
    ASSERT_EQ(*ahead.next(&held, at), 1U);
    // The thread fills the other slots and then waits for one to come back.
    while (calls.load() < 4) {
        std::this_thread::yield();
    }
    const std::string copy(static_cast<const char*>(held), 64);
    EXPECT_EQ(copy, std::string(64, '\1'));
    for (int n = 2; n <= 20; ++n) {
        const void* block = nullptr;
        ASSERT_EQ(*ahead.next(&block, at), static_cast<std::size_t>(n));
        EXPECT_EQ(std::string(static_cast<const char*>(block), 64), std::string(64, static_cast<char>(n)));
    }
}

// A reader that goes away, or a job that stops, ends a producer waiting for bytes that may never
// come.
TEST(ReadAhead, AReaderGoingAwayOrAStopEndsAWaitingProducer) {
    for (const bool job_stops : {false, true}) {
        SCOPED_TRACE(job_stops ? "the job stops" : "the reader goes away");
        std::stop_source job;
        std::atomic<bool> waiting = false;
        auto produce = [&waiting](std::vector<char>&, ReadAhead::Position&,
                                  const std::stop_token& stop) -> Expected<std::size_t> {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            waiting = true;
            never.wait(lock, stop, [] { return false; });
            return fail(std::string("stopped"));
        };
        auto ahead = std::make_unique<ReadAhead>(produce, 8, job.get_token());
        while (!waiting.load()) {
            std::this_thread::yield();
        }
        if (job_stops) {
            job.request_stop();
            const void* block = nullptr;
            ReadAhead::Position at;
            auto got = ahead->next(&block, at);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "stopped");
        }
        ahead.reset();  // returns: the thread saw the stop
    }
}

}  // namespace
}  // namespace vornale
