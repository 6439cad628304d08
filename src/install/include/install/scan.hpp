#pragma once
// What an installation folder and its stage hold, read from the disk for planning (plan.hpp).

#include <vector>

#include "install/install_record.hpp"
#include "install/plan.hpp"
#include "platform/confined_writer.hpp"

namespace vornale {

// Lists the folder's tree below the installer's own entries, judging each entry against the
// record; without a record (an earlier installer's) every file, link and folder counts as ours.
// Also lists what the backup folder holds.
FolderScan scan_folder(int root, const InstallRecord& record, bool without_record);

// What the package unpacked into the stage, each folder before its contents. `written`, the files
// the writer made, spares a look at each of them where the same file is still at its path.
std::vector<StagedEntry> scan_stage(int stage, const safe_fs::PlacedFiles* written);

}  // namespace vornale
