#include "support/jobs.hpp"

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

}  // namespace vornale::test
