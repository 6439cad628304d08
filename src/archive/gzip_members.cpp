#include "archive/gzip_members.hpp"

#include <cstring>
#include <string>

namespace vornale {

namespace {

constexpr unsigned char kFirstMagicByte = 0x1f;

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

}  // namespace

GzipMembers::GzipMembers() {
    // 16 + MAX_WBITS: the gzip wrapper only, header and trailer checked.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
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
            }
            in_member_ = true;
        }
        stream_.next_out = static_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(capacity);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t made = capacity - stream_.avail_out;
        if (rc == Z_STREAM_END) {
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

Status GzipMembers::finish() const {
    if (in_member_ || members_ == 0) {
        return fail(std::string("the gzip data ends early"));
    }
    return {};
}

}  // namespace vornale
