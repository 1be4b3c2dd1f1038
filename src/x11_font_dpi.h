// SPDX-License-Identifier: MIT
// The X part of the display set-up (display_setup.h): whether the X server on
// $DISPLAY lets this process in, and the font DPI Qt 5 would take from it.
#pragma once

#include <QByteArray>

#include <optional>

struct X11_Answer
{
    // The connection was accepted: the server answers and its authorisation
    // (XAUTHORITY, xhost) admits this user, as Qt's xcb plugin will need.
    bool opens = false;
    // The screen's physical DPI (its size in pixels and millimetres) when the
    // server's resources hold no Xft.dpi; Qt 5 sizes fonts by it, Qt 6 by 96
    // (docs/architecture.md, "High DPI").
    std::optional<int> physical_font_dpi;
};

// Connects to the X server on display (DISPLAY's form) with xcb, as Qt's
// plugin does; with font_dpi, also reads its resources and screen size (one
// more round trip).
X11_Answer ask_x11_server(const QByteArray &display, bool font_dpi);
