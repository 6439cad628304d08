// libFuzzer target: the input is used as a stored entry name, as a whole ZIP archive, and as a
// tar archive (compressed here with gzip, so that the mutations reach the tar structure).
//
// Properties checked on every input:
// - safe_entry_path never yields a path that is absolute, climbs, or holds an empty, "." or
//   ".." component, a backslash or a NUL byte;
// - an installation of the archive (the install job's transaction without the download) never
//   writes, creates, changes or removes anything outside the installation directory, even with
//   links planted inside it that point out of it;
// - after a failed installation the installation directory is exactly as it was before, every
//   entry with its type, bytes and link target;
// - after a successful one, everything in the directory that was not there before is on record in
//   its install receipt (what was there before and in the way lies in the backup folder);
// - a tar.gz whose gzip data is damaged (one byte changed or the end cut, where the input says)
//   never installs successfully, whatever the tar inside;
// - a tar.gz whose gzip data holds another gzip file (an input that starts as gzip does) never
//   installs: the inner layer would go unchecked;
// - nothing crashes (the sanitizers of the build catch memory and undefined-behaviour faults).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/extract.hpp"
#include "base/channel.hpp"
#include "base/job_status.hpp"
#include "base/reporter.hpp"
#include "install/install_job.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "support/install_package.hpp"

namespace {

namespace fs = std::filesystem;

struct Sandbox {
    fs::path root;
    fs::path archive;
    fs::path install;
    std::map<std::string, std::string> outside;  // relative path below root -> content ("<dir>" for directories)
};

// What is planted in the installation directory before each run.
const std::set<std::string> PLANTED = {
    "link_dir", "link_file", "abs_link", "real", "real/inner", "real/inner/deep_link", "user.txt"};

[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "property violated: %s\n", what.c_str());
    std::abort();
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Sandbox& sandbox() {
    static Sandbox box = [] {
        Sandbox b;
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/vornale-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            violation("cannot make the sandbox");
        }
        b.root = pattern;
        b.archive = b.root / "archive";
        b.install = b.root / "install";
        fs::create_directories(b.root / "outside/sub");
        std::ofstream(b.root / "outside/sentinel") << "sentinel";
        std::ofstream(b.root / "outside_file") << "outside file";
        b.outside = {{"outside", "<dir>"},
                     {"outside/sub", "<dir>"},
                     {"outside/sentinel", "sentinel"},
                     {"outside_file", "outside file"},
                     {"archive", "<archive>"},
                     {"install", "<install>"}};
        return b;
    }();
    static const bool cleanup_registered = [] {
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(box.root, ignored);
        });
        return true;
    }();
    (void)cleanup_registered;
    return box;
}

void check_entry_name(std::string_view name) {
    const auto safe = vornale::safe_entry_path(name);
    if (!safe || safe->empty()) {
        return;
    }
    if (!vornale::safe_fs::is_clean_relative(*safe) || safe->find('\\') != std::string::npos) {
        violation("unsafe entry path \"" + *safe + "\"");
    }
}

void check_outside_unchanged(const Sandbox& box) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(box.root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) {
            violation("cannot walk the sandbox: " + ec.message());
        }
        const std::string relative = it->path().lexically_relative(box.root).string();
        if (relative == "install") {
            it.disable_recursion_pending();
            continue;
        }
        const auto known = box.outside.find(relative);
        if (known == box.outside.end()) {
            violation("written outside the installation directory: " + relative);
        }
        if (it->is_symlink() || (known->second == "<dir>") != it->is_directory()) {
            violation("type changed outside the installation directory: " + relative);
        }
        if (known->second != "<dir>" && known->second != "<archive>" && read_all(it->path()) != known->second) {
            violation("changed outside the installation directory: " + relative);
        }
    }
    for (const auto& [relative, content] : box.outside) {
        if (!fs::exists(fs::symlink_status(box.root / relative))) {
            violation("removed outside the installation directory: " + relative);
        }
    }
}

// Every entry below the installation directory that was not planted is on record.
void check_recorded(const Sandbox& box) {
    const auto root = vornale::safe_fs::open_root(box.install);
    if (!root) {
        violation("the installation directory is gone");
    }
    const auto recorded = vornale::read_receipt(root->get()).value_or(std::vector<std::string>{});
    const std::set<std::string> on_record(recorded.begin(), recorded.end());
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(box.install, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) {
            violation("cannot walk the installation directory: " + ec.message());
        }
        const std::string relative = it->path().lexically_relative(box.install).string();
        if (relative != ".vornale_receipt" && !relative.starts_with(".vornale_backup") && !PLANTED.contains(relative) &&
            !on_record.contains(relative)) {
            violation("left in the installation directory without a record: " + relative);
        }
    }
}

// Every entry of the installation directory, links not followed: its type and bytes or target.
std::map<std::string, std::string> snapshot(const Sandbox& box) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(box.install, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) {
            violation("cannot walk the installation directory: " + ec.message());
        }
        const std::string relative = it->path().lexically_relative(box.install).string();
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) {
            violation("cannot read " + relative);
        }
        std::string& what = out[relative];
        what = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            what += " -> " + fs::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode)) {
            what += " " + read_all(it->path());
        }
    }
    return out;
}

void plant(const Sandbox& box) {
    std::error_code ec;
    fs::remove_all(box.install, ec);
    fs::create_directories(box.install);
    // Links an earlier package or the user could have left: each would lead a write outside.
    fs::create_directory_symlink("../outside", box.install / "link_dir", ec);
    fs::create_symlink("../outside_file", box.install / "link_file", ec);
    fs::create_directory_symlink(box.root / "outside", box.install / "abs_link", ec);
    fs::create_directories(box.install / "real/inner", ec);
    fs::create_directory_symlink("../../outside/sub", box.install / "real/inner/deep_link", ec);
    std::ofstream(box.install / "user.txt") << "the user's";
}

void write_archive(const Sandbox& box, std::string_view bytes) {
    std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The gzip member zlib writes, with the optional header fields the input's fourth byte asks for
// (bit 0 a name, 1 a comment, 2 an extra field, 3 a header CRC), so that damage can reach them.
std::string gzip(std::string_view bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        violation("deflateInit2");
    }
    const unsigned fields = bytes.size() > 3 ? static_cast<unsigned char>(bytes[3]) : 0U;
    char name[] = "package.tar";
    char comment[] = "a comment";
    unsigned char extra[] = {'V', 'N', 2, 0, 'x', 'y'};
    gz_header header{};
    header.name = (fields & 1U) != 0 ? reinterpret_cast<Bytef*>(name) : Z_NULL;
    header.comment = (fields & 2U) != 0 ? reinterpret_cast<Bytef*>(comment) : Z_NULL;
    header.extra = (fields & 4U) != 0 ? extra : Z_NULL;
    header.extra_len = sizeof extra;
    header.hcrc = (fields & 8U) != 0 ? 1 : 0;
    header.os = 3;
    if (deflateSetHeader(&stream, &header) != Z_OK) {
        violation("deflateSetHeader");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));  // NOLINT
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        violation("deflate");
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// zlib's own verdict on a whole gzip file of one or more members, read in one piece: the data,
// every trailer and, where a header carries one, its CRC.
bool gzip_intact(std::string_view bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        violation("inflateInit2");
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));  // NOLINT
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out(65536, '\0');
    bool intact = false;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            if (stream.avail_in == 0) {
                intact = true;
                break;
            }
            inflateReset(&stream);
        } else if (rc != Z_OK) {
            break;
        }
    }
    inflateEnd(&stream);
    return intact;
}

// The gzip data damaged where the input's first bytes say: one byte changed, or the end cut.
std::string damaged(std::string packed, std::string_view input) {
    if (input.size() < 3 || packed.empty()) {
        return packed;
    }
    const std::size_t at = (static_cast<std::size_t>(static_cast<unsigned char>(input[0])) |
                            static_cast<std::size_t>(static_cast<unsigned char>(input[1])) << 8) %
                           packed.size();
    if ((input[2] & 1) != 0) {
        packed.resize(at);
    } else {
        packed[at] = static_cast<char>(packed[at] ^ (input[2] | 1));
    }
    return packed;
}

// Whether the installation succeeded.
bool run_installation(const Sandbox& box, std::string_view archive_bytes, vornale::ArchiveKind kind) {
    write_archive(box, archive_bytes);
    plant(box);
    const auto before = snapshot(box);
    auto [sender, receiver] = vornale::make_channel<vornale::JobStatus>();
    vornale::JobReporter reporter(std::move(sender), nullptr);
    const vornale::UserDirs dirs{.home = box.root / "home", .data_dir = box.root / "data", .temp_dir = box.root};
    const auto result = vornale::test::install_package_file({kind, box.archive, nullptr}, box.install, dirs,
                                                            vornale::test::Shortcut::Skip, reporter);
    check_outside_unchanged(box);
    if (!result) {
        if (snapshot(box) != before) {
            violation("a failed installation changed the installation directory: " + result.error());
        }
        return false;
    }
    check_recorded(box);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_entry_name(bytes);

    Sandbox& box = sandbox();
    run_installation(box, bytes, vornale::ArchiveKind::Zip);
    const std::string packed = gzip(bytes);
    const bool inner_gzip = bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
    if (run_installation(box, packed, vornale::ArchiveKind::TarGz) && inner_gzip) {
        violation("a package inside a package was installed");
    }
    const std::string broken = damaged(packed, bytes);
    if (!gzip_intact(broken) && run_installation(box, broken, vornale::ArchiveKind::TarGz)) {
        violation("a package with damaged gzip data was installed without a failure");
    }
    return 0;
}
