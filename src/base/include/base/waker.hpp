#pragma once
// The part of the GUI context that worker threads may touch: asking the UI thread for a frame.

#include <memory>

namespace vornale {

class RepaintRequester {
public:
    RepaintRequester() = default;
    RepaintRequester(const RepaintRequester&) = delete;
    RepaintRequester& operator=(const RepaintRequester&) = delete;
    virtual ~RepaintRequester() = default;

    // Safe from any thread; implementations coalesce, so calling it per download piece is cheap.
    virtual void request_repaint() noexcept = 0;
    // For news that must not wait for the UI's next scheduled look (a job's end), where the UI
    // looks at progress on a schedule of its own.
    virtual void request_repaint_now() noexcept { request_repaint(); }
};

// The handle a job receives: shared, so it stays valid however long the thread outlives the UI.
using ContextHandle = std::shared_ptr<RepaintRequester>;

}  // namespace vornale
