#pragma once
// A background job as the UI thread holds it: a request to stop, and a bounded wait for its end.
// The thread itself stays detached, so a job that ignores the request can never hold the
// program hostage; the wait only gives a cooperating job the time to clean up.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/thread.hpp"

namespace vornale {

class Task {
public:
    Task() = default;

    // Starts `body` on a detached thread with a token that turns true once stop is requested.
    template <class Body>
    static Task start(Body&& body) {
        Task task;
        task.state_ = std::make_shared<State>();
        spawn_detached([state = task.state_, body = std::forward<Body>(body)]() mutable {
            body(state->stop.get_token());
            state->finish();
        });
        return task;
    }

    bool running() const;
    void request_stop();
    // True when the job has ended, at the latest after `limit`.
    bool wait_for(std::chrono::milliseconds limit) const;

private:
    struct State {
        std::stop_source stop;
        mutable std::mutex mutex;
        mutable std::condition_variable ended_signal;
        bool ended = false;
        void finish();
    };
    std::shared_ptr<State> state_;
};

}  // namespace vornale
