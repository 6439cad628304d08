// libFuzzer target: the input is used both as a stored entry name and as a whole ZIP archive.
//
// Properties checked on every input:
// - safe_entry_path never yields a path that is absolute, climbs, or holds an empty, "." or
//   ".." component, a backslash or a NUL byte;
// - extract_zip never writes, creates or changes anything outside the installation directory,
//   even with links planted inside it that point out of it;
// - nothing crashes (the sanitizers of the build catch memory and undefined-behaviour faults).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/channel.hpp"
#include "base/job_status.hpp"
#include "install/extract.hpp"
#include "platform/safe_fs.hpp"

namespace {

namespace fs = std::filesystem;

struct Sandbox {
    fs::path root;
    fs::path archive;
    fs::path install;
    std::map<std::string, std::string> outside;  // relative path below root -> content ("<dir>" for directories)
};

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
        b.archive = b.root / "archive.zip";
        b.install = b.root / "install";
        fs::create_directories(b.root / "outside/sub");
        std::ofstream(b.root / "outside/sentinel") << "sentinel";
        std::ofstream(b.root / "outside_file") << "outside file";
        b.outside = {{"outside", "<dir>"},
                     {"outside/sub", "<dir>"},
                     {"outside/sentinel", "sentinel"},
                     {"outside_file", "outside file"},
                     {"archive.zip", "<archive>"},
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
        const std::string relative = fs::relative(it->path(), box.root).string();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_entry_name(bytes);

    Sandbox& box = sandbox();
    {
        std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::error_code ec;
    fs::remove_all(box.install, ec);
    fs::create_directories(box.install);
    // Links an earlier package or the user could have left: each would lead a write outside.
    fs::create_directory_symlink("../outside", box.install / "link_dir", ec);
    fs::create_symlink("../outside_file", box.install / "link_file", ec);
    fs::create_directory_symlink(box.root / "outside", box.install / "abs_link", ec);
    fs::create_directories(box.install / "real/inner", ec);
    fs::create_directory_symlink("../../outside/sub", box.install / "real/inner/deep_link", ec);

    auto [sender, receiver] = vornale::make_channel<vornale::JobStatus>();
    const vornale::Status result = vornale::extract_zip(box.archive, box.install, sender, nullptr);
    (void)result;
    check_outside_unchanged(box);
    return 0;
}
