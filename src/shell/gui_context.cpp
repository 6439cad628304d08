#include "shell/gui_context.hpp"

#include <imgui.h>

#include <cassert>

namespace vornale {

GuiContext::GuiContext(Platform platform, float display_scale, Prepared prepared)
    : platform_(std::move(platform)),
      wake_(std::make_shared<WakeSignal>(platform_.wake)),
      display_scale_(display_scale > 0.0F ? display_scale : 1.0F),
      prepared_logo_(std::move(prepared.logo)) {
    if (prepared.atlas && prepared.fonts.built() && prepared.fonts.scale() == display_scale_) {
        atlas_ = std::move(prepared.atlas);
        fonts_ = std::move(prepared.fonts);
    }
    ImGui::CreateContext(atlas_.get());
    ImGui::GetIO().UserData = this;
}

GuiContext::~GuiContext() { ImGui::DestroyContext(); }

bool GuiContext::take_repaint_request() {
    const bool from_workers = wake_->take();
    const bool from_ui = repaint_requested_;
    repaint_requested_ = false;
    return from_workers || from_ui;
}

void GuiContext::open_url(const std::string& url) const {
    if (platform_.open_url) {
        platform_.open_url(url);
    }
}

ImTextureID GuiContext::create_texture(const RgbaImage& image) const {
    return platform_.create_texture ? platform_.create_texture(image) : ImTextureID{};
}

void GuiContext::destroy_texture(ImTextureID id) const {
    if (platform_.destroy_texture) {
        platform_.destroy_texture(id);
    }
}

bool GuiContext::before_frame() {
    if (!fonts_.needs_rebuild()) {
        return false;
    }
    fonts_.rebuild();
    if (platform_.reload_fonts) {
        platform_.reload_fonts();
    }
    return true;
}

void GuiContext::frame_presented() {
    ++frames_;
    if (frame_log_) {
        frame_log_->end_frame(frames_);
    }
}

GuiContext& GuiContext::current() {
    void* user = ImGui::GetIO().UserData;
    assert(user != nullptr);
    return *static_cast<GuiContext*>(user);
}

}  // namespace vornale
