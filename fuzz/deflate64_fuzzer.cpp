// libFuzzer target: the input (after its first byte) is decoded as a Deflate64 stream, and the
// whole input is read as a ZIP archive whose entries are decoded through the directory reader.
//
// Properties checked on every input:
// - how the stream is handed over never changes the outcome: read in pieces of the size the
//   first byte picks, it gives the same output and the same failure text as read at once;
// - the count inflate64 returns is the number of bytes it handed to the sink;
// - the directory in the order of the local headers, where it is accepted, holds every record of
//   the directory, each at a local header of its own;
// - nothing crashes or hangs, and no buffer is read or written out of bounds (the sanitizers of
//   the build catch memory and undefined-behaviour faults). The sink takes at most OUTPUT_CAP
//   bytes per stream, as a caller holding a declared size would.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "archive/deflate64.hpp"
#include "archive/zip_directory.hpp"

namespace {

constexpr std::size_t OUTPUT_CAP = 1024 * 1024;

[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "property violated: %s\n", what.c_str());
    std::abort();
}

struct Outcome {
    std::string output;
    std::string error;
};

Outcome decode(std::span<const std::uint8_t> stream, std::size_t read_size) {
    Outcome out;
    std::size_t at = 0;
    const auto result = vornale::inflate64(
        [&](std::span<unsigned char> buffer) -> vornale::Expected<std::size_t> {
            const std::size_t n = std::min({buffer.size(), read_size, stream.size() - at});
            std::copy_n(stream.data() + at, n, buffer.data());
            at += n;
            return n;
        },
        [&](std::span<const unsigned char> piece) -> vornale::Status {
            if (piece.empty()) {
                violation("an empty piece reached the sink");
            }
            const std::size_t room = OUTPUT_CAP - out.output.size();
            out.output.append(reinterpret_cast<const char*>(piece.data()), std::min(room, piece.size()));
            if (piece.size() > room) {
                return vornale::fail("output cap");
            }
            return {};
        });
    if (result) {
        if (*result != out.output.size()) {
            violation("returned count differs from the bytes written");
        }
    } else {
        out.error = result.error();
    }
    return out;
}

int archive_file() {
    static const int fd = [] {
        const int f = memfd_create("deflate64-fuzz-archive", MFD_CLOEXEC);
        if (f < 0) {
            violation("cannot make the in-memory archive file");
        }
        return f;
    }();
    return fd;
}

void read_as_zip(const std::uint8_t* data, std::size_t size) {
    const int fd = archive_file();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        violation("cannot write the in-memory archive file");
    }
    const auto directory = vornale::read_zip_directory(fd);
    if (const auto ordered = vornale::read_zip_entries_in_file_order(fd); ordered) {
        if (!directory || ordered->size() != directory->size()) {
            violation("the directory in file order lost or gained records");
        }
        for (std::size_t i = 1; i < ordered->size(); ++i) {
            if ((*ordered)[i].local_header_offset <= (*ordered)[i - 1].local_header_offset) {
                violation("two accepted records share a local header, or are out of order");
            }
        }
    }
    if (!directory) {
        return;
    }
    const std::size_t count = std::min<std::size_t>(directory->size(), 8);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t written = 0;
        const vornale::Status s = vornale::extract_deflate64_entry(
            fd, (*directory)[i], [&](std::span<const unsigned char> piece) -> vornale::Status {
                written += piece.size();
                if (written > (*directory)[i].uncompressed_size) {
                    violation("more bytes reached the sink than the entry declares");
                }
                return written > OUTPUT_CAP ? vornale::fail("output cap") : vornale::Status{};
            });
        (void)s;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr std::size_t READ_SIZES[] = {1, 2, 3, 5, 7, 8, 9, 13, 64, 4093};
    const std::size_t read_size = READ_SIZES[data[0] % std::size(READ_SIZES)];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Outcome whole = decode(stream, stream.size() + 1);
    const Outcome pieces = decode(stream, read_size);
    if (whole.error != pieces.error) {
        violation("read size " + std::to_string(read_size) + " changed the failure: \"" + whole.error + "\" became \"" +
                  pieces.error + "\"");
    }
    if (whole.output != pieces.output) {
        violation("read size " + std::to_string(read_size) + " changed the output");
    }
    read_as_zip(data, size);
    return 0;
}
