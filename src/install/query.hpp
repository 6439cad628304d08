#pragma once

#include <string>

#include "app/channel.hpp"

namespace vornale {

// Body of the start-up query thread: sends the latest version on the start-up channel, or nothing.
void run_version_query(Sender<std::string> version_sender);

}  // namespace vornale
