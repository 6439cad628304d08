#pragma once

#include <string>

#include "app/channel.hpp"
#include "app/job_status.hpp"
#include "app/repaint.hpp"

namespace vornale {

// Body of the uninstall thread: removes the desktop entry, then what the installations recorded
// in the install receipt (the listed items of an installation only, when there is no receipt),
// and the installation directory when that leaves it empty. Reports Extracting 0.1, 0.4, 1.0 and
// Done; never fails.
void run_uninstall_job(Sender<JobStatus> job_sender, std::string install_dir, ContextHandle context);

// The removal part of the job, without the desktop entry and the reports.
void remove_installation(const std::string& install_dir);

}  // namespace vornale
