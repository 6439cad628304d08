// Starts a program and returns once one of its top-level windows is mapped and has drawn
// (the first DAMAGE report on a mapped window), then kills it: "process start to first frame on
// screen" timed from outside, for builds that have no frame hook of their own. Run it under
// hyperfine with DISPLAY set to an X server where nothing else draws.
//
//   first_frame PROGRAM [ARGS...]
#define _POSIX_C_SOURCE 200809L

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char** environ;

enum { kMaxWindows = 64 };

// A helper window may be gone before its creation is seen; Xlib's default handler would end the
// process on the resulting BadWindow or BadDamage.
static int ignore_error(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: first_frame PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "first_frame: cannot open the display\n");
        return 2;
    }
    int damage_event = 0;
    int damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        fprintf(stderr, "first_frame: the X server has no DAMAGE extension\n");
        return 2;
    }
    XSetErrorHandler(ignore_error);
    // Listen before the program starts, so that no window of it goes unseen.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[1], NULL, NULL, argv + 1, environ);
    if (spawned != 0) {
        fprintf(stderr, "first_frame: cannot start %s: %s\n", argv[1], strerror(spawned));
        return 2;
    }

    // Top-level windows seen so far and whether each is mapped: a toolkit may create helper
    // windows that are never shown.
    Window windows[kMaxWindows];
    int mapped[kMaxWindows];
    int count = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && count < kMaxWindows) {
            windows[count] = event.xcreatewindow.window;
            mapped[count] = 0;
            ++count;
            XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
        } else if (event.type == MapNotify) {
            for (int i = 0; i < count; ++i) {
                if (windows[i] == event.xmap.window) {
                    mapped[i] = 1;
                }
            }
        } else if (event.type == damage_event + XDamageNotify) {
            const Drawable drawn = ((const XDamageNotifyEvent*)&event)->drawable;
            for (int i = 0; i < count; ++i) {
                if (windows[i] == drawn && mapped[i]) {
                    kill(child, SIGKILL);
                    waitpid(child, NULL, 0);
                    XCloseDisplay(display);
                    return 0;
                }
            }
        }
    }
}
