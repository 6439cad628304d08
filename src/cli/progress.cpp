#include "cli/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vornale {

namespace {

constexpr float MARK_MIB = 10.0F;  // without a known size, a line per this many MB
// Speed is measured over the last few seconds, once there is a second of them; the line is
// redrawn for a new speed or counter at most this often, and at once for a new percentage.
constexpr double RATE_WINDOW_SECONDS = 5.0;
constexpr double RATE_MINIMUM_SECONDS = 1.0;
constexpr double REDRAW_SECONDS = 0.25;

std::string duration_text(double seconds) {
    const auto whole = static_cast<long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600) {
        (void)std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        (void)std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

// The window's words for a download that carries on from kept bytes.
std::string download_word(const Downloading& download) {
    return download.resumed ? "Resuming download  " : "Downloading  ";
}

}  // namespace

std::string ProgressPrinter::describe_progress(const JobStatus& status) const {
    if (const auto* d = std::get_if<Downloading>(&status)) {
        return download_word(*d) + percentage_text(d->fraction) + "  " + counter_text(d->downloaded_mib, d->total_mib);
    }
    if (const auto* e = std::get_if<Extracting>(&status)) {
        return std::string(uninstall_ ? "Uninstalling  " : "Extracting  ") + percentage_text(e->fraction);
    }
    return "";
}

std::string ProgressPrinter::rate(const Downloading& download, double seconds) {
    samples_.emplace_back(seconds, download.downloaded_mib);
    while (samples_.size() > 2 && samples_[1].first <= seconds - RATE_WINDOW_SECONDS) {
        samples_.pop_front();
    }
    const double span = seconds - samples_.front().first;
    if (span < RATE_MINIMUM_SECONDS) {
        return "";
    }
    const double speed = (download.downloaded_mib - samples_.front().second) / span;
    char text[48];
    (void)std::snprintf(text, sizeof text, "  %.1f MB/s", speed);
    std::string out = text;
    if (download.total_mib > 0.0F && speed > 0.0 && download.downloaded_mib <= download.total_mib) {
        out += "  " + duration_text((download.total_mib - download.downloaded_mib) / speed) + " left";
    }
    return out;
}

std::string ProgressPrinter::update(const JobStatus& status, double seconds) {
    std::string line = describe_progress(status);
    if (line.empty()) {
        return "";
    }
    if (!redraw_.empty()) {
        std::string stem = line;
        if (const auto* d = std::get_if<Downloading>(&status)) {
            stem = download_word(*d) + percentage_text(d->fraction);
            line += rate(*d, seconds);
        }
        if (line == shown_ || (stem == shown_stem_ && seconds - shown_at_ < REDRAW_SECONDS)) {
            return "";
        }
        shown_ = line;
        shown_stem_ = std::move(stem);
        shown_at_ = seconds;
        // Back to the line's start and clear it: a shorter line leaves nothing of the longer one.
        return redraw_ + line;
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
        mark = static_cast<long>(std::floor(d->downloaded_mib / MARK_MIB));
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
    if (!redraw_.empty() && !shown_.empty()) {
        shown_.clear();
        return "\n";
    }
    return "";
}

}  // namespace vornale
