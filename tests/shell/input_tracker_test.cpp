#include "input_tracker.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <string>
#include <vector>

namespace vornale {
namespace {

SDL_Event key(Uint32 type, SDL_Scancode code, Uint16 mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = code;
    e.key.keysym.mod = mod;
    return e;
}

SDL_Event button(Uint32 type, Uint8 which, int x = 10, int y = 20) {
    SDL_Event e{};
    e.type = type;
    e.button.button = which;
    e.button.x = x;
    e.button.y = y;
    return e;
}

SDL_Event motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

SDL_Event window_event(Uint8 what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return e;
}

// The tracker writes what the toolkit sees into its IO: a context of its own, no window.
class InputTrackerTest : public ::testing::Test {
protected:
    InputTrackerTest() : context_(ImGui::CreateContext()) {}
    ~InputTrackerTest() override { ImGui::DestroyContext(context_); }

    // How many of `events` one batch takes, from a fresh batch, as the backend's loop takes them.
    std::size_t batch_length(const std::vector<SDL_Event>& events) {
        tracker.start_batch();
        std::size_t taken = 0;
        while (taken < events.size() && tracker.fits_batch(events[taken])) {
            tracker.apply(events[taken++]);
        }
        return taken;
    }

    InputTracker tracker;

private:
    ImGuiContext* context_;
};

TEST_F(InputTrackerTest, ABatchEndsBeforeAnEventThatWouldUndoOneInIt) {
    struct Case {
        const char* name;
        std::vector<SDL_Event> events;
        std::size_t in_first_batch;
    };
    const Case cases[] = {
        {"a key pressed and released", {key(SDL_KEYDOWN, SDL_SCANCODE_A), key(SDL_KEYUP, SDL_SCANCODE_A)}, 1},
        {"two keys pressed", {key(SDL_KEYDOWN, SDL_SCANCODE_A), key(SDL_KEYDOWN, SDL_SCANCODE_B)}, 2},
        {"a key repeated while held",
         {key(SDL_KEYDOWN, SDL_SCANCODE_A), key(SDL_KEYDOWN, SDL_SCANCODE_A), key(SDL_KEYUP, SDL_SCANCODE_A)},
         2},
        // Ctrl let go before the A: the A's release must not come with the Ctrl's modifiers.
        {"a chord released out of order",
         {key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL), key(SDL_KEYDOWN, SDL_SCANCODE_A, KMOD_LCTRL),
          key(SDL_KEYUP, SDL_SCANCODE_LCTRL), key(SDL_KEYUP, SDL_SCANCODE_A)},
         2},
        {"a click", {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT), button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT)}, 1},
        {"a click and a move away", {motion(5, 5), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT), motion(200, 200)}, 2},
        {"moves alone", {motion(1, 1), motion(2, 2), motion(3, 3)}, 3},
        {"left and right pressed",
         {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT)},
         2},
        {"a button the toolkit does not know",
         {button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1), button(SDL_MOUSEBUTTONUP, SDL_BUTTON_X1), motion(9, 9)},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tracker = InputTracker();
        EXPECT_EQ(batch_length(c.events), c.in_first_batch);
        // What waited opens the next batch.
        if (c.in_first_batch < c.events.size()) {
            tracker.start_batch();
            EXPECT_TRUE(tracker.fits_batch(c.events[c.in_first_batch]));
        }
    }
}

TEST_F(InputTrackerTest, TheToolkitSeesThePointerAndButtonsOfTheBatch) {
    ImGuiIO& io = ImGui::GetIO();
    batch_length({button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 40, 60)});
    // What the backend read from SDL's global state is already ahead; the batch says otherwise.
    io.MouseDown[0] = false;
    io.MousePos = ImVec2(0, 0);
    tracker.override_io(2.0F);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 20.0F);
    EXPECT_EQ(io.MousePos.y, 30.0F);

    // A pointer that left while a button is held is still where it was.
    batch_length({window_event(SDL_WINDOWEVENT_LEAVE)});
    tracker.override_io(1.0F);
    EXPECT_EQ(io.MousePos.x, 40.0F);

    // A release elsewhere never reaches the window: losing the focus lets go of the buttons.
    batch_length({window_event(SDL_WINDOWEVENT_FOCUS_LOST)});
    tracker.override_io(1.0F);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, -FLT_MAX);
}

TEST_F(InputTrackerTest, ModifiersComeFromTheKeyEventItself) {
    ImGuiIO& io = ImGui::GetIO();
    batch_length({key(SDL_KEYDOWN, SDL_SCANCODE_Q, KMOD_LCTRL | KMOD_LSHIFT)});
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_TRUE(io.KeyShift);
    EXPECT_FALSE(io.KeyAlt);
    EXPECT_FALSE(io.KeySuper);
}

}  // namespace
}  // namespace vornale
