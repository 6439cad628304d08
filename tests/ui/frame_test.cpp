#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "app/installer_app.hpp"
#include "headless.hpp"

namespace vornale {
namespace {

using testing::HeadlessGui;

// A start-up query that never answers, so each test controls the version channel itself.
void silent_query(Sender<std::string>) {}

struct AppFixture : ::testing::Test {
    HeadlessGui gui;
    std::unique_ptr<InstallerApp> app = create_installer_app(gui.context(), silent_query);

    bool frame() {
        return gui.frame([&] { app->update_frame(gui.context()); });
    }
    Sender<JobStatus> start_job() {
        auto [tx, rx] = make_channel<JobStatus>();
        app->job_receiver.emplace(std::move(rx));
        return std::move(tx);
    }
    Sender<std::string> replace_version_channel() {
        auto [tx, rx] = make_channel<std::string>();
        app->version_receiver.emplace(std::move(rx));
        return std::move(tx);
    }
};

TEST_F(AppFixture, StartsIdleOnTheDefaultPathWithTheShortcutOn) {
    EXPECT_EQ(app->job_status, JobStatus(Idle{}));
    EXPECT_TRUE(app->create_shortcut);
    EXPECT_FALSE(app->uninstall_mode);
    EXPECT_FALSE(app->latest_version);
    EXPECT_TRUE(app->version_receiver);
    EXPECT_FALSE(app->job_receiver);
    EXPECT_EQ(app->install_path, default_install_path());
    ASSERT_TRUE(app->logo_texture);
    EXPECT_EQ(app->logo_texture->width(), 1016U);
    EXPECT_EQ(app->logo_texture->height(), 768U);
}

TEST_F(AppFixture, JobChannelRules) {
    struct Case {
        const char* name;
        std::vector<JobStatus> sent;
        bool sender_gone;
        JobStatus shown;
        bool receiver_held;
    };
    const Case cases[] = {
        {"three downloads then done",
         {Downloading{0.1F, 1, 10}, Downloading{0.2F, 2, 10}, Downloading{0.3F, 3, 10}, Done{}},
         false, Done{}, false},
        {"download then failed",
         {Downloading{0.5F, 5, 10}, Failed{"Read failed: timeout"}},
         false, Failed{"Read failed: timeout"}, false},
        {"sender gone without a terminal status", {Extracting{0.4F}}, true, Extracting{0.4F}, true},
        {"nothing arrived", {}, false, Downloading{}, true},
        {"sender gone, nothing arrived", {}, true, Downloading{}, true},
        {"extracting after done is never seen", {Done{}}, false, Done{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->job_status = Downloading{};
        std::optional<Sender<JobStatus>> tx(start_job());
        for (const JobStatus& s : c.sent) {
            tx->send(s);
        }
        if (c.sender_gone) {
            tx.reset();
        }
        frame();
        EXPECT_EQ(describe(app->job_status), describe(c.shown));
        EXPECT_EQ(app->job_receiver.has_value(), c.receiver_held);
    }
}

TEST_F(AppFixture, VersionArrivesOnceAndTheReceiverIsReleased) {
    Sender<std::string> tx = replace_version_channel();
    EXPECT_TRUE(frame());
    EXPECT_FALSE(app->latest_version);
    tx.send("2026.7.0");
    frame();
    EXPECT_EQ(app->latest_version, "2026.7.0");
    EXPECT_FALSE(app->version_receiver);
    // Nothing is held any more: the window may go idle.
    EXPECT_FALSE(frame());
}

TEST_F(AppFixture, RepaintIsRequestedEveryFrameWhileAReceiverIsHeld) {
    {
        Sender<std::string> gone = replace_version_channel();
    }
    // No version ever: the start-up channel stays held and frames keep coming.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(frame()) << i;
    }
    EXPECT_TRUE(app->version_receiver);

    app->version_receiver.reset();
    Sender<JobStatus> job = start_job();
    EXPECT_TRUE(frame());
    job.send(Done{});
    frame();  // takes Done and drops the receiver
    EXPECT_FALSE(app->job_receiver);
    EXPECT_FALSE(frame());
}

TEST_F(AppFixture, WorkerRepaintRequestsCoalesceIntoOneWake) {
    app->version_receiver.reset();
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
    EXPECT_EQ(gui.wakes(), 1);
    EXPECT_TRUE(frame());  // the request is seen by the next frame...
    handle->request_repaint();
    EXPECT_EQ(gui.wakes(), 2);  // ...and once it is taken, the next request wakes again
    EXPECT_TRUE(frame());
    EXPECT_FALSE(frame());
}

TEST_F(AppFixture, PanelLeavesA312PointContentColumn) {
    float available = 0.0F;
    ImVec2 origin;
    gui.frame([&] {
        app->update_frame(gui.context());
        ImGuiWindow* panel = ImGui::FindWindowByName("##installer_panel");
        ASSERT_NE(panel, nullptr);
        available = panel->ContentRegionRect.GetWidth();
        origin = panel->ContentRegionRect.Min;
    });
    EXPECT_FLOAT_EQ(available, 312.0F);
    EXPECT_FLOAT_EQ(origin.x, 24.0F);
    EXPECT_FLOAT_EQ(origin.y, 24.0F);
}

TEST(DefaultInstallPath, FollowsHomeThenThePasswordDatabase) {
    const char* saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    const std::string from_passwd = [] {
        unsetenv("HOME");
        return default_install_path();
    }();
    // Whoever runs the tests has a home in the password database (root's is /root).
    ASSERT_NE(from_passwd, "/opt/kestam_vornale");
    EXPECT_TRUE(from_passwd.ends_with("/KESTAM VORNALE")) << from_passwd;

    struct Case {
        const char* home;
        std::string path;
    };
    const Case cases[] = {
        {"/home/ann", "/home/ann/KESTAM VORNALE"},
        {"/home/ann/", "/home/ann/KESTAM VORNALE"},
        {"/", "/KESTAM VORNALE"},
        {"", from_passwd},
        {"/home/\xFF" "ann", "/home/\xEF\xBF\xBD" "ann/KESTAM VORNALE"},
    };
    for (const Case& c : cases) {
        setenv("HOME", c.home, 1);
        EXPECT_EQ(default_install_path(), c.path) << c.home;
    }
    if (saved) {
        setenv("HOME", saved_home.c_str(), 1);
    }
}

TEST(DefaultInstallPath, WithoutAnyHomeFallsBackToOpt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become a user the password database does not know";
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        unsetenv("HOME");
        if (setgid(3999999) != 0 || setuid(3999999) != 0) {
            _exit(2);
        }
        const std::string path = default_install_path();
        const bool written = write(pipe_fds[1], path.data(), path.size()) ==
                             static_cast<ssize_t>(path.size());
        _exit(written ? 0 : 3);
    }
    close(pipe_fds[1]);
    std::string path;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        path.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(path, "/opt/kestam_vornale");
}

}  // namespace
}  // namespace vornale
