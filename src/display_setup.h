// SPDX-License-Identifier: MIT
// Which display the window (and the launcher's dialog) uses, decided once,
// before any application object exists. Qt picks its platform plugin from its
// own default, XDG_SESSION_TYPE, QT_QPA_PLATFORM and -platform, and aborts
// the process (SIGABRT, a core dump) when none of the plugins it tries can
// start. Here the same choice is made first, checked against the plugins that
// are installed and the displays that answer, and either handed to Qt as the
// one platform to use, or turned into one line saying what is missing.
// Why and how: docs/architecture.md, "The display".
#pragma once

#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace display {

// Qt 5.15 and Qt 6 resolve the platform differently when nothing is asked for.
enum class Qt_Rules { Qt5, Qt6 };
constexpr Qt_Rules build_rules = QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? Qt_Rules::Qt6 : Qt_Rules::Qt5;

enum class Kind { X, Wayland, Headless, Other };

// One entry of Qt's list: its name, lower case, and its options (":..."), kept.
struct Platform
{
    QString name;
    QString options;
    Kind kind() const;
    QString text() const { return name + options; }
};

enum class Chosen_By { Default, Session, Environment, Argument };

// The platforms Qt will try, in its order, and what put them there.
struct Resolution
{
    QList<Platform> tried;
    Chosen_By by = Chosen_By::Default;
};

// As QGuiApplication resolves it: its default (xcb), then XDG_SESSION_TYPE
// (Qt 5) or DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE (Qt 6), then
// QT_QPA_PLATFORM, then a -platform argument. args: argv without argv[0].
Resolution resolve_platform(Qt_Rules rules, const QStringList &args, const QProcessEnvironment &env);

// Whether a display answers: X on DISPLAY, Wayland on the socket the Wayland
// client library would use (WAYLAND_DISPLAY, else wayland-0, in
// XDG_RUNTIME_DIR).
enum class Reach { Not_Set, Opens, Cannot_Open };

// What the system offers, asked only when the decision needs it (a connection
// to an X server may start one, as Xwayland on demand does).
struct Facts
{
    std::function<bool(const QString &key)> has_plugin; // a platform plugin with that key
    std::function<Reach()> x;
    std::function<Reach()> wayland;
};

struct Plan
{
    // The platform Qt will use, and its kind.
    QString platform;
    Kind kind = Kind::Other;
    // Qt must be told (QT_QPA_PLATFORM): it is not the first Qt would try.
    bool replaced = false;
    // One line when something else than what was asked for is used, else empty.
    QString note;
    // One line saying what is missing when no display can be used.
    std::optional<QString> failure;
};

// The decision, pure: the first of Qt's platforms that can work; else the
// other of X and Wayland when it can; else the failure line. offscreen and
// minimal always work; another platform (eglfs, vnc...) works when its plugin
// is installed.
Plan plan_display(Qt_Rules rules, const QStringList &args, const QProcessEnvironment &env, const Facts &facts);

// DISPLAY as X clients read it: [host]:number[.screen], host empty or "unix"
// for this machine's socket; nothing for another form or a number too large.
struct X_Address
{
    QString host;
    int number = 0;
};
std::optional<X_Address> parse_x_display(const QString &display);

// Whether folders hold a platform plugin with key: the file Qt's builds give
// it (libqxcb.so, libqwayland-generic.so...) found by a stat in own_folder,
// the platforms folder of this build's Qt, else the keys in the metadata of
// every plugin in folders, read once into *keys and kept for later questions.
// Only a platform that would otherwise be missing pays for the metadata.
bool has_platform_plugin(const QStringList &folders, const QString &own_folder, const QString &key,
                         std::optional<QSet<QString>> *keys);

// The Debian package that provides Qt's Wayland plugin for this build.
QString wayland_package(Qt_Rules rules);

// plan_display for this process's environment and installed Qt, asking the
// plugin folders and the displays themselves. args: argv without argv[0].
Plan check_display(const QStringList &args);

// Everything before the application object: check_display, the platform
// handed to Qt (QT_QPA_PLATFORM, and a -platform argument rewritten), raster
// painting on X, high-DPI scaling as Qt 5 has it, X's font DPI on Qt 6, and the
// desktop file name (the Wayland app_id). Writes the note, if any, on stderr.
// Returns the plan; with a failure it has changed nothing.
Plan set_up_display(int argc, char **argv);

// Called once the application object's work is done and every thread of
// ours has been joined, just before that object is destroyed. On Wayland it
// ends the process there with the status: Qt's Wayland teardown (Qt 5.15 and
// 6.4) can hang for good, its display waiting on an event thread stuck in
// libwayland once the compositor has closed the window. Elsewhere it returns.
void end_before_platform_teardown(int status);

} // namespace display
