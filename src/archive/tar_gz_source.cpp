#include "archive/tar_gz_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/system_text.hpp"

namespace vornale {

namespace {

constexpr std::size_t UNPACKED_BLOCK_SIZE = std::size_t{256} * 1024;
constexpr std::string_view INNER_GZIP_TEXT = "its gzip data holds another gzip file, not a tar archive";

// The next block of the file as it lies on disk: its size, 0 at the end.
Expected<std::size_t> read_file_block(TarGzSource& source, const std::stop_token& stop) {
    std::uint64_t available = source.total;
    if (source.arriving != nullptr) {
        const PackageStream::View view = source.arriving->wait_beyond(source.offset, stop, source.buffer.size());
        if (stop.stop_requested()) {
            return fail(std::string(source.stopped_text));
        }
        if (view.state == PackageStream::State::Broken) {
            return fail("the download ended before the package was complete");
        }
        if (!source.file) {
            source.file.reset(open(view.file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!source.file) {
                return fail(system_error_text(errno));
            }
        }
        available = view.size;
        if (view.state == PackageStream::State::Complete) {
            source.total = view.size;
        }
    }
    if (source.offset >= available) {
        return std::size_t{0};
    }
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(source.buffer.size(), available - source.offset));
    for (;;) {
        const ssize_t got = pread(source.file.get(), source.buffer.data(), want, static_cast<off_t>(source.offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(system_error_text(errno));
        }
        source.offset += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

// A package inside a package: the reader would take the inner gzip file through its own gzip filter,
// which checks no CRC-32, and a package never needs one.
Status refuse_inner_gzip(TarGzSource& source, const char* data, std::size_t size) {
    const std::size_t taken = std::min(size, sizeof source.unpacked_start - source.unpacked_seen);
    std::memcpy(source.unpacked_start + source.unpacked_seen, data, taken);
    source.unpacked_seen += taken;
    if (source.unpacked_seen == sizeof source.unpacked_start && source.unpacked_start[0] == 0x1f &&
        source.unpacked_start[1] == 0x8b) {
        return fail(std::string(INNER_GZIP_TEXT));
    }
    return {};
}

// The next block of inflated gzip data into `into`: its size, 0 at the end of the file.
Expected<std::size_t> inflate_block(TarGzSource& source, std::vector<char>& into, const std::stop_token& stop) {
    for (;;) {
        if (!source.gzip->wants_input()) {
            auto made = source.gzip->inflate_into(into.data(), into.size());
            if (made && *made > 0 && source.unpacked_seen < sizeof source.unpacked_start) {
                if (Status refused = refuse_inner_gzip(source, into.data(), *made); !refused) {
                    return propagate(std::move(refused));
                }
            }
            if (!made || *made > 0) {
                return made;
            }
        }
        auto got = read_file_block(source, stop);
        if (!got) {
            return got;
        }
        if (*got == 0) {
            if (Status ended = source.gzip->finish(); !ended) {
                return propagate(std::move(ended));
            }
            return std::size_t{0};
        }
        source.gzip->give(source.buffer.data(), *got);
    }
}

// Inflating and writing the files measured faster on two threads once this is done on a thread
// of its own; where no thread can be started it is done in turn with the rest.
void inflate_ahead(TarGzSource& source) {
    try {
        source.ahead = std::make_unique<ReadAhead>(
            [&source](std::vector<char>& into, ReadAhead::Position& at, const std::stop_token& stop) {
                auto made = inflate_block(source, into, stop);
                at = {source.gzip->consumed(), source.total};
                return made;
            },
            UNPACKED_BLOCK_SIZE, source.stop);
    } catch (const std::system_error&) {
        source.unpacked.resize(UNPACKED_BLOCK_SIZE);
    }
}

// The next block of the tar stream: its size, 0 at the end of the file.
Expected<std::size_t> next_tar_block(TarGzSource& source, const void** block) {
    if (source.ahead) {
        return source.ahead->next(block, source.seen);
    }
    if (source.gzip) {
        auto made = inflate_block(source, source.unpacked, source.stop);
        *block = source.unpacked.data();
        return made;
    }
    auto got = read_file_block(source, source.stop);
    if (!got || source.sniffed) {
        *block = source.buffer.data();
        return got;
    }
    source.sniffed = true;
    if (*got == 0 || static_cast<unsigned char>(source.buffer[0]) != 0x1f) {
        *block = source.buffer.data();
        return got;
    }
    source.gzip.emplace();
    source.gzip->give(source.buffer.data(), *got);
    inflate_ahead(source);
    return next_tar_block(source, block);
}

}  // namespace

std::uint64_t TarGzSource::consumed(archive* reader) const {
    if (ahead) {
        return seen.consumed;
    }
    return gzip ? gzip->consumed() : static_cast<std::uint64_t>(archive_filter_bytes(reader, -1));
}

la_ssize_t read_tar_gz_source(archive* reader, void* context, const void** block) {
    auto got = next_tar_block(*static_cast<TarGzSource*>(context), block);
    if (!got) {
        archive_set_error(reader, EIO, "%s", got.error().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(*got);
}

Status finish_tar_gz_source(TarGzSource& source) {
    if (!source.gzip) {
        // The last report waits for the package to be complete.
        if (source.arriving != nullptr) {
            source.arriving->wait_beyond(0, source.stop, UINT64_MAX);
        }
        return {};
    }
    const void* block = nullptr;
    for (;;) {
        auto got = next_tar_block(source, &block);
        if (!got) {
            return propagate(std::move(got));
        }
        if (*got == 0) {
            return {};
        }
    }
}

}  // namespace vornale
