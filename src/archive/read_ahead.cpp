/*
 * Runs a producer on a thread of its own and hands its blocks to one reader in order, through a
 * ring of SLOTS buffers. Both sides count blocks from the start, and the difference of the counts
 * is the number of filled slots. A block stays valid until the reader's next call, which frees its
 * slot.
 */
#include "archive/read_ahead.hpp"

#include <utility>

namespace vornale {

ReadAhead::ReadAhead(Produce produce, std::size_t block_size, std::stop_token stop)
    : produce_(std::move(produce)), forward_(std::move(stop), std::function<void()>([this] { stop_.request_stop(); })) {
    for (Slot& slot : slots_) {
        slot.bytes.resize(block_size);
    }
    thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
    // The stop request reaches a producer at work, and ended_ wakes a thread waiting for a slot;
    // join() needs both.
    stop_.request_stop();
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

Expected<std::size_t> ReadAhead::next(const void** block, Position& at) {
    std::unique_lock lock(mutex_);
    if (holding_) {
        holding_ = false;
        ++returned_;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return made_ > returned_ || ended_; });
    // Blocks already made are handed out before the end or an error is reported.
    if (made_ == returned_) {
        if (error_) {
            return fail(*error_);
        }
        return std::size_t{0};
    }
    Slot& slot = slots_[returned_ % SLOTS];
    holding_ = true;
    *block = slot.bytes.data();
    at = slot.at;
    return slot.size;
}

void ReadAhead::run() {
    Position at;
    for (;;) {
        std::unique_lock lock(mutex_);
        // The slot the reader holds is never written: it is block `returned_`, and at most
        // SLOTS - 1 blocks are ahead of it.
        changed_.wait(lock, [&] { return made_ - returned_ < SLOTS || ended_; });
        if (ended_) {
            return;
        }
        Slot& slot = slots_[made_ % SLOTS];
        lock.unlock();
        auto made = produce_(slot.bytes, at, stop_.get_token());
        lock.lock();
        if (!made || *made == 0) {
            if (!made) {
                error_ = std::move(made).error();
            }
            ended_ = true;
            changed_.notify_all();
            return;
        }
        slot.size = *made;
        slot.at = at;
        ++made_;
        changed_.notify_all();
    }
}

}  // namespace vornale
