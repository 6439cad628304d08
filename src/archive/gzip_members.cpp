#include "archive/gzip_members.hpp"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "base/crc32.hpp"

namespace vornale {

namespace {

constexpr unsigned char kFirstMagicByte = 0x1f;
constexpr std::size_t kTrailerSize = 8;

std::uint32_t little_endian32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8U) |
           (static_cast<std::uint32_t>(at[2]) << 16U) | (static_cast<std::uint32_t>(at[3]) << 24U);
}

std::string data_error(const char* zlib_text) {
    const std::string text = zlib_text != nullptr ? zlib_text : "unknown error";
    if (text == "incorrect data check") {
        return "the gzip CRC-32 does not match the unpacked data";
    }
    if (text == "incorrect length check") {
        return "the gzip length does not match the unpacked data";
    }
    return "the gzip data is corrupt (" + text + ")";
}

// zlib's own check of the data costs as much again as the faster CRC-32 below, so it is turned
// off where zlib can do that (1.2.9 and later). The function is looked up at run time: a direct
// call would bind the file to zlib's version tag, and the one file users download takes version
// tags only from the C library and libgcc, which every distribution tags alike.
void skip_zlib_data_check(z_stream& stream) {
    using Validate = int (*)(z_streamp, int);
    static const auto validate = reinterpret_cast<Validate>(
        ::dlsym(RTLD_DEFAULT, "inflateValidate"));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (validate != nullptr) {
        validate(&stream, 0);
    }
}

}  // namespace

GzipMembers::GzipMembers() {
    // 16 + MAX_WBITS: the gzip wrapper only. zlib reads the header and the trailer, and the data is
    // checked here whether or not zlib checks it too.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    if (ready_) {
        skip_zlib_data_check(stream_);
    }
}

GzipMembers::~GzipMembers() {
    if (ready_) {
        inflateEnd(&stream_);
    }
}

void GzipMembers::give(const void* data, std::size_t size) {
    // zlib's interface is not const-correct; it never writes the input.
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    stream_.avail_in = static_cast<uInt>(size);
    consumed_ += size;
}

Expected<std::size_t> GzipMembers::inflate_into(void* out, std::size_t capacity) {
    if (!ready_) {
        return fail(std::string("out of memory for the gzip reader"));
    }
    while (stream_.avail_in > 0) {
        if (!in_member_) {
            // Whatever follows a member must be another whole member (`cat a.gz b.gz` is valid).
            if (members_ > 0) {
                if (*stream_.next_in != kFirstMagicByte) {
                    return fail(std::string("the gzip data is followed by bytes that are not gzip"));
                }
                inflateReset(&stream_);
                skip_zlib_data_check(stream_);
            }
            in_member_ = true;
            crc_ = 0;
            length_ = 0;
        }
        const unsigned char* const taken_from = stream_.next_in;
        const uInt given = stream_.avail_in;
        stream_.next_out = static_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(capacity);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t made = capacity - stream_.avail_out;
        remember_taken(taken_from, given - stream_.avail_in);
        crc_ = crc32_update(crc_, out, made);
        length_ += made;
        if (rc == Z_STREAM_END) {
            if (Status checked = check_trailer(); !checked) {
                return fail(std::move(checked).error());
            }
            in_member_ = false;
            ++members_;
        } else if (rc == Z_MEM_ERROR) {
            return fail(std::string("out of memory for the gzip reader"));
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return fail(data_error(stream_.msg));
        }
        if (made > 0) {
            return made;
        }
    }
    return std::size_t{0};
}

void GzipMembers::remember_taken(const unsigned char* from, std::size_t size) {
    if (size >= kTrailerSize) {
        std::memcpy(last_taken_, from + size - kTrailerSize, kTrailerSize);
        return;
    }
    std::memmove(last_taken_, last_taken_ + size, kTrailerSize - size);
    std::memcpy(last_taken_ + kTrailerSize - size, from, size);
}

Status GzipMembers::check_trailer() const {
    if (little_endian32(last_taken_) != crc_) {
        return fail(data_error("incorrect data check"));
    }
    if (little_endian32(last_taken_ + 4) != static_cast<std::uint32_t>(length_)) {
        return fail(data_error("incorrect length check"));
    }
    return {};
}

Status GzipMembers::finish() const {
    if (in_member_ || members_ == 0) {
        return fail(std::string("the gzip data ends early"));
    }
    return {};
}

}  // namespace vornale
