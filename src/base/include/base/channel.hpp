#pragma once
// One-sender, one-receiver unbounded queue between a worker thread and the UI thread.
//
// A send never blocks beyond a short critical section, and a receive never blocks at all. The
// receiver swaps the whole pending list out under the lock and then hands values out from its
// private copy, so draining thousands of download reports costs one lock round trip.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace vornale {

enum class TryRecvError { Empty, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::vector<T> pending;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // False when the receiving end is gone; the value is then dropped.
    bool send(T value) {
        if (!state_) {
            return false;
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        state_->pending.push_back(std::move(value));
        return true;
    }

private:
    void release() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            local_ = std::move(other.local_);
            next_ = other.next_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    Expected<T, TryRecvError> try_recv() {
        if (next_ == local_.size()) {
            local_.clear();
            next_ = 0;
            bool sender_alive = false;
            {
                std::lock_guard lock(state_->mutex);
                local_.swap(state_->pending);
                sender_alive = state_->sender_alive;
            }
            if (local_.empty()) {
                return Unexpected{sender_alive ? TryRecvError::Empty : TryRecvError::Disconnected};
            }
        }
        return std::move(local_[next_++]);
    }

private:
    void release() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->pending.clear();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    std::vector<T> local_;
    std::size_t next_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vornale
