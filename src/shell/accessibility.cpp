/*
 * Presents the window to assistive technology as AT-SPI objects on the accessibility bus, from a
 * detached thread with its own main context. Frames go one way: publish queues a snapshot, a
 * delivery runs take_snapshots on the bus thread, and the difference from the last tree leaves as
 * signals. Requests go the other way: method_call answers from that tree or queues an
 * AccessAction, which take_actions hands over. State holds the channels and flags both sides
 * share, while the Exporter and its tree belong to the bus thread. Objects are registered before
 * `active` is set.
 */
#include "shell/accessibility.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "atspi_interfaces.hpp"
#include "base/channel.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace vornale {

namespace {

constexpr const char* ACCESSIBLE_PATH = "/org/a11y/atspi/accessible";
constexpr const char* CACHE_PATH = "/org/a11y/atspi/cache";
// Paired with an empty bus name, this path stands for no object: a child index out of range, a
// point that hits nothing, a parent not yet known.
constexpr const char* NULL_PATH = "/org/a11y/atspi/null";
constexpr const char* REGISTRY = "org.a11y.atspi.Registry";
constexpr const char* TOOLKIT = "Dear ImGui";
constexpr const char* TOOLKIT_VERSION = "1.86";
constexpr const char* LOCALE = "en";
// AT-SPI's component layers.
constexpr guint32 LAYER_WIDGET = 3;
constexpr guint32 LAYER_WINDOW = 7;
// Longer texts from the bus are refused: no folder name is that long, and the field is redrawn
// every frame.
constexpr std::size_t MAX_EDIT_BYTES = std::size_t{64} * 1024;
// Frames that follow each other closely reach the bus this far apart at the most (microseconds).
constexpr gint64 DELIVERY_INTERVAL = 100'000;

// What the UI thread hands over after a frame.
struct Snapshot {
    // Copies made by publish, so the UI thread can reuse its own list while the bus thread reads
    // this one.
    std::vector<FrameLog::Item> items;
    AccessWindow window;
};

// The session bus without asking anyone to start one: the variable, else the socket systemd
// and dbus-broker leave in the runtime folder. (GIO would otherwise launch a bus of its own.)
std::string session_bus_address() {
    if (std::string address = environment_variable("DBUS_SESSION_BUS_ADDRESS"); !address.empty()) {
        return address;
    }
    const std::string runtime = environment_variable("XDG_RUNTIME_DIR");
    // An empty result means no bus was found, which keeps AccessibilityBridge::start from creating
    // a bridge unless AT_SPI_BUS_ADDRESS names one.
    if (runtime.empty()) {
        return "";
    }
    const std::string socket = runtime + "/bus";
    struct stat info {};
    // The path has to be a socket already; a missing file or one of another type counts as no bus.
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return "";
    }
    // A D-Bus address reserves characters such as ':' and ',', so the path is percent-escaped, ':'
    // becoming %3A. The returned string is ours to free once copied.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

GDBusNodeInfo* interface_data() {
    // Parsed once and kept for the process; the interface pointers that interface_info looks up
    // lead into it.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(ATSPI_INTERFACES, nullptr);
    return info;
}

GDBusInterfaceInfo* interface_info(const char* name) {
    // The result is borrowed from the parsed data and is null for a name the XML lacks, so the
    // names in interfaces_of have to match it.
    return g_dbus_node_info_lookup_interface(interface_data(), name);
}

std::string full_name(const char* short_name) {
    return std::string("org.a11y.atspi.") + short_name;
}

// ---- text by characters -------------------------------------------------------------------

struct Span {
    // Character offsets, the end excluded; equal ends mean an empty span.
    int start = 0;
    int end = 0;
};

// A rectangle in pixels.
struct Box {
    float x0 = 0.0F;
    float y0 = 0.0F;
    float x1 = 0.0F;
    float y1 = 0.0F;
};

std::vector<char32_t> code_points(const std::string& text) {
    // One entry for each character, so an index here equals the offset that char_count and
    // byte_offset work with.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const DecodedChar c = decode_utf8(text, i);
        out.push_back(c.code_point);
        i += c.length;
    }
    return out;
}

std::string substring(const std::string& text, int start, int end) {
    // Both ends are characters and are turned into bytes: 1 to 3 of "héllo" is bytes 1 to 4, "él".
    // Reversed ends give an empty string.
    const std::size_t from = byte_offset(text, start);
    const std::size_t to = byte_offset(text, end);
    return to > from ? text.substr(from, to - from) : std::string();
}

bool is_space(char32_t c) {
    // 0xA0 is the no-break space, which separates words here like an ordinary one.
    return c == ' ' || c == '\t' || c == '\n' || c == 0xA0;
}

// The word at `offset` with the spaces after it; the end of the text counts as a boundary.
Span word_at(const std::vector<char32_t>& chars, int offset) {
    const int n = static_cast<int>(chars.size());
    // Clamping makes offsets outside the text usable; the end offset n then belongs to the last
    // word.
    int start = std::clamp(offset, 0, n);
    // Walks back to a character that is not a space but follows one. In "ab  cd" offset 3, a
    // space, goes back to 0, while offset 4 stays. The min keeps the index valid when start is n.
    while (start > 0 && !(is_space(chars[static_cast<std::size_t>(start - 1)]) &&
                          !is_space(chars[static_cast<std::size_t>(std::min(start, n - 1))]))) {
        --start;
    }
    // Starts from the offset again, not from the word's start, and passes the rest of the word and
    // then its spaces: offset 0 of "ab  cd" gives 0 to 4.
    int end = std::clamp(offset, 0, n);
    while (end < n && !is_space(chars[static_cast<std::size_t>(end)])) {
        ++end;
    }
    while (end < n && is_space(chars[static_cast<std::size_t>(end)])) {
        ++end;
    }
    return {start, end};
}

// The span of a unit (AT-SPI boundary type or granularity, told apart by the caller) at, before
// or after `offset`. Characters and words are what they are; sentences, lines and paragraphs are
// the whole text, which is one line.
Span unit_span(const std::string& text, int offset, int unit, int direction) {
    const std::vector<char32_t> chars = code_points(text);
    const int n = static_cast<int>(chars.size());
    if (unit == 0) {  // a character
        // A step before or after simply shifts the offset; beyond the text the span is empty and
        // sits at the nearer end.
        const int at = offset + direction;
        if (at < 0 || at >= n) {
            return {std::clamp(at, 0, n), std::clamp(at, 0, n)};
        }
        return {at, at + 1};
    }
    if (unit <= 2) {  // a word
        // The neighbours are found from the edges of this word: in "ab  cd" the word before offset
        // 4 is the one around 3, giving 0 to 4, and before that there is nothing.
        Span word = word_at(chars, offset);
        if (direction < 0) {
            return word.start == 0 ? Span{0, 0} : word_at(chars, word.start - 1);
        }
        if (direction > 0) {
            return word.end >= n ? Span{n, n} : word_at(chars, word.end);
        }
        return word;
    }
    // The whole text is a single unit here, so what comes before or after it is an empty span at
    // that end.
    if (direction != 0) {
        return direction < 0 ? Span{0, 0} : Span{n, n};
    }
    return {0, n};
}

// ---- the exporter, on the bus thread --------------------------------------------------------

class Exporter;

}  // namespace

// Shared by the UI thread and the bus thread. The bus thread's closure holds one share for good,
// so raw pointers to it in callbacks stay valid after the bridge is destroyed.
struct AccessibilityBridge::State {
    std::string title;
    // Used from the bus thread to ask for a frame, after a connection or a queued action.
    ContextHandle wake;
    GMainContext* context = nullptr;  // the bus thread's; lives as long as the process
    // Written by the bus thread when a connection is ready or dropped, and read through active().
    std::atomic<bool> active{false};
    // True from the first undelivered publish until its delivery begins, which limits the bus
    // thread to one pending wake-up however many frames come.
    std::atomic<bool> delivery_scheduled{false};
    gint64 last_delivery = 0;  // bus thread only, microseconds
    // Two one-way channels: snapshots run from the UI thread to the bus thread, actions run back.
    Sender<Snapshot> snapshot_sender;
    Receiver<Snapshot> snapshot_receiver;
    Sender<AccessAction> action_sender;
    Receiver<AccessAction> action_receiver;
    // Set on the bus thread before its loop starts, so deliveries, which run from that loop, find
    // it filled.
    Exporter* exporter = nullptr;  // bus thread only
};

namespace {

using State = AccessibilityBridge::State;

// Holds the connections and the last published tree. GIO calls the static functions with the
// Exporter as `self`; since it is started under the bus thread's main context, they run there one
// at a time and need no locks.
class Exporter {
public:
    explicit Exporter(State& state) : state_(state) {}

    void start();
    void take_snapshots();

private:
    // Connections and registration.
    static void on_session_ready(GObject* source, GAsyncResult* result, gpointer self);
    static void on_bus_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer self);
    static void on_bus_vanished(GDBusConnection* connection, const gchar* name, gpointer self);
    static void on_address(GObject* source, GAsyncResult* result, gpointer self);
    static void on_a11y_ready(GObject* source, GAsyncResult* result, gpointer self);
    static void on_closed(GDBusConnection* connection, gboolean remote, GError* error, gpointer self);
    static void on_registry_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer self);
    static void on_registry_vanished(GDBusConnection* connection, const gchar* name, gpointer self);
    static void on_embedded(GObject* source, GAsyncResult* result, gpointer self);
    void connect(const std::string& address);
    void disconnect();
    void embed();

    // The objects.
    static gchar** enumerate(GDBusConnection* connection, const gchar* sender, const gchar* path, gpointer self);
    static GDBusInterfaceInfo** introspect(GDBusConnection* connection, const gchar* sender, const gchar* path,
                                           const gchar* node, gpointer self);
    static const GDBusInterfaceVTable* dispatch(GDBusConnection* connection, const gchar* sender, const gchar* path,
                                                const gchar* interface, const gchar* node, gpointer* out_data,
                                                gpointer self);
    static void method_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                            const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer self);
    static GVariant* get_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                                  const gchar* interface, const gchar* property, GError** error, gpointer self);
    static gboolean set_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* property, GVariant* value, GError** error,
                                 gpointer self);

    // A node of the tree by its key: the application, the frame or one of the frame's children.
    struct Target {
        enum class Kind { None, Root, Frame, Node } kind = Kind::None;
        // Points into a tree's node list and is set for Kind::Node alone; it must not be kept once
        // that tree is replaced.
        const AccessNode* node = nullptr;
        // The place among the parent's children, as clients receive it; the root has -1.
        int index = -1;
    };
    Target target(const char* path) const;
    static std::vector<const char*> interfaces_of(const Target& t);
    GVariant* reference(const std::string& key) const;
    GVariant* parent_of(const Target& t) const;
    GVariant* states_of(const Target& t) const;
    GVariant* cache_item(const Target& t) const;
    std::string name_of(const Target& t) const;
    static AccessRole role_of(const Target& t);
    Box extents(const Target& t, guint32 coord_type) const;

    void call_accessible(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv);
    void call_component(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv);
    void call_action(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv);
    void call_text(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv);
    void call_editable(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv);
    void call_cache(GDBusMethodInvocation* inv);

    void request(AccessAction action);
    void emit(const AccessEvent& event, const AccessTree& after);

    State& state_;
    GDBusConnection* session_ = nullptr;
    GDBusConnection* a11y_ = nullptr;
    GCancellable* cancellable_ = nullptr;  // what is under way for the current bus
    // This and the next three are ids of what is set up on a11y_, released by disconnect(); zero
    // means none.
    guint closed_handler_ = 0;
    guint subtree_ = 0;
    guint cache_object_ = 0;
    guint registry_watch_ = 0;
    // embed() waits for registry_up_ and have_tree_, and embedded_ stops it from asking the same
    // registry twice.
    bool registry_up_ = false;
    bool embedded_ = false;
    bool have_tree_ = false;
    // Our name on the accessibility bus, put into each reference so that clients know whom to
    // call.
    std::string unique_name_;
    // With desktop_path_, the desktop's reference as Embed answered it; the root gives it as its
    // parent.
    std::string desktop_name_;
    std::string desktop_path_ = NULL_PATH;
    // Assigned from the bus through set_property and read back unchanged.
    int application_id_ = 0;
    // The last tree announced. Method calls and properties are answered from it, so clients see
    // what the signals described.
    AccessTree tree_;
};

// ---- connecting ----------------------------------------------------------------------------

void Exporter::start() {
    // A bus named outright, as assistive technology honours it too.
    if (const std::string address = environment_variable("AT_SPI_BUS_ADDRESS"); !address.empty()) {
        // No session bus is involved on this route, so the launcher is not asked for an address.
        connect(address);
        return;
    }
    // AccessibilityBridge::start has checked that this finds an address before it starts the
    // thread.
    const std::string address = session_bus_address();
    // Asynchronous, so the thread goes on to its main loop, from which the callback then runs.
    g_dbus_connection_new_for_address(address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, &Exporter::on_session_ready, this);
}

void Exporter::on_session_ready(GObject* /*source*/, GAsyncResult* result, gpointer self) {
    auto* e = static_cast<Exporter*>(self);
    e->session_ = g_dbus_connection_new_for_address_finish(result, nullptr);
    if (e->session_ == nullptr) {
        return;  // no session bus after all: nothing to look for
    }
    // Losing the bus must not end the process with it.
    g_dbus_connection_set_exit_on_close(e->session_, FALSE);
    // Not started on our account: a desktop with assistive technology runs it already, and a
    // screen reader that comes later starts it, which this watch sees.
    g_bus_watch_name_on_connection(e->session_, "org.a11y.Bus", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   &Exporter::on_bus_appeared, &Exporter::on_bus_vanished, e, nullptr);
}

void Exporter::on_bus_appeared(GDBusConnection* connection, const gchar* /*name*/, const gchar* /*owner*/,
                               gpointer self) {
    auto* e = static_cast<Exporter*>(self);
    // A new owner may hand out another bus, so what belongs to the former one is dropped first.
    e->disconnect();
    // connect() uses this same object, so one cancel in disconnect() stops either stage, the
    // address request or the connection.
    e->cancellable_ = g_cancellable_new();
    g_dbus_connection_call(connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, e->cancellable_,
                           &Exporter::on_address, e);
}

void Exporter::on_bus_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/, gpointer self) {
    // GIO also calls this soon after the watch begins if the name has no owner; disconnect() copes
    // with having nothing to drop.
    static_cast<Exporter*>(self)->disconnect();
}

void Exporter::on_address(GObject* source, GAsyncResult* result, gpointer self) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) {
        return;  // cancelled, or the launcher could not say
    }
    // The & in the format borrows the string from the reply, which is why the reply is released
    // after connect() has copied it.
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    if (address != nullptr && *address != '\0') {
        static_cast<Exporter*>(self)->connect(address);
    }
    g_variant_unref(reply);
}

void Exporter::connect(const std::string& address) {
    // Null when start() comes here directly with the address from the environment.
    if (cancellable_ == nullptr) {
        cancellable_ = g_cancellable_new();
    }
    g_dbus_connection_new_for_address(address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancellable_, &Exporter::on_a11y_ready, this);
}

void Exporter::on_a11y_ready(GObject* /*source*/, GAsyncResult* result, gpointer self) {
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    if (connection == nullptr) {
        return;
    }
    auto* e = static_cast<Exporter*>(self);
    // Takes over the reference from the finish call; disconnect() gives it back.
    e->a11y_ = connection;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // Read before anything is registered, since each answer that contains a reference needs it.
    e->unique_name_ = g_dbus_connection_get_unique_name(connection);
    e->closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(&Exporter::on_closed), e);

    static const GDBusSubtreeVTable subtree{&Exporter::enumerate, &Exporter::introspect, &Exporter::dispatch, {}};
    // Dispatch to nodes not enumerated lets a call for a vanished key reach dispatch(), which can
    // then answer with a clear error.
    e->subtree_ =
        g_dbus_connection_register_subtree(connection, ACCESSIBLE_PATH, &subtree,
                                           G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, e, nullptr, nullptr);
    static const GDBusInterfaceVTable cache{&Exporter::method_call, nullptr, nullptr, {}};
    // The cache lies outside the subtree at a path of its own. It is served with methods alone, so
    // no property functions are given.
    e->cache_object_ = g_dbus_connection_register_object(connection, CACHE_PATH, interface_info("org.a11y.atspi.Cache"),
                                                         &cache, e, nullptr, nullptr);
    // The registry is started on demand; the window joins the desktop once it has a first frame
    // to show and the registry is up, and again whenever a registry comes back.
    e->registry_watch_ =
        g_bus_watch_name_on_connection(connection, REGISTRY, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                       &Exporter::on_registry_appeared, &Exporter::on_registry_vanished, e, nullptr);
    // Set last, when the objects can be called. The repaint brings a frame to publish even if the
    // window is idle, without which there would be no tree to show.
    e->state_.active.store(true);
    e->state_.wake->request_repaint();
}

void Exporter::on_closed(GDBusConnection* /*connection*/, gboolean /*remote*/, GError* /*error*/, gpointer self) {
    // A closed connection ends like the launcher's disappearance, with everything dropped and the
    // tree emptied.
    static_cast<Exporter*>(self)->disconnect();
}

void Exporter::on_registry_appeared(GDBusConnection* /*connection*/, const gchar* /*name*/, const gchar* /*owner*/,
                                    gpointer self) {
    auto* e = static_cast<Exporter*>(self);
    e->registry_up_ = true;
    // A new registry knows nothing of this application, even if the former one did.
    e->embedded_ = false;
    e->embed();
}

void Exporter::on_registry_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/, gpointer self) {
    auto* e = static_cast<Exporter*>(self);
    e->registry_up_ = false;
    e->embedded_ = false;
}

void Exporter::embed() {
    // The registry and the first tree arrive in no fixed order, so both on_registry_appeared and
    // take_snapshots call this, and whichever completes the set gets through.
    if (a11y_ == nullptr || !registry_up_ || !have_tree_ || embedded_) {
        return;
    }
    // Set before the answer comes, or each frame in between would send another Embed.
    embedded_ = true;
    // The root names itself by bus name and path; the reply is the same kind of pair for the
    // desktop, stored as the root's parent.
    const std::string root = std::string(ACCESSIBLE_PATH) + "/" + ROOT_KEY;
    g_dbus_connection_call(a11y_, REGISTRY, root.c_str(), "org.a11y.atspi.Socket", "Embed",
                           g_variant_new("((so))", unique_name_.c_str(), root.c_str()), G_VARIANT_TYPE("((so))"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &Exporter::on_embedded, this);
}

void Exporter::on_embedded(GObject* source, GAsyncResult* result, gpointer self) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) {
        return;
    }
    auto* e = static_cast<Exporter*>(self);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply, "((&s&o))", &name, &path);
    // Copied while the reply is alive, since both pointers lead into it.
    e->desktop_name_ = name;
    e->desktop_path_ = path;
    g_variant_unref(reply);
}

void Exporter::disconnect() {
    // Done first, so the UI thread can see that nobody listens while the rest is torn down.
    state_.active.store(false);
    if (cancellable_ != nullptr) {
        // Calls still under way finish with an error, at which their callbacks return without
        // touching the new state.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        cancellable_ = nullptr;
    }
    if (a11y_ != nullptr) {
        if (registry_watch_ != 0) {
            g_bus_unwatch_name(registry_watch_);
        }
        // The ids belong to this connection, so they are released while it is still held.
        g_dbus_connection_unregister_subtree(a11y_, subtree_);
        g_dbus_connection_unregister_object(a11y_, cache_object_);
        // Detached before the close below, which would otherwise come back through on_closed into
        // this function.
        g_signal_handler_disconnect(a11y_, closed_handler_);
        g_dbus_connection_close(a11y_, nullptr, nullptr, nullptr);
        g_object_unref(a11y_);
        a11y_ = nullptr;
    }
    // The ids mean nothing without their connection, and zero is what the test of registry_watch_
    // above goes by.
    registry_watch_ = subtree_ = cache_object_ = closed_handler_ = 0;
    // have_tree_ goes too, so the next Embed waits for a frame taken in after the reconnection.
    registry_up_ = embedded_ = have_tree_ = false;
    desktop_name_.clear();
    desktop_path_ = NULL_PATH;
    // The next bus hears of everything from the start.
    tree_ = AccessTree{};
}

// ---- frames ---------------------------------------------------------------------------------

void Exporter::take_snapshots() {
    // Keeps the newest snapshot alone. With three waiting, the first two are dropped and the diff
    // leads straight from the last tree to the third.
    std::optional<Snapshot> last;
    for (;;) {
        auto snapshot = state_.snapshot_receiver.try_recv();
        if (!snapshot) {
            break;
        }
        last = std::move(*snapshot);
    }
    // The channel is drained even without a connection, so snapshots do not pile up, but tree_
    // stays empty until someone can hear of it.
    if (!last || a11y_ == nullptr) {
        return;
    }
    AccessTree next = make_access_tree(last->items, std::move(last->window));
    // Signals go out while tree_ is still the old one, hence the new tree is passed along to
    // emit(). No call is answered in between, as those run on this thread too.
    for (const AccessEvent& event : diff_access_trees(tree_, next)) {
        emit(event, next);
    }
    tree_ = std::move(next);
    have_tree_ = true;
    // The registry may have come up before the first tree; then this is the call that joins the
    // desktop.
    embed();
}

void Exporter::emit(const AccessEvent& event, const AccessTree& after) {
    // Cache events have their own path, interface and bodies, without the details and properties
    // of ordinary events.
    if (event.category == "Cache") {
        const auto& child = std::get<AccessEvent::Child>(event.data);
        GVariant* body = nullptr;
        if (event.member == "AddAccessible") {
            // A child of the frame, known to the client's copy of the frame through the
            // ChildrenChanged that follows (an index here would overwrite a place in that copy).
            const int index = after.index_of(child.key);
            if (index < 0) {
                return;
            }
            const Target t{Target::Kind::Node, &after.nodes[static_cast<std::size_t>(index)], -1};
            // The item describes a node of the new tree; the @ takes over the floating value built
            // by cache_item.
            body = g_variant_new("(@((so)(so)(so)iiassusau))", cache_item(t));
        } else {
            body = g_variant_new("(@(so))", reference(child.key));
        }
        g_dbus_connection_emit_signal(a11y_, nullptr, CACHE_PATH, "org.a11y.atspi.Cache", event.member.c_str(), body,
                                      nullptr);
        return;
    }
    // A floating value, which the v in the signature below takes over. Each alternative of the
    // variant maps to one D-Bus type: int32, string or reference.
    GVariant* data = nullptr;
    if (const int* number = std::get_if<int>(&event.data)) {
        data = g_variant_new_int32(*number);
    } else if (const std::string* text = std::get_if<std::string>(&event.data)) {
        data = g_variant_new_string(text->c_str());
    } else {
        data = reference(std::get<AccessEvent::Child>(event.data).key);
    }
    const std::string path = std::string(ACCESSIBLE_PATH) + "/" + event.key;
    // Category "Object" gives the interface org.a11y.atspi.Event.Object, and the member becomes
    // the signal's name.
    const std::string interface = full_name(("Event." + event.category).c_str());
    // No destination means a broadcast to whoever subscribed. The body is the detail, two numbers,
    // the data and an empty property map, in this fixed order.
    g_dbus_connection_emit_signal(a11y_, nullptr, path.c_str(), interface.c_str(), event.member.c_str(),
                                  g_variant_new("(siiv@a{sv})", event.detail.c_str(), event.detail1, event.detail2,
                                                data, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
}

void Exporter::request(AccessAction action) {
    // Queued before the repaint is asked for, so the frame that follows can find it through
    // take_actions. The bus thread does not change the window itself.
    state_.action_sender.send(std::move(action));
    state_.wake->request_repaint();
}

// ---- the objects ----------------------------------------------------------------------------

Exporter::Target Exporter::target(const char* path) const {
    Target t;
    const std::string_view prefix = ACCESSIBLE_PATH;
    const std::string_view p = path != nullptr ? path : "";
    // The prefix has 26 characters, so a path needs at least 28: the prefix, a slash and one
    // character of key. The slash test rejects a longer name that merely begins alike.
    if (p.size() <= prefix.size() + 1 || p.substr(0, prefix.size()) != prefix || p[prefix.size()] != '/') {
        return t;
    }
    const std::string key(p.substr(prefix.size() + 1));
    if (key == ROOT_KEY) {
        t.kind = Target::Kind::Root;
    } else if (key == FRAME_KEY) {
        t.kind = Target::Kind::Frame;
        // The frame is the root's sole child.
        t.index = 0;
    } else if (const int i = tree_.index_of(key); i >= 0) {
        t.kind = Target::Kind::Node;
        t.node = &tree_.nodes[static_cast<std::size_t>(i)];
        t.index = i;
    }
    return t;
}

std::vector<const char*> Exporter::interfaces_of(const Target& t) {
    // introspect, dispatch, GetInterfaces and the cache all take their list from here. dispatch
    // refuses what is not listed, and call_action, call_text and call_editable rely on that when
    // they use t.node without a test.
    switch (t.kind) {
        case Target::Kind::Root:
            return {"org.a11y.atspi.Accessible", "org.a11y.atspi.Application"};
        case Target::Kind::Frame:
            return {"org.a11y.atspi.Accessible", "org.a11y.atspi.Component"};
        case Target::Kind::Node: {
            std::vector<const char*> out{"org.a11y.atspi.Accessible", "org.a11y.atspi.Component"};
            if (t.node->has_action()) {
                out.push_back("org.a11y.atspi.Action");
            }
            if (t.node->has_text()) {
                out.push_back("org.a11y.atspi.Text");
            }
            if (t.node->editable()) {
                out.push_back("org.a11y.atspi.EditableText");
            }
            // make_access_tree fills this for progress bars alone.
            if (t.node->value) {
                out.push_back("org.a11y.atspi.Value");
            }
            return out;
        }
        case Target::Kind::None:
            break;
    }
    return {};
}

GVariant* Exporter::reference(const std::string& key) const {
    // Gives a floating value, to be taken over by the @ or the builder that uses it.
    const std::string path = std::string(ACCESSIBLE_PATH) + "/" + key;
    return g_variant_new("(so)", unique_name_.c_str(), path.c_str());
}

GVariant* Exporter::parent_of(const Target& t) const {
    switch (t.kind) {
        case Target::Kind::Root:
            // Until Embed has answered this is an empty name and the null path, that is, no
            // parent.
            return g_variant_new("(so)", desktop_name_.c_str(), desktop_path_.c_str());
        case Target::Kind::Frame:
            return reference(ROOT_KEY);
        case Target::Kind::Node:
            return reference(FRAME_KEY);
        case Target::Kind::None:
            break;
    }
    return g_variant_new("(so)", "", NULL_PATH);
}

std::string Exporter::name_of(const Target& t) const {
    switch (t.kind) {
        case Target::Kind::Root:
        case Target::Kind::Frame:
            return state_.title;
        case Target::Kind::Node:
            return t.node->name;
        case Target::Kind::None:
            break;
    }
    return "";
}

AccessRole Exporter::role_of(const Target& t) {
    switch (t.kind) {
        case Target::Kind::Root:
            return AccessRole::Application;
        case Target::Kind::Frame:
            return AccessRole::Frame;
        default:
            return t.node != nullptr ? t.node->role : AccessRole::Label;
    }
}

GVariant* Exporter::states_of(const Target& t) const {
    // The root reports no states. A node's were fixed when its tree was built; the frame's are put
    // together here from the window's.
    AccessStates states = 0;
    if (t.kind == Target::Kind::Frame) {
        states = access_bit(AccessState::Enabled) | access_bit(AccessState::Sensitive) |
                 access_bit(AccessState::Showing) | access_bit(AccessState::Visible) |
                 (tree_.window.active ? access_bit(AccessState::Active) : 0);
    } else if (t.kind == Target::Kind::Node) {
        states = t.node->states;
    }
    // The 64-bit set travels as two 32-bit words, the low one first: bit 33 becomes bit 1 of the
    // second word.
    const guint32 words[2] = {static_cast<guint32>(states & 0xFFFFFFFFU), static_cast<guint32>(states >> 32U)};
    return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words, 2, sizeof(guint32));
}

GVariant* Exporter::cache_item(const Target& t) const {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    for (const char* name : interfaces_of(t)) {
        g_variant_builder_add(&interfaces, "s", name);
    }
    // Needs a target that exists: anything but the root and the frame is taken to have a node.
    const std::string self_path = std::string(ACCESSIBLE_PATH) + "/" +
                                  (t.kind == Target::Kind::Root    ? ROOT_KEY
                                   : t.kind == Target::Kind::Frame ? FRAME_KEY
                                                                   : t.node->key);
    // Nodes are leaves, so below the root and the frame the tree goes no deeper.
    const int children = t.kind == Target::Kind::Root    ? 1
                         : t.kind == Target::Kind::Frame ? static_cast<int>(tree_.nodes.size())
                                                         : 0;
    const std::string name = name_of(t);
    // Order and types have to match ((so)(so)(so)iiassusau): itself, application, parent, index,
    // child count, interfaces, name, role, description and states.
    return g_variant_new("((so)@(so)@(so)ii@assus@au)", unique_name_.c_str(), self_path.c_str(), reference(ROOT_KEY),
                         parent_of(t), t.index, children, g_variant_builder_end(&interfaces), name.c_str(),
                         static_cast<guint32>(role_of(t)), "", states_of(t));
}

Box Exporter::extents(const Target& t, guint32 coord_type) const {
    const AccessWindow& w = tree_.window;
    // A scale that is zero, negative or NaN would spoil the boxes, so 1 stands in for it.
    const float s = w.scale > 0.0F ? w.scale : 1.0F;
    // Screen coordinates add the window's place; window coordinates, and the parent coordinates
    // of the frame's children, start at the frame.
    const bool on_screen = coord_type == 0 || (coord_type == 2 && t.kind == Target::Kind::Frame);
    const float ox = on_screen ? static_cast<float>(w.x) : 0.0F;
    const float oy = on_screen ? static_cast<float>(w.y) : 0.0F;
    if (t.kind == Target::Kind::Frame) {
        return {ox, oy, ox + w.width * s, oy + w.height * s};
    }
    if (t.kind == Target::Kind::Node) {
        // The window's position is added as it stands, while the rectangle is scaled. With the
        // window at x 100 and scale 2, a node at 10 with width 30 spans 120 to 180 on screen and
        // 20 to 80 in the window.
        const LoggedRect& r = t.node->rect;
        return {ox + r.x * s, oy + r.y * s, ox + (r.x + r.width) * s, oy + (r.y + r.height) * s};
    }
    // The root has no place on screen and gets an empty box.
    return {};
}

gchar** Exporter::enumerate(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                            gpointer self) {
    const auto* e = static_cast<Exporter*>(self);
    GPtrArray* names = g_ptr_array_new();
    g_ptr_array_add(names, g_strdup(ROOT_KEY));
    g_ptr_array_add(names, g_strdup(FRAME_KEY));
    for (const AccessNode& node : e->tree_.nodes) {
        g_ptr_array_add(names, g_strdup(node.key.c_str()));
    }
    // GIO wants a null-terminated array and frees it together with its strings, so the names are
    // copies and just the wrapper is freed here.
    g_ptr_array_add(names, nullptr);
    return reinterpret_cast<gchar**>(g_ptr_array_free(names, FALSE));
}

GDBusInterfaceInfo** Exporter::introspect(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                          const gchar* /*path*/, const gchar* node, gpointer self) {
    const auto* e = static_cast<Exporter*>(self);
    GPtrArray* infos = g_ptr_array_new();
    // No node means the subtree's own path, which holds no object and so reports no interfaces.
    if (node != nullptr) {
        const std::string path = std::string(ACCESSIBLE_PATH) + "/" + node;
        const Target t = e->target(path.c_str());
        if (t.kind == Target::Kind::None) {
            // A node that went (or never was) answers as an Accessible, with the error that says so.
            g_ptr_array_add(infos, g_dbus_interface_info_ref(interface_info("org.a11y.atspi.Accessible")));
        }
        for (const char* name : e->interfaces_of(t)) {
            // GIO releases one reference for each entry, hence the extra one.
            g_ptr_array_add(infos, g_dbus_interface_info_ref(interface_info(name)));
        }
    }
    g_ptr_array_add(infos, nullptr);
    return reinterpret_cast<GDBusInterfaceInfo**>(g_ptr_array_free(infos, FALSE));
}

const GDBusInterfaceVTable* Exporter::dispatch(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                               const gchar* path, const gchar* interface, const gchar* node,
                                               gpointer* out_data, gpointer self) {
    // Static, since GIO uses it after this function has returned.
    static const GDBusInterfaceVTable vtable{
        &Exporter::method_call, &Exporter::get_property, &Exporter::set_property, {}};
    auto* e = static_cast<Exporter*>(self);
    if (node == nullptr) {
        return nullptr;
    }
    // GIO hands over the subtree's path and the rest apart; target() wants the whole path.
    const std::string full = std::string(path) + "/" + node;
    const Target t = e->target(full.c_str());
    // A node that went is still answered, with the error that says so.
    const bool gone = t.kind == Target::Kind::None && std::string_view(interface) == "org.a11y.atspi.Accessible";
    // An interface that an existing object does not list gets the null at the end, on which GIO
    // answers with an error.
    for (const char* name : e->interfaces_of(t)) {
        if (g_strcmp0(name, interface) == 0) {
            *out_data = e;
            return &vtable;
        }
    }
    if (gone) {
        *out_data = e;
        return &vtable;
    }
    return nullptr;
}

void Exporter::method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* inv, gpointer self) {
    // Each branch has to answer `inv` exactly once: the answer uses it up, and a caller left
    // without one waits for its timeout.
    auto* e = static_cast<Exporter*>(self);
    const std::string_view name = interface;
    // Tested ahead of target(), which knows just the paths below ACCESSIBLE_PATH and would report
    // the cache as gone.
    if (name == "org.a11y.atspi.Cache") {
        e->call_cache(inv);
        return;
    }
    // The node may have gone between the dispatch and now; the frame drawn since decides.
    const Target t = e->target(path);
    if (t.kind == Target::Kind::None) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "That object is no longer on screen");
        return;
    }
    if (name == "org.a11y.atspi.Accessible") {
        e->call_accessible(t, method, parameters, inv);
    } else if (name == "org.a11y.atspi.Component") {
        e->call_component(t, method, parameters, inv);
    } else if (name == "org.a11y.atspi.Action") {
        e->call_action(t, method, parameters, inv);
    } else if (name == "org.a11y.atspi.Text") {
        e->call_text(t, method, parameters, inv);
    } else if (name == "org.a11y.atspi.EditableText") {
        e->call_editable(t, method, parameters, inv);
    } else if (name == "org.a11y.atspi.Application") {
        const std::string_view m = method;
        if (m == "GetLocale") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", LOCALE));
        } else {
            // On the accessibility bus itself; no connection of its own for each client.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", ""));
        }
    } else {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    }
}

void Exporter::call_accessible(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv) {
    const std::string_view m = method;
    const int child_count = t.kind == Target::Kind::Root    ? 1
                            : t.kind == Target::Kind::Frame ? static_cast<int>(tree_.nodes.size())
                                                            : 0;
    // An index out of range gets the null reference rather than an error, and the bounds test
    // keeps the list access valid.
    auto child_at = [&](int i) -> GVariant* {
        if (i < 0 || i >= child_count) {
            return g_variant_new("(so)", "", NULL_PATH);
        }
        return t.kind == Target::Kind::Root ? reference(FRAME_KEY)
                                            : reference(tree_.nodes[static_cast<std::size_t>(i)].key);
    };
    if (m == "GetChildAtIndex") {
        gint32 i = 0;
        g_variant_get(parameters, "(i)", &i);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@(so))", child_at(i)));
    } else if (m == "GetChildren") {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
        for (int i = 0; i < child_count; ++i) {
            g_variant_builder_add_value(&children, child_at(i));
        }
        // The builder passed by address is ended and cleared by this call, so it needs no
        // clean-up.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(so))", &children));
    } else if (m == "GetIndexInParent") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", t.index));
    } else if (m == "GetRelationSet") {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(@a(ua(so)))", g_variant_new_array(G_VARIANT_TYPE("(ua(so))"), nullptr, 0)));
    } else if (m == "GetRole") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(role_of(t))));
    } else if (m == "GetRoleName" || m == "GetLocalizedRoleName") {
        // Both calls give the same English name, in line with LOCALE.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", access_role_name(role_of(t))));
    } else if (m == "GetState") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@au)", states_of(t)));
    } else if (m == "GetAttributes") {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "toolkit", TOOLKIT);
        if (t.kind == Target::Kind::Node && t.node->live) {
            // News that is said when it appears, as a live region says it.
            g_variant_builder_add(&attributes, "{ss}", "live", "polite");
            g_variant_builder_add(&attributes, "{ss}", "container-live", "polite");
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a{ss})", &attributes));
    } else if (m == "GetApplication") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@(so))", reference(ROOT_KEY)));
    } else if (m == "GetInterfaces") {
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        for (const char* name : interfaces_of(t)) {
            g_variant_builder_add(&names, "s", name);
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &names));
    } else {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    }
}

void Exporter::call_component(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv) {
    const std::string_view m = method;
    // Width and height are rounded from the difference, not taken between rounded edges: 10.4 to
    // 20.6 gives position 10 and width 10, where the edges would give 11.
    auto as_ints = [](const Box& r) {
        return std::array<gint32, 4>{static_cast<gint32>(std::lround(r.x0)), static_cast<gint32>(std::lround(r.y0)),
                                     static_cast<gint32>(std::lround(r.x1 - r.x0)),
                                     static_cast<gint32>(std::lround(r.y1 - r.y0))};
    };
    if (m == "GetExtents") {
        guint32 coords = 0;
        g_variant_get(parameters, "(u)", &coords);
        const auto r = as_ints(extents(t, coords));
        g_dbus_method_invocation_return_value(inv, g_variant_new("((iiii))", r[0], r[1], r[2], r[3]));
    } else if (m == "GetPosition") {
        guint32 coords = 0;
        g_variant_get(parameters, "(u)", &coords);
        const auto r = as_ints(extents(t, coords));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ii)", r[0], r[1]));
    } else if (m == "GetSize") {
        // The size does not depend on the origin, so window coordinates serve.
        const auto r = as_ints(extents(t, 1));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ii)", r[2], r[3]));
    } else if (m == "Contains" || m == "GetAccessibleAtPoint") {
        gint32 x = 0;
        gint32 y = 0;
        guint32 coords = 0;
        g_variant_get(parameters, "(iiu)", &x, &y, &coords);
        // Parent coordinates become window coordinates, as extents() would otherwise measure the
        // frame on screen. The far edges are excluded, so a point on the line between two touching
        // boxes belongs to one of them.
        auto inside = [&](const Target& which) {
            const Box r = extents(which, coords == 2 ? 1 : coords);
            const auto px = static_cast<float>(x);
            const auto py = static_cast<float>(y);
            return px >= r.x0 && px < r.x1 && py >= r.y0 && py < r.y1;
        };
        if (m == "Contains") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", inside(t) ? TRUE : FALSE));
            return;
        }
        const AccessNode* found = nullptr;
        if (t.kind == Target::Kind::Frame) {
            // Goes backwards, so that where boxes overlap the node later in the list wins.
            for (std::size_t i = tree_.nodes.size(); i-- > 0 && found == nullptr;) {
                if (inside({Target::Kind::Node, &tree_.nodes[i], static_cast<int>(i)})) {
                    found = &tree_.nodes[i];
                }
            }
        }
        // Asked of anything but the frame, or with no box hit, this gives the null reference.
        g_dbus_method_invocation_return_value(
            inv,
            g_variant_new("(@(so))", found != nullptr ? reference(found->key) : g_variant_new("(so)", "", NULL_PATH)));
    } else if (m == "GetLayer") {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(u)", t.kind == Target::Kind::Frame ? LAYER_WINDOW : LAYER_WIDGET));
    } else if (m == "GetMDIZOrder") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(n)", static_cast<gint16>(0)));
    } else if (m == "GetAlpha") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(d)", 1.0));
    } else if (m == "GrabFocus") {
        const bool focusable = t.kind == Target::Kind::Node && t.node->has(AccessState::Focusable);
        if (focusable) {
            // Actions go by the item's own id, not by the key, which may have been altered to fit
            // a path.
            request({AccessAction::Kind::Focus, t.node->id, "", 0, 0});
        }
        // True means that the request was queued. The move itself shows up later, in the diff of a
        // frame that logs the new focus.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", focusable ? TRUE : FALSE));
    } else {
        // The window is not moved, resized or scrolled from outside.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    }
}

void Exporter::call_action(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv) {
    const std::string_view m = method;
    if (m == "GetActions") {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(@a(sss))", g_variant_new_parsed("[('click', 'Click', '')]")));
        return;
    }
    // The remaining methods are read as taking one index, and 0 is the single action there is.
    gint32 index = 0;
    g_variant_get(parameters, "(i)", &index);
    const bool exists = index == 0;
    if (m == "DoAction") {
        if (exists) {
            request({AccessAction::Kind::Click, t.node->id, "", 0, 0});
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", exists ? TRUE : FALSE));
        return;
    }
    const char* text = "";
    // An index other than 0 gets an empty text, not an error.
    if (exists && (m == "GetName" || m == "GetLocalizedName")) {
        text = "click";
    } else if (exists && m == "GetDescription") {
        text = "Click";
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", text));
}

void Exporter::call_text(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv) {
    const std::string_view m = method;
    const std::string& text = t.node->text;
    // Offsets on the bus count characters, so the limit comes from char_count and not from the
    // byte size.
    const int n = char_count(text);
    auto clamp = [n](gint32 offset) { return std::clamp<int>(offset, 0, n); };
    auto empty_attributes = [] { return g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0); };
    if (m == "GetText") {
        gint32 start = 0;
        gint32 end = 0;
        g_variant_get(parameters, "(ii)", &start, &end);
        // A negative end means up to the end of the text, so 0 to -1 is all of it; a negative
        // start is merely clamped to 0.
        const int to = end < 0 ? n : clamp(end);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", substring(text, clamp(start), to).c_str()));
    } else if (m == "GetCharacterAtOffset") {
        gint32 offset = 0;
        g_variant_get(parameters, "(i)", &offset);
        const std::vector<char32_t> chars = code_points(text);
        // The test comes before the access: an offset below 0, or at or past the end, gives 0.
        const gint32 c = offset >= 0 && offset < n ? static_cast<gint32>(chars[static_cast<std::size_t>(offset)]) : 0;
        g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", c));
    } else if (m == "GetStringAtOffset" || m == "GetTextAtOffset" || m == "GetTextBeforeOffset" ||
               m == "GetTextAfterOffset") {
        gint32 offset = 0;
        guint32 unit = 0;
        // GetStringAtOffset passes its unit on unchanged, while the others fold pairs of boundary
        // types: 1 and 2 both come out as 1, a word, through (1 + 1) / 2 and (2 + 1) / 2 in whole
        // numbers.
        g_variant_get(parameters, "(iu)", &offset, &unit);
        // Granularities count char, word, sentence, line; boundary types pair start and end kinds
        // of each after the character.
        const int kind = m == "GetStringAtOffset" ? static_cast<int>(unit) : (static_cast<int>(unit) + 1) / 2;
        const int direction = m == "GetTextBeforeOffset" ? -1 : m == "GetTextAfterOffset" ? 1 : 0;
        const Span s = unit_span(text, clamp(offset), kind, direction);
        // The reply holds the text with the span it came from, so a client can step on from either
        // end.
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(sii)", substring(text, s.start, s.end).c_str(), s.start, s.end));
    } else if (m == "GetAttributeValue") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", ""));
    } else if (m == "GetAttributes" || m == "GetAttributeRun") {
        // One run without attributes covers the whole text.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{ss}ii)", empty_attributes(), 0, n));
    } else if (m == "GetDefaultAttributes" || m == "GetDefaultAttributeSet") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{ss})", empty_attributes()));
    } else if (m == "GetCharacterExtents" || m == "GetRangeExtents") {
        // The whole text's box: where each glyph sits is the toolkit's.
        gint32 first = 0;
        gint32 second = 0;
        guint32 coords = 0;
        if (m == "GetCharacterExtents") {
            g_variant_get(parameters, "(iu)", &first, &coords);
        } else {
            g_variant_get(parameters, "(iiu)", &first, &second, &coords);
        }
        const Box r = extents(t, coords);
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(iiii)", static_cast<gint32>(r.x0), static_cast<gint32>(r.y0),
                               static_cast<gint32>(r.x1 - r.x0), static_cast<gint32>(r.y1 - r.y0)));
    } else if (m == "GetOffsetAtPoint") {
        // -1 says that no character is known at the point.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", -1));
    } else if (m == "GetNSelections") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", 0));
    } else if (m == "GetSelection") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ii)", 0, 0));
    } else if (m == "GetBoundedRanges") {
        g_dbus_method_invocation_return_value(
            inv, g_variant_new("(@a(iisv))", g_variant_new_array(G_VARIANT_TYPE("(iisv)"), nullptr, 0)));
    } else {
        // Caret, selections and scrolling stay the keyboard's.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    }
}

void Exporter::call_editable(const Target& t, const char* method, GVariant* parameters, GDBusMethodInvocation* inv) {
    const std::string_view m = method;
    bool done = false;
    if (m == "SetTextContents") {
        const gchar* text = nullptr;
        g_variant_get(parameters, "(&s)", &text);
        // Measured in bytes, with the limit itself allowed. Text over 65,536 bytes is turned down
        // with false and nothing is queued.
        if (std::string_view(text).size() <= MAX_EDIT_BYTES) {
            request({AccessAction::Kind::SetText, t.node->id, text, 0, 0});
            done = true;
        }
    } else if (m == "InsertText") {
        gint32 position = 0;
        const gchar* text = nullptr;
        gint32 length = 0;
        g_variant_get(parameters, "(i&si)", &position, &text, &length);
        // The limit holds for the sum: a field of 65,530 bytes takes 6 more and refuses 7.
        if (std::string_view(text).size() + t.node->text.size() <= MAX_EDIT_BYTES) {
            // The position goes on as received; apply_text_edits clamps it against the text it is
            // applied to.
            request({AccessAction::Kind::Insert, t.node->id, text, position, position});
            done = true;
        }
    } else if (m == "DeleteText") {
        gint32 start = 0;
        gint32 end = 0;
        g_variant_get(parameters, "(ii)", &start, &end);
        // Clamping is left to apply_text_edits here too, for which a negative end means the end of
        // the text.
        request({AccessAction::Kind::Delete, t.node->id, "", start, end});
        done = true;
    } else if (m == "CopyText") {
        // Answered without a value, so it cannot share the boolean answer below.
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
    }
    // Cut and paste need a clipboard, which the window does not share.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", done ? TRUE : FALSE));
}

void Exporter::call_cache(GDBusMethodInvocation* inv) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("a((so)(so)(so)iiassusau)"));
    // The same indices as target() gives: the root at -1, the frame at 0, the nodes by their place
    // in the list.
    g_variant_builder_add_value(&items, cache_item({Target::Kind::Root, nullptr, -1}));
    g_variant_builder_add_value(&items, cache_item({Target::Kind::Frame, nullptr, 0}));
    for (std::size_t i = 0; i < tree_.nodes.size(); ++i) {
        g_variant_builder_add_value(&items, cache_item({Target::Kind::Node, &tree_.nodes[i], static_cast<int>(i)}));
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a((so)(so)(so)iiassusau))", &items));
}

GVariant* Exporter::get_property(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* path,
                                 const gchar* interface, const gchar* property, GError** error, gpointer self) {
    const auto* e = static_cast<Exporter*>(self);
    const Target t = e->target(path);
    const std::string_view i = interface;
    const std::string_view p = property;
    // GIO needs either a value or `error` filled; each null returned from this function comes with
    // the error set.
    if (t.kind == Target::Kind::None) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "That object is no longer on screen");
        return nullptr;
    }
    if (i == "org.a11y.atspi.Accessible") {
        if (p == "Name") {
            return g_variant_new_string(e->name_of(t).c_str());
        }
        if (p == "Description") {
            return g_variant_new_string("");
        }
        if (p == "Parent") {
            return e->parent_of(t);
        }
        if (p == "ChildCount") {
            return g_variant_new_int32(t.kind == Target::Kind::Root    ? 1
                                       : t.kind == Target::Kind::Frame ? static_cast<gint32>(e->tree_.nodes.size())
                                                                       : 0);
        }
        if (p == "Locale") {
            return g_variant_new_string(LOCALE);
        }
        if (p == "AccessibleId") {
            // The item's own id, where the path shows the altered key. Items without one, the root
            // and the frame give an empty string.
            return g_variant_new_string(t.node != nullptr ? t.node->id.c_str() : "");
        }
    } else if (i == "org.a11y.atspi.Application") {
        if (p == "ToolkitName") {
            return g_variant_new_string(TOOLKIT);
        }
        if (p == "Version") {
            return g_variant_new_string(TOOLKIT_VERSION);
        }
        if (p == "AtspiVersion") {
            return g_variant_new_string("2.1");
        }
        if (p == "Id") {
            return g_variant_new_int32(e->application_id_);
        }
    } else if (i == "org.a11y.atspi.Action" && p == "NActions") {
        return g_variant_new_int32(1);
    } else if (i == "org.a11y.atspi.Text") {
        if (p == "CharacterCount") {
            return g_variant_new_int32(char_count(t.node->text));
        }
        if (p == "CaretOffset") {
            // Text that cannot be edited has no caret and answers 0.
            return g_variant_new_int32(t.node->editable() ? t.node->caret : 0);
        }
    } else if (i == "org.a11y.atspi.Value") {
        if (p == "MinimumValue" || p == "MinimumIncrement") {
            return g_variant_new_double(0.0);
        }
        if (p == "MaximumValue") {
            return g_variant_new_double(100.0);
        }
        if (p == "CurrentValue") {
            return g_variant_new_double(t.node->value.value_or(0.0));
        }
        if (p == "Text") {
            // The conversion drops the fraction, so 66.9 reads as "66 %" and "100 %" appears at
            // the full value alone.
            const std::string percent = std::to_string(static_cast<int>(t.node->value.value_or(0.0))) + " %";
            return g_variant_new_string(percent.c_str());
        }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property");
    return nullptr;
}

gboolean Exporter::set_property(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* path,
                                const gchar* interface, const gchar* property, GVariant* value, GError** error,
                                gpointer self) {
    auto* e = static_cast<Exporter*>(self);
    // The registry numbers the applications it holds; progress is the job's to set.
    if (e->target(path).kind == Target::Kind::Root && std::string_view(interface) == "org.a11y.atspi.Application" &&
        std::string_view(property) == "Id") {
        // The type needs no test here: GIO checks a written value against the signature in the
        // interface data first.
        e->application_id_ = g_variant_get_int32(value);
        return TRUE;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "Read only");
    return FALSE;
}

gboolean deliver_snapshots_now(gpointer data) {
    auto* state = static_cast<State*>(data);
    // Cleared first: a snapshot sent while these are taken schedules another delivery.
    state->delivery_scheduled.store(false);
    // Taken before the work, so the interval runs from the start of one delivery to the start of
    // the next.
    state->last_delivery = g_get_monotonic_time();
    state->exporter->take_snapshots();
    // One delivery for each schedule; a later publish sets up another.
    return G_SOURCE_REMOVE;
}

// The first change after a quiet spell goes out at once; while frames follow each other (a
// download), the tree is brought up to date DELIVERY_INTERVAL apart, which is all a listener
// can take in, instead of waking this thread and GIO's for every frame.
gboolean deliver_snapshots(gpointer data) {
    auto* state = static_cast<State*>(data);
    // Zero or less means the interval is over. With the last delivery at 1,000,000 and the clock
    // at 1,030,000, the wait is 70,000 microseconds.
    const gint64 wait = state->last_delivery + DELIVERY_INTERVAL - g_get_monotonic_time();
    if (wait <= 0) {
        return deliver_snapshots_now(data);
    }
    // Whole milliseconds plus one, 70,000 microseconds becoming 71, so the timer does not fire
    // early.
    GSource* later = g_timeout_source_new(static_cast<guint>(wait / 1000 + 1));
    // The timer calls the delivery itself without testing the interval again. Until then
    // delivery_scheduled stays true and further frames are just queued.
    g_source_set_callback(later, &deliver_snapshots_now, state, nullptr);
    g_source_attach(later, state->context);
    // The context holds its own reference from the attach on.
    g_source_unref(later);
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string apply_text_edits(std::string text, const std::vector<AccessAction>& edits) {
    for (const AccessAction& edit : edits) {
        // Counted anew for each edit, because an edit's offsets are applied to the text the
        // earlier ones left.
        const int n = char_count(text);
        switch (edit.kind) {
            case AccessAction::Kind::SetText:
                text = edit.text;
                break;
            case AccessAction::Kind::Insert: {
                // Offsets outside the text go to its nearer end. Inserting "y" at 2 in "héllo"
                // lands at byte 3 and gives "héyllo".
                const std::size_t at = byte_offset(text, std::clamp(edit.start, 0, n));
                text.insert(at, edit.text);
                break;
            }
            case AccessAction::Kind::Delete: {
                const int start = std::clamp(edit.start, 0, n);
                // Limited from below by start, so a reversed range deletes nothing: start 4 and
                // end 2 becomes 4 to 4. A negative end deletes up to the end of the text.
                const int end = edit.end < 0 ? n : std::clamp(edit.end, start, n);
                const std::size_t from = byte_offset(text, start);
                text.erase(from, byte_offset(text, end) - from);
                break;
            }
            default:
                // Focus and click requests leave the text alone.
                break;
        }
    }
    return text;
}

std::unique_ptr<AccessibilityBridge> AccessibilityBridge::start(std::string title, ContextHandle wake) {
    // Null means there is no bus to speak to and no thread was started; callers have to allow for
    // it.
    if (environment_variable("AT_SPI_BUS_ADDRESS").empty() && session_bus_address().empty()) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->title = std::move(title);
    state->wake = std::move(wake);
    // A context of its own keeps bus work off the default one and gives publish() a place to hand
    // work to.
    state->context = g_main_context_new();
    auto [snapshot_sender, snapshot_receiver] = make_channel<Snapshot>();
    state->snapshot_sender = std::move(snapshot_sender);
    state->snapshot_receiver = std::move(snapshot_receiver);
    auto [action_sender, action_receiver] = make_channel<AccessAction>();
    state->action_sender = std::move(action_sender);
    state->action_receiver = std::move(action_receiver);
    // The thread holds the state for as long as the process runs: it is never stopped, and the
    // process ends without waiting for it.
    spawn_detached([state] {
        // Has to come before start(): GIO delivers asynchronous results to the context that was
        // the thread's default when the call was made.
        g_main_context_push_thread_default(state->context);
        state->exporter = new Exporter(*state);  // NOLINT(cppcoreguidelines-owning-memory): lives with the process
        // Just begins the connection; results and deliveries are handled once the loop below runs,
        // by which time `exporter` is set.
        state->exporter->start();
        GMainLoop* loop = g_main_loop_new(state->context, FALSE);
        g_main_loop_run(loop);
    });
    return std::unique_ptr<AccessibilityBridge>(new AccessibilityBridge(std::move(state)));
}

// The bus thread keeps its share of State, so it goes on running after the bridge is gone.
AccessibilityBridge::~AccessibilityBridge() = default;

bool AccessibilityBridge::active() const {
    // A moment's view: the bus thread can change it right after.
    return state_->active.load();
}

void AccessibilityBridge::publish(const std::vector<FrameLog::Item>& items, const AccessWindow& window) {
    // Sent before the flag is tested. The delivery clears the flag before it reads, so a snapshot
    // is either read by that delivery or schedules the next one.
    state_->snapshot_sender.send(Snapshot{items, window});
    if (!state_->delivery_scheduled.exchange(true)) {
        // From another thread this queues a source on the bus context, which waits there until the
        // loop runs, even if the thread has yet to get that far. The raw pointer holds because the
        // bus thread keeps State alive.
        g_main_context_invoke(state_->context, &deliver_snapshots, state_.get());
    }
}

std::vector<AccessAction> AccessibilityBridge::take_actions() {
    std::vector<AccessAction> actions;
    // Does not wait: takes what is queued, in the order it was sent, and leaves the list empty if
    // there is nothing. Each action is handed out once, so the caller has to apply it.
    for (;;) {
        auto action = state_->action_receiver.try_recv();
        if (!action) {
            break;
        }
        actions.push_back(std::move(*action));
    }
    return actions;
}

}  // namespace vornale
