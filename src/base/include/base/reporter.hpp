#pragma once
// A worker's one way back to the UI thread: the sending end of a channel together with the
// waker, so that every value sent also wakes the UI loop. The loop draws nothing on its own
// while it waits, so a value sent without a wake-up would sit unseen until the next input.

#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/job_status.hpp"
#include "base/waker.hpp"

namespace vornale {

// Whether a value is progress, which a UI may look at on its own schedule; anything else is news.
template <class T>
bool is_progress(const T& /*value*/) {
    return false;
}
inline bool is_progress(const JobStatus& status) {
    return std::holds_alternative<Downloading>(status) || std::holds_alternative<Extracting>(status);
}

template <class T>
class Reporter {
public:
    Reporter() = default;
    Reporter(Sender<T> sender, ContextHandle waker) : sender_(std::move(sender)), waker_(std::move(waker)) {}
    Reporter(Reporter&&) noexcept = default;
    Reporter& operator=(Reporter&& other) noexcept {
        if (this != &other) {
            close();
            sender_ = std::move(other.sender_);
            waker_ = std::move(other.waker_);
        }
        return *this;
    }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    // Going away is news too: the receiver learns it on the frame this wakes, and lets go.
    ~Reporter() { close(); }

    // False when the receiving end is gone (the value is dropped; the worker may go on).
    bool report(T value) {
        const bool progress = is_progress(value);
        const bool delivered = sender_.send(std::move(value));
        if (waker_) {
            if (progress) {
                waker_->request_repaint();
            } else {
                waker_->request_repaint_now();
            }
        }
        return delivered;
    }

private:
    void close() {
        sender_ = Sender<T>();
        if (auto waker = std::exchange(waker_, nullptr)) {
            waker->request_repaint_now();
        }
    }

    Sender<T> sender_;
    ContextHandle waker_;
};

using JobReporter = Reporter<JobStatus>;

}  // namespace vornale
