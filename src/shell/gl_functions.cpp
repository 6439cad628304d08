/*
 * Looks up nine OpenGL entry points through SDL into one file-wide table, then uploads textures,
 * deletes them and clears frames through that table. load_gl_functions has to succeed before the
 * other functions run, because they call the stored pointers without checking them. Like all GL
 * calls, they act on the context current on the calling thread.
 */
#include "gl_functions.hpp"

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdint>

namespace vornale {

namespace {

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
    // The pointer type is deduced from the slot, so the cast matches the GL declaration that slot
    // was made from.
    slot = reinterpret_cast<Function>(SDL_GL_GetProcAddress(name));
    return slot != nullptr;
}

}  // namespace

Status load_gl_functions() {
    // The chain stops at the first name that does not resolve, so a failed load can leave the
    // table partly filled.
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
    // GL's default minifying filter expects mipmaps; only level 0 is uploaded, so without this the
    // texture would be incomplete.
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.pixel_storei(GL_UNPACK_ALIGNMENT, 1);
    // Reads width × height × 4 bytes, 24 for a 2 by 3 image, so the pixel vector must hold at
    // least that many.
    gl.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                    GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    // The integer name itself is carried in the pointer, which must not be dereferenced;
    // delete_texture reverses the cast.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));  // NOLINT(performance-no-int-to-ptr)
}

void delete_texture(ImTextureID texture) {
    const auto id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
    gl.delete_textures(1, &id);
}

void clear_frame(int width, int height, const std::array<float, 4>& colour) {
    gl.viewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    gl.clear_color(colour[0], colour[1], colour[2], colour[3]);
    gl.clear(GL_COLOR_BUFFER_BIT);
}

}  // namespace vornale
