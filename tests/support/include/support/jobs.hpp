#pragma once
// What a job under test reports into: a channel whose receiving end the test keeps, and a waker
// that counts.

#include <atomic>
#include <memory>
#include <string>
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

}  // namespace vornale::test
