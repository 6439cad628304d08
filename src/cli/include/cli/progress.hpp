#pragma once
// Progress of a job as text on standard error: on a terminal one line redrawn in place, with the
// download's speed and time left, else one line each time the work passes another tenth, so a
// log stays short and still shows life.

#include <deque>
#include <string>
#include <utility>

#include "base/job_status.hpp"

namespace vornale {

class ProgressPrinter {
public:
    // `redraw`: the codes that go back to the start of a terminal's line and clear it; empty for
    // plain lines.
    ProgressPrinter(std::string redraw, bool uninstall) : redraw_(std::move(redraw)), uninstall_(uninstall) {}

    // What to write for this status, which arrived `seconds` after the job started; empty when
    // nothing changed enough to be worth a line.
    std::string update(const JobStatus& status, double seconds = 0.0);
    // What ends the output (the newline after a line redrawn in place).
    std::string finish();

private:
    std::string describe_progress(const JobStatus& status) const;
    std::string rate(const Downloading& download, double seconds);

    std::string redraw_;
    bool uninstall_;
    std::string shown_;                             // the line on the terminal now
    std::string shown_stem_;                        // its phase and percentage
    double shown_at_ = -1e9;                        // when it was drawn
    int phase_ = -1;                                // 0 download, 1 unpacking or removal
    long mark_ = -1;                                // the last tenth (or, size unknown, the last 10 MB) written
    std::deque<std::pair<double, float>> samples_;  // (seconds, MiB) of the last few seconds
};

}  // namespace vornale
