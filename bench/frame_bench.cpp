// UI-thread cost of one frame, headless (no GL): the installer's frame against a frame of ImGui's
// own demo window as the reference.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "ui/installer_app.hpp"
#include "ui/theme.hpp"

namespace {

using namespace vornale;

struct Headless {
    Headless() : context(make_platform()) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(360, 640);
        io.DeltaTime = 1.0F / 60.0F;
        // Keyboard navigation needs a key map; headless keys are simply their own indices.
        for (int key = 0; key < ImGuiKey_COUNT; ++key) {
            io.KeyMap[key] = key;
        }
    }
    static GuiContext::Platform make_platform() {
        GuiContext::Platform p;
        p.create_texture = [](const RgbaImage&) { return reinterpret_cast<ImTextureID>(1); };
        return p;
    }
    void finish() {
        unsigned char* px = nullptr;
        int w = 0;
        int h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(2));
    }
    GuiContext context;
};

// One frame of the installer on a given screen; the job state is set directly, no job runs.
void installer_frame(benchmark::State& state, JobStatus status, bool uninstall_mode) {
    Headless h;
    InstallerSetup setup;
    setup.settings = {"127.0.0.1:9", "https://127.0.0.1:9/eula.html", ""};
    auto app = create_installer_app(h.context, std::move(setup));
    app->header.latest_version = "2026.9.1";
    app->welcome.install_path = "/nonexistent/vornale-bench/KESTAM VORNALE";
    app->job.status = std::move(status);
    app->job.uninstall = uninstall_mode;
    h.finish();
    for (auto _ : state) {
        ImGui::NewFrame();
        app->update_frame(h.context);
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
}

void BM_Welcome(benchmark::State& state) {
    installer_frame(state, Idle{}, false);
}
void BM_Download(benchmark::State& state) {
    installer_frame(state, Downloading{0.42F, 123.4F, 300.0F}, false);
}
void BM_Extraction(benchmark::State& state) {
    installer_frame(state, Extracting{0.5F}, false);
}
void BM_Uninstalling(benchmark::State& state) {
    installer_frame(state, Extracting{0.5F}, true);
}
void BM_Completion(benchmark::State& state) {
    installer_frame(state, Done{}, false);
}
void BM_Failure(benchmark::State& state) {
    installer_frame(state, Failed{"Server returned error: 404 Not Found"}, false);
}
BENCHMARK(BM_Welcome);
BENCHMARK(BM_Download);
BENCHMARK(BM_Extraction);
BENCHMARK(BM_Uninstalling);
BENCHMARK(BM_Completion);
BENCHMARK(BM_Failure);

void BM_ImGuiDemoFrame(benchmark::State& state) {
    Headless h;
    install_theme(h.context);
    h.finish();
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::ShowDemoWindow();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
}
BENCHMARK(BM_ImGuiDemoFrame);

}  // namespace

BENCHMARK_MAIN();
