/*
 * Runs the GUI context without a window: the platform callbacks count wakes, record opened
 * addresses and hand out placeholder textures. frame() takes the context and ImGui through one
 * full frame, and the input helpers change ImGui's input state and then run frames so that it is
 * noticed. quiet_setup() supplies job starters that record the job they are given and return an
 * empty Task.
 */
#include "headless.hpp"

namespace vornale::testing {

HeadlessGui::HeadlessGui(float scale) {
    GuiContext::Platform platform;
    platform.wake = [wakes = wakes_] { ++*wakes; };
    platform.open_url = [urls = urls_](const std::string& url) { urls->push_back(url); };
    // The ids point at nothing: 1 stands for each created texture and 2, set in finish_fonts(),
    // for the font atlas.
    platform.create_texture = [](const RgbaImage&) { return reinterpret_cast<ImTextureID>(1); };
    platform.destroy_texture = [](ImTextureID) {};
    context_ = std::make_unique<GuiContext>(std::move(platform), scale);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(360.0F, 640.0F);
    // The display size stays in points whatever the scale; a scale of 2 means 720 by 1280 pixels.
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    // Keyboard navigation needs a key map; headless keys are simply their own indices.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) {
        io.KeyMap[key] = key;
    }
    // Without a file name ImGui neither loads nor saves window settings, so no test inherits the
    // layout of another.
    io.IniFilename = nullptr;
}

InstallerSetup quiet_setup(const std::shared_ptr<RecordedJobs>& jobs, UserDirs dirs) {
    InstallerSetup setup;
    setup.settings = {"127.0.0.1:9", "https://127.0.0.1:9/eula.html", ""};
    setup.dirs = std::move(dirs);
    setup.jobs.install = [jobs](InstallJob job) {
        jobs->installs.push_back(std::move(job));
        return Task();
    };
    setup.jobs.uninstall = [jobs](UninstallJob job) {
        jobs->uninstalls.push_back(std::move(job));
        return Task();
    };
    setup.jobs.settle = [jobs](SettleJob job) {
        jobs->settles.push_back(std::move(job));
        return Task();
    };
    return setup;
}

void HeadlessGui::finish_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    // Called for its side effect of building the atlas; the pixels are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(2));
}

bool HeadlessGui::frame(const std::function<void()>& body, float dt) {
    ImGuiIO& io = ImGui::GetIO();
    // NewFrame() needs a built font atlas, so the first frame builds it here.
    if (!io.Fonts->IsBuilt()) {
        finish_fonts();
    }
    io.DeltaTime = dt;
    if (context_->before_frame()) {
        finish_fonts();
    }
    ImGui::NewFrame();
    body();
    ImGui::Render();
    context_->frame_presented();
    // Taken last, so that a request made by the body counts for this frame.
    return context_->take_repaint_request();
}

// ImGui samples the mouse once per frame, so move, press and release each need a frame of their
// own; a press and release within one would go unseen.
void HeadlessGui::click(ImVec2 pos, const std::function<void()>& body) {
    mouse_move(pos);
    frame(body);
    mouse_button(true);
    frame(body);
    mouse_button(false);
    frame(body);
}

void HeadlessGui::press_key(ImGuiKey key, const std::function<void()>& body, Held held) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = held == Held::Ctrl;
    io.KeyShift = held == Held::Shift;
    io.KeysDown[key] = true;
    frame(body);
    // The second frame lets ImGui see the release, without which another press of the same key
    // would look like one long hold. The modifiers stay down through both frames and are cleared
    // afterwards, so they do not reach later input.
    io.KeysDown[key] = false;
    frame(body);
    io.KeyCtrl = false;
    io.KeyShift = false;
}

void HeadlessGui::type(const char* utf8, const std::function<void()>& body) {
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
    frame(body);
}

}  // namespace vornale::testing
