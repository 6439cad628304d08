#pragma once

namespace vornale {

struct InstallerApp;
class GuiContext;

// Draws the header and the screen that follows from the job status, inside the panel's
// 312-point content column, and carries out the buttons' actions.
void draw_screen(InstallerApp& app, GuiContext& context);

}  // namespace vornale
