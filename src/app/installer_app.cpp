/*
 * Prepares everything the first frame needs and starts the version query on its own thread. The
 * thread owns the channel's sending end and the app keeps the receiver, so the query never touches
 * the app object and start-up does not wait for its answer.
 */
#include "app/installer_app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "app/assets.hpp"
#include "app/image.hpp"
#include "app/text.hpp"
#include "app/theme.hpp"

namespace vornale {

namespace {

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit; 16384 bytes then serve instead.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so found must be checked too. pw_dir
    // points into buffer, hence the copy into a string.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::string default_install_path() {
    const std::optional<std::string> home = home_directory();
    if (!home) {
        return "/opt/kestam_vornale";
    }
    std::string path = *home;
    // back() needs a non-empty string, which home_directory ensures. A home of "/" gives "/KESTAM
    // VORNALE", without a doubled slash.
    if (path.back() != '/') {
        path += '/';
    }
    path += "KESTAM VORNALE";
    return to_valid_utf8(path);
}

void report_spawn_failure(const std::system_error& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::abort();
}

std::unique_ptr<InstallerApp> create_installer_app(GuiContext& context, VersionQuery query) {
    install_theme(context);

    auto app = std::make_unique<InstallerApp>();
    // An already decoded logo saves decoding it here. If decoding or the texture fails,
    // logo_texture stays empty and start-up goes on.
    std::optional<RgbaImage> logo = context.take_prepared_logo();
    if (!logo) {
        logo = decode_png(assets::logo_png());
    }
    if (logo) {
        if (ImTextureID id = context.create_texture(*logo)) {
            app->logo_texture.emplace(context, id, logo->width, logo->height);
        }
    }
    app->install_path = default_install_path();

    auto [version_sender, version_receiver] = make_channel<std::string>();
    app->version_receiver.emplace(std::move(version_receiver));
    // The lambda is mutable because moving the captured sender out changes it.
    spawn_detached([query, sender = std::move(version_sender)]() mutable {
        query(std::move(sender));
    });
    return app;
}

std::array<float, 4> InstallerApp::clear_colour() const {
    return {kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]};
}

}  // namespace vornale
