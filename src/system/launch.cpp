#include "system/launch.hpp"

#include <system_error>
#include <thread>

#include "system/desktop_entry.hpp"
#include "system/spawn.hpp"

namespace vornale {

void launch_product(const std::string& install_path) {
    const auto executable = locate_product_executable(install_path).first;
    const auto child = spawn_program(executable.string(), {}, false);
    if (!child) {
        return;
    }
    // The product outlives the installer, which closes right after this; while the installer
    // still runs, a detached thread collects the child's exit so no zombie is left behind. It
    // touches no signal disposition, so other waits (the tar job's) are unaffected.
    try {
        std::thread([pid = *child] { wait_for_child(pid); }).detach();
    } catch (const std::system_error&) {
        // Without the thread the child is collected when the installer exits.
    }
}

}  // namespace vornale
