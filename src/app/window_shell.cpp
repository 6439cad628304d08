#include "app/window_shell.hpp"

#include "app/display_scale.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace vornale {

namespace {

// Frames drawn after a batch of input: ImGui needs a second frame to settle a click, and a third
// keeps a press-and-release that arrived in one batch from being lost.
constexpr int kFramesAfterInput = 3;

// SDL would fall back from a missing desktop display to a console (KMS/DRM) or off-screen
// driver and run invisibly; an installer without a display must fail instead. A driver the user
// chose through SDL_VIDEODRIVER is honoured as it is.
Status init_video() {
    if (const char* chosen = std::getenv("SDL_VIDEODRIVER"); chosen != nullptr && *chosen != '\0') {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            return fail(SDL_GetError());
        }
        return {};
    }
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    // Only try Wayland where a compositor is announced: probing for one otherwise makes
    // libwayland print its own complaint to standard error.
    std::vector<const char*> drivers{"x11"};
    if (!env("WAYLAND_DISPLAY").empty()) {
        drivers.insert(drivers.begin() + (env("DISPLAY").empty() ? 0 : 1), "wayland");
    }
    for (const char* driver : drivers) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
            return {};
        }
    }
    const std::string display = env("DISPLAY");
    const std::string wayland = env("WAYLAND_DISPLAY");
    return fail("no desktop display could be opened (DISPLAY=" +
                (display.empty() ? std::string("unset") : "\"" + display + "\"") +
                ", WAYLAND_DISPLAY=" +
                (wayland.empty() ? std::string("unset") : "\"" + wayland + "\"") + ")");
}

Uint32 wake_event_type() {
    static const Uint32 type = SDL_RegisterEvents(1);
    return type;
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

bool ends_batch(const SDL_Event& e) {
    return e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_MOUSEBUTTONDOWN ||
           e.type == SDL_MOUSEBUTTONUP;
}

struct SdlSession {
    SdlSession() = default;
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
    ~SdlSession() {
        if (gl != nullptr) {
            SDL_GL_DeleteContext(gl);
        }
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        SDL_Quit();
    }
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
};

ImTextureID upload_texture(const RgbaImage& image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width),
                 static_cast<GLsizei>(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
}

void delete_texture(ImTextureID texture) {
    const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
    glDeleteTextures(1, &id);
}

}  // namespace

Status run_window(const std::string& app_name, WindowOptions options, const AppCreator& create) {
    SDL_SetHint(SDL_HINT_APP_NAME, app_name.c_str());
    // An installer is not a game: keep the desktop's compositor and screensaver running.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(0) != 0) {
        return fail(SDL_GetError());
    }
    SdlSession sdl;
    if (Status video = init_video(); !video) {
        return video;
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    // On X11 SDL works in physical pixels, so the installer applies the desktop scale itself; on
    // Wayland the compositor's scale shows up as a drawable larger than the window.
    const float x11_scale =
        (driver != nullptr && std::strcmp(driver, "x11") == 0) ? detect_x11_scale() : 1.0F;

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, options.depth_bits);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, options.stencil_bits);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, options.multisampling > 0 ? 1 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, options.multisampling);
    SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, 1);

    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options.resizable) {
        flags |= SDL_WINDOW_RESIZABLE;
    }
    if (!options.decorations) {
        flags |= SDL_WINDOW_BORDERLESS;
    }
    const int width = static_cast<int>(std::lround(static_cast<float>(options.inner_width) * x11_scale));
    const int height = static_cast<int>(std::lround(static_cast<float>(options.inner_height) * x11_scale));
    sdl.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                  SDL_WINDOWPOS_UNDEFINED, width, height, flags);
    if (sdl.window == nullptr) {
        return fail(SDL_GetError());
    }
    sdl.gl = SDL_GL_CreateContext(sdl.window);
    if (sdl.gl == nullptr) {
        return fail(SDL_GetError());
    }
    SDL_GL_MakeCurrent(sdl.window, sdl.gl);
    if (options.vsync) {
        SDL_GL_SetSwapInterval(1);  // refused on Xvfb; the frame cap below covers that
    }

    // By now the other thread has had the time the display connection and the GL context took.
    PreparedAssets prepared = options.prepared.valid() ? options.prepared.get() : PreparedAssets{};
    std::optional<RgbaImage>& icon = prepared.window_icon;
    if (icon) {
        if (SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
                icon->pixels.data(), static_cast<int>(icon->width),
                static_cast<int>(icon->height), 32, static_cast<int>(icon->width * 4),
                SDL_PIXELFORMAT_RGBA32)) {
            SDL_SetWindowIcon(sdl.window, surface);
            SDL_FreeSurface(surface);
        }
    }

    int window_w = 0;
    int window_h = 0;
    int drawable_w = 0;
    int drawable_h = 0;
    SDL_GetWindowSize(sdl.window, &window_w, &window_h);
    SDL_GL_GetDrawableSize(sdl.window, &drawable_w, &drawable_h);
    const float wayland_scale =
        window_w > 0 ? static_cast<float>(drawable_w) / static_cast<float>(window_w) : 1.0F;
    const float scale = x11_scale * std::max(1.0F, wayland_scale);

    SDL_DisplayMode mode{};
    int refresh = 60;
    if (SDL_GetWindowDisplayMode(sdl.window, &mode) == 0 && mode.refresh_rate > 0) {
        refresh = mode.refresh_rate;
    }
    const auto min_frame_interval = std::chrono::nanoseconds(1'000'000'000 / refresh);

    const Uint32 wake_type = wake_event_type();
    GuiContext::Platform platform;
    platform.wake = [wake_type] {
        SDL_Event e{};
        e.type = wake_type;
        SDL_PushEvent(&e);
    };
    platform.open_url = [](const std::string& url) { SDL_OpenURL(url.c_str()); };
    platform.create_texture = upload_texture;
    platform.destroy_texture = delete_texture;
    platform.reload_fonts = [] {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    };
    GuiContext::Prepared ready;
    ready.logo = std::move(prepared.logo);
    if (prepared.font_scale == scale) {
        ready.atlas = std::move(prepared.atlas);
        ready.fonts = std::move(prepared.fonts);
    }
    GuiContext context(std::move(platform), scale, std::move(ready));

    std::unique_ptr<App> app = create(context);
    if (!ImGui_ImplSDL2_InitForOpenGL(sdl.window, sdl.gl) || !ImGui_ImplOpenGL3_Init("#version 130")) {
        return fail("could not set up OpenGL rendering");
    }

    bool running = true;
    bool repaint = true;
    int frames_owed = kFramesAfterInput;
    auto last_frame = std::chrono::steady_clock::now() - min_frame_interval;
    // Where the events handled so far left the pointer (none: outside the window). SDL's own
    // state already holds every event pumped from the display, which in a busy window runs ahead
    // of those handled: a click would land where the pointer went after it.
    std::optional<ImVec2> pointer;
    auto handle = [&](const SDL_Event& e) {
        ImGui_ImplSDL2_ProcessEvent(&e);
        if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
            // The backend reads SDL_GetModState(), equally ahead: Ctrl+A arriving with its
            // release would read as a plain A. The event's own modifiers are those held for it.
            ImGuiIO& io = ImGui::GetIO();
            io.KeyCtrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
            io.KeyShift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
            io.KeyAlt = (e.key.keysym.mod & KMOD_ALT) != 0;
            io.KeySuper = (e.key.keysym.mod & KMOD_GUI) != 0;
        } else if (e.type == SDL_MOUSEMOTION) {
            pointer = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
        } else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
            pointer = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
        } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_LEAVE) {
            pointer.reset();
        }
        if (e.type == SDL_QUIT ||
            (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
            running = false;
        } else if (is_input(e)) {
            frames_owed = kFramesAfterInput;
        }
    };
    while (running) {
        SDL_Event event;
        event.type = 0;
        if (!repaint && frames_owed == 0) {
            if (SDL_WaitEvent(&event) == 0) {
                return fail(SDL_GetError());
            }
            handle(event);
        }
        // ImGui 1.86 reads keys as up/down state once per frame: a press and its release taken
        // in one frame would never be seen. A frame therefore ends its batch at the first key
        // or button change; the rest waits in SDL's queue for the next frame.
        bool batch_open = !ends_batch(event);
        while (batch_open && SDL_PollEvent(&event) != 0) {
            handle(event);
            batch_open = !ends_batch(event);
        }
        if (!running) {
            break;
        }
        // Without vsync (Xvfb, some drivers) nothing else would stop a repainting loop from
        // spinning at hundreds of frames per second.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_frame < min_frame_interval) {
            std::this_thread::sleep_for(min_frame_interval - (now - last_frame));
        }
        last_frame = std::chrono::steady_clock::now();

        // A text that needed glyphs the atlas lacked has them from this frame on.
        context.before_frame();
        context.set_window_focused((SDL_GetWindowFlags(sdl.window) & SDL_WINDOW_INPUT_FOCUS) != 0);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        // The backend reads X's global pointer position, which SDL caches until an XInput2 raw
        // motion event arrives; a pointer moved without one (warped, or by XTEST) leaves it
        // stale, and a control would stay hovered under a pointer that left long ago. The
        // window's own motion events are always current.
        if (pointer) {
            io.MousePos = *pointer;
        } else if (!ImGui::IsAnyMouseDown()) {
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        }
        if (x11_scale != 1.0F) {
            // The backend speaks X11 pixels; layout is in logical points.
            io.DisplaySize = ImVec2(io.DisplaySize.x / x11_scale, io.DisplaySize.y / x11_scale);
            io.DisplayFramebufferScale = ImVec2(scale, scale);
            if (io.MousePos.x > -FLT_MAX) {
                io.MousePos = ImVec2(io.MousePos.x / x11_scale, io.MousePos.y / x11_scale);
            }
        }
        ImGui::NewFrame();
        app->update_frame(context);
        ImGui::Render();

        const std::array<float, 4> clear = app->clear_colour();
        glViewport(0, 0, static_cast<GLsizei>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                   static_cast<GLsizei>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
        glClearColor(clear[0], clear[1], clear[2], clear[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(sdl.window);
        context.frame_presented();

        if (context.close_requested()) {
            running = false;
        }
        frames_owed = std::max(0, frames_owed - 1);
        repaint = context.take_repaint_request();
    }

    app.reset();  // releases the logo texture while the GL context still exists
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    return {};
}

}  // namespace vornale
