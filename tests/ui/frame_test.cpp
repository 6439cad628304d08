/*
 * Drives the installer window frame by frame without a display, and checks what it takes from its
 * worker channels and when it wants to be drawn again. The fixture swaps in channels whose sending
 * ends the test holds, so the test plays the job or the version query: it reports or drops the
 * sender, runs a frame and looks at the app's state. A frame returns true when a repaint was
 * requested before or during it, while wakes() counts how often the platform was woken.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "headless.hpp"
#include "product/product.hpp"
#include "ui/installer_app.hpp"

namespace vornale {
namespace {

using testing::HeadlessGui;

// Members are destroyed in reverse order, so the app goes before the GUI whose context it was
// created from.
struct AppFixture : ::testing::Test {
    HeadlessGui gui;
    std::unique_ptr<InstallerApp> app = create_installer_app(gui.context(), testing::quiet_setup());

    bool frame() {
        return gui.frame([&] { app->update_frame(gui.context()); });
    }
    // Only the receiver is replaced. The status on screen stays as it was, so a test that depends
    // on it sets it first.
    JobReporter start_job() {
        auto [tx, rx] = make_channel<JobStatus>();
        app->job.receiver.emplace(std::move(rx));
        return JobReporter(std::move(tx), gui.context().handle());
    }
    Reporter<std::string> replace_version_channel() {
        auto [tx, rx] = make_channel<std::string>();
        app->header.version_receiver.emplace(std::move(rx));
        return Reporter<std::string>(std::move(tx), gui.context().handle());
    }
};

TEST_F(AppFixture, StartsIdleOnTheDefaultPathWithTheShortcutOn) {
    EXPECT_EQ(app->job.status, JobStatus(Idle{}));
    EXPECT_TRUE(app->welcome.create_shortcut);
    EXPECT_FALSE(app->job.uninstall);
    EXPECT_FALSE(app->header.latest_version);
    // A held receiver together with an empty version means that the answer is still awaited.
    EXPECT_TRUE(app->header.version_receiver);
    EXPECT_FALSE(app->job.receiver);
    EXPECT_EQ(app->welcome.install_path, default_install_path(std::nullopt));
    // Fatal, because the next lines dereference the texture.
    ASSERT_TRUE(app->header.logo_texture);
    EXPECT_EQ(app->header.logo_texture->width(), 1016U);
    EXPECT_EQ(app->header.logo_texture->height(), 768U);
}

// All reports waiting at a frame are taken in that one frame, and the last one is shown: three
// Downloading and a Done leave Done on screen. The receiver is let go after a terminal report or
// once the sender is gone, and held otherwise.
TEST_F(AppFixture, JobChannelRules) {
    struct Case {
        const char* name;
        std::vector<JobStatus> sent;
        bool sender_gone;
        JobStatus shown;
        bool receiver_held;
    };
    // clang-format off
    const Case cases[] = {
        {"three downloads then done",
         {Downloading{0.1F, 1, 10}, Downloading{0.2F, 2, 10}, Downloading{0.3F, 3, 10}, Done{}},
         false, Done{}, false},
        {"download then failed",
         {Downloading{0.5F, 5, 10}, Failed{"Read failed: timeout"}},
         false, Failed{"Read failed: timeout"}, false},
        // A job that ends without its last word leaves the screen where it stands, and nothing
        // is left to wait for.
        {"sender gone without a terminal status", {Extracting{0.4F}}, true, Extracting{0.4F}, false},
        {"nothing arrived", {}, false, Downloading{}, true},
        {"sender gone, nothing arrived", {}, true, Downloading{}, false},
        {"extracting after done is never seen", {Done{}}, false, Done{}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from Downloading, which is why the cases where nothing arrived expect
        // exactly that status back.
        app->job.status = Downloading{};
        // An optional lets the sender be destroyed before the frame; otherwise it lives until the
        // end of the round.
        std::optional<JobReporter> tx(start_job());
        for (const JobStatus& s : c.sent) {
            tx->report(s);
        }
        if (c.sender_gone) {
            tx.reset();
        }
        frame();
        EXPECT_EQ(describe(app->job.status), describe(c.shown));
        EXPECT_EQ(app->job.receiver.has_value(), c.receiver_held);
    }
}

TEST_F(AppFixture, VersionArrivesOnceAndTheReceiverIsReleased) {
    Reporter<std::string> tx = replace_version_channel();
    EXPECT_FALSE(frame()) << "waiting for the version is no reason to draw";
    EXPECT_FALSE(app->header.latest_version);
    tx.report("2026.7.0");
    EXPECT_TRUE(frame()) << "the version wakes the window";
    EXPECT_EQ(app->header.latest_version, "2026.7.0");
    EXPECT_FALSE(app->header.version_receiver);
    // The sender is still alive here, so the quiet comes from having released the receiver and not
    // from a closed channel.
    EXPECT_FALSE(frame());
}

// Offline the start-up query gives up without a word; the window must then go quiet instead of
// drawing for ever at the display rate.
TEST_F(AppFixture, NothingDrawsWhileWorkersAreSilentAndAGoneSenderIsLetGo) {
    std::optional<Reporter<std::string>> version(replace_version_channel());
    std::optional<JobReporter> job(start_job());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(frame()) << i;
    }
    // Counted after the idle frames, so that only the wake caused by the reset below makes the
    // difference.
    const int wakes = gui.wakes();
    version.reset();
    EXPECT_EQ(gui.wakes(), wakes + 1) << "a sender that goes away wakes the window once";
    EXPECT_TRUE(frame());
    EXPECT_FALSE(app->header.version_receiver);
    // The job's sender still exists, so losing the version's sender must not cost the job its
    // receiver.
    EXPECT_TRUE(app->job.receiver);
    EXPECT_FALSE(frame());

    job->report(Done{});
    EXPECT_TRUE(frame());  // takes Done and drops the receiver
    EXPECT_FALSE(app->job.receiver);
    job.reset();
    EXPECT_TRUE(frame());  // the job's end, already seen
    EXPECT_FALSE(frame());
}

TEST_F(AppFixture, WorkerRepaintRequestsCoalesceIntoOneWake) {
    app->header.version_receiver.reset();
    ContextHandle handle = gui.context().handle();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([handle] {
            for (int i = 0; i < 10'000; ++i) {
                handle->request_repaint();
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // No frame ran in between, so the first of the 40,000 requests wakes the window and the others
    // find one already pending.
    EXPECT_EQ(gui.wakes(), 1);
    EXPECT_TRUE(frame());  // the request is seen by the next frame...
    handle->request_repaint();
    EXPECT_EQ(gui.wakes(), 2);  // ...and once it is taken, the next request wakes again
    EXPECT_TRUE(frame());
    // Two wakes were answered by two frames; nothing is left over for a third.
    EXPECT_FALSE(frame());
}

// The headless display is 360 points wide: content that starts at 24 and is 312 wide ends at 336,
// which leaves 24 on the right as well.
TEST_F(AppFixture, PanelLeavesA312PointContentColumn) {
    float available = 0.0F;
    ImVec2 origin;
    // Goes past the fixture's frame() because the panel has to be measured inside the frame, after
    // the app has laid it out.
    gui.frame([&] {
        app->update_frame(gui.context());
        ImGuiWindow* panel = ImGui::FindWindowByName("##installer_panel");
        // This leaves only the lambda. The width then stays 0, and the expectations below fail
        // too.
        ASSERT_NE(panel, nullptr);
        available = panel->ContentRegionRect.GetWidth();
        origin = panel->ContentRegionRect.Min;
    });
    EXPECT_FLOAT_EQ(available, 312.0F);
    EXPECT_FLOAT_EQ(origin.x, 24.0F);
    EXPECT_FLOAT_EQ(origin.y, 24.0F);
}

}  // namespace
}  // namespace vornale
