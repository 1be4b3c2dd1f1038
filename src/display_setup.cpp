// SPDX-License-Identifier: MIT
#include "display_setup.h"

#include "x11_font_dpi.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace display {

namespace {

QList<Platform> platform_list(const QString &text)
{
    QList<Platform> list;
    for (const QString &entry : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int colon = entry.indexOf(QLatin1Char(':'));
        list.append({entry.left(colon).toLower(), colon < 0 ? QString() : entry.mid(colon)});
    }
    return list;
}

bool is_platform_option(const QString &arg, const char *option)
{
    // Qt reads "--platform" as "-platform".
    const QString name = arg.startsWith(QLatin1String("--")) ? arg.mid(1) : arg;
    return name == QLatin1String(option);
}

// The value of the last "-option VALUE" in args, as Qt reads its own.
std::optional<QString> option_value(const QStringList &args, const char *option)
{
    std::optional<QString> value;
    for (int i = 0; i < args.size(); ++i) {
        if (is_platform_option(args.at(i), option) && i + 1 < args.size())
            value = args.at(++i);
    }
    return value;
}

QString x_plugin_package(Qt_Rules rules)
{
    return rules == Qt_Rules::Qt5 ? QStringLiteral("libqt5gui5") : QStringLiteral("libqt6gui6");
}

// Why platform cannot work, or empty when it can. A Wayland or X entry Qt
// would not try by itself (fallback) needs its variable set.
QString why_not(const Platform &platform, Qt_Rules rules, const QProcessEnvironment &env, const Facts &facts,
                bool fallback)
{
    switch (platform.kind()) {
    case Kind::Headless:
        return {};
    case Kind::Other:
        return facts.has_plugin(platform.name)
            ? QString()
            : QStringLiteral("no installed Qt platform plugin is called '%1'").arg(platform.name);
    case Kind::X: {
        const QString name = env.value(QStringLiteral("DISPLAY"));
        if (name.isEmpty())
            return QStringLiteral("DISPLAY is not set");
        if (!facts.has_plugin(platform.name))
            return QStringLiteral("X needs Qt's xcb plugin, which is not installed (package %1)")
                .arg(x_plugin_package(rules));
        return facts.x() == Reach::Opens ? QString() : QStringLiteral("DISPLAY=%1 cannot be opened").arg(name);
    }
    case Kind::Wayland: {
        // Unset, the Wayland library tries wayland-0; Qt's own choice may
        // still find a compositor there.
        const QString name = env.value(QStringLiteral("WAYLAND_DISPLAY"));
        if (name.isEmpty() && (fallback || facts.wayland() != Reach::Opens))
            return QStringLiteral("WAYLAND_DISPLAY is not set");
        if (!facts.has_plugin(platform.name))
            return QStringLiteral("Wayland needs the package %1, which is not installed")
                .arg(wayland_package(rules));
        return facts.wayland() == Reach::Opens ? QString()
                                               : QStringLiteral("WAYLAND_DISPLAY=%1 cannot be opened").arg(name);
    }
    }
    return {};
}

// The display named in a reason "DISPLAY=:9 cannot be opened", or nothing.
std::optional<QString> unopened(const QString &reason, QLatin1String variable)
{
    const QLatin1String tail(" cannot be opened");
    if (!reason.startsWith(variable) || reason.size() <= variable.size() || reason.at(variable.size()) != QLatin1Char('=')
        || !reason.endsWith(tail))
        return std::nullopt;
    return reason.mid(variable.size() + 1, reason.size() - variable.size() - 1 - tail.size());
}

QString failure_text(const QStringList &reasons)
{
    const auto both = [&reasons](const QString &a, const QString &b) {
        return reasons.size() == 2 && reasons.contains(a) && reasons.contains(b);
    };
    if (both(QStringLiteral("DISPLAY is not set"), QStringLiteral("WAYLAND_DISPLAY is not set")))
        return QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    if (reasons.size() == 2) {
        const QLatin1String x_name("DISPLAY"), wayland_name("WAYLAND_DISPLAY");
        auto x = unopened(reasons.at(0), x_name);
        auto wayland = unopened(reasons.at(1), wayland_name);
        if (!x) {
            x = unopened(reasons.at(1), x_name);
            wayland = unopened(reasons.at(0), wayland_name);
        }
        if (x && wayland)
            return QStringLiteral("neither DISPLAY=%1 nor WAYLAND_DISPLAY=%2 can be opened").arg(*x, *wayland);
        return reasons.at(0) + QStringLiteral(", and ") + reasons.at(1);
    }
    return reasons.join(QStringLiteral("; "));
}

// ---- Asking the system.

// A remote X server (ssh -X gives localhost:10) may be slow, never endless.
constexpr int connect_ms = 2000;

// Connects fd to address within connect_ms; closes fd either way.
bool connects(int fd, const sockaddr *address, socklen_t length)
{
    if (fd < 0)
        return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool ok = ::connect(fd, address, length) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        ok = poll(&waiting, 1, connect_ms) == 1
            && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return ok;
}

// A Unix socket at path; abstract: in Linux's abstract namespace.
bool unix_socket_answers(const QByteArray &path, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int offset = abstract ? 1 : 0;
    if (path.isEmpty() || path.size() + offset >= static_cast<int>(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path + offset, path.constData(), static_cast<size_t>(path.size()));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset
                                               + static_cast<size_t>(path.size())
                                               + (abstract ? 0 : 1));
    return connects(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    reinterpret_cast<const sockaddr *>(&address), length);
}

bool tcp_answers(const QByteArray &host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    bool ok = false;
    for (const addrinfo *a = found; a && !ok; a = a->ai_next)
        ok = connects(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol),
                      a->ai_addr, a->ai_addrlen);
    freeaddrinfo(found);
    return ok;
}

// Only the socket: a quick, bounded first look.
bool x_socket_answers(const QString &display)
{
    const auto address = parse_x_display(display);
    if (!address)
        return false;
    if (address->host.isEmpty() || address->host == QLatin1String("unix")) {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(address->number);
        return unix_socket_answers(path, false) || unix_socket_answers(path, true);
    }
    return address->number <= 59535 && tcp_answers(address->host.toLocal8Bit(), 6000 + address->number);
}

QString plugins_path()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    return QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
}

// The folders Qt looks for platform plugins in, as its plugin factory does:
// -platformpluginpath or QT_QPA_PLATFORM_PLUGIN_PATH itself, then
// "platforms" under each library path (QT_PLUGIN_PATH, Qt's own plugins, the
// program's folder).
QStringList plugin_folders(const QStringList &args, const QProcessEnvironment &env)
{
    QStringList folders;
    const QString direct = option_value(args, "-platformpluginpath")
                               .value_or(env.value(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH")));
    if (!direct.isEmpty())
        folders << direct;
    QStringList library_paths =
        env.value(QStringLiteral("QT_PLUGIN_PATH")).split(QDir::listSeparator(), Qt::SkipEmptyParts);
    library_paths << plugins_path() << QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    for (const QString &path : library_paths)
        folders << path + QStringLiteral("/platforms");
    return folders;
}

// The keys of the platform plugins in folders, read from each plugin's
// metadata without loading it; only plugins of this Qt's major version count.
QSet<QString> platform_keys(const QStringList &folders)
{
    QSet<QString> keys;
    for (const QString &folder : folders) {
        // Filtered by hand: QDir's name filters are regular expressions.
        const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files);
        for (const QFileInfo &file : files) {
            if (!file.fileName().endsWith(QLatin1String(".so")))
                continue;
            const QJsonObject meta = QPluginLoader(file.filePath()).metaData();
            if (!meta.value(QStringLiteral("IID")).toString().contains(QLatin1String("QPlatformIntegrationFactoryInterface"))
                || (meta.value(QStringLiteral("version")).toInt() >> 16) != QT_VERSION_MAJOR)
                continue;
            const QJsonArray names = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
            for (const QJsonValue &name : names)
                keys.insert(name.toString().toLower());
        }
    }
    return keys;
}

// The file name Qt's own builds give the plugin of key: libq<key>.so, and the
// generic client for "wayland". Empty for a key that is not a plain name.
QString usual_plugin_file(const QString &key)
{
    if (key.isEmpty())
        return {};
    for (const QChar c : key) {
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
              || c == QLatin1Char('-') || c == QLatin1Char('_')))
            return {};
    }
    return key == QLatin1String("wayland") ? QStringLiteral("libqwayland-generic.so")
                                           : QStringLiteral("libq") + key + QStringLiteral(".so");
}

bool is_file(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

Reach wayland_reach(const QProcessEnvironment &env)
{
    const QString name = env.contains(QStringLiteral("WAYLAND_DISPLAY"))
        ? env.value(QStringLiteral("WAYLAND_DISPLAY"))
        : QStringLiteral("wayland-0");
    const QString runtime_dir = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
    const bool set = !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    if (name.isEmpty() || (!name.startsWith(QLatin1Char('/')) && runtime_dir.isEmpty()))
        return set ? Reach::Cannot_Open : Reach::Not_Set;
    const QString path = name.startsWith(QLatin1Char('/')) ? name : runtime_dir + QLatin1Char('/') + name;
    if (unix_socket_answers(QFile::encodeName(path), false))
        return Reach::Opens;
    return set ? Reach::Cannot_Open : Reach::Not_Set;
}

// The system's answers, each asked at most once.
struct System
{
    QStringList args;
    QProcessEnvironment env;
    std::optional<QStringList> folders;
    std::optional<QSet<QString>> keys;
    std::optional<X11_Answer> x;
    std::optional<Reach> wayland;

    Facts facts()
    {
        return {[this](const QString &key) {
                    if (!folders)
                        folders = plugin_folders(args, env);
                    return has_platform_plugin(*folders, plugins_path() + QStringLiteral("/platforms"), key, &keys);
                },
                [this] {
                    const QString name = env.value(QStringLiteral("DISPLAY"));
                    if (!x)
                        x = x_socket_answers(name)
                            ? ask_x11_server(QFile::encodeName(name), build_rules == Qt_Rules::Qt6)
                            : X11_Answer();
                    return name.isEmpty() ? Reach::Not_Set : x->opens ? Reach::Opens : Reach::Cannot_Open;
                },
                [this] {
                    if (!wayland)
                        wayland = wayland_reach(env);
                    return *wayland;
                }};
    }
};

QStringList arguments(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    return args;
}

} // namespace

std::optional<X_Address> parse_x_display(const QString &display)
{
    const int colon = display.indexOf(QLatin1Char(':'));
    if (colon < 0 || display.indexOf(QLatin1Char(':'), colon + 1) >= 0)
        return std::nullopt;
    const auto digits = [](const QString &text) {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
    };
    const QString rest = display.mid(colon + 1);
    const int dot = rest.indexOf(QLatin1Char('.'));
    const QString number = dot < 0 ? rest : rest.left(dot);
    if (!digits(number) || (dot >= 0 && !digits(rest.mid(dot + 1))))
        return std::nullopt;
    bool fits = false;
    const int value = number.toInt(&fits);
    if (!fits)
        return std::nullopt;
    return X_Address{display.left(colon), value};
}

bool has_platform_plugin(const QStringList &folders, const QString &own_folder, const QString &key,
                         std::optional<QSet<QString>> *keys)
{
    // Both majors give a plugin the same file name, and a folder from
    // QT_PLUGIN_PATH may be the other major's: only in Qt's own folder does
    // the name say which Qt the plugin is for.
    const QString file = usual_plugin_file(key);
    if (!file.isEmpty() && is_file(own_folder + QLatin1Char('/') + file))
        return true;
    if (!*keys)
        *keys = platform_keys(folders);
    return (*keys)->contains(key);
}

Kind Platform::kind() const
{
    if (name == QLatin1String("xcb"))
        return Kind::X;
    if (name.startsWith(QLatin1String("wayland")))
        return Kind::Wayland;
    if (name == QLatin1String("offscreen") || name == QLatin1String("minimal"))
        return Kind::Headless;
    return Kind::Other;
}

Resolution resolve_platform(Qt_Rules rules, const QStringList &args, const QProcessEnvironment &env)
{
    Resolution resolution;
    QString name = QStringLiteral("xcb");
    const QString session = env.value(QStringLiteral("XDG_SESSION_TYPE"));
    if (rules == Qt_Rules::Qt5) {
        // A Wayland session asks for Wayland, X kept as a fallback.
        if (session == QLatin1String("wayland")) {
            name = QStringLiteral("wayland;xcb");
            resolution.by = Chosen_By::Session;
        }
    } else {
        // X where DISPLAY is set, Wayland ahead of it where WAYLAND_DISPLAY
        // is set or the session says so; X last in any case.
        QStringList order;
        if (env.contains(QStringLiteral("DISPLAY")))
            order << QStringLiteral("xcb");
        if (env.contains(QStringLiteral("WAYLAND_DISPLAY")) || session == QLatin1String("wayland")) {
            order.prepend(QStringLiteral("wayland"));
            resolution.by = Chosen_By::Session;
        }
        if (!order.contains(QLatin1String("xcb")))
            order << QStringLiteral("xcb");
        name = order.join(QLatin1Char(';'));
    }
    const QString asked = env.value(QStringLiteral("QT_QPA_PLATFORM"));
    if (!asked.isEmpty()) {
        name = asked;
        resolution.by = Chosen_By::Environment;
    }
    if (const auto argument = option_value(args, "-platform")) {
        name = *argument;
        resolution.by = Chosen_By::Argument;
    }
    resolution.tried = platform_list(name);
    return resolution;
}

QString wayland_package(Qt_Rules rules)
{
    return rules == Qt_Rules::Qt5 ? QStringLiteral("qtwayland5") : QStringLiteral("qt6-wayland");
}

Plan plan_display(Qt_Rules rules, const QStringList &args, const QProcessEnvironment &env, const Facts &facts)
{
    const Resolution resolution = resolve_platform(rules, args, env);
    QStringList reasons;
    std::optional<Platform> used;
    bool only_x_or_wayland = true;
    bool x_tried = false, wayland_tried = false;
    for (const Platform &platform : resolution.tried) {
        const QString why = why_not(platform, rules, env, facts, false);
        if (why.isEmpty()) {
            used = platform;
            break;
        }
        if (!reasons.contains(why))
            reasons << why;
        x_tried = x_tried || platform.kind() == Kind::X;
        wayland_tried = wayland_tried || platform.kind() == Kind::Wayland;
        only_x_or_wayland = only_x_or_wayland && (platform.kind() == Kind::X || platform.kind() == Kind::Wayland);
    }
    // The other of X and Wayland, when only they were asked for.
    if (!used && only_x_or_wayland && !resolution.tried.isEmpty()) {
        for (const Platform &other : {Platform{QStringLiteral("xcb"), {}}, Platform{QStringLiteral("wayland"), {}}}) {
            if ((other.kind() == Kind::X && x_tried) || (other.kind() == Kind::Wayland && wayland_tried))
                continue;
            const QString why = why_not(other, rules, env, facts, true);
            if (why.isEmpty()) {
                used = other;
                break;
            }
            reasons << why;
        }
    }

    Plan plan;
    if (!used) {
        plan.failure = QStringLiteral("There is no display to show the window on: %1.").arg(
            reasons.isEmpty() ? QStringLiteral("Qt is given no platform") : failure_text(reasons));
        return plan;
    }
    plan.platform = used->text();
    plan.kind = used->kind();
    plan.replaced = used->text() != resolution.tried.first().text();
    // Said when the user asked for what is not used, or when a package
    // would give what was wanted.
    const bool plugin_missing = !reasons.isEmpty() && reasons.first().contains(QLatin1String("which is not installed"));
    if (!reasons.isEmpty()
        && (plugin_missing || resolution.by == Chosen_By::Environment || resolution.by == Chosen_By::Argument))
        plan.note = QStringLiteral("Using %1 instead: %2.")
                        .arg(used->kind() == Kind::X ? QStringLiteral("X") : QStringLiteral("Wayland"),
                             reasons.first());
    return plan;
}

Plan check_display(const QStringList &args)
{
    System system{args, QProcessEnvironment::systemEnvironment(), {}, {}, {}, {}};
    return plan_display(build_rules, args, system.env, system.facts());
}

Plan set_up_display(int argc, char **argv)
{
    const QStringList args = arguments(argc, argv);
    System system{args, QProcessEnvironment::systemEnvironment(), {}, {}, {}, {}};
    const Plan plan = plan_display(build_rules, args, system.env, system.facts());
    if (plan.failure)
        return plan;
    if (!plan.note.isEmpty())
        std::fprintf(stderr, "%s\n", plan.note.toLocal8Bit().constData());

    // One platform for Qt, so that it tries nothing that cannot work (each
    // failed try writes a warning). A -platform argument would win over the
    // variable, so it says the same.
    if (plan.replaced) {
        static QByteArray chosen;
        chosen = plan.platform.toLocal8Bit();
        qputenv("QT_QPA_PLATFORM", chosen);
        for (int i = 1; i + 1 < argc; ++i) {
            if (is_platform_option(QString::fromLocal8Bit(argv[i]), "-platform"))
                argv[++i] = chosen.data();
        }
    }

    // Raster painting only: left alone, xcb probes GLX and maps Mesa, about
    // 45 MB and 15 ms for nothing (bench/RESULTS.md). A user's value is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Set before the application object; at scale 1 they change nothing.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#else
    // Always on in Qt 6, which passes fractional factors through; rounded as
    // in Qt 5, the window looks the same on both.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
    // Qt 5 sizes fonts on an X screen without Xft.dpi by its physical DPI,
    // Qt 6 by 96: Qt 5's figure, unless the user set one.
    if (plan.kind == Kind::X && !qEnvironmentVariableIsSet("QT_FONT_DPI")) {
        system.facts().x();
        if (system.x && system.x->physical_font_dpi)
            qputenv("QT_FONT_DPI", QByteArray::number(*system.x->physical_font_dpi));
    }
#endif
    // The Wayland app_id (and X's hint), so that the dock finds the menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.zorvane.Weather"));
    return plan;
}

void end_before_platform_teardown(int status)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace display
