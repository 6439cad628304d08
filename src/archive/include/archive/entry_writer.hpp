#pragma once
// The one writer of unpacked entries, whatever the format: the name rules, the kinds of entry a
// package may hold, the write pipeline and the progress the user sees. Each format is a header
// source that hands its entries over in the order it reads them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "archive/extract.hpp"
#include "archive/write_pipeline.hpp"
#include "base/expected.hpp"
#include "base/package_stream.hpp"
#include "base/reporter.hpp"
#include "platform/confined_writer.hpp"

namespace vornale {

// One entry as its header tells it.
struct Entry {
    enum class Kind : std::uint8_t { Directory, File, Symlink, HardLink, Other };
    Kind kind = Kind::Other;
    std::string_view name;  // as stored
    mode_t mode = 0666;     // of a file, before the umask
    // A file the policy names executable gets 0755 (tar.gz).
    bool executable_by_name = false;
    std::string_view link_target;  // as stored
    // A file's size, where its data can end in a hole that no block covers.
    std::optional<std::uint64_t> size;
};

class EntryWriter;

// The entries of one format, read front to back.
class HeaderSource {
public:
    HeaderSource() = default;
    HeaderSource(const HeaderSource&) = delete;
    HeaderSource& operator=(const HeaderSource&) = delete;
    virtual ~HeaderSource() = default;

    // The next entry's header into `entry`; false after the last.
    virtual Expected<bool> next(Entry& entry) = 0;
    // The data of the file `next` returned, to writer.write_data.
    virtual Status copy_data(EntryWriter& writer) = 0;
    // Passes over the data of an entry that is not written.
    virtual Status skip_data() { return {}; }
    // After an entry was written.
    virtual void written() {}
    // After the last entry: what the format checks at its end.
    virtual Status end() { return {}; }
};

class EntryWriter {
public:
    EntryWriter(safe_fs::ConfinedWriter& writer, const UnpackOptions& options, JobReporter& reporter,
                const PackageStream* arriving, std::stop_token stop);

    // The safe path of a stored name, or none when the entry is to be skipped.
    std::optional<std::string> writable_path(std::string_view stored_name) const;

    // Writes `entry` at `relative`: true when something was written.
    Expected<bool> write(const Entry& entry, const std::string& relative, HeaderSource& source);
    // A file's data, from HeaderSource::copy_data.
    Status write_data(std::uint64_t offset, const void* data, std::size_t size);

    // While the package still arrives, the download's reports are the progress the user sees.
    void report(float fraction);
    bool wrote_any() const { return wrote_any_; }

    bool stop_requested() const { return stop_.stop_requested(); }
    const std::stop_token& stop() const { return stop_; }
    Unexpected<std::string> stopped() const { return fail(options_.policy.stopped_text); }
    const std::string& stopped_text() const { return options_.policy.stopped_text; }
    const PackageStream* arriving() const { return arriving_; }

    // Waits until everything handed over is written; the first failure.
    Status finish();
    // After finish, for more entries.
    void restart();
    const Unpacked& result() const { return result_; }

private:
    Status file(const Entry& entry, const std::string& relative, HeaderSource& source);

    safe_fs::ConfinedWriter& writer_;
    const UnpackOptions& options_;
    JobReporter& reporter_;
    const PackageStream* arriving_;
    std::stop_token stop_;
    Unpacked result_;
    bool wrote_any_ = false;
    std::uint64_t data_end_ = 0;  // where the data of the file being written ends
    // Last: its thread ends before anything it uses goes.
    std::optional<WritePipeline> pipeline_;
};

// Every entry of `source` through `writer`; what was handed over before a failure is written, and a
// failed write is told first: it happened at an earlier entry than anything read since.
Status unpack_entries(HeaderSource& source, EntryWriter& writer);

}  // namespace vornale
