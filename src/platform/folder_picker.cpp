#include "platform/folder_picker.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "platform/spawn.hpp"

namespace vornale {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

struct Wait {
    bool done = false;
    std::optional<std::string> folder;
};

void on_response(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/, const gchar* /*interface*/,
                 const gchar* /*signal*/, GVariant* parameters, gpointer user_data) {
    auto* wait = static_cast<Wait*>(user_data);
    wait->done = true;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")) == FALSE) {
        return;
    }
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    if (response == 0) {
        const gchar** uris = nullptr;
        if (g_variant_lookup(results, "uris", "^a&s", &uris) != FALSE && uris != nullptr && uris[0] != nullptr) {
            // Decodes the percent-encoding; a URI that is not a local file gives nothing.
            if (gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr)) {
                wait->folder = std::string(path);
                g_free(path);
            }
        }
        g_free(static_cast<gpointer>(uris));
    }
    g_variant_unref(results);
}

void on_portal_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer user_data) {
    // The portal went away without answering: nothing was chosen.
    static_cast<Wait*>(user_data)->done = true;
}

std::string request_path_for(GDBusConnection* bus, const std::string& token) {
    // ":1.42" becomes "1_42".
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') {
        sender.erase(0, 1);
    }
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

}  // namespace

PortalAnswer pick_folder_with_portal() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return {};
    }
    // Signals are delivered to the main context that was the thread's default when subscribing;
    // a private one lets this thread wait for the answer without running anyone else's sources.
    GMainContext* main_context = g_main_context_new();
    g_main_context_push_thread_default(main_context);

    static std::atomic<unsigned> counter{0};
    const std::string token = "vornale_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    std::string request_path = request_path_for(bus, token);

    Wait wait;
    // Subscribe before asking, so an answer that comes back at once is not missed.
    guint subscription = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request", "Response",
                                                            request_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            on_response, &wait, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    GVariant* reply = g_dbus_connection_call_sync(bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.portal.FileChooser",
                                                  "OpenFile", g_variant_new("(ssa{sv})", "", "", &options),
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

    PortalAnswer answer;
    if (reply != nullptr) {
        answer.answered = true;
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        if (handle != nullptr && request_path != handle) {
            // An older portal that ignores handle_token answers on a path of its own.
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            request_path = handle;
            subscription = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request",
                                                              "Response", request_path.c_str(), nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
        }
        g_variant_unref(reply);
        // Watched only now: a portal started on demand has no owner before the call.
        const guint watch = g_bus_watch_name_on_connection(bus, PORTAL_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                           on_portal_vanished, &wait, nullptr);
        while (!wait.done) {
            g_main_context_iteration(main_context, TRUE);
        }
        g_bus_unwatch_name(watch);
        answer.folder = wait.folder;
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // Let the unsubscription's pending callbacks run before the context goes.
    while (g_main_context_iteration(main_context, FALSE) != FALSE) {
    }
    g_main_context_pop_thread_default(main_context);
    g_main_context_unref(main_context);
    g_object_unref(bus);
    return answer;
}

FolderPick pick_folder_with_dialog_program() {
    if (std::optional<std::string> zenity = find_program("zenity")) {
        return {run_for_output(*zenity, {"--file-selection", "--directory"})};
    }
    if (std::optional<std::string> kdialog = find_program("kdialog")) {
        return {run_for_output(*kdialog, {"--getexistingdirectory"})};
    }
    return {std::nullopt, true};
}

FolderPick pick_folder() {
    PortalAnswer portal = pick_folder_with_portal();
    if (portal.answered) {
        return {std::move(portal.folder)};
    }
    return pick_folder_with_dialog_program();
}

}  // namespace vornale
