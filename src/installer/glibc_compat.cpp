// Linked into the portable artefact only. It is built against glibc 2.31 so that it starts on
// every desktop from Debian 11 and Ubuntu 20.04 on, but GCC 12's static libstdc++ was compiled
// against a newer C library and names a few of its later additions. They are defined here from
// what 2.31 has, and bind inside the executable: the C library of the desktop is never asked for
// them, whatever its version.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Hidden: libstdc++'s references bind to these at link time, and nothing is exported that a
// desktop library (libbsd has its own arc4random) would bind to instead of its own.
extern "C" {
[[gnu::visibility("hidden")]] extern char __libc_single_threaded;  // NOLINT(bugprone-reserved-identifier)
[[gnu::visibility("hidden")]] std::uint32_t arc4random();
}

// glibc 2.32: libstdc++ skips atomic reference counts while this says the process has one thread.
// "Maybe more" is always true enough; it costs a locked instruction per shared_ptr copy.
char __libc_single_threaded = 0;  // NOLINT(bugprone-reserved-identifier)

// glibc 2.36: std::random_device's default source. getrandom (2.25) blocks until the kernel's
// pool is ready and fails for four bytes only when a signal interrupts it; without a source at
// all (a kernel before 3.17) there is no honest number to give, and glibc's own ends the process
// then too.
std::uint32_t arc4random() {
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t have = 0;
    while (have < sizeof value) {
        const ssize_t got = getrandom(bytes + have, sizeof value - have, 0);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::abort();
        }
    }
    return value;
}
