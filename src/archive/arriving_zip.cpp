/*
 * Reads a ZIP package from the front while its file is still growing, going by local headers
 * instead of the central directory. next() parses one header and steps past it; read_data() must
 * then run for that same entry, because only it moves the position over the data to the next
 * header. Both take their bytes from fill(), which waits on the stream until enough has arrived
 * and keeps the unread part of the file in one buffer. Checksums and sizes are compared after the
 * data has gone to the caller's writer, so a failure can follow bytes already written.
 * complete_file() waits for the whole package and hands out the open descriptor.
 */
#include "archive/arriving_zip.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "archive/zip_directory.hpp"
#include "base/crc32.hpp"
#include "base/system_text.hpp"

namespace vornale {

namespace {

constexpr std::size_t READ_BLOCK_SIZE = std::size_t{1024} * 1024;
constexpr std::size_t OUTPUT_SIZE = std::size_t{256} * 1024;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATE = 8;
constexpr std::uint16_t ENCRYPTED = 0x0001;
constexpr std::uint16_t STRONG_ENCRYPTION = 0x0040;
constexpr std::uint16_t DATA_DESCRIPTOR = 0x0008;

// Used for trouble with the package or its download; data_failure() is for the contents of a
// single entry.
std::string read_failure(const std::string& cause) {
    return "Failed to read zip archive: " + cause;
}

std::string data_failure(const std::string& cause) {
    return "Failed to extract file from zip: " + cause;
}

// Names another reader could read differently: they are left to the reader of the whole file.
bool is_plain_name(const std::string& name) {
    // Printable ASCII passes, including '/', so "a/b" is accepted while "a\b", an empty name or
    // any byte from 0x80 up is not.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '\\';
    });
}

}  // namespace

// One zlib state is reused for all deflated entries. `ready` is set only after inflateInit2
// succeeds, so the destructor never ends a stream that was not set up.
struct ArrivingZip::Inflater {
    z_stream z{};
    bool ready = false;
    ~Inflater() {
        if (ready) {
            inflateEnd(&z);
        }
    }
};

ArrivingZip::ArrivingZip(const PackageStream& stream, std::stop_token stop, std::string_view stopped_text)
    : stream_(stream), stop_(std::move(stop)), stopped_text_(stopped_text), buffer_(READ_BLOCK_SIZE) {}

// Defined here because Inflater is a complete type only in this file, and destroying the object
// needs its full definition.
ArrivingZip::~ArrivingZip() = default;

// The pointer holds only until the next fill(), which may move or reallocate the buffer, and it
// shifts with every consume().
const unsigned char* ArrivingZip::at() const {
    return reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
}

void ArrivingZip::consume(std::size_t bytes) {
    begin_ += bytes;
}

// Makes at least `wanted` unread bytes available in one piece at at(). The unread bytes are
// buffer_[begin_, end_), and buffer_offset_ is the file position of buffer_[0]; every change here
// keeps those three in step.
Status ArrivingZip::fill(std::size_t wanted) {
    if (wanted > buffer_.size()) {
        buffer_.resize(wanted);
    }
    while (end_ - begin_ < wanted) {
        // Moves the unread bytes to the front when the request would not fit behind begin_ or no
        // room is left at the end. With a 1048576-byte buffer, begin_ at 1048570 and 30 bytes
        // wanted, 6 bytes move and buffer_offset_ grows by 1048570, so the next read still starts
        // at the same file position.
        if (begin_ > 0 && (buffer_.size() - begin_ < wanted || end_ == buffer_.size())) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            buffer_offset_ += begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        const std::uint64_t from = buffer_offset_ + end_;
        std::uint64_t size = complete_size_;
        if (!complete_) {
            // A whole buffer's worth at a time, so that the reader is woken once per buffer.
            const PackageStream::View view = stream_.wait_beyond(from, stop_, std::max(wanted, buffer_.size() / 2));
            // Checked before the state, so a requested stop is reported as such even if the
            // download is also broken.
            if (stop_.stop_requested()) {
                return fail(stopped_text_);
            }
            if (view.state == PackageStream::State::Broken) {
                return fail(read_failure("the download ended before the package was complete"));
            }
            // The path comes with the view, so the file is opened after the first wait and then
            // kept open.
            if (!file_) {
                file_.reset(open(view.file.c_str(), O_RDONLY | O_CLOEXEC));
                if (!file_) {
                    return fail(read_failure(system_error_text(errno)));
                }
            }
            size = view.size;
            if (view.state == PackageStream::State::Complete) {
                complete_ = true;
                complete_size_ = view.size;
            }
        }
        // Nothing new lies past `from`: in a complete package that means it is cut short,
        // otherwise wait again.
        if (size <= from) {
            if (complete_) {
                return fail(read_failure("Truncated ZIP file"));
            }
            continue;
        }
        // Limited to the size the stream has reported, so bytes beyond it are not read.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, size - from));
        const ssize_t got = pread(file_.get(), buffer_.data() + end_, want, static_cast<off_t>(from));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(read_failure(system_error_text(errno)));
        }
        if (got == 0) {
            return fail(read_failure("Truncated ZIP file"));
        }
        end_ += static_cast<std::size_t>(got);
    }
    return {};
}

Expected<ArrivingZip::Next> ArrivingZip::next(ArrivingZipEntry& entry) {
    // Only the signature is asked for at first: an end record may be as short as 22 bytes, and
    // demanding a full 30-byte local header there would fail as truncated.
    if (Status filled = fill(4); !filled) {
        return propagate(std::move(filled));
    }
    const unsigned char* p = at();
    if (std::memcmp(p, "PK\x01\x02", 4) == 0 || std::memcmp(p, "PK\x05\x06", 4) == 0 ||
        std::memcmp(p, "PK\x06\x06", 4) == 0) {
        return Next::End;
    }
    if (std::memcmp(p, "PK\x03\x04", 4) != 0) {
        return Next::Unreadable;
    }
    if (Status filled = fill(LOCAL_HEADER_SIZE); !filled) {
        return propagate(std::move(filled));
    }
    // Fetched again after each fill(), since the old pointer may no longer be valid.
    p = at();
    const auto name_length = static_cast<std::size_t>(zip_field(p + 26, 2));
    const auto extra_length = static_cast<std::size_t>(zip_field(p + 28, 2));
    if (Status filled = fill(LOCAL_HEADER_SIZE + name_length + extra_length); !filled) {
        return propagate(std::move(filled));
    }
    p = at();
    entry = ArrivingZipEntry{};
    entry.offset = buffer_offset_ + begin_;
    entry.flags = static_cast<std::uint16_t>(zip_field(p + 6, 2));
    entry.method = static_cast<std::uint16_t>(zip_field(p + 8, 2));
    entry.crc32 = static_cast<std::uint32_t>(zip_field(p + 14, 4));
    entry.compressed_size = zip_field(p + 18, 4);
    entry.uncompressed_size = zip_field(p + 22, 4);
    entry.name.assign(reinterpret_cast<const char*>(p + LOCAL_HEADER_SIZE), name_length);
    bool other_name = false;
    for (const unsigned char* extra = p + LOCAL_HEADER_SIZE + name_length;
         extra + 4 <= p + LOCAL_HEADER_SIZE + name_length + extra_length;) {
        const auto id = zip_field(extra, 2);
        const auto size = static_cast<std::size_t>(zip_field(extra + 2, 2));
        const unsigned char* field = extra + 4;
        // A field that claims to run past the extra area ends the scan. Sizes still at 0xFFFFFFFF
        // then make the entry unreadable below.
        if (field + size > p + LOCAL_HEADER_SIZE + name_length + extra_length) {
            break;
        }
        if (id == 0x0001) {
            // ZIP64: the sizes the header left at their maximum, in this order.
            std::size_t used = 0;
            // Only sizes at the maximum are present in the field. If both are, the uncompressed
            // size is bytes 0 to 7 and the compressed size 8 to 15; if only the compressed one is,
            // it sits at 0 to 7.
            if (entry.uncompressed_size == 0xFFFFFFFF && used + 8 <= size) {
                entry.uncompressed_size = zip_field(field + used, 8);
                used += 8;
            }
            if (entry.compressed_size == 0xFFFFFFFF && used + 8 <= size) {
                entry.compressed_size = zip_field(field + used, 8);
            }
        } else if (id == 0x7075) {
            other_name = true;
        }
        extra = field + size;
    }
    // With a data descriptor the sizes come after the data. Deflate marks its own end, but stored
    // data does not, so a stored entry of that kind is refused.
    const bool sized = (entry.flags & DATA_DESCRIPTOR) == 0;
    if ((entry.flags & (ENCRYPTED | STRONG_ENCRYPTION)) != 0 || (entry.method != STORED && entry.method != DEFLATE) ||
        (entry.method == STORED && !sized) || other_name || !is_plain_name(entry.name) ||
        (sized && (entry.compressed_size == 0xFFFFFFFF || entry.uncompressed_size == 0xFFFFFFFF))) {
        return Next::Unreadable;
    }
    // Reached only for an accepted entry; after End or Unreadable the position stays at the
    // signature.
    consume(LOCAL_HEADER_SIZE + name_length + extra_length);
    return Next::Entry;
}

Status ArrivingZip::read_data(ArrivingZipEntry& entry, const Write& write) {
    auto read = entry.method == STORED ? read_stored(entry, write) : read_deflated(entry, write);
    if (!read) {
        return propagate(std::move(read));
    }
    // The descriptor's values replace those from the header, so the checks below serve both kinds
    // of entry.
    if ((entry.flags & DATA_DESCRIPTOR) != 0) {
        if (Status described = read_descriptor(entry, *read); !described) {
            return described;
        }
    }
    if (entry.crc32 != read->crc) {
        return fail(data_failure("ZIP bad CRC"));
    }
    if (entry.compressed_size != read->consumed || entry.uncompressed_size != read->produced) {
        return fail(data_failure("ZIP entry sizes do not match its data"));
    }
    return {};
}

Expected<ArrivingZip::Read> ArrivingZip::read_stored(const ArrivingZipEntry& entry, const Write& write) {
    Read read;
    while (read.consumed < entry.compressed_size) {
        if (Status filled = fill(1); !filled) {
            return propagate(std::move(filled));
        }
        // Passes on whatever is buffered, straight from the buffer, but never more than the entry
        // has left, so the next header stays unread.
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(end_ - begin_, entry.compressed_size - read.consumed));
        read.crc = crc32_update(read.crc, at(), piece);
        if (Status written = write(reinterpret_cast<const char*>(at()), piece); !written) {
            return propagate(std::move(written));
        }
        consume(piece);
        read.consumed += piece;
    }
    read.produced = read.consumed;
    return read;
}

Status ArrivingZip::start_inflating() {
    if (!inflater_) {
        inflater_ = std::make_unique<Inflater>();
        // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
        if (inflateInit2(&inflater_->z, -MAX_WBITS) != Z_OK) {
            inflater_.reset();
            return fail(data_failure("Can't initialize ZIP decompression."));
        }
        inflater_->ready = true;
        out_.resize(OUTPUT_SIZE);
    } else if (inflateReset(&inflater_->z) != Z_OK) {
        return fail(data_failure("Can't initialize ZIP decompression."));
    }
    return {};
}

Expected<ArrivingZip::Read> ArrivingZip::read_deflated(const ArrivingZipEntry& entry, const Write& write) {
    if (Status started = start_inflating(); !started) {
        return propagate(std::move(started));
    }
    Read read;
    z_stream& z = inflater_->z;
    for (bool ended = false; !ended;) {
        if (Status filled = fill(1); !filled) {
            return propagate(std::move(filled));
        }
        std::size_t available = end_ - begin_;
        if ((entry.flags & DATA_DESCRIPTOR) == 0) {
            if (read.consumed >= entry.compressed_size) {
                return fail(data_failure("Truncated ZIP file data"));
            }
            // Keeps inflate from seeing bytes past the entry's declared data. With a descriptor no
            // such limit is known, and whatever inflate leaves untouched stays in the buffer.
            available =
                static_cast<std::size_t>(std::min<std::uint64_t>(available, entry.compressed_size - read.consumed));
        }
        z.next_in = const_cast<Bytef*>(at());  // NOLINT(cppcoreguidelines-pro-type-const-cast): zlib's API
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(available, UINT32_MAX));
        z.next_out = out_.data();
        z.avail_out = static_cast<uInt>(out_.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            return fail(data_failure("ZIP decompression failed"));
        }
        // Must be computed before consume(), which moves at().
        const auto taken = static_cast<std::size_t>(z.next_in - at());
        consume(taken);
        read.consumed += taken;
        const std::size_t made = out_.size() - z.avail_out;
        if (made > 0) {
            read.crc = crc32_update(read.crc, out_.data(), made);
            if (Status written = write(reinterpret_cast<const char*>(out_.data()), made); !written) {
                return propagate(std::move(written));
            }
            read.produced += made;
        }
        // No input taken and no output made means another round would do the same, so this ends
        // what would be an endless loop.
        if (rc == Z_BUF_ERROR && taken == 0 && made == 0) {
            return fail(data_failure("ZIP decompression failed"));
        }
        ended = rc == Z_STREAM_END;
        // fill() looks at the stop token only while the package is arriving, so it is checked here
        // once per round too.
        if (stop_.stop_requested()) {
            return fail(stopped_text_);
        }
    }
    return read;
}

Status ArrivingZip::read_descriptor(ArrivingZipEntry& entry, const Read& read) {
    // Signature (optional), CRC-32 and the two sizes, 8 bytes each when ZIP64 sizes are used.
    if (Status filled = fill(4); !filled) {
        return filled;
    }
    if (std::memcmp(at(), "PK\x07\x08", 4) == 0) {
        consume(4);
    }
    // The width follows the bytes actually counted: 5000000000 bytes produced gives 4 + 8 + 8 =
    // 20, smaller entries 4 + 4 + 4 = 12.
    const bool wide = read.consumed > 0xFFFFFFFFU || read.produced > 0xFFFFFFFFU;
    const std::size_t size = wide ? 20 : 12;
    if (Status filled = fill(size); !filled) {
        return filled;
    }
    entry.crc32 = static_cast<std::uint32_t>(zip_field(at(), 4));
    entry.compressed_size = zip_field(at() + 4, wide ? 8 : 4);
    entry.uncompressed_size = zip_field(at() + (wide ? 12 : 8), wide ? 8 : 4);
    consume(size);
    return {};
}

// Waits for the whole package, then returns a descriptor that file_ still owns, so callers must
// not close it. Later calls return at once, and fill() stops waiting on the stream.
Expected<int> ArrivingZip::complete_file() {
    if (!complete_) {
        const PackageStream::View view = stream_.wait_beyond(0, stop_, UINT64_MAX);
        if (stop_.stop_requested()) {
            return fail(stopped_text_);
        }
        if (view.state != PackageStream::State::Complete) {
            return fail(read_failure("the download ended before the package was complete"));
        }
        if (!file_) {
            file_.reset(open(view.file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!file_) {
                return fail(read_failure(system_error_text(errno)));
            }
        }
        complete_ = true;
        complete_size_ = view.size;
    }
    // complete_ is set only once file_ is open, here and in fill(), so the descriptor is valid on
    // both paths.
    return file_.get();
}

}  // namespace vornale
