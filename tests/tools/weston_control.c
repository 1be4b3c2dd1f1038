// SPDX-License-Identifier: MIT
// A weston module (weston --modules=PATH) that lets a shell test act as a
// user of weston's headless back-end, which has no input devices. Debian's
// weston ships no test module, so this one adds a seat with a keyboard (the
// shell gives it focus to each window it maps) and takes commands, one a
// line, from the FIFO $WESTON_CONTROL_DIR/in:
//   key CODE...   presses and releases each Linux key code in turn; CODE+CODE
//                 is a chord (29+30: ctrl+a)
//   windows       lists the top-level windows
//   close         asks every top-level window to close (xdg_toplevel.close),
//                 as the shell's close button or a session's end does
// Every command is answered in $WESTON_CONTROL_DIR/out, after its output, by
// "done COMMAND". A window line is "window PID X Y W H TITLE": the window's
// geometry on the output, decorations drawn by the client included. Unasked,
// the first time a top-level window shows a buffer the module writes
// "drawn PID MS", MS the wall-clock time in milliseconds (for the benchmarks).
#include <libweston-desktop/libweston-desktop.h>
#include <libweston/libweston.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Exported by libweston but declared only in its private headers.
void weston_seat_init(struct weston_seat *seat, struct weston_compositor *ec, const char *seat_name);
int weston_seat_init_keyboard(struct weston_seat *seat, struct xkb_keymap *keymap);
void weston_seat_release(struct weston_seat *seat);
void notify_key(struct weston_seat *seat, const struct timespec *time, uint32_t key,
                enum wl_keyboard_key_state state, enum weston_key_state_update update_state);

int wet_module_init(struct weston_compositor *compositor, int *argc, char *argv[]);

struct control;

// Watches one surface until it first shows a buffer as a top-level window.
struct watch
{
    struct control *control;
    struct weston_surface *surface;
    struct wl_listener commit;
    struct wl_listener destroy;
};

struct control
{
    struct weston_compositor *compositor;
    struct weston_seat seat;
    struct wl_event_source *source;
    struct wl_listener destroy;
    struct wl_listener surface_created;
    int in_fd;
    FILE *out;
    char line[512];
    size_t used;
};

static void key_event(struct control *c, uint32_t code, enum wl_keyboard_key_state state)
{
    struct timespec now;
    weston_compositor_get_time(&now);
    notify_key(&c->seat, &now, code, state, STATE_UPDATE_AUTOMATIC);
}

// One key, or a chord such as 29+30 (ctrl+a): pressed in order, released in
// the reverse order.
static void send_keys(struct control *c, const char *chord)
{
    uint32_t codes[8];
    int count = 0;
    const char *at = chord;
    while (count < 8 && *at) {
        char *end;
        codes[count++] = (uint32_t)strtoul(at, &end, 10);
        at = *end == '+' ? end + 1 : end + strlen(end);
    }
    for (int i = 0; i < count; ++i)
        key_event(c, codes[i], WL_KEYBOARD_KEY_STATE_PRESSED);
    for (int i = count - 1; i >= 0; --i)
        key_event(c, codes[i], WL_KEYBOARD_KEY_STATE_RELEASED);
}

// Calls act on the desktop surface of every mapped top-level view.
static void each_window(struct control *c, void (*act)(struct control *, struct weston_view *,
                                                       struct weston_desktop_surface *))
{
    struct weston_view *view, *next;
    wl_list_for_each_safe(view, next, &c->compositor->view_list, link)
    {
        if (!weston_surface_is_desktop_surface(view->surface))
            continue;
        act(c, view, weston_surface_get_desktop_surface(view->surface));
    }
}

static void list_window(struct control *c, struct weston_view *view,
                        struct weston_desktop_surface *window)
{
    const struct weston_geometry g = weston_desktop_surface_get_geometry(window);
    const char *title = weston_desktop_surface_get_title(window);
    fprintf(c->out, "window %d %d %d %d %d %s\n", (int)weston_desktop_surface_get_pid(window),
            (int)view->geometry.x + g.x, (int)view->geometry.y + g.y, g.width, g.height,
            title ? title : "");
}

static void close_window(struct control *c, struct weston_view *view,
                         struct weston_desktop_surface *window)
{
    (void)c;
    (void)view;
    weston_desktop_surface_close(window);
}

static void run_command(struct control *c, char *command)
{
    char *rest = NULL;
    const char *word = strtok_r(command, " \t", &rest);
    if (!word)
        return;
    if (strcmp(word, "key") == 0) {
        const char *chord;
        while ((chord = strtok_r(NULL, " \t", &rest)))
            send_keys(c, chord);
    } else if (strcmp(word, "windows") == 0) {
        each_window(c, list_window);
    } else if (strcmp(word, "close") == 0) {
        each_window(c, close_window);
    } else {
        fprintf(c->out, "unknown command %s\n", word);
    }
    fprintf(c->out, "done %s\n", word);
    fflush(c->out);
}

static int on_input(int fd, uint32_t mask, void *data)
{
    struct control *c = data;
    (void)mask;
    for (;;) {
        const ssize_t n = read(fd, c->line + c->used, sizeof c->line - 1 - c->used);
        if (n <= 0)
            break;
        c->used += (size_t)n;
        char *end;
        while ((end = memchr(c->line, '\n', c->used))) {
            *end = '\0';
            run_command(c, c->line);
            const size_t taken = (size_t)(end - c->line) + 1;
            memmove(c->line, end + 1, c->used - taken);
            c->used -= taken;
        }
        if (c->used == sizeof c->line - 1)
            c->used = 0; // a line that long is no command
    }
    return 0;
}

static void end_watch(struct watch *w)
{
    wl_list_remove(&w->commit.link);
    wl_list_remove(&w->destroy.link);
    free(w);
}

static void on_commit(struct wl_listener *listener, void *data)
{
    struct watch *w = wl_container_of(listener, w, commit);
    (void)data;
    if (!weston_surface_is_desktop_surface(w->surface) || w->surface->width <= 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pid_t pid = 0;
    wl_client_get_credentials(wl_resource_get_client(w->surface->resource), &pid, NULL, NULL);
    fprintf(w->control->out, "drawn %d %lld.%06ld\n", (int)pid,
            (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000, now.tv_nsec % 1000000);
    fflush(w->control->out);
    end_watch(w);
}

static void on_surface_destroyed(struct wl_listener *listener, void *data)
{
    struct watch *w = wl_container_of(listener, w, destroy);
    (void)data;
    end_watch(w);
}

static void on_surface_created(struct wl_listener *listener, void *data)
{
    struct control *c = wl_container_of(listener, c, surface_created);
    struct watch *w = calloc(1, sizeof *w);
    if (!w)
        return;
    w->control = c;
    w->surface = data;
    w->commit.notify = on_commit;
    wl_signal_add(&w->surface->commit_signal, &w->commit);
    w->destroy.notify = on_surface_destroyed;
    wl_signal_add(&w->surface->destroy_signal, &w->destroy);
}

static void on_destroy(struct wl_listener *listener, void *data)
{
    struct control *c = wl_container_of(listener, c, destroy);
    (void)data;
    wl_list_remove(&c->surface_created.link);
    wl_event_source_remove(c->source);
    weston_seat_release(&c->seat);
    close(c->in_fd);
    fclose(c->out);
    free(c);
}

int wet_module_init(struct weston_compositor *compositor, int *argc, char *argv[])
{
    (void)argc;
    (void)argv;
    const char *dir = getenv("WESTON_CONTROL_DIR");
    if (!dir) {
        weston_log("weston_control: WESTON_CONTROL_DIR is not set\n");
        return -1;
    }
    char path[4096];
    struct control *c = calloc(1, sizeof *c);
    if (!c)
        return -1;
    c->compositor = compositor;
    // Read and write, so that the FIFO never reports an end when a writer leaves.
    snprintf(path, sizeof path, "%s/in", dir);
    c->in_fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    snprintf(path, sizeof path, "%s/out", dir);
    c->out = fopen(path, "we");
    if (c->in_fd < 0 || !c->out) {
        weston_log("weston_control: cannot open %s/in or out: %s\n", dir, strerror(errno));
        if (c->in_fd >= 0)
            close(c->in_fd);
        if (c->out)
            fclose(c->out);
        free(c);
        return -1;
    }
    weston_seat_init(&c->seat, compositor, "test-seat");
    if (weston_seat_init_keyboard(&c->seat, NULL) < 0) {
        weston_log("weston_control: no keyboard\n");
        return -1;
    }
    c->source = wl_event_loop_add_fd(wl_display_get_event_loop(compositor->wl_display), c->in_fd,
                                     WL_EVENT_READABLE, on_input, c);
    c->destroy.notify = on_destroy;
    wl_signal_add(&compositor->destroy_signal, &c->destroy);
    c->surface_created.notify = on_surface_created;
    wl_signal_add(&compositor->create_surface_signal, &c->surface_created);
    fprintf(c->out, "ready\n");
    fflush(c->out);
    return 0;
}
