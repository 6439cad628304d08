#pragma once
// The window on the accessibility bus (AT-SPI 2 over D-Bus, through GIO): screen readers and
// other assistive technology read the last frame's texts and controls and act on them.
//
// Everything on the bus happens on a thread of its own, which answers from its own copy of the
// tree; the UI thread hands over each frame's record and takes the requests that came in, as
// events of the next frame. Without a session bus nothing is started; while no accessibility bus
// runs, the thread waits for one to appear and the window draws as it would without it.

#include <memory>
#include <string>
#include <vector>

#include "base/waker.hpp"
#include "shell/access_tree.hpp"
#include "shell/frame_log.hpp"

namespace vornale {

// A request from assistive technology, applied by the control it names while the control is
// drawn, the way a click or a key reaches it.
struct AccessAction {
    enum class Kind {
        Click,    // a button, the toggle, the link: as if clicked
        Focus,    // keyboard focus, with its ring shown
        Insert,   // text at `start` (characters)
        Delete,   // characters from `start` to `end`
        SetText,  // the whole text
    };
    Kind kind = Kind::Click;
    std::string id;
    std::string text;
    int start = 0;
    int end = 0;

    friend bool operator==(const AccessAction&, const AccessAction&) = default;
};

// Applies text edits to `text` in order; offsets are characters, clamped to the text.
std::string apply_text_edits(std::string text, const std::vector<AccessAction>& edits);

class AccessibilityBridge {
public:
    // Nothing when there is no session bus to look for the accessibility bus on (and
    // AT_SPI_BUS_ADDRESS names none). `wake` asks the UI thread for a frame.
    static std::unique_ptr<AccessibilityBridge> start(std::string title, ContextHandle wake);

    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;
    ~AccessibilityBridge();

    // True while the window is on an accessibility bus: then each frame's record is wanted.
    bool active() const;
    // UI thread, after a frame was presented: what it showed.
    void publish(const std::vector<FrameLog::Item>& items, const AccessWindow& window);
    // UI thread, before a frame: the requests that came in since the last one.
    std::vector<AccessAction> take_actions();

    struct State;

private:
    explicit AccessibilityBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vornale
