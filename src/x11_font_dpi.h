// SPDX-License-Identifier: MIT
// The font DPI of an X server that sets no Xft.dpi, as Qt 5 takes it, for the
// Qt 6 build (docs/architecture.md, "High DPI").
#pragma once

#include <optional>

// The X screen's physical DPI (from its size in pixels and millimetres) when
// the server's resources hold no Xft.dpi; nothing when they do, or when no X
// server answers on $DISPLAY.
std::optional<int> x11_physical_font_dpi();

// Qt 5 sizes fonts by the physical DPI of an X screen without Xft.dpi, Qt 6
// by 96: on Qt 6, hands Qt 5's figure to Qt through QT_FONT_DPI, so that the
// window is the same size with either. Leaves a QT_FONT_DPI of the user's and
// platforms other than xcb alone. Call before the application object.
void use_qt5_font_dpi_on_x11();
