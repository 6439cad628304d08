#pragma once

#include <optional>
#include <string>

namespace vornale {

// What the folder picker came back with: the chosen folder's path (bytes as the file system has
// them), or nothing when it was cancelled; `no_picker` when there was no picker to open.
struct FolderPick {
    std::optional<std::string> folder;
    bool no_picker = false;
};

// The desktop's folder picker, opened with no title, starting folder, parent or filters. Blocks
// until the user closes it. The desktop portal's chooser when a portal answers on the session
// bus; otherwise zenity or kdialog when one is on PATH; otherwise none.
FolderPick pick_folder();

// The parts, for tests.
struct PortalAnswer {
    bool answered = false;  // false: no portal on the bus, or it refused the call
    std::optional<std::string> folder;
};
PortalAnswer pick_folder_with_portal();
FolderPick pick_folder_with_dialog_program();

}  // namespace vornale
