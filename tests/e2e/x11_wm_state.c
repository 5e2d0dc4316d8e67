/* Test helper: what a window manager does with a client's requests to change the state of its
 * mapped window (_NET_WM_STATE client messages to the root window: remove, add, toggle), for an
 * X server that runs none (Xvfb): it applies each request to the window's _NET_WM_STATE
 * property. Prints "ready" once it listens; runs until it is killed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>

enum { kMaxStates = 32 };

static int ignore_errors(Display *display, XErrorEvent *error) {
    (void)display;
    (void)error;
    return 0;
}

int main(void) {
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    const Atom net_wm_state = XInternAtom(display, "_NET_WM_STATE", False);
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage || event.xclient.message_type != net_wm_state || event.xclient.format != 32) continue;
        const Window window = event.xclient.window;
        const long action = event.xclient.data.l[0]; /* 0 remove, 1 add, 2 toggle */
        Atom states[kMaxStates];
        int count = 0;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = NULL;
        if (XGetWindowProperty(display, window, net_wm_state, 0, kMaxStates, False, XA_ATOM, &type, &format, &items,
                               &after, &data) == Success && data) {
            for (unsigned long i = 0; i < items && count < kMaxStates; ++i) states[count++] = ((Atom *)data)[i];
            XFree(data);
        }
        for (int k = 1; k <= 2; ++k) {
            const Atom state = (Atom)event.xclient.data.l[k];
            if (state == None) continue;
            int at = -1;
            for (int i = 0; i < count; ++i) {
                if (states[i] == state) at = i;
            }
            const int wanted = action == 1 || (action == 2 && at < 0);
            if (wanted && at < 0 && count < kMaxStates) states[count++] = state;
            if (!wanted && at >= 0) states[at] = states[--count];
        }
        XChangeProperty(display, window, net_wm_state, XA_ATOM, 32, PropModeReplace, (unsigned char *)states, count);
        XFlush(display);
    }
}
