/*
 * Turns the first stop signal into a number that caught() returns, and into a write to an eventfd
 * that ends a wait() early, as wake() does. The handler reaches its state through globals, so only
 * one object may exist at a time.
 */
#include "platform/stop_signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vornale {

namespace {

// All a signal handler may touch: atomics, and write(2) to an eventfd.
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_caught{0};

void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    int none = 0;
    // The first signal wins: with 15 stored, a later 2 changes nothing.
    g_caught.compare_exchange_strong(none, signal_number);
    if (const int fd = g_wake_fd.load(); fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
    errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    g_caught.store(0);
    g_wake_fd.store(fd_);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action after one catch, so a repeat of the same signal is
    // no longer held back by the handler.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        sigaction(SIGNALS[i], &action, &previous_[i]);
    }
}

StopSignals::~StopSignals() {
    // Handlers go before the descriptor they write to.
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        sigaction(SIGNALS[i], &previous_[i], nullptr);
    }
    g_wake_fd.store(-1);
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int StopSignals::caught() {
    return g_caught.load();
}

void StopSignals::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void StopSignals::wait(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd_, &value, sizeof value);
    }
}

}  // namespace vornale
