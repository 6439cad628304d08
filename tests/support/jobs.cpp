/*
 * Collects the reports of a job under test in two ways. JobProbe keeps the receiving end, and
 * drain() takes out what has arrived when the test asks. ReportWatcher is itself the waker given
 * to the reporter, so each wake empties the channel into its list and passes the reports on to the
 * callback.
 */
#include "support/jobs.hpp"

#include <gtest/gtest.h>

namespace vornale::test {

JobProbe::JobProbe() {
    auto [tx, rx] = make_channel<JobStatus>();
    receiver = std::move(rx);
    reporter = JobReporter(std::move(tx), repaint);
}

std::vector<JobStatus> JobProbe::drain() {
    std::vector<JobStatus> out;
    for (;;) {
        auto value = receiver.try_recv();
        if (!value) {
            return out;
        }
        out.push_back(std::move(*value));
    }
}

std::string describe_all(const std::vector<JobStatus>& statuses) {
    std::string out;
    for (const JobStatus& s : statuses) {
        if (!out.empty()) {
            out += ", ";
        }
        out += describe(s);
    }
    return out;
}

std::vector<float> extracting_fractions(const std::vector<JobStatus>& statuses) {
    std::vector<float> out;
    for (const JobStatus& s : statuses) {
        if (const auto* e = std::get_if<Extracting>(&s)) {
            out.push_back(e->fraction);
        } else {
            // The failure is not fatal, so the remaining reports are still gone through and each
            // unexpected one is named.
            ADD_FAILURE() << "unexpected report " << describe(s);
        }
    }
    return out;
}

void ReportWatcher::request_repaint() noexcept {
    std::lock_guard lock(mutex_);
    for (auto status = receiver_.try_recv(); status; status = receiver_.try_recv()) {
        reports_.push_back(*status);
        // The callback runs with the mutex held, so it must not call reports(), which takes the
        // same non-recursive lock. An exception leaving it would end the process, as this function
        // is noexcept.
        if (on_report_) {
            on_report_(reports_.back());
        }
    }
}

std::vector<JobStatus> ReportWatcher::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::pair<JobReporter, std::shared_ptr<ReportWatcher>> watched_reporter(ReportWatcher::Callback on_report) {
    auto [sender, receiver] = make_channel<JobStatus>();
    auto watcher = std::make_shared<ReportWatcher>(std::move(receiver), std::move(on_report));
    return {JobReporter(std::move(sender), watcher), watcher};
}

}  // namespace vornale::test
