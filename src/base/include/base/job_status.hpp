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
    bool operator==(const Downloading&) const = default;
};
struct Extracting {
    float fraction = 0.0F;
    bool operator==(const Extracting&) const = default;
};
struct Done {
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

}  // namespace vornale
