#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/job_status.hpp"
#include "base/reporter.hpp"

namespace vornale {
namespace {

TEST(Channel, DeliversInSendOrderThenReportsEmptyOrDisconnected) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(tx.send(i));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rx.try_recv().value(), i);
    }
    ASSERT_TRUE(tx.send(5));
    { Sender<int> gone = std::move(tx); }
    // Values sent before the sender went are still delivered, then the end is reported.
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().value(), 4);
    EXPECT_EQ(rx.try_recv().value(), 5);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<JobStatus>();
    EXPECT_TRUE(tx.send(Extracting{0.5F}));
    { Receiver<JobStatus> gone = std::move(rx); }
    EXPECT_FALSE(tx.send(Done{}));
}

TEST(Channel, ReplacingAReceiverClosesTheOldChannel) {
    auto [old_tx, old_rx] = make_channel<int>();
    auto [new_tx, new_rx] = make_channel<int>();
    std::optional<Receiver<int>> held(std::move(old_rx));
    held = std::move(new_rx);
    EXPECT_FALSE(old_tx.send(1));
    EXPECT_TRUE(new_tx.send(2));
    EXPECT_EQ(held->try_recv().value(), 2);
}

TEST(Channel, ConcurrentProducerLosesAndReordersNothing) {
    constexpr int COUNT = 200'000;
    auto [tx, rx] = make_channel<int>();
    std::thread producer([sender = std::move(tx)]() mutable {
        for (int i = 0; i < COUNT; ++i) {
            sender.send(i);
        }
    });
    int expected = 0;
    for (;;) {
        auto v = rx.try_recv();
        if (v) {
            ASSERT_EQ(*v, expected);
            ++expected;
        } else if (v.error() == TryRecvError::Disconnected) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(expected, COUNT);
}

// A UI that looks at progress on a schedule of its own is still woken at once for a job's end, and
// for the reporter going away: otherwise the end would wait for the next scheduled look.
TEST(Reporter, ProgressMayWaitButTheEndWakesAtOnce) {
    struct Waker final : RepaintRequester {
        std::string calls;
        void request_repaint() noexcept override { calls += "progress "; }
        void request_repaint_now() noexcept override { calls += "now "; }
    };
    auto waker = std::make_shared<Waker>();
    auto [tx, rx] = make_channel<JobStatus>();
    {
        JobReporter reporter(std::move(tx), waker);
        reporter.report(Downloading{0.5F, 1.0F, 2.0F});
        reporter.report(Extracting{0.5F});
        reporter.report(Failed{"gone"});
        reporter.report(Done{});
    }
    EXPECT_EQ(waker->calls, "progress progress now now now ");
}

}  // namespace
}  // namespace vornale
