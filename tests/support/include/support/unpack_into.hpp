#pragma once
// A package unpacked straight into an installation folder through unpack_archive as the installer
// configures it, every name on the folder's install receipt: no stage and no transaction around it.

#include <filesystem>
#include <stop_token>
#include <string>

#include "base/expected.hpp"
#include "base/package_stream.hpp"
#include "base/reporter.hpp"

namespace vornale::test {

// How the unpacker meets the package: as a complete file, or as a download still arriving (here
// one whose bytes are all in, so that it reads them the way it reads a download).
enum class Arrival { Complete, Arriving };

std::string arrival_name(Arrival arrival);

// Unpacks the package file `archive` into `install_dir` (see unpack_archive), recording what it
// writes in the folder's install receipt.
Status unpack_into(ArchiveKind kind, const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                   JobReporter& reporter, Arrival arrival = Arrival::Complete, std::stop_token stop = {});

inline Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                          JobReporter& reporter, Arrival arrival = Arrival::Complete) {
    return unpack_into(ArchiveKind::Zip, archive, install_dir, reporter, arrival);
}
inline Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                             JobReporter& reporter, Arrival arrival = Arrival::Complete) {
    return unpack_into(ArchiveKind::TarGz, archive, install_dir, reporter, arrival);
}

}  // namespace vornale::test
