/*
 * Sets up the installer's application state and winds it down. The settings, folders and job
 * starters move into the launcher that the screens later start jobs with, while a detached worker
 * may ask for the latest version and answer through a channel whose receiving end sits in the
 * header state. On exit, work still under way is given a limited time to end.
 */
#include "ui/installer_app.hpp"

#include <utility>

#include "assets/assets.hpp"
#include "base/thread.hpp"
#include "install/background.hpp"
#include "install/transaction.hpp"
#include "product/product.hpp"
#include "shell/image.hpp"
#include "ui/theme.hpp"

namespace vornale {

JobStarter threaded_jobs() {
    return {
        [](InstallJob job) { return start_in_background(std::move(job)); },
        [](UninstallJob job) { return start_in_background(std::move(job)); },
        [](SettleJob job) {
            // The stop token goes unused, so settling is not cut short by a stop request, and the
            // report is sent without looking at the result.
            return Task::start([job = std::move(job)](const std::stop_token&) mutable {
                // A failure (a running job holds the folder, an unreadable record) is the next
                // job's to tell: it meets the same.
                (void)settle_killed_job(job.folder, job.dirs.home, job.dirs.data_dir);
                job.done.report(Settled{});
            });
        },
    };
}

std::unique_ptr<InstallerApp> create_installer_app(GuiContext& context, InstallerSetup setup) {
    install_theme(context);

    auto app = std::make_unique<InstallerApp>();
    std::optional<RgbaImage> logo = context.take_prepared_logo();
    if (!logo) {
        logo = decode_png(assets::logo_png());
    }
    if (logo) {
        // Without a texture the logo stays empty, and the header leaves it out.
        if (ImTextureID id = context.create_texture(*logo)) {
            app->header.logo_texture.emplace(context, id, logo->width, logo->height);
        }
    }
    // Needs the home folder before the next line moves `setup.dirs` away.
    app->welcome.install_path = default_install_path(setup.dirs.home);
    app->launcher = {std::move(setup.settings), std::move(setup.dirs), std::move(setup.jobs)};

    auto [version_sender, version_receiver] = make_channel<std::string>();
    app->header.version_receiver.emplace(std::move(version_receiver));
    if (setup.version_query) {
        // The settings have already moved into the launcher, so the access is built from there,
        // before the worker starts.
        spawn_detached([query = std::move(setup.version_query),
                        access = server_access(app->launcher.settings, STARTUP_QUERY_TIMEOUT),
                        reporter = Reporter<std::string>(std::move(version_sender), context.handle())]() mutable {
            query(access, std::move(reporter));
        });
    }
    return app;
}

void InstallerApp::before_exit() {
    if (job.task.running()) {
        job.task.request_stop();
        job.task.wait_for(JOB_STOP_GRACE);
    }
    // Settling cannot stop half-way, but a kill during it is only another one to settle later.
    settle.task.wait_for(JOB_STOP_GRACE);
}

std::array<float, 4> InstallerApp::clear_colour() const {
    return {CLEAR_COLOUR[0], CLEAR_COLOUR[1], CLEAR_COLOUR[2], CLEAR_COLOUR[3]};
}

}  // namespace vornale
