#pragma once
// The user-interface side of starting work: a fresh channel, the first status set at once, and a
// job that owns everything it was given.

#include <filesystem>

#include "base/waker.hpp"

namespace vornale {

struct JobLauncher;
struct JobState;
struct SettleState;
struct WelcomeChoices;

// Install job into a copy of the chosen path, with the shortcut choice as it is now. The download
// screen shows 0 % from the next frame on.
void start_install_job(const JobLauncher& launcher, const WelcomeChoices& choices, JobState& job,
                       const ContextHandle& context);
// Uninstall job for a copy of the chosen path; the uninstalling screen shows 0 % from the next
// frame on.
void start_uninstall_job(const JobLauncher& launcher, const WelcomeChoices& choices, JobState& job,
                         const ContextHandle& context);
// Whether what a killed job left in `folder` is being settled: started here the first time the
// screen looks at a folder with such leftovers, true until the worker reports.
bool settling_killed_job(const JobLauncher& launcher, SettleState& settle, const std::filesystem::path& folder,
                         const ContextHandle& context);
// "REINSTALL" and "UNINSTALL", each `button_width` wide, from the column's left edge.
void maintenance_row(float button_width, const JobLauncher& launcher, const WelcomeChoices& choices, JobState& job,
                     const ContextHandle& context);

}  // namespace vornale
