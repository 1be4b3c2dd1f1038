// SPDX-License-Identifier: MIT
#include "live/gateway_store.h"

#include "core/json_guard.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr int format_version = 1;
const char lock_name[] = "lock";
const char temp_infix[] = ".tmp.";

// Times are whole milliseconds in a JSON number: exact up to 2^53.
constexpr double max_exact_double = 9007199254740992.0;

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// ---- Validation, shared by what is read and what is put.

bool valid_text(const QString &text)
{
    return text.size() <= Gateway_Store::max_text_chars;
}

bool valid_key(const QString &key)
{
    return !key.isEmpty() && valid_text(key);
}

bool valid_time(qint64 ms, qint64 now)
{
    return ms >= 0 && ms <= now + Gateway_Store::max_clock_skew_ms;
}

bool valid_place(const QString &key, const Gateway_Store::Place &entry, qint64 now)
{
    if (!valid_key(key) || !valid_time(entry.answered_at, now))
        return false;
    if (!entry.found)
        return true;
    const Gateway_Place &p = entry.place;
    return !p.name.isEmpty() && valid_text(p.name) && valid_text(p.timezone)
        && valid_text(p.country) && valid_text(p.admin1) && std::isfinite(p.latitude)
        && std::isfinite(p.longitude) && std::abs(p.latitude) <= 90
        && std::abs(p.longitude) <= 180;
}

bool valid_forecast(const QString &key, const Gateway_Store::Forecast &entry, qint64 now)
{
    if (!valid_key(key) || !valid_time(entry.fetched_at, now)
        || entry.body.size() > Gateway_Store::max_body_bytes)
        return false;
    // Stored as a JSON string, so it must survive UTF-8 both ways; and it
    // must be what the gateway would accept from upstream.
    if (QString::fromUtf8(entry.body).toUtf8() != entry.body)
        return false;
    const auto document = parse_guarded(entry.body);
    return document && document->isObject();
}

std::optional<qint64> time_of(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double ms = value.toDouble();
    if (!std::isfinite(ms) || ms != std::floor(ms) || ms < 0 || ms > max_exact_double)
        return std::nullopt;
    return static_cast<qint64>(ms);
}

std::optional<QString> text_of(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// ---- The two files, as the generic reading and writing below see them.

struct Places_File
{
    using Entry = Gateway_Store::Place;
    static constexpr const char *name = "places.json";
    static constexpr const char *format = "zorvane-open-meteo-places";
    static constexpr const char *member = "places";
    static constexpr int max_count = Gateway_Store::max_places;
    static constexpr qint64 max_bytes = Gateway_Store::max_places_file_bytes;

    static qint64 time(const Entry &entry) { return entry.answered_at; }
    static bool valid(const QString &key, const Entry &entry, qint64 now)
    {
        return valid_place(key, entry, now);
    }

    static std::optional<Entry> from_json(const QJsonValue &value)
    {
        const QJsonObject o = value.toObject();
        const auto answered_at = time_of(o.value(QLatin1String("answered_at")));
        const QJsonValue found = o.value(QLatin1String("found"));
        if (!value.isObject() || !answered_at || !found.isBool())
            return std::nullopt;
        Entry entry;
        entry.found = found.toBool();
        entry.answered_at = *answered_at;
        if (!entry.found)
            return entry;
        const QJsonValue latitude = o.value(QLatin1String("latitude"));
        const QJsonValue longitude = o.value(QLatin1String("longitude"));
        const auto name = text_of(o.value(QLatin1String("name")));
        const auto timezone = text_of(o.value(QLatin1String("timezone")));
        const auto country = text_of(o.value(QLatin1String("country")));
        const auto admin1 = text_of(o.value(QLatin1String("admin1")));
        if (!latitude.isDouble() || !longitude.isDouble() || !name || !timezone || !country
            || !admin1)
            return std::nullopt;
        entry.place.name = *name;
        entry.place.latitude = latitude.toDouble();
        entry.place.longitude = longitude.toDouble();
        entry.place.timezone = *timezone;
        entry.place.country = *country;
        entry.place.admin1 = *admin1;
        return entry;
    }

    static QJsonObject to_json(const Entry &entry)
    {
        QJsonObject o{{QLatin1String("found"), entry.found},
                      {QLatin1String("answered_at"), static_cast<double>(entry.answered_at)}};
        if (entry.found) {
            o.insert(QLatin1String("name"), entry.place.name);
            o.insert(QLatin1String("latitude"), entry.place.latitude);
            o.insert(QLatin1String("longitude"), entry.place.longitude);
            o.insert(QLatin1String("timezone"), entry.place.timezone);
            o.insert(QLatin1String("country"), entry.place.country);
            o.insert(QLatin1String("admin1"), entry.place.admin1);
        }
        return o;
    }
};

struct Forecasts_File
{
    using Entry = Gateway_Store::Forecast;
    static constexpr const char *name = "forecasts.json";
    static constexpr const char *format = "zorvane-open-meteo-forecasts";
    static constexpr const char *member = "forecasts";
    static constexpr int max_count = Gateway_Store::max_forecasts;
    static constexpr qint64 max_bytes = Gateway_Store::max_forecasts_file_bytes;

    static qint64 time(const Entry &entry) { return entry.fetched_at; }
    static bool valid(const QString &key, const Entry &entry, qint64 now)
    {
        return valid_forecast(key, entry, now);
    }

    static std::optional<Entry> from_json(const QJsonValue &value)
    {
        const QJsonObject o = value.toObject();
        const auto fetched_at = time_of(o.value(QLatin1String("fetched_at")));
        const auto body = text_of(o.value(QLatin1String("body")));
        // A string longer than the bound in characters is longer in bytes.
        if (!value.isObject() || !fetched_at || !body || body->size() > Gateway_Store::max_body_bytes)
            return std::nullopt;
        return Entry{body->toUtf8(), *fetched_at};
    }

    static QJsonObject to_json(const Entry &entry)
    {
        return {{QLatin1String("fetched_at"), static_cast<double>(entry.fetched_at)},
                {QLatin1String("body"), QString::fromUtf8(entry.body)}};
    }
};

template <class File>
struct Parsed
{
    QHash<QString, typename File::Entry> entries;
    int dropped = 0;
    QString refusal; // not empty: the whole file was refused
};

// Pure: a file's entries from its bytes. Valid entries are kept, the others
// counted; a file that is not this program's of this version is refused.
template <class File>
Parsed<File> parse_file(const QByteArray &bytes, qint64 now)
{
    Parsed<File> parsed;
    const auto document = parse_guarded(bytes);
    if (!document) {
        parsed.refusal = QStringLiteral("not JSON it can read (cut short, damaged, or a member repeated)");
        return parsed;
    }
    const QJsonObject top = document->object();
    if (!document->isObject()
        || top.value(QLatin1String("format")).toString() != QLatin1String(File::format)) {
        parsed.refusal = QStringLiteral("not a %1 file").arg(QLatin1String(File::format));
        return parsed;
    }
    const QJsonValue version = top.value(QLatin1String("version"));
    const double v = version.toDouble(-1);
    if (!version.isDouble() || !(v >= 1) || v != std::floor(v)) {
        parsed.refusal = QStringLiteral("no version number it understands");
        return parsed;
    }
    if (v > format_version) {
        parsed.refusal = QStringLiteral("from a newer version (format version %1; this one reads %2)")
                             .arg(v > max_exact_double ? QStringLiteral("above 2^53")
                                                       : QString::number(static_cast<qint64>(v)))
                             .arg(format_version);
        return parsed;
    }
    const QJsonValue member = top.value(QLatin1String(File::member));
    if (!member.isObject()) {
        parsed.refusal = QStringLiteral("no \"%1\" object").arg(QLatin1String(File::member));
        return parsed;
    }
    const QJsonObject entries = member.toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const auto entry = File::from_json(it.value());
        if (entry && File::valid(it.key(), *entry, now))
            parsed.entries.insert(it.key(), *entry);
        else
            ++parsed.dropped;
    }
    // The same bounds as a write: a file another program made bigger is
    // trimmed the same way.
    if (parsed.entries.size() > File::max_count) {
        std::vector<std::pair<qint64, QString>> order;
        for (auto it = parsed.entries.constBegin(); it != parsed.entries.constEnd(); ++it)
            order.emplace_back(File::time(it.value()), it.key());
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i + File::max_count < order.size(); ++i) {
            parsed.entries.remove(order[i].second);
            ++parsed.dropped;
        }
    }
    return parsed;
}

// Pure: the file's bytes, newest entries first until the count or the size
// bound is reached; the entries left out are removed from the map, so that
// what the store holds is what the file holds.
template <class File>
QByteArray build_file(QHash<QString, typename File::Entry> *entries)
{
    std::vector<std::pair<qint64, QString>> order;
    for (auto it = entries->constBegin(); it != entries->constEnd(); ++it)
        order.emplace_back(File::time(it.value()), it.key());
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    QByteArray out = "{\"format\":\"" + QByteArray(File::format)
        + "\",\"version\":" + QByteArray::number(format_version) + ",\"" + File::member + "\":{";
    const QByteArray end = "}}\n";
    int kept = 0;
    bool full = false;
    for (const auto &item : order) {
        if (!full) {
            // One member as a one-member object, its braces taken off.
            const QByteArray piece
                = QJsonDocument(QJsonObject{{item.second, File::to_json(entries->value(item.second))}})
                      .toJson(QJsonDocument::Compact)
                      .mid(1)
                      .chopped(1);
            const qint64 size = out.size() + (kept ? 1 : 0) + piece.size() + end.size();
            if (kept < File::max_count && size <= File::max_bytes) {
                if (kept++)
                    out += ',';
                out += piece;
                continue;
            }
            full = true;
        }
        entries->remove(item.second);
    }
    return out + end;
}

// Newer time wins per key; on a tie what is already there stays.
template <class Entry, class Time>
void merge(QHash<QString, Entry> *into, const QHash<QString, Entry> &from, Time time)
{
    for (auto it = from.constBegin(); it != from.constEnd(); ++it) {
        const auto have = into->constFind(it.key());
        if (have == into->constEnd() || time(it.value()) > time(have.value()))
            into->insert(it.key(), it.value());
    }
}

// ---- Files.

class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

QString type_name(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

Gateway_Store::File_Identity identity_of(const struct stat &st);

struct Read_Result
{
    std::optional<QByteArray> bytes; // nothing: missing or refused
    bool missing = false;
    QString refusal;
};

// At most bound + 1 bytes of a regular file in the folder, never following a
// link and never waiting on a FIFO.
Read_Result read_bounded(int dir_fd, const char *name, qint64 bound, struct stat *st)
{
    Read_Result result;
    Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT)
            result.missing = true;
        else if (error == ELOOP)
            result.refusal = QStringLiteral("a symbolic link");
        else
            result.refusal = QStringLiteral("cannot be opened: ") + errno_text(error);
        return result;
    }
    if (::fstat(fd.get(), st) != 0) {
        result.refusal = QStringLiteral("cannot be examined: ") + errno_text(errno);
        return result;
    }
    if (!S_ISREG(st->st_mode)) {
        result.refusal = type_name(st->st_mode);
        return result;
    }
    QByteArray bytes;
    const qint64 limit = bound + 1;
    bytes.resize(static_cast<int>(std::min<qint64>(limit, std::max<qint64>(st->st_size, 0) + 1)));
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got >= limit)
                break;
            bytes.resize(static_cast<int>(std::min<qint64>(limit, got * 2 + 4096)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.refusal = QStringLiteral("cannot be read: ") + errno_text(errno);
            return result;
        }
        if (n == 0)
            break;
        got += n;
    }
    bytes.truncate(static_cast<int>(got));
    if (got > bound)
        result.refusal = QStringLiteral("larger than its bound of %1 bytes").arg(bound);
    else if (got == 0)
        result.refusal = QStringLiteral("empty");
    else
        result.bytes = bytes;
    return result;
}

Gateway_Store::File_Identity identity_of(const struct stat &st)
{
    Gateway_Store::File_Identity id;
    id.device = static_cast<quint64>(st.st_dev);
    id.inode = static_cast<quint64>(st.st_ino);
    id.size = static_cast<qint64>(st.st_size);
    id.mtime_ns = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

bool write_all(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Removes what a writer that died left: every temporary file is made and
// renamed under the lock, so one met under the lock is nobody's.
void remove_stale_temps(int dir_fd)
{
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<QByteArray> stale;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        for (const char *file : {Places_File::name, Forecasts_File::name}) {
            if (name.startsWith(QByteArray(file) + temp_infix))
                stale.push_back(name);
        }
    }
    ::closedir(dir);
    for (const QByteArray &name : stale)
        ::unlinkat(dir_fd, name.constData(), 0);
}

// The advisory lock every reader-merger-writer of the folder takes, waited
// for a bounded time. A lock file that is not a regular file is replaced.
class Folder_Lock
{
public:
    explicit Folder_Lock(int dir_fd)
    {
        for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
            fd = ::openat(dir_fd, lock_name,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
            struct stat st;
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                break;
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
            if (::unlinkat(dir_fd, lock_name, 0) != 0)
                ::unlinkat(dir_fd, lock_name, AT_REMOVEDIR);
        }
        if (fd < 0)
            return;
        for (int waited = 0;; waited += 10) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held = true;
                return;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= Gateway_Store::lock_wait_ms)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Folder_Lock()
    {
        if (fd >= 0)
            ::close(fd); // closing drops the lock
    }
    Folder_Lock(const Folder_Lock &) = delete;
    Folder_Lock &operator=(const Folder_Lock &) = delete;
    bool locked() const { return held; }

private:
    int fd = -1;
    bool held = false;
};

} // namespace

Gateway_Store::Gateway_Store(const QString &state_dir, Wall_Clock clock_in)
    : state_path(state_dir),
      dir_path(QDir(state_dir).filePath(QLatin1String(folder))),
      clock(std::move(clock_in))
{
    if (!clock)
        clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

Gateway_Store::~Gateway_Store()
{
    if (dir_fd >= 0)
        ::close(dir_fd);
}

QString Gateway_Store::directory() const
{
    return dir_path;
}

void Gateway_Store::set_write_hook(std::function<void(Write_Step)> hook)
{
    write_hook = std::move(hook);
}

bool Gateway_Store::open_directory(QString *problem)
{
    if (dir_fd >= 0)
        return true;
    // The state directory and any missing parent are made private too.
    const QString absolute = QDir(state_path).absolutePath();
    QString prefix;
    for (const QString &part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix += QLatin1Char('/') + part;
        ::mkdir(QFile::encodeName(prefix).constData(), 0700);
    }
    const QByteArray path = QFile::encodeName(dir_path);
    ::mkdir(path.constData(), 0700);
    Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    QString refusal;
    if (fd.get() < 0)
        refusal = errno == ELOOP || errno == ENOTDIR
            ? QStringLiteral("not a directory of its own (a link or a file)")
            : errno_text(errno);
    else if (::fstat(fd.get(), &st) != 0)
        refusal = errno_text(errno);
    else if (st.st_uid != ::geteuid())
        refusal = QStringLiteral("belongs to another user");
    // Ours but open to others (made by hand, or an older umask): tightened.
    else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        refusal = QStringLiteral("cannot be made private: ") + errno_text(errno);
    if (!refusal.isEmpty()) {
        if (problem)
            *problem = dir_path + QStringLiteral(": ") + refusal
                + QStringLiteral("; the live source keeps no memory across runs");
        return false;
    }
    dir_fd = fd.release();
    return true;
}

template <class File>
QHash<QString, typename File::Entry> Gateway_Store::read_file(File_Identity *seen, QString *problem,
                                                              bool *missing)
{
    struct stat st;
    const Read_Result read = read_bounded(dir_fd, File::name, File::max_bytes, &st);
    if (missing)
        *missing = read.missing;
    const QString path = QDir(dir_path).filePath(QLatin1String(File::name));
    const QString start_without
        = QStringLiteral("; the live source starts without its memory of %1").arg(QLatin1String(File::member));
    if (!read.bytes) {
        *seen = File_Identity();
        if (problem)
            *problem = read.missing ? path + QStringLiteral(": none yet") + start_without
                                    : path + QStringLiteral(" refused: ") + read.refusal + start_without;
        return {};
    }
    *seen = identity_of(st);
    const Parsed<File> parsed = parse_file<File>(*read.bytes, clock());
    if (problem && !parsed.refusal.isEmpty())
        *problem = path + QStringLiteral(" refused: ") + parsed.refusal + start_without;
    else if (problem && parsed.dropped)
        *problem = path + QStringLiteral(": %1 entries dropped (invalid, or beyond the bound)")
                              .arg(parsed.dropped);
    return parsed.entries;
}

Gateway_Store::Contents Gateway_Store::load()
{
    Contents contents;
    if (!open_directory(&contents.problem)) {
        contents.news = contents.problem;
        return contents;
    }
    // Taken so as not to read between another service's unlink of a bad
    // file and its rename; a reader alone would still see whole files.
    const Folder_Lock lock(dir_fd);
    QString places_problem, forecasts_problem;
    bool places_missing = false, forecasts_missing = false;
    places = read_file<Places_File>(&places_seen, &places_problem, &places_missing);
    forecasts = read_file<Forecasts_File>(&forecasts_seen, &forecasts_problem, &forecasts_missing);
    contents.places = places;
    contents.forecasts = forecasts;
    const auto add_line = [](QString *text, const QString &line) {
        *text += (text->isEmpty() ? QString() : QStringLiteral(" / ")) + line;
    };
    for (const auto &[line, missing] : {std::make_pair(places_problem, places_missing),
                                        std::make_pair(forecasts_problem, forecasts_missing)}) {
        if (line.isEmpty())
            continue;
        add_line(&contents.problem, line);
        if (!missing)
            add_line(&contents.news, line);
    }
    return contents;
}

bool Gateway_Store::put_place(const QString &folded_name, const Place &place)
{
    if (!valid_place(folded_name, place, clock()))
        return false;
    merge(&places, QHash<QString, Place>{{folded_name, place}}, Places_File::time);
    places_unwritten = !write_file<Places_File>(&places, &places_seen);
    return !places_unwritten;
}

bool Gateway_Store::put_forecast(const QString &place_key, const Forecast &forecast)
{
    if (!valid_forecast(place_key, forecast, clock()))
        return false;
    merge(&forecasts, QHash<QString, Forecast>{{place_key, forecast}}, Forecasts_File::time);
    forecasts_unwritten = !write_file<Forecasts_File>(&forecasts, &forecasts_seen);
    return !forecasts_unwritten;
}

bool Gateway_Store::flush()
{
    if (places_unwritten)
        places_unwritten = !write_file<Places_File>(&places, &places_seen);
    if (forecasts_unwritten)
        forecasts_unwritten = !write_file<Forecasts_File>(&forecasts, &forecasts_seen);
    return !places_unwritten && !forecasts_unwritten;
}

template <class File>
bool Gateway_Store::write_file(QHash<QString, typename File::Entry> *memory, File_Identity *seen)
{
    if (!open_directory(nullptr))
        return false;
    const Folder_Lock lock(dir_fd);
    if (!lock.locked())
        return false;
    remove_stale_temps(dir_fd);

    // What another service wrote since this one last looked is merged in.
    struct stat st;
    const bool exists = ::fstatat(dir_fd, File::name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(st.st_mode) && ::unlinkat(dir_fd, File::name, AT_REMOVEDIR) != 0)
        return false; // a directory in its place that is not empty is left to its owner
    if (exists && S_ISREG(st.st_mode) && !(identity_of(st) == *seen))
        merge(memory, read_file<File>(seen, nullptr, nullptr), File::time);

    const QByteArray bytes = build_file<File>(memory);
    const QByteArray temp = QByteArray(File::name) + temp_infix + QByteArray::number(::getpid());
    const auto step = [this](Write_Step s) {
        if (write_hook)
            write_hook(s);
    };
    Fd fd(::openat(dir_fd, temp.constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0)
        return false;
    step(Write_Step::Temp_Created);
    const qint64 half = bytes.size() / 2;
    bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), bytes.constData(), half);
    step(Write_Step::Half_Written);
    ok = ok && write_all(fd.get(), bytes.constData() + half, bytes.size() - half);
    step(Write_Step::Written);
    ok = ok && ::fsync(fd.get()) == 0;
    step(Write_Step::Synced);
    struct stat written;
    ok = ok && ::fstat(fd.get(), &written) == 0;
    ok = ok && ::close(fd.release()) == 0;
    if (!ok || ::renameat(dir_fd, temp.constData(), dir_fd, File::name) != 0) {
        ::unlinkat(dir_fd, temp.constData(), 0);
        return false;
    }
    step(Write_Step::Renamed);
    *seen = identity_of(written);
    // The rename itself reaches the disk with the folder.
    return ::fsync(dir_fd) == 0;
}
