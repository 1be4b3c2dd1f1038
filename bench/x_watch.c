// SPDX-License-Identifier: MIT
/* The benchmark's eyes on the X server. Times are CLOCK_REALTIME in ms, so
 * they compare with the sample service's request log.
 *
 *   x_watch launch PROG [ARGS...]
 *       starts PROG and prints "pid P", "window W", "start_ms T0",
 *       "map_ms T" when its first top-level window is mapped and
 *       "paint_ms T" when the server first reports drawing in it (DAMAGE);
 *       then exits, leaving PROG running.
 *   x_watch press WINDOW KEYSYM QUIET_MS
 *       sends KEYSYM with XTEST, prints "press_ms T", then prints each
 *       drawing in WINDOW as "damage_ms T" until QUIET_MS pass without one.
 *   x_watch close WINDOW
 *       sends WM_DELETE_WINDOW as a window manager would; prints "close_ms T".
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* A window may be gone before XDamageCreate reaches the server (a short-lived
 * top-level under load): Xlib's default handler would end the watcher. */
static int ignore_x_error(Display *dpy, XErrorEvent *error)
{
    (void)dpy;
    (void)error;
    return 0;
}

static Display *open_display(int *damage_event)
{
    XSetErrorHandler(ignore_x_error);
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "x_watch: cannot open display\n");
        exit(1);
    }
    int err;
    if (damage_event && !XDamageQueryExtension(dpy, damage_event, &err)) {
        fprintf(stderr, "x_watch: no DAMAGE extension\n");
        exit(1);
    }
    return dpy;
}

/* Waits for the next event up to timeout_ms; 0 when none came. */
static int next_event(Display *dpy, XEvent *ev, int timeout_ms)
{
    double until = now_ms() + timeout_ms;
    while (!XPending(dpy)) {
        int left = (int)(until - now_ms());
        if (left <= 0)
            return 0;
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, left);
    }
    XNextEvent(dpy, ev);
    return 1;
}

static int launch(char **argv)
{
    int damage_event;
    Display *dpy = open_display(&damage_event);
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    printf("pid %d\nstart_ms %.3f\n", (int)pid, start);

    Window w = 0;
    Damage damage = 0;
    int mapped = 0;
    XEvent ev;
    while (next_event(dpy, &ev, 30000)) {
        if (ev.type == CreateNotify && !ev.xcreatewindow.override_redirect) {
            /* Watch every new top-level from birth, so no drawing is missed. */
            XDamageCreate(dpy, ev.xcreatewindow.window, XDamageReportNonEmpty);
        } else if (ev.type == MapNotify && !mapped && ev.xmap.event == root
                   && !ev.xmap.override_redirect) {
            mapped = 1;
            w = ev.xmap.window;
            printf("window %lu\nmap_ms %.3f\n", (unsigned long)w, now_ms());
        } else if (ev.type == damage_event + XDamageNotify) {
            XDamageNotifyEvent *d = (XDamageNotifyEvent *)&ev;
            if (mapped && d->drawable == w) {
                printf("paint_ms %.3f\n", now_ms());
                fflush(stdout);
                return 0;
            }
            XDamageSubtract(dpy, d->damage, None, None);
        }
    }
    (void)damage;
    fprintf(stderr, "x_watch: no window mapped and drawn within 30 s\n");
    return 1;
}

static int press(Window w, const char *keysym, int quiet_ms)
{
    int damage_event;
    Display *dpy = open_display(&damage_event);
    Damage damage = XDamageCreate(dpy, w, XDamageReportNonEmpty);
    XSync(dpy, False);
    XEvent ev;
    while (next_event(dpy, &ev, 50)) /* drawing already under way */
        if (ev.type == damage_event + XDamageNotify)
            XDamageSubtract(dpy, damage, None, None);
    KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
    double t0 = now_ms();
    XTestFakeKeyEvent(dpy, code, True, 0);
    XTestFakeKeyEvent(dpy, code, False, 0);
    XFlush(dpy);
    printf("press_ms %.3f\n", t0);
    while (next_event(dpy, &ev, quiet_ms)) {
        if (ev.type == damage_event + XDamageNotify) {
            printf("damage_ms %.3f\n", now_ms());
            XDamageSubtract(dpy, damage, None, None);
        }
    }
    return 0;
}

static int close_window(Window w)
{
    Display *dpy = open_display(NULL);
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    double t = now_ms();
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
    printf("close_ms %.3f\n", t);
    XCloseDisplay(dpy);
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 3 && strcmp(argv[1], "launch") == 0)
        return launch(argv + 2);
    if (argc == 5 && strcmp(argv[1], "press") == 0)
        return press((Window)strtoul(argv[2], NULL, 0), argv[3], atoi(argv[4]));
    if (argc == 3 && strcmp(argv[1], "close") == 0)
        return close_window((Window)strtoul(argv[2], NULL, 0));
    fprintf(stderr, "usage: x_watch launch PROG [ARGS...] | press WINDOW KEYSYM QUIET_MS | close WINDOW\n");
    return 2;
}
