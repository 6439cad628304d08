/*
 * Checks, without changing anything, whether a folder can take the installation: it returns the
 * first problem it meets as a failed Status, or an empty Status when there is none.
 */
#include "install/preconditions.hpp"

#include <unistd.h>

#include <climits>
#include <string>

#include "platform/folder_facts.hpp"
#include "product/product.hpp"

namespace vornale {

Status check_install_folder(const std::filesystem::path& folder, const UserDirs& dirs) {
    if (geteuid() == 0 && dirs.home) {
        // A home that root itself owns is accepted, and so is one whose owner cannot be told.
        if (const auto owner = owner_of(*dirs.home); owner && *owner != 0 && is_within(folder, *dirs.home)) {
            return fail("Run this without sudo: " + dirs.home->string() + " belongs to " + user_name(*owner) + ".");
        }
    }
    const std::string cannot = "Cannot install into " + folder.string() + ": ";
    // PATH_MAX counts the terminating zero.
    if ((folder / PRODUCT_EXECUTABLE_NAME).native().size() >= PATH_MAX) {
        // On Linux, where PATH_MAX is 4096, a 4095-byte path passes and a 4096-byte one fails.
        return fail(cannot + "the path of the program in it would be longer than the " + std::to_string(PATH_MAX - 1) +
                    " bytes a program can be started from.");
    }
    if (const auto facts = nearest_existing_folder(folder); facts && facts->noexec) {
        return fail(cannot + facts->existing.string() +
                    " is on a file system mounted noexec, from which no program can be started.");
    }
    return {};
}

}  // namespace vornale
