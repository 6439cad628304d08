/*
 * Hands install and uninstall jobs to tasks; each lambda owns its job and moves it on, so it is
 * good for one run.
 */
#include "install/background.hpp"

#include <utility>

namespace vornale {

Task start_in_background(InstallJob job) {
    return Task::start(
        [job = std::move(job)](const std::stop_token& stop) mutable { run_install_job(std::move(job), stop); });
}

Task start_in_background(UninstallJob job) {
    return Task::start(
        [job = std::move(job)](const std::stop_token& stop) mutable { run_uninstall_job(std::move(job), stop); });
}

}  // namespace vornale
