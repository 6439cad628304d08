#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/channel.hpp"
#include "app/gui_context.hpp"
#include "app/job_status.hpp"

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

// The window shell's application interface: the seven operations it calls.
class App {
public:
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    virtual ~App() = default;

    virtual void update_frame(GuiContext& context) = 0;
    virtual void save_state() {}
    virtual void before_exit() {}
    virtual std::chrono::seconds save_interval() const { return std::chrono::seconds(30); }
    virtual std::array<float, 4> clear_colour() const = 0;
    virtual bool keep_gui_memory() const { return true; }
    virtual void hook_raw_input() {}
};

// The one application object. Touched only on the UI thread; workers reach it only through the
// channels.
struct InstallerApp final : App {
    std::optional<Texture> logo_texture;
    std::optional<Receiver<JobStatus>> job_receiver;
    std::optional<Receiver<std::string>> version_receiver;
    std::string install_path;
    std::optional<std::string> latest_version;
    JobStatus job_status = Idle{};
    bool create_shortcut = true;
    bool uninstall_mode = false;

    void update_frame(GuiContext& context) override;
    std::array<float, 4> clear_colour() const override;
};

// Body of the start-up query thread, given the start-up channel's sending end.
using VersionQuery = void (*)(Sender<std::string>);

// The application creator: theme, logo, default path, start-up channel and thread.
std::unique_ptr<InstallerApp> create_installer_app(GuiContext& context, VersionQuery query);

// HOME (set and non-empty), else the password database's home for the real user id, else none;
// then "<home>/KESTAM VORNALE", or "/opt/kestam_vornale" without a home.
std::string default_install_path();

// Applies what the background threads sent since the last frame; true while a receiver is held.
bool apply_channel_rules(InstallerApp& app);

[[noreturn]] void report_spawn_failure(const std::system_error& error);

// Starts a detached, unnamed thread; stops the program with "failed to spawn thread" and the
// system's error when the system refuses.
template <class Body>
void spawn_detached(Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
    } catch (const std::system_error& e) {
        report_spawn_failure(e);
    }
}

}  // namespace vornale
