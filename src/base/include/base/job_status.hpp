#pragma once

#include <string>
#include <variant>

namespace vornale {

struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Downloading {
    float fraction = 0.0F;
    float downloaded_mib = 0.0F;
    float total_mib = 0.0F;
    // The download carries on from bytes an earlier attempt kept: the numbers count them too.
    bool resumed = false;
    bool operator==(const Downloading&) const = default;
};
struct Extracting {
    float fraction = 0.0F;
    bool operator==(const Extracting&) const = default;
};
struct Done {
    // What the job wants the user to know besides its success, shown under the completion text.
    std::string note;
    bool operator==(const Done&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};

// What a job reports and what the screens show. Done and Failed are terminal: a job sends nothing
// after them and the frame driver stops listening when it receives one.
using JobStatus = std::variant<Idle, Downloading, Extracting, Done, Failed>;

inline bool is_terminal(const JobStatus& status) {
    return std::holds_alternative<Done>(status) || std::holds_alternative<Failed>(status);
}

// Readable form for test failure messages and the frame log.
std::string describe(const JobStatus& status);

// How progress reads wherever it is shown: "{} %" of fraction × 100, truncated towards zero and
// saturated (NaN shows 0); "{} MB  /  {} MB" with one decimal each.
std::string percentage_text(float fraction);
std::string counter_text(float downloaded_mib, float total_mib);

}  // namespace vornale
