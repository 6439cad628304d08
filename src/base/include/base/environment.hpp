#pragma once
// The process environment, read only at the program's edge (main, the command line, the shell):
// the layers below are handed what it says.

#include <string>

namespace vornale {

// The variable's value; empty when it is unset.
std::string environment_variable(const char* name);

}  // namespace vornale
