#pragma once
// The jobs on threads of their own, as the window and the command line run them.

#include "base/task.hpp"
#include "install/install_job.hpp"
#include "install/uninstall_job.hpp"

namespace vornale {

Task start_in_background(InstallJob job);
Task start_in_background(UninstallJob job);

}  // namespace vornale
