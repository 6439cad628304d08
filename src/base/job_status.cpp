/*
 * Turns job statuses and progress numbers into text. describe sends the variant through a visitor
 * with an overload for each alternative, while percentage_text and counter_text format plain
 * floats and keep no state between calls.
 */
#include "base/job_status.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vornale {

namespace {
// std::visit needs an overload for each alternative of JobStatus, so a new alternative without its
// text here does not compile.
struct Describer {
    std::string operator()(const Idle& /*idle*/) const { return "Idle"; }
    std::string operator()(const Downloading& d) const {
        char buf[128];
        // %g drops trailing zeros: fraction 0.5 with 10 of 20 MiB, resumed, reads
        // "Downloading(0.5, 10, 20, resumed)".
        std::snprintf(buf, sizeof buf, "Downloading(%g, %g, %g%s)", static_cast<double>(d.fraction),
                      static_cast<double>(d.downloaded_mib), static_cast<double>(d.total_mib),
                      d.resumed ? ", resumed" : "");
        return buf;
    }
    std::string operator()(const Extracting& e) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Extracting(%g)", static_cast<double>(e.fraction));
        return buf;
    }
    std::string operator()(const Done& done) const { return done.note.empty() ? "Done" : "Done(" + done.note + ")"; }
    std::string operator()(const Failed& f) const { return "Failed(" + f.message + ")"; }
};
}  // namespace

std::string describe(const JobStatus& status) {
    return std::visit(Describer{}, status);
}

std::string percentage_text(float fraction) {
    const float percent = fraction * 100.0F;
    int whole = 0;
    // Converting NaN or a float outside int's range is undefined, so these cases are sorted out
    // before the cast. NaN compares false with everything and would otherwise reach it. A fraction
    // of 0.999 gives 99, not 100.
    if (std::isnan(percent)) {
        whole = 0;
    } else if (percent >= static_cast<float>(std::numeric_limits<int>::max())) {
        whole = std::numeric_limits<int>::max();
    } else if (percent <= static_cast<float>(std::numeric_limits<int>::min())) {
        whole = std::numeric_limits<int>::min();
    } else {
        whole = static_cast<int>(percent);  // truncates towards zero
    }
    return std::to_string(whole) + " %";
}

std::string counter_text(float downloaded_mib, float total_mib) {
    auto one_decimal = [](float v) {
        if (std::isnan(v)) {
            return std::string("NaN");
        }
        // Room for the largest float, which has 39 digits before the point.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(v));
        return std::string(buffer);
    };
    return one_decimal(downloaded_mib) + " MB  /  " + one_decimal(total_mib) + " MB";
}

}  // namespace vornale
