#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/job_status.hpp"

namespace vornale {

struct InstallerApp;
class GuiContext;

// Draws the header and the screen that follows from the job status, inside the panel's
// 312-point content column, and carries out the buttons' actions.
void draw_screen(InstallerApp& app, GuiContext& context);

// The version shown until the distribution server has answered.
inline constexpr const char* FALLBACK_VERSION = "2026.6.1";

// "L A T E S T   V E R S I O N   2 0 2 6 . 6 . 1": the version spaced out per character, with
// trailing white space removed.
std::string version_line(const std::optional<std::string>& latest_version);

// Asks the window shell to close the installer's window.
void close_installer(GuiContext& context);

}  // namespace vornale
