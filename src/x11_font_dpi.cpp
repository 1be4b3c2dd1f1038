// SPDX-License-Identifier: MIT
#include "x11_font_dpi.h"

#include <QByteArray>
#include <QList>

#include <xcb/xcb.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>

namespace {

// Whether the root window's resources set Xft.dpi, read the way Qt reads them:
// a line "Xft.dpi:\t" and a positive number.
bool has_xft_dpi(xcb_connection_t *connection, xcb_window_t root)
{
    // Up to 4 MiB: far beyond any real resource database.
    const xcb_get_property_cookie_t cookie = xcb_get_property(
        connection, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1024 * 1024);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply)
        return false;
    const QByteArray resources(static_cast<const char *>(xcb_get_property_value(reply.get())),
                               xcb_get_property_value_length(reply.get()));
    const QByteArray key = "Xft.dpi:\t";
    for (const QByteArray &line : resources.split('\n')) {
        if (line.startsWith(key) && line.mid(key.size()).toInt() > 0)
            return true;
    }
    return false;
}

} // namespace

X11_Answer ask_x11_server(const QByteArray &display, bool font_dpi)
{
    int screen_number = 0;
    // libxcb writes a refusing server's reason on stderr; the display set-up
    // says in its own line that the display cannot be opened.
    const int saved_stderr = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
        dup2(null, STDERR_FILENO);
    xcb_connection_t *connection = xcb_connect(display.constData(), &screen_number);
    if (saved_stderr >= 0) {
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
    }
    if (null >= 0)
        close(null);
    X11_Answer answer;
    answer.opens = !xcb_connection_has_error(connection);
    if (answer.opens && font_dpi) {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i)
            xcb_screen_next(&screens);
        const xcb_screen_t *screen = screens.rem > 0 ? screens.data : nullptr;
        if (screen && screen->height_in_millimeters > 0 && !has_xft_dpi(connection, screen->root))
            answer.physical_font_dpi =
                int(std::lround(25.4 * screen->height_in_pixels / screen->height_in_millimeters));
    }
    xcb_disconnect(connection);
    return answer;
}
