#pragma once
// SIGINT, SIGTERM and SIGHUP as requests to stop cleanly instead of deaths: while an object of
// this type lives, each of them records itself and writes to an eventfd the owner watches. Each
// handler fires once, so a second signal of the same kind ends the process the usual way.

#include <signal.h>

#include <array>
#include <chrono>

namespace vornale {

class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals();

    // Readable after a signal (and after `wake`): for poll, or a blocking read.
    int fd() const { return fd_; }
    // The first signal caught, or 0.
    static int caught();
    // Makes fd() readable without a signal, from any thread.
    void wake() const;
    // Waits until fd() is readable or `limit` passed, and empties it.
    void wait(std::chrono::milliseconds limit) const;

private:
    static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
    int fd_ = -1;
    std::array<struct sigaction, 3> previous_{};
};

}  // namespace vornale
