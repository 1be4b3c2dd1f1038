// SPDX-License-Identifier: MIT
#include "core/display_check.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A remote X server (ssh -X gives localhost:10) may be slow, never endless.
constexpr int connect_ms = 2000;

QString env(const char *name)
{
    // An unset variable and an empty one both come back as an empty string, and the callers treat
    // both as not set.
    return QString::fromLocal8Bit(qgetenv(name));
}

// Connects fd to address within connect_ms; closes fd either way.
bool connects(int fd, const sockaddr *address, socklen_t length)
{
    // Callers pass the result of socket() straight in, so a failed call arrives here as a negative
    // descriptor with nothing to close.
    if (fd < 0)
        return false;
    // Non-blocking mode lets connect() return at once, so that poll() can bound the wait. A
    // blocking connect to a silent host would last as long as the kernel's own timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool ok = ::connect(fd, address, length) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // A descriptor becomes ready when the attempt ends, whether it worked or not, so SO_ERROR
        // must say which. A refused connection polls as ready but leaves ECONNREFUSED there. On a
        // timeout poll() returns 0 and the answer is no.
        ok = poll(&waiting, 1, connect_ms) == 1
            && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return ok;
}

// A Unix socket at path; abstract: in Linux's abstract namespace.
bool unix_socket_answers(const QByteArray &path, bool abstract)
{
    // Zeroing supplies both the NUL that ends a file system path and the leading NUL that marks an
    // abstract name.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int offset = abstract ? 1 : 0;
    // Keeps one byte free for that NUL. With Linux's 108-byte sun_path, a path may have 107 bytes
    // and an abstract name 106.
    if (path.isEmpty() || path.size() + offset >= static_cast<int>(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path + offset, path.constData(), static_cast<size_t>(path.size()));
    // An abstract name is exactly as long as this length says, so a counted trailing NUL would
    // make it a different name. For "/tmp/.X11-unix/X0", 17 bytes after a 2-byte family field, the
    // path form is 2 + 17 + 1 = 20 and the abstract form 2 + 1 + 17 = 20.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset
                                               + static_cast<size_t>(path.size())
                                               + (abstract ? 0 : 1));
    return connects(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    reinterpret_cast<const sockaddr *>(&address), length);
}

bool tcp_answers(const QByteArray &host, int port)
{
    // The address family stays unspecified, so both IPv4 and IPv6 addresses are returned.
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

// DISPLAY as X clients read it: [host]:number[.screen], host empty or
// "unix" for this machine's socket.
bool x_display_opens(const QString &display)
{
    static const QRegularExpression form(QStringLiteral("^([^:]*):(\\d+)(\\.\\d+)?$"));
    const QRegularExpressionMatch match = form.match(display);
    if (!match.hasMatch())
        return false;
    const QString host = match.captured(1);
    const int number = match.captured(2).toInt();
    if (host.isEmpty() || host == QLatin1String("unix")) {
        // The screen part plays no role in the socket: ":0" and ":0.1" both lead to X0.
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
        return unix_socket_answers(path, false) || unix_socket_answers(path, true);
    }
    // Display n listens on TCP port 6000 + n, so "localhost:10.0" means port 6010. The bound keeps
    // the sum within 65535.
    return number <= 59535 && tcp_answers(host.toLocal8Bit(), 6000 + number);
}

bool wayland_display_opens(const QString &name)
{
    // A bare name lives in XDG_RUNTIME_DIR, as the Wayland client library has it.
    if (name.startsWith(QLatin1Char('/')))
        return unix_socket_answers(QFile::encodeName(name), false);
    const QString runtime_dir = env("XDG_RUNTIME_DIR");
    // Without the empty test, a bare name would be looked up in the root directory.
    return !runtime_dir.isEmpty()
        && unix_socket_answers(QFile::encodeName(runtime_dir + QLatin1Char('/') + name), false);
}

} // namespace

QString chosen_platform(const QStringList &args)
{
    // Stopping one short of the end means a final -platform without a value is ignored and the
    // environment decides.
    for (int i = 0; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("-platform") || args.at(i) == QLatin1String("--platform"))
            return args.at(i + 1);
    }
    return env("QT_QPA_PLATFORM");
}

std::optional<QString> no_display_reason(const QString &platform)
{
    // A list is tried in order ("wayland;xcb"); each name may carry options.
    bool x = platform.isEmpty();
    // With no platform named, Qt may pick either kind, so both are tried.
    bool wayland = platform.isEmpty();
    // One entry that needs no display settles the whole list: "xcb;offscreen" returns nothing,
    // whatever the variables hold.
    for (const QString &entry : platform.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0);
        if (name == QLatin1String("xcb"))
            x = true;
        else if (name.startsWith(QLatin1String("wayland")))
            wayland = true;
        else
            return std::nullopt; // offscreen, minimal, vnc, eglfs...: no display needed
    }
    // A variable the platform does not use is left empty, so it is neither tried nor blamed in the
    // message.
    const QString display = x ? env("DISPLAY") : QString();
    const QString wayland_display = wayland ? env("WAYLAND_DISPLAY") : QString();
    if (display.isEmpty() && wayland_display.isEmpty()) {
        const QString names = x && wayland ? QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set")
            : x                            ? QStringLiteral("DISPLAY is not set")
                                           : QStringLiteral("WAYLAND_DISPLAY is not set");
        return QStringLiteral("There is no display to show the window on: %1.").arg(names);
    }
    if ((!display.isEmpty() && x_display_opens(display))
        || (!wayland_display.isEmpty() && wayland_display_opens(wayland_display)))
        return std::nullopt;
    // At least one variable is set here. If just one is, only that one is named, as in "DISPLAY=:5
    // cannot be opened".
    const QString tried = display.isEmpty() || wayland_display.isEmpty()
        ? (display.isEmpty() ? QStringLiteral("WAYLAND_DISPLAY=") + wayland_display
                             : QStringLiteral("DISPLAY=") + display)
              + QStringLiteral(" cannot be opened")
        : QStringLiteral("neither DISPLAY=%1 nor WAYLAND_DISPLAY=%2 can be opened")
              .arg(display, wayland_display);
    return QStringLiteral("There is no display to show the window on: %1.").arg(tried);
}
