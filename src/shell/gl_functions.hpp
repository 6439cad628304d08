#pragma once
// The few GL calls the shell makes itself, taken from the context's driver through SDL: linking
// them would make the program need libOpenGL.so.0, which many desktops do not have. (The
// toolkit's renderer loads its own.)

#include <imgui.h>

#include <array>

#include "base/expected.hpp"
#include "shell/image.hpp"

namespace vornale {

// Once the window's context is current; one window per process.
Status load_gl_functions();

// The toolkit keeps texture names as opaque pointers.
ImTextureID upload_texture(const RgbaImage& image);
void delete_texture(ImTextureID texture);

// The whole drawable, `width` by `height` pixels, in one colour: the start of a frame.
void clear_frame(int width, int height, const std::array<float, 4>& colour);

}  // namespace vornale
