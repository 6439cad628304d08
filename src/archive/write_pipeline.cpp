/*
 * Creates the files, directories and links of an unpacked archive in the order of the calls, on a
 * writing thread if one could be started and on the caller's otherwise. Most calls become a Step,
 * which hand_over() queues within limits and run() carries out. The first failure is kept, later
 * steps are skipped, and a later call or finish() returns it. One file is open at a time, so its
 * data and resize calls belong between its create and its commit.
 */
#include "archive/write_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace vornale {

namespace {

// Data buffers are kept for reuse at this size at least: fresh large allocations would each cost
// a mapping and its page faults.
constexpr std::size_t BUFFER_SIZE = std::size_t{256} * 1024;
// At 256 KiB each, 16 spare buffers hold 4 MiB; a buffer that grew larger is kept at its larger
// size.
constexpr std::size_t SPARE_BUFFERS = 16;

}  // namespace

std::string output_failure(const safe_fs::WriteError& error) {
    switch (error.step) {
        case safe_fs::WriteError::Step::Journal:
            return error.text;
        case safe_fs::WriteError::Step::Create:
            return "Failed to create output file: " + error.text;
        case safe_fs::WriteError::Step::Write:
            break;
    }
    return "Failed to write extracted file: " + error.text;
}

WritePipeline::WritePipeline(safe_fs::ConfinedWriter& writer, std::function<void(const std::string&)> on_written,
                             bool threaded)
    : writer_(writer), on_written_(std::move(on_written)) {
    if (threaded) {
        try {
            // Started in the constructor's body, when the members the thread uses have all been
            // constructed.
            thread_ = std::thread([this] { writing_thread(); });
        } catch (const std::system_error&) {
            // Done on this thread instead.
        }
    }
}

WritePipeline::~WritePipeline() {
    if (thread_.joinable()) {
        // Without a finish() before it, destruction drops the steps still queued instead of
        // writing them. After finish() the thread is already joined and nothing is left to do
        // here.
        abandoned_.store(true, std::memory_order_release);
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
}

Status WritePipeline::failure_so_far() {
    if (!failed()) {
        return {};
    }
    // record_failure() sets error_ before failed_, so once failed() is true there is a text to
    // return.
    std::lock_guard lock(mutex_);
    return fail(*error_);
}

std::vector<char> WritePipeline::take_buffer(std::size_t size) {
    if (thread_.joinable()) {
        std::lock_guard lock(mutex_);
        // Each spare holds at least BUFFER_SIZE, so looking at the last one is enough for requests
        // up to 256 KiB. A larger request may get a new buffer while the spares stay.
        if (!spare_.empty() && spare_.back().capacity() >= size) {
            std::vector<char> buffer = std::move(spare_.back());
            spare_.pop_back();
            return buffer;
        }
    }
    std::vector<char> buffer;
    buffer.reserve(std::max(size, BUFFER_SIZE));
    return buffer;
}

Status WritePipeline::hand_over(Step step) {
    if (!thread_.joinable()) {
        if (!failed()) {
            run(step);
        }
        return failure_so_far();
    }
    // The capacity is counted, as that is the memory held. Moving the step keeps it, so the
    // writing thread later subtracts the same number.
    const std::size_t bytes = step.bytes.capacity();
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        const auto has_room = [&] {
            // With no step outstanding, one of any size is let in; a block larger than
            // QUEUED_BYTES would otherwise wait forever. An error also ends the wait, since the
            // queue no longer matters then.
            return error_ ||
                   (queued_steps_ == 0 || (queued_bytes_ + bytes <= QUEUED_BYTES && queued_steps_ < QUEUED_STEPS));
        };
        if (!has_room()) {
            hander_waiting_ = true;
            room_.wait(lock, has_room);
            hander_waiting_ = false;
        }
        if (error_) {
            return fail(*error_);
        }
        queued_bytes_ += bytes;
        ++queued_steps_;
        queue_.push_back(std::move(step));
        // Read under the lock, so the notification can be left out when the writing thread is
        // busy: it looks at the queue again before it waits.
        wake = writer_waiting_;
    }
    if (wake) {
        work_.notify_one();
    }
    return {};
}

void WritePipeline::writing_thread() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Looked at only when the queue is empty, so finish() returns after the queued steps
            // have been dealt with.
            if (closing_) {
                break;
            }
            writer_waiting_ = true;
            work_.wait(lock, [&] { return !queue_.empty() || closing_; });
            writer_waiting_ = false;
            continue;
        }
        Step step = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Skipped steps still pass through the accounting below, which keeps the counts right and
        // gives a waiting caller its room.
        if (!failed() && !abandoned_.load(std::memory_order_acquire)) {
            run(step);
        }
        lock.lock();
        // Subtracted only after the step has run, so the limits also cover the step being written.
        queued_bytes_ -= step.bytes.capacity();
        --queued_steps_;
        if (step.bytes.capacity() >= BUFFER_SIZE && spare_.size() < SPARE_BUFFERS) {
            step.bytes.clear();
            spare_.push_back(std::move(step.bytes));
        }
        if (hander_waiting_) {
            room_.notify_one();
        }
    }
    lock.unlock();
    // Lets go of a file that was created but not committed.
    file_.reset();
}

void WritePipeline::run(Step& step) {
    std::optional<std::string> error;
    switch (step.kind) {
        case Step::Kind::Directory:
            // Only a journal failure counts as an error here; other failures to make a directory
            // are passed over.
            if (auto made = writer_.make_directory(step.relative);
                !made && made.error().step == safe_fs::WriteError::Step::Journal) {
                error = made.error().text;
            }
            break;
        case Step::Kind::File: {
            file_.reset();
            auto file = writer_.create_file(step.relative, static_cast<mode_t>(step.number));
            if (!file) {
                error = output_failure(file.error());
                break;
            }
            file_.emplace(std::move(*file));
            break;
        }
        case Step::Kind::Data:
            if (auto written = file_->write_at(step.number, step.bytes.data(), step.bytes.size()); !written) {
                error = output_failure(written.error());
            }
            break;
        case Step::Kind::Resize:
            if (auto sized = file_->resize(step.number); !sized) {
                error = output_failure(sized.error());
            }
            break;
        case Step::Kind::Commit: {
            auto committed = file_->commit(step.mode);
            // The file object is released before on_written_ hears of the path.
            file_.reset();
            if (!committed) {
                error = output_failure(committed.error());
                break;
            }
            // Remembers the committed file under its path, as hard links are made only to files
            // found here. A path written twice keeps the later result.
            files_.insert_or_assign(step.relative, *committed);
            on_written_(step.relative);
            break;
        }
        case Step::Kind::Symlink:
            if (auto made = writer_.make_symlink(step.relative, step.text); !made) {
                error = output_failure(made.error());
                break;
            }
            // The path now names a symlink, so a later hard link must not find the file committed
            // there before.
            files_.erase(step.relative);
            on_written_(step.relative);
            break;
        case Step::Kind::HardLink: {
            const auto existing = files_.find(step.text);
            // A target that this pipeline did not commit as a file is skipped, without an error
            // and without a call to on_written_.
            if (existing == files_.end()) {
                break;
            }
            auto made = writer_.make_hard_link(step.relative, existing->first, existing->second);
            if (!made) {
                error = output_failure(made.error());
                break;
            }
            if (*made) {
                files_.insert_or_assign(step.relative, existing->second);
                on_written_(step.relative);
            }
            break;
        }
    }
    if (error) {
        record_failure(std::move(*error));
    }
}

void WritePipeline::record_failure(std::string error) {
    file_.reset();
    std::lock_guard lock(mutex_);
    // Later errors are dropped, so the caller sees the one that came first.
    if (!error_) {
        error_ = std::move(error);
        failed_.store(true, std::memory_order_release);
        if (hander_waiting_) {
            room_.notify_one();
        }
    }
}

Status WritePipeline::make_directory(std::string relative) {
    Step step;
    step.kind = Step::Kind::Directory;
    step.relative = std::move(relative);
    return hand_over(std::move(step));
}

Status WritePipeline::create_file(std::string relative, mode_t mode) {
    Step step;
    step.kind = Step::Kind::File;
    step.relative = std::move(relative);
    step.number = mode;
    // commit() is given no path, so the one it has to record is kept from here.
    pending_relative_ = step.relative;
    return hand_over(std::move(step));
}

Status WritePipeline::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    if (!thread_.joinable()) {
        // Nothing waits: the bytes go straight from the caller's buffer.
        if (!failed()) {
            if (auto written = file_->write_at(offset, data, size); !written) {
                record_failure(output_failure(written.error()));
            }
        }
        return failure_so_far();
    }
    Step step;
    step.kind = Step::Kind::Data;
    step.number = offset;
    step.bytes = take_buffer(size);
    step.bytes.resize(size);
    // The step may wait in the queue after this call returns, when the caller is free to reuse its
    // memory, so the bytes are copied.
    std::memcpy(step.bytes.data(), data, size);
    return hand_over(std::move(step));
}

Status WritePipeline::resize(std::uint64_t size) {
    Step step;
    step.kind = Step::Kind::Resize;
    step.number = size;
    return hand_over(std::move(step));
}

Status WritePipeline::commit(std::optional<mode_t> exact_mode) {
    Step step;
    step.kind = Step::Kind::Commit;
    step.relative = std::move(pending_relative_);
    step.mode = exact_mode;
    return hand_over(std::move(step));
}

Status WritePipeline::make_symlink(std::string relative, std::string target) {
    Step step;
    step.kind = Step::Kind::Symlink;
    step.relative = std::move(relative);
    step.text = std::move(target);
    return hand_over(std::move(step));
}

Status WritePipeline::make_hard_link(std::string relative, std::string existing) {
    Step step;
    step.kind = Step::Kind::HardLink;
    step.relative = std::move(relative);
    step.text = std::move(existing);
    return hand_over(std::move(step));
}

// Waits for the queued steps and returns the first failure, if any. Success from an earlier call
// may only mean that its step was queued, so this result is the one that settles whether
// everything was written.
Status WritePipeline::finish() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    return failure_so_far();
}

}  // namespace vornale
