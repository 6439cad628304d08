#include "sdl_backend.hpp"

#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cursors.hpp"
#include "shell/display_scale.hpp"

namespace vornale {

namespace {

// SDL would fall back from a missing desktop display to a console (KMS/DRM) or off-screen
// driver and run invisibly; an installer without a display must fail instead. A driver the user
// chose through SDL_VIDEODRIVER is honoured as it is; an empty one chooses nothing. The choice
// is made with override priority, as SDL otherwise lets the environment variable, empty or
// not, win over the hint.
Status init_video(const DisplayEnvironment& environment) {
    std::vector<std::string> drivers;
    if (!environment.video_driver.empty()) {
        drivers.push_back(environment.video_driver);
    } else {
        // Only try Wayland where a compositor is announced: probing for one otherwise makes
        // libwayland print its own complaint to standard error.
        drivers.emplace_back("x11");
        if (!environment.wayland_display.empty()) {
            drivers.insert(drivers.begin() + (environment.display.empty() ? 0 : 1), "wayland");
        }
    }
    for (const std::string& driver : drivers) {
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver.c_str(), SDL_HINT_OVERRIDE);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
            return {};
        }
    }
    if (!environment.video_driver.empty()) {
        return fail(SDL_GetError());
    }
    const auto shown = [](const std::string& value) {
        return value.empty() ? std::string("unset") : "\"" + value + "\"";
    };
    return fail(std::string(NO_DISPLAY_ERROR) + " (DISPLAY=" + shown(environment.display) +
                ", WAYLAND_DISPLAY=" + shown(environment.wayland_display) + ")");
}

bool is_input(const SDL_Event& e) {
    switch (e.type) {
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL:
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING:
        case SDL_WINDOWEVENT:
            return true;
        default:
            return false;
    }
}

int button_index(std::uint8_t button) {
    switch (button) {
        case SDL_BUTTON_LEFT:
            return 0;
        case SDL_BUTTON_RIGHT:
            return 1;
        case SDL_BUTTON_MIDDLE:
            return 2;
        default:
            return -1;
    }
}

// The GL functions the shell calls itself, taken from the context's driver through SDL: linking
// them would make the program need libOpenGL.so.0, which many desktops do not have. (The
// toolkit's renderer loads its own.)
struct GlFunctions {
    decltype(&::glGenTextures) gen_textures = nullptr;
    decltype(&::glDeleteTextures) delete_textures = nullptr;
    decltype(&::glBindTexture) bind_texture = nullptr;
    decltype(&::glTexParameteri) tex_parameteri = nullptr;
    decltype(&::glPixelStorei) pixel_storei = nullptr;
    decltype(&::glTexImage2D) tex_image_2d = nullptr;
    decltype(&::glViewport) viewport = nullptr;
    decltype(&::glClearColor) clear_color = nullptr;
    decltype(&::glClear) clear = nullptr;
};
// Filled once the window's context is current; one window per process.
GlFunctions gl;

template <typename Function>
bool resolve_gl(const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(SDL_GL_GetProcAddress(name));
    return slot != nullptr;
}

Status load_gl_functions() {
    if (resolve_gl("glGenTextures", gl.gen_textures) && resolve_gl("glDeleteTextures", gl.delete_textures) &&
        resolve_gl("glBindTexture", gl.bind_texture) && resolve_gl("glTexParameteri", gl.tex_parameteri) &&
        resolve_gl("glPixelStorei", gl.pixel_storei) && resolve_gl("glTexImage2D", gl.tex_image_2d) &&
        resolve_gl("glViewport", gl.viewport) && resolve_gl("glClearColor", gl.clear_color) &&
        resolve_gl("glClear", gl.clear)) {
        return {};
    }
    return fail("could not set up OpenGL rendering");
}

ImTextureID upload_texture(const RgbaImage& image) {
    GLuint id = 0;
    gl.gen_textures(1, &id);
    gl.bind_texture(GL_TEXTURE_2D, id);
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.pixel_storei(GL_UNPACK_ALIGNMENT, 1);
    gl.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                    GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    // The toolkit keeps texture names as opaque pointers.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));  // NOLINT(performance-no-int-to-ptr)
}

void delete_texture(ImTextureID texture) {
    const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
    gl.delete_textures(1, &id);
}

}  // namespace

// ---- input ------------------------------------------------------------------------------------

void InputTracker::start_batch() {
    button_changed_.fill(false);
    key_changed_.fill(false);
    batch_mods_.reset();
}

bool InputTracker::fits_batch(const SDL_Event& e) const {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const auto code = static_cast<std::size_t>(e.key.keysym.scancode);
            if (code >= key_down_.size()) {
                return true;
            }
            const bool changes = key_down_[code] != (e.type == SDL_KEYDOWN);
            // The frame sees one set of modifiers: a chord released out of order (Ctrl before
            // A) must not lend the A the Ctrl's release.
            const bool other_mods = batch_mods_ && *batch_mods_ != (e.key.keysym.mod & CHORD_MODS);
            return !(changes && key_changed_[code]) && !other_mods;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const int i = button_index(e.button.button);
            if (i < 0) {
                return true;
            }
            const auto index = static_cast<std::size_t>(i);
            const bool changes = buttons_[index] != (e.type == SDL_MOUSEBUTTONDOWN);
            return !(changes && button_changed_[index]);
        }
        case SDL_MOUSEMOTION:
            // The frame sees one pointer position: where the buttons changed. A click and the
            // move away after it must not fall in one frame, or the release lands elsewhere.
            return std::none_of(button_changed_.begin(), button_changed_.end(), [](bool b) { return b; });
        default:
            return true;
    }
}

void InputTracker::apply(const SDL_Event& e) {
    ImGuiIO& io = ImGui::GetIO();
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const auto code = static_cast<std::size_t>(e.key.keysym.scancode);
            if (code < key_down_.size()) {
                const bool down = e.type == SDL_KEYDOWN;
                key_changed_[code] = key_changed_[code] || key_down_[code] != down;
                key_down_[code] = down;
            }
            // The backend asks SDL for the modifiers when it handles the event, by which time a
            // chord sent at once (Ctrl+A from an input tool or a remote desktop) is over.
            const Uint16 mod = e.key.keysym.mod;
            batch_mods_ = static_cast<Uint16>(mod & CHORD_MODS);
            io.KeyShift = (mod & KMOD_SHIFT) != 0;
            io.KeyCtrl = (mod & KMOD_CTRL) != 0;
            io.KeyAlt = (mod & KMOD_ALT) != 0;
            io.KeySuper = (mod & KMOD_GUI) != 0;
            break;
        }
        case SDL_MOUSEMOTION:
            pointer_inside_ = true;
            pointer_x_ = static_cast<float>(e.motion.x);
            pointer_y_ = static_cast<float>(e.motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            pointer_inside_ = true;
            pointer_x_ = static_cast<float>(e.button.x);
            pointer_y_ = static_cast<float>(e.button.y);
            if (const int i = button_index(e.button.button); i >= 0) {
                const auto index = static_cast<std::size_t>(i);
                const bool down = e.type == SDL_MOUSEBUTTONDOWN;
                button_changed_[index] = button_changed_[index] || buttons_[index] != down;
                buttons_[index] = down;
            }
            break;
        }
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
                pointer_inside_ = false;
            } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                // Releases that happen elsewhere never reach the window.
                buttons_.fill(false);
            }
            break;
        default:
            break;
    }
}

void InputTracker::override_io(float scale_down) const {
    ImGuiIO& io = ImGui::GetIO();
    const bool any_down = std::any_of(buttons_.begin(), buttons_.end(), [](bool b) { return b; });
    if (pointer_inside_ || any_down) {
        io.MousePos = ImVec2(pointer_x_ / scale_down, pointer_y_ / scale_down);
    } else {
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        io.MouseDown[i] = buttons_[i];
    }
}

// ---- window -----------------------------------------------------------------------------------

Expected<std::unique_ptr<SdlBackend>> SdlBackend::open(const WindowOptions& options) {
    std::unique_ptr<SdlBackend> backend(new SdlBackend());
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());
    // An installer is not a game: keep the desktop's compositor and screensaver running.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The shell turns the stop signals into a close itself, SIGHUP included.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(0) != 0) {
        return fail(SDL_GetError());
    }
    backend->sdl_started_ = true;
    if (Status video = init_video(options.environment); !video) {
        return fail(std::move(video).error());
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    // On X11 SDL works in physical pixels, so the installer applies the desktop scale itself; on
    // Wayland the compositor's scale shows up as a drawable larger than the window.
    const bool x11 = driver != nullptr && std::string_view(driver) == "x11";
    backend->wayland_ = driver != nullptr && std::string_view(driver) == "wayland";
    backend->x11_scale_ = x11 ? detect_x11_scale(options.environment.gdk_scale) : 1.0F;

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, 1);

    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    if (options.resizable) {
        flags |= SDL_WINDOW_RESIZABLE;
    }
    if (!options.decorations) {
        flags |= SDL_WINDOW_BORDERLESS;
    }
    const float x11_scale = backend->x11_scale_;
    const int width = static_cast<int>(std::lround(static_cast<float>(options.inner_width) * x11_scale));
    const int height = static_cast<int>(std::lround(static_cast<float>(options.inner_height) * x11_scale));
    backend->window_ =
        SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, flags);
    if (backend->window_ == nullptr) {
        return fail(SDL_GetError());
    }
    backend->gl_ = SDL_GL_CreateContext(backend->window_);
    if (backend->gl_ == nullptr) {
        return fail(SDL_GetError());
    }
    SDL_GL_MakeCurrent(backend->window_, backend->gl_);
    if (Status functions = load_gl_functions(); !functions) {
        return fail(std::move(functions).error());
    }
    if (options.vsync) {
        SDL_GL_SetSwapInterval(1);  // refused on Xvfb; the frame interval covers that
    }

    int window_w = 0;
    int window_h = 0;
    int drawable_w = 0;
    int drawable_h = 0;
    SDL_GetWindowSize(backend->window_, &window_w, &window_h);
    SDL_GL_GetDrawableSize(backend->window_, &drawable_w, &drawable_h);
    const float wayland_scale = window_w > 0 ? static_cast<float>(drawable_w) / static_cast<float>(window_w) : 1.0F;
    backend->scale_ = x11_scale * std::max(1.0F, wayland_scale);

    SDL_DisplayMode mode{};
    if (SDL_GetWindowDisplayMode(backend->window_, &mode) == 0 && mode.refresh_rate > 0) {
        backend->frame_interval_ = std::chrono::nanoseconds(1'000'000'000 / mode.refresh_rate);
    }
    backend->wake_type_ = SDL_RegisterEvents(1);
    return backend;
}

SdlBackend::~SdlBackend() {
    if (gl_ != nullptr) {
        SDL_GL_DeleteContext(gl_);
    }
    if (window_ != nullptr) {
        SDL_DestroyWindow(window_);
    }
    if (sdl_started_) {
        SDL_Quit();
    }
}

GuiContext::Platform SdlBackend::platform() const {
    GuiContext::Platform platform;
    platform.wake = [type = wake_type_] {
        SDL_Event e{};
        e.type = type;
        SDL_PushEvent(&e);
    };
    platform.open_url = [](const std::string& url) { SDL_OpenURL(url.c_str()); };
    platform.create_texture = upload_texture;
    platform.destroy_texture = delete_texture;
    platform.reload_fonts = [] {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    };
    return platform;
}

void SdlBackend::set_icon(const RgbaImage& icon) {
    if (SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
            const_cast<unsigned char*>(icon.pixels.data()),  // NOLINT(cppcoreguidelines-pro-type-const-cast): only read
            static_cast<int>(icon.width), static_cast<int>(icon.height), 32, static_cast<int>(icon.width * 4),
            SDL_PIXELFORMAT_RGBA32)) {
        SDL_SetWindowIcon(window_, surface);
        SDL_FreeSurface(surface);
    }
}

void SdlBackend::show() {
    SDL_ShowWindow(window_);
}

void SdlBackend::hide() {
    SDL_HideWindow(window_);
}

void SdlBackend::push_quit() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
}

Status SdlBackend::start_renderer() {
    if (!ImGui_ImplSDL2_InitForOpenGL(window_, gl_) || !ImGui_ImplOpenGL3_Init("#version 130")) {
        return fail("could not set up OpenGL rendering");
    }
    // The shell sets the pointer shapes itself: the backend's would crash SDL's Wayland driver
    // wherever the cursor theme lacks one.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    cursors_ = std::make_unique<Cursors>(wayland_);
    renderer_started_ = true;
    return {};
}

void SdlBackend::stop_renderer() {
    if (renderer_started_) {
        cursors_.reset();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        renderer_started_ = false;
    }
}

void SdlBackend::handle(const SDL_Event& e, EventBatch& batch) {
    ImGui_ImplSDL2_ProcessEvent(&e);
    input_.apply(e);
    if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
        batch.close = true;
    } else if (is_input(e)) {
        batch.input = true;
    }
    // By the key's symbol, so that Ctrl+Q is the Q of the keyboard's layout; with the event's own
    // modifiers, which are right even when the whole chord came at once.
    if (e.type == SDL_KEYDOWN && e.key.repeat == 0 && (e.key.keysym.mod & KMOD_CTRL) != 0 &&
        (e.key.keysym.mod & (KMOD_ALT | KMOD_SHIFT | KMOD_GUI)) == 0 &&
        (e.key.keysym.sym == SDLK_q || e.key.keysym.sym == SDLK_w)) {
        batch.close_shortcut = true;
    }
}

Expected<EventBatch> SdlBackend::take_events(bool wait) {
    EventBatch batch;
    input_.start_batch();
    SDL_Event event{};
    if (carried_) {
        handle(*carried_, batch);
        carried_.reset();
    } else if (wait) {
        if (SDL_WaitEvent(&event) == 0) {
            return fail(SDL_GetError());
        }
        handle(event, batch);
    }
    while (!batch.close && SDL_PollEvent(&event) != 0) {
        if (!input_.fits_batch(event)) {
            carried_ = event;
            break;
        }
        handle(event, batch);
    }
    return batch;
}

void SdlBackend::new_frame(GuiContext& context) {
    context.set_window_focused((SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // The backend reads the pointer and buttons as SDL has them now, which is after the events
    // still waiting in the queue; the events of this batch say where they were.
    input_.override_io(x11_scale_);
    if (x11_scale_ != 1.0F) {
        // The backend speaks X11 pixels; layout is in logical points.
        io.DisplaySize = ImVec2(io.DisplaySize.x / x11_scale_, io.DisplaySize.y / x11_scale_);
        io.DisplayFramebufferScale = ImVec2(scale_, scale_);
    }
}

std::array<int, 2> SdlBackend::position() const {
    std::array<int, 2> at{0, 0};
    SDL_GetWindowPosition(window_, at.data(), at.data() + 1);
    return at;
}

void SdlBackend::end_frame(const std::array<float, 4>& clear) {
    ImGui::Render();
    cursors_->show(ImGui::GetMouseCursor());
    const ImGuiIO& io = ImGui::GetIO();
    gl.viewport(0, 0, static_cast<GLsizei>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                static_cast<GLsizei>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
    gl.clear_color(clear[0], clear[1], clear[2], clear[3]);
    gl.clear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
}

}  // namespace vornale
