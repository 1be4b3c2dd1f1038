// SPDX-License-Identifier: MIT
#include "live/gateway_store.h"

#include <QFile>
#include <QMetaObject>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// What an earlier version kept in the folder: nothing reads them any more.
const char *const old_files[] = {"places.json", "forecasts.json", "lock"};
const char *const aside_suffix = ".set-aside";

// seq is each row's write order: the bounds keep the newest rows by it, so a
// wall clock set back or ahead never decides what is dropped.
const char *const schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS places(
    seq INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    place_name TEXT NOT NULL,
    latitude REAL NOT NULL,
    longitude REAL NOT NULL,
    timezone TEXT NOT NULL,
    country TEXT NOT NULL,
    admin1 TEXT NOT NULL,
    answered_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS no_matches(
    seq INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    answered_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS forecasts(
    seq INTEGER PRIMARY KEY,
    place TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL,
    fetched_at INTEGER NOT NULL,
    body BLOB NOT NULL);
PRAGMA user_version = 1;
)sql";

// A put replaces the row of its key whatever the times say (REPLACE gives it
// the next seq); rows beyond a bound are not written.
const char *const put_place_sql = R"sql(
INSERT OR REPLACE INTO places(name, place_name, latitude, longitude, timezone, country, admin1, answered_at)
SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8
WHERE length(?1) BETWEEN 1 AND ?9 AND length(?2) BETWEEN 1 AND ?9
  AND max(length(?5), length(?6), length(?7)) <= ?9 AND abs(?3) <= 90 AND abs(?4) <= 180)sql";
const char *const put_no_match_sql = R"sql(
INSERT OR REPLACE INTO no_matches(name, answered_at) SELECT ?1, ?2 WHERE length(?1) BETWEEN 1 AND ?3)sql";
const char *const put_forecast_sql = R"sql(
INSERT OR REPLACE INTO forecasts(place, source, fetched_at, body) SELECT ?1, ?2, ?3, ?4
WHERE length(?1) BETWEEN 1 AND ?5 AND length(?2) BETWEEN 1 AND ?5 AND length(?4) <= ?6)sql";
const char *const unplace_sql = "DELETE FROM places WHERE name = ?1";
const char *const unmatch_sql = "DELETE FROM no_matches WHERE name = ?1";
// The newest ?1 rows of each table stay. Counted through the key's index and
// taken from the oldest end, so a trim reads a few small pages, not every row.
const char *const trim_sql[] = {
    "DELETE FROM places WHERE seq IN (SELECT seq FROM places ORDER BY seq "
    "LIMIT max(0, (SELECT count(*) FROM places) - ?1))",
    "DELETE FROM no_matches WHERE seq IN (SELECT seq FROM no_matches ORDER BY seq "
    "LIMIT max(0, (SELECT count(*) FROM no_matches) - ?1))",
    "DELETE FROM forecasts WHERE seq IN (SELECT seq FROM forecasts ORDER BY seq "
    "LIMIT max(0, (SELECT count(*) FROM forecasts) - ?1))",
};
const int trim_bound[] = {store_bounds::max_places, store_bounds::max_places, store_bounds::max_forecasts};

class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) { rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE; }
    int code() const { return rc; }
    Statement &bind(int i, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        return check(sqlite3_bind_text(stmt, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT));
    }
    Statement &bind(int i, const QByteArray &blob)
    {
        return check(sqlite3_bind_blob(stmt, i, blob.constData(), blob.size(), SQLITE_TRANSIENT));
    }
    Statement &bind(int i, double value) { return check(sqlite3_bind_double(stmt, i, value)); }
    Statement &bind(int i, qint64 value) { return check(sqlite3_bind_int64(stmt, i, value)); }
    Statement &bind(int i, int value) { return check(sqlite3_bind_int(stmt, i, value)); }
    // SQLITE_ROW while there are rows; the statement is reset after DONE.
    int step()
    {
        if (!ok())
            return rc;
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        return rc;
    }
    bool run() { return step() == SQLITE_DONE; }

    QString text(int i) const
    {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)),
                                 sqlite3_column_bytes(stmt, i));
    }
    QByteArray blob(int i) const
    {
        const void *data = sqlite3_column_blob(stmt, i);
        return QByteArray(static_cast<const char *>(data), sqlite3_column_bytes(stmt, i));
    }
    double real(int i) const { return sqlite3_column_double(stmt, i); }
    qint64 integer(int i) const { return sqlite3_column_int64(stmt, i); }

private:
    Statement &check(int bound)
    {
        if (ok() && bound != SQLITE_OK)
            rc = bound;
        return *this;
    }
    sqlite3_stmt *stmt = nullptr;
    int rc = SQLITE_OK;
};

// One connection. The load's is closed once read; the writer's is kept only
// while batches come close together (Gateway_Store::Connection).
class Database
{
public:
    Database() = default;
    ~Database() { sqlite3_close_v2(db); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Never creates the file (the store makes it 0600) and never follows a
    // link at its name; another's lock is never waited for.
    // Immutable: read without the -shm, which a read-only folder cannot get
    // (SQLite then takes no locks and reads no -wal; nothing writes there).
    int open(const QString &path, bool read_only, bool immutable = false)
    {
        const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW
            | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE | (immutable ? SQLITE_OPEN_URI : 0);
        const QByteArray name = immutable ? QUrl::fromLocalFile(path).toEncoded() + "?immutable=1"
                                          : QFile::encodeName(path);
        const int rc = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
        if (db) {
            sqlite3_extended_result_codes(db, 1);
            sqlite3_busy_timeout(db, 0);
        }
        return rc;
    }
    int exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    // user_version, or -1 with *rc set when it cannot be read.
    int version(int *rc)
    {
        Statement get(db, "PRAGMA user_version");
        *rc = get.step();
        return *rc == SQLITE_ROW ? int(get.integer(0)) : -1;
    }
    // What the last call that failed with rc came to.
    Store_Outcome failure(Store_Outcome o, int rc) const
    {
        o.code = rc;
        o.error = db ? sqlite3_system_errno(db) : 0;
        o.status = status_of(o.code, o.error);
        return o;
    }

    sqlite3 *db = nullptr;
};

bool is_regular_within_bounds(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_size <= store_bounds::max_database_bytes;
}

// Removes whatever is at name in the folder (a file, a link itself, an empty
// folder); true when nothing is there afterwards.
// The keys of puts in the order they were put.
template <class Put>
QVector<QString> in_order(const QHash<QString, Put> &puts)
{
    QVector<QString> keys = puts.keys().toVector();
    std::sort(keys.begin(), keys.end(),
              [&puts](const QString &a, const QString &b) { return puts[a].order < puts[b].order; });
    return keys;
}

bool remove_at(int dir_fd, const QByteArray &name)
{
    if (::unlinkat(dir_fd, name.constData(), 0) == 0 || errno == ENOENT)
        return true;
    return (errno == EISDIR || errno == EPERM) && ::unlinkat(dir_fd, name.constData(), AT_REMOVEDIR) == 0;
}

// Moves the database at the folder's name aside under one fixed name,
// replacing an earlier one, so the folder never fills with them; a link is
// moved itself. What to say about it, or empty when it could not be moved.
QString set_aside(int dir_fd)
{
    const QByteArray db = Gateway_Store::database_name;
    const QByteArray aside = db + aside_suffix;
    if (!remove_at(dir_fd, aside) || ::renameat(dir_fd, db.constData(), dir_fd, aside.constData()) != 0)
        return QString();
    return QStringLiteral("set aside as ") + QString::fromLatin1(aside);
}

// Every row of the three tables into contents, in write order; SQLite's
// code when a read failed (SQLITE_DONE when all were read).
int read_rows(sqlite3 *db, Gateway_Store::Contents *contents)
{
    Statement places(db, "SELECT name, place_name, latitude, longitude, timezone, country, admin1, answered_at "
                         "FROM places ORDER BY seq");
    int rc;
    while ((rc = places.step()) == SQLITE_ROW) {
        contents->places.insert(places.text(0),
                                Remembered_Place{true,
                                                 Gateway_Place{places.text(1), places.real(2), places.real(3),
                                                               places.text(4), places.text(5), places.text(6)},
                                                 places.integer(7)});
    }
    if (rc != SQLITE_DONE)
        return rc;
    Statement none(db, "SELECT name, answered_at FROM no_matches ORDER BY seq");
    while ((rc = none.step()) == SQLITE_ROW)
        contents->places.insert(none.text(0), Remembered_Place{false, Gateway_Place{}, none.integer(1)});
    if (rc != SQLITE_DONE)
        return rc;
    Statement forecasts(db, "SELECT place, source, fetched_at, body FROM forecasts ORDER BY seq");
    while ((rc = forecasts.step()) == SQLITE_ROW) {
        contents->last_forecast = forecasts.text(0);
        contents->forecasts.insert(contents->last_forecast,
                                   Remembered_Forecast{forecasts.blob(3), forecasts.text(1), forecasts.integer(2)});
    }
    return rc;
}

} // namespace

// Kept across batches, because opening and closing it (the schema read, the
// -wal and -shm made, the checkpoint at close) cost several times the write.
// Closed when idle, so that no descriptor of the database is open between
// spells of writes: another service can then checkpoint it and an
// administrator remount its file system (Linux refuses that with EBUSY while
// a file is open for writing). docs/gateway-memory.md, "Writing".
struct Gateway_Store::Connection
{
    Database db;
    // Prepared on first use and kept with the connection (declared after it,
    // so finalized before it closes): preparing them for each batch was a
    // fifth of a write.
    std::optional<Statement> put_place, put_no_match, unplace, unmatch, put_forecast, trim[3];

    Statement &prepared(std::optional<Statement> &slot, const char *sql)
    {
        if (!slot)
            slot.emplace(db.db, sql);
        return *slot;
    }
};

Gateway_Store::Gateway_Store(const QString &folder, QObject *parent) : QObject(parent), dir_path(folder)
{
    qRegisterMetaType<Store_Outcome>();
}

Gateway_Store::~Gateway_Store()
{
    flush();
}

QString Gateway_Store::database_path() const
{
    return dir_path + QLatin1Char('/') + QLatin1String(database_name);
}

// Anything but a regular file of a database's size at the database's name,
// and anything but regular files at its -wal and -shm, found before SQLite
// opens them: the database is set aside under one fixed name (replacing an
// earlier one), a -wal or -shm that is not a file is removed. One at a time:
// the load calls it again after setting one aside.
std::optional<Store_Outcome> Gateway_Store::check_name()
{
    const QByteArray db = database_name;
    for (const QByteArray &name : {db, db + "-wal", db + "-shm"}) {
        Store_Outcome o{Store_Action::Load, Store_Status::Not_A_File, 0, 0, files.file_path(QString::fromLatin1(name)),
                        QString()};
        struct stat st;
        if (::fstatat(files.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            o.status = status_of(0, errno);
            o.error = errno;
            return o;
        }
        const bool database = name == db;
        if (database ? is_regular_within_bounds(st) : S_ISREG(st.st_mode))
            continue;
        if (!files.writable())
            return o; // detail empty: not set aside, no memory this run
        if (database)
            o.detail = set_aside(files.fd());
        else if (remove_at(files.fd(), name))
            o.detail = QStringLiteral("removed");
        return o;
    }
    return std::nullopt;
}

Gateway_Store::Contents Gateway_Store::load()
{
    Contents contents;
    const Private_Outcome walked = files.open(dir_path);
    if (walked.status == Private_Status::Read_Only) {
        contents.outcomes.append({Store_Action::Load, Store_Status::Read_Only, 0, walked.error, dir_path, {}});
        if (!files.is_open())
            return contents;
    } else if (!walked.ok()) {
        contents.outcomes.append(
            {Store_Action::Load, Store_Status::Refused, 0, walked.error, dir_path, outcome_line(walked)});
        return contents;
    }
    const bool can_write = files.writable();
    const int dir_fd = files.fd();

    if (can_write) {
        QStringList removed;
        for (const char *name : old_files) {
            struct stat st;
            if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && remove_at(dir_fd, name))
                removed.append(QLatin1String(name));
        }
        if (!removed.isEmpty())
            contents.outcomes.append({Store_Action::Load, Store_Status::Old_Files, 0, 0, dir_path,
                                      removed.join(QStringLiteral(", "))});
    }

    // What is set aside is said, and the name checked again; a damaged
    // database is set aside and a fresh one made.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (const auto refused = check_name()) {
            contents.outcomes.append(*refused);
            if (refused->status != Store_Status::Not_A_File || refused->detail.isEmpty())
                return contents;
            continue;
        }
        struct stat st;
        if (::fstatat(dir_fd, database_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!can_write)
                return contents; // nothing kept yet, and nothing can be
            const int fd = ::openat(dir_fd, database_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0600);
            if (fd < 0 && errno != EEXIST) {
                contents.outcomes.append(
                    {Store_Action::Load, status_of(0, errno), 0, errno, database_path(), QString()});
                return contents;
            }
            if (fd >= 0)
                ::close(fd);
        }
        if (can_write) // SQLite gives its -wal and -shm the database's mode
            ::fchmodat(dir_fd, database_name, 0600, 0);

        Database db;
        Store_Outcome read{Store_Action::Load, Store_Status::Ok, 0, 0, database_path(), QString()};
        struct stat shm;
        const bool immutable = !can_write
            && ::fstatat(dir_fd, (QByteArray(database_name) + "-shm").constData(), &shm, AT_SYMLINK_NOFOLLOW) != 0;
        int rc = db.open(database_path(), !can_write, immutable);
        const int version = rc == SQLITE_OK ? db.version(&rc) : -1;
        if (version == 1) {
            rc = read_rows(db.db, &contents);
        } else if (version > 1 || (version == 0 && rc == SQLITE_ROW && [&] {
                       Statement tables(db.db, "SELECT count(*) FROM sqlite_master");
                       return tables.step() == SQLITE_ROW && tables.integer(0) > 0;
                   }())) {
            // A newer version's, or tables of no version of ours.
            read.status = Store_Status::Unknown_Schema;
            read.detail = QStringLiteral("schema %1, this program knows %2").arg(version).arg(schema_version);
            contents.outcomes.append(read);
            return contents;
        }
        if (rc == SQLITE_OK || rc == SQLITE_DONE || (version == 0 && rc == SQLITE_ROW)) {
            writing = can_write;
            break;
        }
        read = db.failure(read, rc);
        contents.places.clear();
        contents.forecasts.clear();
        contents.last_forecast.clear();
        if (read.status != Store_Status::Damaged || !can_write || attempt == 4) {
            contents.outcomes.append(read);
            writing = can_write && read.status != Store_Status::Damaged;
            break;
        }
        // Set aside under the name a planted file would get, and start afresh.
        sqlite3_close_v2(db.db);
        db.db = nullptr;
        read.detail = set_aside(dir_fd);
        for (const char *tail : {"-wal", "-shm"})
            remove_at(dir_fd, QByteArray(database_name) + tail);
        contents.outcomes.append(read);
        if (read.detail.isEmpty())
            return contents;
    }
    if (writing)
        writer = std::thread([this] { writer_loop(); });
    return contents;
}

void Gateway_Store::put_place(const QString &folded_name, const Place &place)
{
    if (!writing || given_up)
        return;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        pending.places.insert(folded_name, {++puts, place});
    }
    wake.notify_one();
}

void Gateway_Store::put_forecast(const QString &place_key, const Forecast &forecast)
{
    if (!writing || given_up)
        return;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        pending.forecasts.insert(place_key, {++puts, forecast});
    }
    wake.notify_one();
}

std::optional<Store_Outcome> Gateway_Store::flush()
{
    stop_writer();
    const std::optional<Store_Outcome> last = write_last();
    connection.reset(); // its close checkpoints what the writer left in the WAL
    return last;
}

std::optional<Store_Outcome> Gateway_Store::write_last()
{
    if (!writing || given_up)
        return std::nullopt;
    writing = false;
    take_pending();
    if (batch.empty())
        return std::nullopt;
    const auto until = Clock::now() + std::chrono::milliseconds(exit_busy_ms);
    Store_Outcome outcome = write_batch(Store_Action::Exit);
    while (outcome.status == Store_Status::Busy && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        outcome = write_batch(Store_Action::Exit);
    }
    batch = Batch();
    if (outcome.ok() && !failure_said)
        return std::nullopt;
    return outcome;
}

void Gateway_Store::stop_writer()
{
    if (!writer.joinable())
        return;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
    }
    wake.notify_one();
    writer.join();
}

// Under mutex: what was put since joins what is still unwritten, the later
// put winning per key.
void Gateway_Store::take_pending()
{
    for (auto it = pending.places.constBegin(); it != pending.places.constEnd(); ++it)
        batch.places.insert(it.key(), it.value());
    for (auto it = pending.forecasts.constBegin(); it != pending.forecasts.constEnd(); ++it)
        batch.forecasts.insert(it.key(), it.value());
    pending = Batch();
}

void Gateway_Store::writer_loop()
{
    pthread_setname_np(pthread_self(), "memory-writer");
    const auto work = [this] { return stopping || !pending.empty() || !batch.empty(); };
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (connection && !wake.wait_for(lock, std::chrono::milliseconds(idle_close_ms), work)) {
            lock.unlock();
            connection.reset();
            lock.lock();
            continue;
        }
        wake.wait(lock, work);
        // A failed write is tried again a while later, with what was put
        // meanwhile; a new one waits a moment for what comes with it.
        wake.wait_for(lock, std::chrono::milliseconds(batch.empty() ? gather_ms : retry_ms),
                      [this] { return stopping; });
        if (stopping)
            return;
        take_pending();
        lock.unlock();
        const Store_Outcome outcome = write_batch(Store_Action::Write);
        if (outcome.ok())
            batch = Batch();
        note(outcome);
        lock.lock();
        if (given_up) {
            pending = batch = Batch();
            return;
        }
    }
}

// Tells the service's thread of a failure of a new kind, or of writing
// working again; a busy database only once it has stayed busy a while.
void Gateway_Store::note(const Store_Outcome &outcome)
{
    const auto post = [this](const Store_Outcome &o) {
        QMetaObject::invokeMethod(this, [this, o] { emit write_said(o); }, Qt::QueuedConnection);
    };
    if (outcome.ok()) {
        busy_since.reset();
        if (failure_said)
            post(outcome);
        failure_said = false;
        return;
    }
    if (outcome.status == Store_Status::Damaged || outcome.status == Store_Status::Unknown_Schema)
        given_up = true;
    if (outcome.status == Store_Status::Busy) {
        if (!busy_since)
            busy_since = Clock::now();
        if (Clock::now() - *busy_since < std::chrono::milliseconds(retry_ms))
            return;
    }
    if (failure_said && said_status == outcome.status)
        return;
    failure_said = true;
    said_status = outcome.status;
    post(outcome);
}

// One transaction for the whole batch: all of it is on disk, or none. The
// connection is opened when none is, and closed after a failure (which rolls
// back what the batch began): the next try starts afresh, as the first did.
Store_Outcome Gateway_Store::write_batch(Store_Action action)
{
    const Store_Outcome o{action, Store_Status::Ok, 0, 0, database_path(), QString()};
    if (!connection) {
        auto opened = std::make_unique<Connection>();
        Database &db = opened->db;
        int rc = db.open(database_path(), false);
        if (rc != SQLITE_OK)
            return db.failure(o, rc);
        if (sqlite3_db_readonly(db.db, "main") == 1)
            return db.failure(o, SQLITE_READONLY);
        if ((rc = db.exec("PRAGMA journal_mode=WAL")) != SQLITE_OK
            || (rc = db.exec("PRAGMA synchronous=NORMAL")) != SQLITE_OK)
            return db.failure(o, rc);
        connection = std::move(opened);
    }
    const Store_Outcome written = commit_batch(o);
    if (!written.ok())
        connection.reset();
    return written;
}

Store_Outcome Gateway_Store::commit_batch(const Store_Outcome &o)
{
    Connection &c = *connection;
    Database &db = c.db;
    int rc = db.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return db.failure(o, rc);
    const int version = db.version(&rc);
    if (version == 0)
        rc = db.exec(schema_sql);
    else if (version != schema_version && rc == SQLITE_ROW) {
        Store_Outcome other = o;
        other.status = Store_Status::Unknown_Schema;
        other.detail = QStringLiteral("schema %1, this program knows %2").arg(version).arg(schema_version);
        return other;
    }
    if (rc != SQLITE_OK && rc != SQLITE_ROW)
        return db.failure(o, rc);

    const int text = store_bounds::max_text_chars;
    // Only what the batch needs is prepared: a forecast alone is the usual write.
    if (!batch.places.isEmpty()) {
        Statement &put_place = c.prepared(c.put_place, put_place_sql);
        Statement &put_no_match = c.prepared(c.put_no_match, put_no_match_sql);
        Statement &unplace = c.prepared(c.unplace, unplace_sql);
        Statement &unmatch = c.prepared(c.unmatch, unmatch_sql);
        for (const QString &key : in_order(batch.places)) {
            const Place &p = batch.places[key].entry;
            const bool done = p.found
                ? put_place.bind(1, key).bind(2, p.place.name).bind(3, p.place.latitude)
                          .bind(4, p.place.longitude).bind(5, p.place.timezone).bind(6, p.place.country)
                          .bind(7, p.place.admin1).bind(8, p.answered_at).bind(9, text).run()
                      && unmatch.bind(1, key).run()
                : put_no_match.bind(1, key).bind(2, p.answered_at).bind(3, text).run()
                      && unplace.bind(1, key).run();
            if (!done)
                return db.failure(o, p.found ? (put_place.ok() ? unmatch.code() : put_place.code())
                                             : (put_no_match.ok() ? unplace.code() : put_no_match.code()));
        }
    }
    if (!batch.forecasts.isEmpty()) {
        Statement &put_forecast = c.prepared(c.put_forecast, put_forecast_sql);
        for (const QString &key : in_order(batch.forecasts)) {
            const Forecast &f = batch.forecasts[key].entry;
            if (!put_forecast.bind(1, key).bind(2, f.source).bind(3, f.fetched_at).bind(4, f.body)
                     .bind(5, text).bind(6, store_bounds::max_body_bytes).run())
                return db.failure(o, put_forecast.code());
        }
    }
    for (int i = 0; i < 3; ++i) {
        if ((i < 2 && batch.places.isEmpty()) || (i == 2 && batch.forecasts.isEmpty()))
            continue;
        Statement &trim = c.prepared(c.trim[i], trim_sql[i]);
        if (!trim.bind(1, trim_bound[i]).run())
            return db.failure(o, trim.code());
    }
    if ((rc = db.exec("COMMIT")) != SQLITE_OK)
        return db.failure(o, rc);
    return o;
}
