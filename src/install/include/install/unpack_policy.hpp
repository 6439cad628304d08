#pragma once
// How the installer has a package unpacked: the names that are its own, where the product's
// program lies, which files are the product's executables.

#include "archive/extract.hpp"

namespace vornale {

// `writer_thread`: the files are written on a thread of their own (a development build's
// override, for measuring).
UnpackOptions package_unpack_options(bool writer_thread = false);

}  // namespace vornale
