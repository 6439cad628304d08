// Kept apart from the window shell: Xlib's headers define macros (Status, Bool, None) that clash
// with ordinary C++ names.
#include "shell/display_scale.hpp"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cstdlib>

namespace vornale {

// A valid gdk_scale wins; otherwise the Xft.dpi resource decides, and 1.0 is returned when there
// is no display or no usable value.
float detect_x11_scale(const std::string& gdk_scale) {
    if (!gdk_scale.empty()) {
        char* end = nullptr;
        const long scale = std::strtol(gdk_scale.c_str(), &end, 10);
        // The whole string must be a number from 1 to 8: "2" gives 2.0, while "2x" or "0" falls
        // through to the X resources.
        if (*end == '\0' && scale >= 1 && scale <= 8) {
            return static_cast<float>(scale);
        }
    }
    float scale = 1.0F;
    if (Display* display = XOpenDisplay(nullptr)) {
        XrmInitialize();
        if (const char* resources = XResourceManagerString(display)) {
            XrmDatabase db = XrmGetStringDatabase(resources);
            char* type = nullptr;
            XrmValue value{};
            if (db != nullptr && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) != 0 &&
                value.addr != nullptr) {
                // The value points into the database, so it is read before XrmDestroyDatabase.
                const double dpi = std::strtod(value.addr, nullptr);
                if (dpi > 0) {
                    // 96 dpi is scale 1: 144 gives 1.5, and 72 would give 0.75 but is raised to
                    // 1.0.
                    scale = static_cast<float>(std::clamp(dpi / 96.0, 1.0, 8.0));
                }
            }
            if (db != nullptr) {
                XrmDestroyDatabase(db);
            }
        }
        XCloseDisplay(display);
    }
    return scale;
}

}  // namespace vornale
