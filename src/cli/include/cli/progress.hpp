#pragma once
// Progress of a job as text on standard error: on a terminal one line redrawn in place, else
// one line each time the work passes another tenth, so a log stays short and still shows life.

#include <string>

#include "base/job_status.hpp"

namespace vornale {

class ProgressPrinter {
public:
    ProgressPrinter(bool terminal, bool uninstall) : terminal_(terminal), uninstall_(uninstall) {}

    // What to write for this status; empty when nothing changed enough to be worth a line.
    std::string update(const JobStatus& status);
    // What ends the output (the newline after a line redrawn in place).
    std::string finish();

private:
    std::string describe_progress(const JobStatus& status) const;

    bool terminal_;
    bool uninstall_;
    std::string shown_;  // the line on the terminal now
    int phase_ = -1;     // 0 download, 1 unpacking or removal
    long mark_ = -1;     // the last tenth (or, size unknown, the last 10 MB) written
};

}  // namespace vornale
