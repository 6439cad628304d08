#pragma once

#include <string>

namespace vornale {

// Starts the installed product: the file `locate_product_executable` finds, without a shell and
// without arguments, with the installer's environment, working directory and standard streams.
// Nothing waits for it to end; a product that cannot be started is passed over silently.
void launch_product(const std::string& install_path);

}  // namespace vornale
