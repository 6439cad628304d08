#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace vornale {

[[noreturn]] void report_spawn_failure(const std::system_error& error);

// Starts a detached, unnamed thread; stops the program with "failed to spawn thread" and the
// system's error when the system refuses.
template <class Body>
void spawn_detached(Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
    } catch (const std::system_error& e) {
        report_spawn_failure(e);
    }
}

}  // namespace vornale
