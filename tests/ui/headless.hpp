#pragma once
// Headless ImGui frames: no window, no GL. Input goes through ImGuiIO, as a backend would feed it.

#include <imgui.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/gui_context.hpp"
#include "ui/installer_app.hpp"

namespace vornale::testing {

class HeadlessGui {
public:
    explicit HeadlessGui(float scale = 1.0F);

    GuiContext& context() { return *context_; }

    // Builds the atlas after the theme (or create_installer_app) has registered the fonts.
    void finish_fonts();

    // One frame of `dt` seconds; `body` runs between NewFrame and Render. Returns whether a
    // repaint was requested during it (by the UI or by a worker).
    bool frame(const std::function<void()>& body, float dt = 1.0F / 60.0F);

    void mouse_move(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
    void mouse_button(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    // Moves there, presses in one frame, releases in the next: a real click.
    void click(ImVec2 pos, const std::function<void()>& body);
    // A key (ImGuiKey_*, which the headless key map maps to itself) down for one frame, then up
    // for one frame.
    enum class Held { Nothing, Ctrl, Shift };
    void press_key(ImGuiKey key, const std::function<void()>& body, Held held = Held::Nothing);
    // Text as the backend delivers typed characters, in one frame.
    void type(const char* utf8, const std::function<void()>& body);

    int wakes() const { return wakes_->load(); }
    const std::vector<std::string>& opened_urls() const { return *urls_; }

private:
    std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::vector<std::string>> urls_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<GuiContext> context_;
};

// Jobs the screens start are kept here instead of running, so a test decides what they report
// and when.
struct RecordedJobs {
    std::vector<InstallJob> installs;
    std::vector<UninstallJob> uninstalls;
    std::vector<SettleJob> settles;
};

// A setup with no start-up query and recorded jobs; `jobs` receives what the screens start.
InstallerSetup quiet_setup(const std::shared_ptr<RecordedJobs>& jobs = std::make_shared<RecordedJobs>(),
                           UserDirs dirs = {});

}  // namespace vornale::testing
