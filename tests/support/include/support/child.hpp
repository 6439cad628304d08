#pragma once
// Work done in a forked copy of the test process: what needs another user, or a process that a
// test kills at a chosen point.

#include <sys/types.h>

#include <functional>
#include <string>

namespace vornale::test {

struct ChildOutcome {
    int wait_status = 0;
    std::string output;  // what the body returned (nothing when the child was killed)
    bool exited_normally() const;
    bool killed_by(int signal_number) const;
};

// Runs `body` in a child process and waits for it. The child sends what `body` returns back and
// ends with _exit, so none of the parent's objects are destroyed twice.
ChildOutcome run_in_child(const std::function<std::string()>& body);

// Inside a child: from root, become the unprivileged user "nobody" (65534) for good. Returns
// false when this process is not root and nothing changed.
bool become_nobody();

}  // namespace vornale::test
