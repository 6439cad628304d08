/*
 * Tells a reading thread how far a file has grown, through one View guarded by a mutex. The writer
 * calls started, then grew with running totals, and ends with complete or broke. The reader blocks
 * in wait_beyond and receives a copy of the view.
 */
#include "base/package_stream.hpp"

#include <algorithm>
#include <utility>

namespace vornale {

void PackageStream::started(const std::filesystem::path& file, std::uint64_t size) {
    {
        std::lock_guard lock(mutex_);
        view_.state = State::Growing;
        view_.file = file;
        view_.size = size;
    }
    changed_.notify_all();
}

void PackageStream::grew(std::uint64_t size) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        view_.size = size;
        // Compared under the lock that the reader holds while it sets its target, so either this
        // call sees the target or the reader sees the new size.
        wake = size >= wake_at_;
    }
    if (wake) {
        changed_.notify_all();
    }
}

void PackageStream::complete() {
    {
        std::lock_guard lock(mutex_);
        view_.state = State::Complete;
    }
    changed_.notify_all();
}

void PackageStream::broke() {
    {
        std::lock_guard lock(mutex_);
        // A complete file stays complete, even if broke comes afterwards.
        if (view_.state != State::Complete) {
            view_.state = State::Broken;
        }
    }
    changed_.notify_all();
}

void PackageStream::abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    // Called after the lock is released, as broke takes the same mutex. The flag is set by then,
    // so a reader woken here finds it.
    broke();
}

bool PackageStream::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

PackageStream::View PackageStream::wait_beyond(std::uint64_t offset, std::stop_token stop, std::uint64_t wanted) const {
    // Offset 100 with 50 wanted waits for size 150; wanting 0 counts as 1, and an overflowing sum
    // becomes UINT64_MAX.
    const std::uint64_t target =
        wanted > UINT64_MAX - offset ? UINT64_MAX : offset + std::max<std::uint64_t>(wanted, 1);
    std::unique_lock lock(mutex_);
    wake_at_ = target;
    changed_.wait(lock, std::move(stop), [&] {
        return view_.state == State::Complete || view_.state == State::Broken ||
               (view_.state == State::Growing && view_.size >= target);
    });
    wake_at_ = UINT64_MAX;
    return view_;
}

PackageStream::View PackageStream::now() const {
    std::lock_guard lock(mutex_);
    return view_;
}

bool PackageStream::is_complete() const {
    std::lock_guard lock(mutex_);
    return view_.state == State::Complete;
}

}  // namespace vornale
