/*
 * Implements the holder's side of a background job: it shares one State with the thread, and a
 * Task without state counts as ended.
 */
#include "base/task.hpp"

namespace vornale {

void Task::State::finish() {
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    ended_signal.notify_all();
}

bool Task::running() const {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

void Task::request_stop() {
    if (state_) {
        state_->stop.request_stop();
    }
}

bool Task::wait_for(std::chrono::milliseconds limit) const {
    if (!state_) {
        return true;
    }
    std::unique_lock lock(state_->mutex);
    // The predicate also covers a job that ended before this wait began.
    return state_->ended_signal.wait_for(lock, limit, [&] { return state_->ended; });
}

}  // namespace vornale
