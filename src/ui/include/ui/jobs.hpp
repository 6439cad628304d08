#pragma once
// The user-interface side of starting work: a fresh channel, the first status set at once, and a
// job that owns everything it was given.

#include "base/waker.hpp"

namespace vornale {

struct InstallerApp;

// Install job into a copy of `install_path`, with the shortcut choice as it is now. The download
// screen shows 0 % from the next frame on.
void start_install_job(InstallerApp& app, const ContextHandle& context);
// Uninstall job for a copy of `install_path`; the uninstalling screen shows 0 % from the next
// frame on.
void start_uninstall_job(InstallerApp& app, const ContextHandle& context);
// "REINSTALL" and "UNINSTALL", each `button_width` wide, from the column's left edge.
void maintenance_row(float button_width, InstallerApp& app, const ContextHandle& context);

}  // namespace vornale
