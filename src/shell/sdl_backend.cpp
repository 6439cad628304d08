#include "sdl_backend.hpp"

#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cursors.hpp"
#include "gl_functions.hpp"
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

void set_hints(const WindowOptions& options) {
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());
    // An installer is not a game: keep the desktop's compositor and screensaver running.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The shell turns the stop signals into a close itself, SIGHUP included.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

void set_gl_attributes() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, 1);
}

}  // namespace

Expected<std::unique_ptr<SdlBackend>> SdlBackend::open(const WindowOptions& options) {
    std::unique_ptr<SdlBackend> backend(new SdlBackend());
    set_hints(options);
    if (Status started = backend->start_video(options.environment); !started) {
        return propagate(std::move(started));
    }
    if (Status window = backend->create_window(options); !window) {
        return propagate(std::move(window));
    }
    if (Status context = backend->create_gl_context(options); !context) {
        return propagate(std::move(context));
    }
    backend->measure_display();
    backend->wake_type_ = SDL_RegisterEvents(1);
    return backend;
}

Status SdlBackend::start_video(const DisplayEnvironment& environment) {
    if (SDL_Init(0) != 0) {
        return fail(SDL_GetError());
    }
    sdl_started_ = true;
    if (Status video = init_video(environment); !video) {
        return video;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    // On X11 SDL works in physical pixels, so the installer applies the desktop scale itself; on
    // Wayland the compositor's scale shows up as a drawable larger than the window.
    const bool x11 = driver != nullptr && std::string_view(driver) == "x11";
    wayland_ = driver != nullptr && std::string_view(driver) == "wayland";
    x11_scale_ = x11 ? detect_x11_scale(environment.gdk_scale) : 1.0F;
    return {};
}

Status SdlBackend::create_window(const WindowOptions& options) {
    set_gl_attributes();
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    if (options.resizable) {
        flags |= SDL_WINDOW_RESIZABLE;
    }
    if (!options.decorations) {
        flags |= SDL_WINDOW_BORDERLESS;
    }
    const int width = static_cast<int>(std::lround(static_cast<float>(options.inner_width) * x11_scale_));
    const int height = static_cast<int>(std::lround(static_cast<float>(options.inner_height) * x11_scale_));
    window_ =
        SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, flags);
    if (window_ == nullptr) {
        return fail(SDL_GetError());
    }
    return {};
}

Status SdlBackend::create_gl_context(const WindowOptions& options) {
    gl_ = SDL_GL_CreateContext(window_);
    if (gl_ == nullptr) {
        return fail(SDL_GetError());
    }
    SDL_GL_MakeCurrent(window_, gl_);
    if (Status functions = load_gl_functions(); !functions) {
        return functions;
    }
    if (options.vsync) {
        SDL_GL_SetSwapInterval(1);  // refused on Xvfb; the frame interval covers that
    }
    return {};
}

void SdlBackend::measure_display() {
    int window_w = 0;
    int window_h = 0;
    int drawable_w = 0;
    int drawable_h = 0;
    SDL_GetWindowSize(window_, &window_w, &window_h);
    SDL_GL_GetDrawableSize(window_, &drawable_w, &drawable_h);
    const float wayland_scale = window_w > 0 ? static_cast<float>(drawable_w) / static_cast<float>(window_w) : 1.0F;
    scale_ = x11_scale_ * std::max(1.0F, wayland_scale);

    SDL_DisplayMode mode{};
    if (SDL_GetWindowDisplayMode(window_, &mode) == 0 && mode.refresh_rate > 0) {
        frame_interval_ = std::chrono::nanoseconds(1'000'000'000 / mode.refresh_rate);
    }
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
    clear_frame(static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y), clear);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
}

}  // namespace vornale
