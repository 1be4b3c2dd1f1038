// SPDX-License-Identifier: MIT
// Whether the window has a display to show on, asked before any application
// object exists: Qt aborts the process (SIGABRT, a core dump) when its
// platform plugin finds none, and a user started over SSH or from cron
// deserves one line instead. The launcher asks too, before it starts the
// service. Only the display's socket is tried: no X or Wayland library is
// loaded for it.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The Qt platform asked for: the value of a -platform argument (as Qt reads
// its own arguments), else QT_QPA_PLATFORM; empty for Qt's default.
QString chosen_platform(const QStringList &args);

// Nothing when the platform needs no display (offscreen, minimal, ...) or
// one of DISPLAY and WAYLAND_DISPLAY it may use accepts a connection;
// otherwise the one line that says there is nowhere to show the window.
std::optional<QString> no_display_reason(const QString &platform);
