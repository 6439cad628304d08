/*
 * Ties the ImGui context to the window shell: owns the font atlas, merges repaint requests,
 * forwards platform calls and hands accessibility requests to controls. Around each frame,
 * before_frame comes first, controls take their requests while drawing, and frame_presented drops
 * the rest. Font searches run on a detached thread and return through a mutex-guarded slot, which
 * a later before_frame empties.
 */
#include "shell/gui_context.hpp"

#include <imgui.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <optional>

#include "base/thread.hpp"

namespace vornale {

GuiContext::GuiContext(Platform platform, float display_scale, Prepared prepared)
    : platform_(std::move(platform)),
      wake_(std::make_shared<WakeSignal>(platform_.wake)),
      display_scale_(display_scale > 0.0F ? display_scale : 1.0F),
      prepared_logo_(std::move(prepared.logo)) {
    // Glyphs are rasterised for one scale, so prepared fonts must match exactly: a set made at 1.0
    // is dropped on a 2.0 display, and an empty atlas is used instead.
    if (prepared.atlas && prepared.fonts.built() && prepared.fonts.scale() == display_scale_) {
        atlas_ = std::move(prepared.atlas);
        fonts_ = std::move(prepared.fonts);
    }
    if (!atlas_) {
        atlas_ = std::make_unique<ImFontAtlas>();
    }
    ImGui::CreateContext(atlas_.get());
    // current() casts this pointer back, so the object has to stay at one address for the
    // context's lifetime.
    ImGui::GetIO().UserData = this;
}

GuiContext::~GuiContext() {
    ImGui::DestroyContext();
}

bool GuiContext::take_repaint_request() {
    // Both sources are emptied before being combined; a short-circuiting return could leave one
    // set and cost an extra frame.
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

// Owned jointly by the UI thread and the worker, so a search that outlasts the GuiContext still
// writes to live memory. The result stays empty until the work is done.
struct GuiContext::FontRebuild {
    std::mutex mutex;
    std::optional<FontSet::Rebuilt> result;
};

bool GuiContext::before_frame() {
    bool changed = false;
    if (font_rebuild_) {
        std::optional<FontSet::Rebuilt> ready;
        {
            std::lock_guard lock(font_rebuild_->mutex);
            ready = std::move(font_rebuild_->result);
        }
        if (ready) {
            font_rebuild_.reset();
            // Between frames nothing holds a glyph of the old atlas any more.
            ImGui::GetIO().Fonts = ready->atlas.get();
            // This assignment frees the old atlas, so ImGui had to be pointed at the new one
            // first. Moving the owner does not change the atlas's address.
            atlas_ = std::move(ready->atlas);
            fonts_ = std::move(ready->fonts);
            fonts_.activate();
            if (platform_.reload_fonts) {
                platform_.reload_fonts();
            }
            changed = true;
        }
    }
    // One search at a time; characters met meanwhile wait for the next, so a burst of typing
    // costs a search or two, not one per character.
    if (!font_rebuild_ && fonts_.needs_rebuild()) {
        auto rebuild = std::make_shared<FontRebuild>();
        font_rebuild_ = rebuild;
        // Captures shared handles and the work itself, not `this`, because the detached thread may
        // outlive the context.
        spawn_detached([rebuild, work = fonts_.take_rebuild(), wake = wake_] {
            // Runs outside the lock, so before_frame does not wait for rasterising.
            FontSet::Rebuilt result = work();
            {
                std::lock_guard lock(rebuild->mutex);
                rebuild->result = std::move(result);
            }
            // Comes after the result is stored; a frame woken earlier could find the slot empty
            // and leave the new fonts waiting for another wake-up.
            wake->request_repaint();
        });
    }
    return changed;
}

namespace {

// Takes out the first request of `kind` for the control `id`; whether there was one.
bool take_request(std::vector<AccessAction>& actions, AccessAction::Kind kind, std::string_view id) {
    // One call removes one request: of two queued clicks on the same control, the second stays
    // until taken again or cleared by frame_presented.
    const auto found = std::find_if(actions.begin(), actions.end(),
                                    [&](const AccessAction& a) { return a.kind == kind && a.id == id; });
    if (found == actions.end()) {
        return false;
    }
    actions.erase(found);
    return true;
}

}  // namespace

bool GuiContext::take_accessible_click(std::string_view id) {
    return take_request(accessible_actions_, AccessAction::Kind::Click, id);
}

bool GuiContext::take_accessible_focus(std::string_view id) {
    return take_request(accessible_actions_, AccessAction::Kind::Focus, id);
}

std::vector<AccessAction> GuiContext::take_accessible_edits(std::string_view id) {
    std::vector<AccessAction> edits;
    // Clicks and focus requests for the same id stay queued for their own take functions.
    std::erase_if(accessible_actions_, [&](AccessAction& a) {
        const bool edit = a.id == id && (a.kind == AccessAction::Kind::Insert || a.kind == AccessAction::Kind::Delete ||
                                         a.kind == AccessAction::Kind::SetText);
        if (edit) {
            edits.push_back(std::move(a));
        }
        return edit;
    });
    return edits;
}

void GuiContext::frame_presented() {
    // Counted before logging, so the first presented frame is logged as 1.
    ++frames_;
    accessible_actions_.clear();
    close_shortcut_ = false;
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
