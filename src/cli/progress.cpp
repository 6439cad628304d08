#include "cli/progress.hpp"

#include <algorithm>
#include <cmath>

namespace vornale {

namespace {

constexpr float kMarkMib = 10.0F;  // without a known size, a line per this many MB

}  // namespace

std::string ProgressPrinter::describe_progress(const JobStatus& status) const {
    if (const auto* d = std::get_if<Downloading>(&status)) {
        return "Downloading  " + percentage_text(d->fraction) + "  " + counter_text(d->downloaded_mib, d->total_mib);
    }
    if (const auto* e = std::get_if<Extracting>(&status)) {
        return std::string(uninstall_ ? "Uninstalling  " : "Extracting  ") + percentage_text(e->fraction);
    }
    return "";
}

std::string ProgressPrinter::update(const JobStatus& status) {
    const std::string line = describe_progress(status);
    if (line.empty()) {
        return "";
    }
    if (terminal_) {
        if (line == shown_) {
            return "";
        }
        shown_ = line;
        // Back to the line's start and clear it: a shorter line leaves nothing of the longer one.
        return "\r\x1b[2K" + line;
    }
    const auto* d = std::get_if<Downloading>(&status);
    const int phase = d != nullptr ? 0 : 1;
    float fraction = 0.0F;
    if (d != nullptr) {
        fraction = d->fraction;
    } else if (const auto* e = std::get_if<Extracting>(&status)) {
        fraction = e->fraction;
    }
    long mark = 0;
    if (d != nullptr && d->total_mib <= 0.0F) {
        mark = static_cast<long>(std::floor(d->downloaded_mib / kMarkMib));
    } else if (std::isfinite(fraction)) {
        mark = static_cast<long>(std::floor(std::clamp(fraction, 0.0F, 1.0F) * 10.0F));
    }
    if (phase == phase_ && mark <= mark_) {
        return "";
    }
    phase_ = phase;
    mark_ = mark;
    return line + "\n";
}

std::string ProgressPrinter::finish() {
    if (terminal_ && !shown_.empty()) {
        shown_.clear();
        return "\n";
    }
    return "";
}

}  // namespace vornale
