#pragma once
// What the window shell drives: the application interface it calls every frame, and textures
// registered with the GUI.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <utility>

#include "shell/gui_context.hpp"

namespace vornale {

// A texture registered with the GUI; releasing it frees the texture.
class Texture {
public:
    Texture(GuiContext& context, ImTextureID id, std::uint32_t width, std::uint32_t height)
        : context_(&context), id_(id), width_(width), height_(height) {}
    Texture(Texture&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)),
          id_(other.id_),
          width_(other.width_),
          height_(other.height_) {}
    Texture& operator=(Texture&&) = delete;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ~Texture() {
        if (context_ != nullptr) {
            context_->destroy_texture(id_);
        }
    }

    ImTextureID id() const { return id_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    GuiContext* context_;
    ImTextureID id_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// What the window shell calls: a frame, the colour behind it, and a last word before the window
// goes away.
class App {
public:
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    virtual ~App() = default;

    virtual void update_frame(GuiContext& context) = 0;
    virtual std::array<float, 4> clear_colour() const = 0;
    // The window is closed and no frame follows; work that must not be cut off ends here.
    virtual void before_exit() {}
};

}  // namespace vornale
