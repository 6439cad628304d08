#pragma once
// Creating and writing the unpacked files, at once or on a thread of their own (so that the next
// entries are decompressed while the file system takes the last ones). The steps are done strictly
// in the order they were handed over; the data waiting for the writing thread is bounded, so
// memory stays small whatever the package.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.hpp"
#include "platform/confined_writer.hpp"

namespace vornale {

// The text a failed write ends the job with.
std::string output_failure(const safe_fs::WriteError& error);

class WritePipeline {
public:
    // What may wait for the writing thread: bytes of data (by the buffers that hold them) and steps.
    static constexpr std::size_t QUEUED_BYTES = std::size_t{16} * 1024 * 1024;
    static constexpr std::size_t QUEUED_STEPS = 4096;

    // `on_written` runs on the writing thread after a file, link or hard link is in its place.
    // Without `threaded`, or when no thread can be started, every step is done at once on the
    // caller's thread.
    WritePipeline(safe_fs::ConfinedWriter& writer, std::function<void(const std::string&)> on_written,
                  bool threaded = true);
    WritePipeline(const WritePipeline&) = delete;
    WritePipeline& operator=(const WritePipeline&) = delete;
    // Drops whatever still waits (a file being written goes again) and ends the thread.
    ~WritePipeline();

    // Each hands one step over and returns the failure of an earlier step, if one failed: the
    // caller then stops handing over.
    // A folder that cannot be made is no failure (it shows at the first file inside it), unless
    // the journal refused it.
    Status make_directory(std::string relative);
    // Starts the next file; the data, resize and commit steps that follow are for it.
    Status create_file(std::string relative, mode_t mode);
    Status write_at(std::uint64_t offset, const void* data, std::size_t size);
    Status resize(std::uint64_t size);
    // Puts the file in place, with `exact_mode` when set.
    Status commit(std::optional<mode_t> exact_mode = std::nullopt);
    Status make_symlink(std::string relative, std::string target);
    // A hard link to `existing`, only while that is a regular file this pipeline put in place and
    // no link has replaced since; otherwise nothing.
    Status make_hard_link(std::string relative, std::string existing);

    // Waits until every step handed over is done, and tells the first failure.
    Status finish();
    // Whether a step has failed so far.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    struct Step {
        enum class Kind : std::uint8_t { Directory, File, Data, Resize, Commit, Symlink, HardLink };
        Kind kind = Kind::Directory;
        std::string relative;
        std::string text;
        std::vector<char> bytes;
        std::uint64_t number = 0;  // offset of Data, size of Resize, mode of File
        std::optional<mode_t> mode;
    };

    Status hand_over(Step step);
    void run(Step& step);
    void writing_thread();
    void record_failure(std::string error);
    Status failure_so_far();
    std::vector<char> take_buffer(std::size_t size);

    safe_fs::ConfinedWriter& writer_;
    std::function<void(const std::string&)> on_written_;

    std::string pending_relative_;  // the handing side's file being handed over

    // The writing side's own.
    std::optional<safe_fs::PendingFile> file_;
    std::map<std::string, safe_fs::FileId, std::less<>> files_;  // regular files put in place, for hard links

    std::mutex mutex_;
    std::condition_variable work_;  // the writing thread waits for steps
    std::condition_variable room_;  // the handing side waits for room
    std::deque<Step> queue_;
    std::vector<std::vector<char>> spare_;  // data buffers done with, for the next data
    std::size_t queued_bytes_ = 0;          // of steps handed over and not yet done
    std::size_t queued_steps_ = 0;
    bool closing_ = false;
    bool writer_waiting_ = false;
    bool hander_waiting_ = false;
    std::optional<std::string> error_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> abandoned_{false};
    std::thread thread_;
};

}  // namespace vornale
