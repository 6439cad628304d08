#include "base/job_status.hpp"

#include <cstdio>

namespace vornale {

namespace {
struct Describer {
    std::string operator()(const Idle&) const { return "Idle"; }
    std::string operator()(const Downloading& d) const {
        char buf[128];
        std::snprintf(buf, sizeof buf, "Downloading(%g, %g, %g)", static_cast<double>(d.fraction),
                      static_cast<double>(d.downloaded_mib), static_cast<double>(d.total_mib));
        return buf;
    }
    std::string operator()(const Extracting& e) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Extracting(%g)", static_cast<double>(e.fraction));
        return buf;
    }
    std::string operator()(const Done&) const { return "Done"; }
    std::string operator()(const Failed& f) const { return "Failed(" + f.message + ")"; }
};
}  // namespace

std::string describe(const JobStatus& status) { return std::visit(Describer{}, status); }

}  // namespace vornale
