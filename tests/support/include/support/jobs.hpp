#pragma once
// What a job under test reports into: a channel whose receiving end the test keeps, and a waker
// that counts.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/job_status.hpp"
#include "base/reporter.hpp"
#include "base/waker.hpp"

namespace vornale::test {

class RepaintCounter final : public RepaintRequester {
public:
    void request_repaint() noexcept override { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> count{0};
};

struct JobProbe {
    JobProbe();
    std::vector<JobStatus> drain();

    std::shared_ptr<RepaintCounter> repaint = std::make_shared<RepaintCounter>();
    Receiver<JobStatus> receiver;
    JobReporter reporter;  // hand it to the job, or move it into one
};

std::string describe_all(const std::vector<JobStatus>& statuses);

// The fractions of a run of Extracting reports; any other report fails the test.
std::vector<float> extracting_fractions(const std::vector<JobStatus>& statuses);

// The waker of a job under test, and the only reader of its channel: every report is taken out
// and handed to `on_report` on the job's own thread, right after it was sent. A test can so act
// at an exact point of a job (stop it, kill the process, change the folder) without a race.
class ReportWatcher final : public RepaintRequester {
public:
    using Callback = std::function<void(const JobStatus&)>;
    ReportWatcher(Receiver<JobStatus> receiver, Callback on_report)
        : receiver_(std::move(receiver)), on_report_(std::move(on_report)) {}
    void request_repaint() noexcept override;
    std::vector<JobStatus> reports() const;

private:
    mutable std::mutex mutex_;
    Receiver<JobStatus> receiver_;
    Callback on_report_;
    std::vector<JobStatus> reports_;
};

std::pair<JobReporter, std::shared_ptr<ReportWatcher>> watched_reporter(ReportWatcher::Callback on_report = {});

}  // namespace vornale::test
