// Process entry: builds the window options, decodes the window icon and hands over to the shell.

#include <cstdio>
#include <cstdlib>

#include "app/assets.hpp"
#include "app/image.hpp"
#include "app/installer_app.hpp"
#include "app/window_shell.hpp"
#include "install/query.hpp"

int main() {
    using namespace vornale;
    WindowOptions options;
    options.title = "VORNALE Installer";
    options.inner_width = 360;
    options.inner_height = 640;
    options.resizable = false;
    options.decorations = true;
    options.vsync = true;
    options.icon = decode_png(assets::icon_png());  // no icon when it cannot be decoded

    const Status result = run_window("VORNALE Installer", std::move(options), [](GuiContext& gui) {
        return create_installer_app(gui, run_version_query);
    });
    int status = 0;
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        status = 1;
    }
    // Exit at once: background jobs are abandoned where they stand, and no static destructor
    // runs underneath a thread that is still using the libraries.
    std::fflush(nullptr);
    std::_Exit(status);
}
