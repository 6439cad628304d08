/*
 * Asks the user for a folder, first through the desktop portal on the session bus, then through
 * zenity or kdialog. The portal replies to the request with a handle and sends the choice later as
 * a signal, so pick_folder_with_portal subscribes, calls, and runs a private main context until a
 * callback marks the shared Wait as done. The dialog programs print the choice, which
 * run_for_output reads from a pipe. Both ways block the calling thread until the dialog ends.
 */
#include "ui/folder_picker.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vornale {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Shared between the waiting loop and the callbacks through user_data. It lives on the stack of
// pick_folder_with_portal and needs no lock, because the callbacks run inside that thread's own
// context iterations.
struct Wait {
    bool done = false;
    std::optional<std::string> folder;
};

void on_response(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                 const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                 gpointer user_data) {
    auto* wait = static_cast<Wait*>(user_data);
    // Set before the parameters are checked, so that a malformed or cancelled answer ends the wait
    // too, with folder left empty.
    wait->done = true;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    if (response == 0) {
        const gchar** uris = nullptr;
        if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr &&
            uris[0] != nullptr) {
            // Decodes the percent-encoding; a URI that is not a local file gives nothing.
            if (gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr)) {
                wait->folder = std::string(path);
                g_free(path);
            }
        }
        // The "^a&s" format allocates the array alone, while the strings still belong to results.
        // That is why the array gets a plain g_free and results is released last.
        g_free(static_cast<gpointer>(uris));
    }
    g_variant_unref(results);
}

// Leaves folder alone, so an answer delivered just before the portal vanished is kept.
void on_portal_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer user_data) {
    // The portal went away without answering: nothing was chosen.
    static_cast<Wait*>(user_data)->done = true;
}

// Predicts the object path on which the portal will answer, so that the signal can be subscribed
// to before the call. Sender :1.42 and token vornale_7_1 give
// /org/freedesktop/portal/desktop/request/1_42/vornale_7_1.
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
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::optional<std::string> find_program(std::string_view name) {
    const char* path_env = std::getenv("PATH");
    const std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The comparison includes the end of the string so that a trailing empty element is still
    // tried: for "/bin:" the second round has start 5, equal to the size, and looks in the current
    // directory; start then becomes 6 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        // An empty PATH element means the current directory.
        const std::string_view dir = end > start ? path.substr(start, end - start) : ".";
        std::string candidate;
        candidate.reserve(dir.size() + 1 + name.size());
        candidate.append(dir).append("/").append(name);
        struct stat info {};
        // The regular-file test is needed because a directory that may be searched passes the X_OK
        // check as well.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Runs the program directly (no shell) and returns its standard output when it exits with 0.
std::optional<std::string> run_for_output(const std::string& program,
                                          const std::vector<std::string>& args) {
    std::array<int, 2> pipe_fds{};
    // Close-on-exec keeps both original pipe ends out of the child; the copy that dup2 makes on
    // standard output does not carry the flag and stays open there.
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> buffer{};
    // Reads to the end of the pipe before waiting, since a child blocked on a full pipe would
    // never exit. The end is seen because the parent has already closed its own write end.
    while (true) {
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n > 0) {
            output.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    // Takes off just the one newline the dialog program prints after the path, so a folder name
    // that itself ends in a newline keeps it.
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    if (output.empty()) {
        return std::nullopt;
    }
    return output;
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
    // Has to come before the subscription and the name watch, which bind their callbacks to the
    // context that is the thread's default at that moment.
    g_main_context_push_thread_default(main_context);

    // With the process id, the counter gives each request a token of its own, even when several
    // threads ask at once.
    static std::atomic<unsigned> counter{0};
    const std::string token = "vornale_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    std::string request_path = request_path_for(bus, token);

    Wait wait;
    // Subscribe before asking, so an answer that comes back at once is not missed.
    guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.portal.Request", "Response", request_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    // The reply carries the request's handle, not the folder. A Response signal that arrives
    // during this call is queued in main_context and handled by the loop below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ssa{sv})", "", "", &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

    PortalAnswer answer;
    if (reply != nullptr) {
        answer.answered = true;
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        if (handle != nullptr && request_path != handle) {
            // An older portal that ignores handle_token answers on a path of its own.
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            // handle points into reply, so the path is copied here before reply is released.
            request_path = handle;
            subscription = g_dbus_connection_signal_subscribe(
                bus, nullptr, "org.freedesktop.portal.Request", "Response", request_path.c_str(),
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
        }
        g_variant_unref(reply);
        // Watched only now: a portal started on demand has no owner before the call.
        const guint watch = g_bus_watch_name_on_connection(
            bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_portal_vanished, &wait,
            nullptr);
        // There is no time limit: the user may take as long as they like, and the loop ends on a
        // response or when the portal loses its bus name.
        while (!wait.done) {
            g_main_context_iteration(main_context, TRUE);
        }
        g_bus_unwatch_name(watch);
        answer.folder = wait.folder;
    }
    // Reached with or without a reply, because the subscription was made before the call. It has
    // to be gone before wait leaves the stack, as on_response writes to it.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // Let the unsubscription's pending callbacks run before the context goes.
    while (g_main_context_iteration(main_context, FALSE)) {
    }
    g_main_context_pop_thread_default(main_context);
    g_main_context_unref(main_context);
    g_object_unref(bus);
    return answer;
}

// The first program found settles the matter: when zenity is cancelled or fails, kdialog is not
// tried. find_program supplies a path with a slash because run_for_output does not search PATH.
std::optional<std::string> pick_folder_with_dialog_program() {
    if (std::optional<std::string> zenity = find_program("zenity")) {
        return run_for_output(*zenity, {"--file-selection", "--directory"});
    }
    if (std::optional<std::string> kdialog = find_program("kdialog")) {
        return run_for_output(*kdialog, {"--getexistingdirectory"});
    }
    return std::nullopt;
}

std::optional<std::string> pick_folder() {
    PortalAnswer portal = pick_folder_with_portal();
    // An answered request is final even without a folder; otherwise cancelling the portal's dialog
    // would open a second one.
    if (portal.answered) {
        return portal.folder;
    }
    return pick_folder_with_dialog_program();
}

}  // namespace vornale
