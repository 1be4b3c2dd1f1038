// SPDX-License-Identifier: MIT
// The live source's memory across runs on a real SQLite file in a real
// folder: round trips, the last put winning whatever its time, the bounds,
// what is found at the database's names, damaged and foreign databases, the
// modes under umask 000, another service holding the write lock, and
// folders it must not write.
#include "live/gateway_store.h"
#include "util/memory_db.h"
#include "util/test_data.h"
#include "util/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using testsupport::memory_value;
using testsupport::read_file;
using testsupport::wait_until;
using testsupport::write_file;

namespace {

// A fixed wall clock: 2027-01-15, far from any real file's times.
constexpr qint64 t0 = 1'800'000'000'000;
constexpr qint64 day_ms = 24 * 60 * 60 * 1000;

Gateway_Store::Place found(qint64 at, const QString &name = QStringLiteral("上海"))
{
    Gateway_Store::Place entry;
    entry.found = true;
    entry.place = Gateway_Place{name, 31.22222, 121.45806, QStringLiteral("Asia/Shanghai"), QStringLiteral("中国"),
                                QStringLiteral("上海")};
    entry.answered_at = at;
    return entry;
}

// Only the time is set. The entry relies on found being false by default, which round_trip()
// confirms after a reload.
Gateway_Store::Place no_match(qint64 at)
{
    Gateway_Store::Place entry;
    entry.answered_at = at;
    return entry;
}

Gateway_Store::Forecast forecast(qint64 at, const QByteArray &body = "{\"current\":{}}",
                                 const QString &source = QStringLiteral("open-meteo"))
{
    return Gateway_Store::Forecast{body, source, at};
}

mode_t mode_of(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

const QFile::Permissions owner_only = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

} // namespace

class Test_Gateway_Store : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> temp;
    QString folder() const { return temp->filePath(QStringLiteral("open-meteo")); }
    QString database() const { return Gateway_Store(folder()).database_path(); }
    QString aside() const { return database() + QStringLiteral(".set-aside"); }

    // A store on the folder, loaded; what it said at start in *said.
    Gateway_Store::Contents load(QVector<Store_Outcome> *said = nullptr)
    {
        Gateway_Store store(folder());
        const Gateway_Store::Contents contents = store.load();
        if (said)
            *said = contents.outcomes;
        return contents;
    }

    // How many of this process's descriptors are open on the database, its
    // -wal or its -shm.
    int open_database_files() const
    {
        const QString db = QFileInfo(folder()).canonicalFilePath() + QLatin1Char('/')
            + QLatin1String(Gateway_Store::database_name);
        int n = 0;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(fds.filePath(fd));
            n += target == db || target == db + QStringLiteral("-wal") || target == db + QStringLiteral("-shm");
        }
        return n;
    }

    // One forecast written through a fresh store and read back by another.
    bool works_afresh()
    {
        {
            Gateway_Store store(folder());
            store.load();
            if (!store.writes())
                return false;
            store.put_forecast(QStringLiteral("1,1"), forecast(t0));
            if (store.flush())
                return false;
        }
        QVector<Store_Outcome> said;
        const Gateway_Store::Contents after = load(&said);
        return said.isEmpty() && after.forecasts.contains(QStringLiteral("1,1"));
    }

private slots:
    void init()
    {
        temp = std::make_unique<QTemporaryDir>();
        QVERIFY(temp->isValid());
    }

    void cleanup()
    {
        QFile::setPermissions(folder(), owner_only);
        temp.reset();
    }

    void round_trip()
    {
        {
            Gateway_Store store(folder());
            QVector<Store_Outcome> said = store.load().outcomes;
            QVERIFY(said.isEmpty()); // a first start is no news
            QVERIFY(store.writes());
            store.put_place(QStringLiteral("上海"), found(t0));
            store.put_place(QStringLiteral("atlantis"), no_match(t0 + 1));
            store.put_forecast(QStringLiteral("31.2222,121.4581"), forecast(t0 + 2, "{\"a\":1}"));
            store.put_forecast(QStringLiteral("59.9,10.7"), forecast(t0 + 3, QByteArray("\0\xff", 2),
                                                                     QStringLiteral("met-norway")));
            store.put_forecast(QStringLiteral("39.9075,116.3972"), forecast(t0 - 5));
            QVERIFY(!store.flush());
        }
        QCOMPARE(mode_of(folder()), mode_t(0700));
        const Gateway_Store::Contents kept = load();
        QCOMPARE(kept.places.size(), 2);
        const Gateway_Store::Place place = kept.places.value(QStringLiteral("上海"));
        QVERIFY(place.found);
        QCOMPARE(place.place.name, QStringLiteral("上海"));
        QCOMPARE(place.place.latitude, 31.22222);
        QCOMPARE(place.place.timezone, QStringLiteral("Asia/Shanghai"));
        QCOMPARE(place.answered_at, t0);
        QVERIFY(!kept.places.value(QStringLiteral("atlantis")).found);
        QCOMPARE(kept.places.value(QStringLiteral("atlantis")).answered_at, t0 + 1);
        const Gateway_Store::Forecast met = kept.forecasts.value(QStringLiteral("59.9,10.7"));
        QCOMPARE(met.body, QByteArray("\0\xff", 2)); // bytes as put, whatever they are
        QCOMPARE(met.source, QStringLiteral("met-norway"));
        QCOMPARE(met.fetched_at, t0 + 3);
        // By when it was written, not by its time.
        QCOMPARE(kept.last_forecast, QStringLiteral("39.9075,116.3972"));
    }

    // Whatever the times say, the later put of a key is what is kept: the
    // wall clock set back (or ahead) between them loses nothing new.
    void last_put_wins_data()
    {
        QTest::addColumn<qint64>("second_at");
        QTest::addColumn<bool>("same_run");
        QTest::newRow("clock set back a day, next run") << t0 - day_ms << false;
        QTest::newRow("clock set back a day, same run") << t0 - day_ms << true;
        QTest::newRow("same time") << t0 << false;
        QTest::newRow("clock ahead a day") << t0 + day_ms << false;
    }
    void last_put_wins()
    {
        QFETCH(qint64, second_at);
        QFETCH(bool, same_run);
        const QString key = QStringLiteral("31.2222,121.4581");
        {
            Gateway_Store store(folder());
            store.load();
            store.put_place(QStringLiteral("x"), found(t0));
            store.put_forecast(key, forecast(t0, "{\"first\":1}"));
            if (same_run) {
                store.put_place(QStringLiteral("x"), no_match(second_at));
                store.put_forecast(key, forecast(second_at, "{\"second\":2}"));
            }
        }
        if (!same_run) {
            Gateway_Store store(folder());
            store.load();
            store.put_place(QStringLiteral("x"), no_match(second_at));
            store.put_forecast(key, forecast(second_at, "{\"second\":2}"));
        }
        const Gateway_Store::Contents kept = load();
        QCOMPARE(kept.forecasts.value(key).body, QByteArray("{\"second\":2}"));
        QCOMPARE(kept.forecasts.value(key).fetched_at, second_at);
        QVERIFY(!kept.places.value(QStringLiteral("x")).found);
        QCOMPARE(kept.places.size(), 1);
    }

    // Each table keeps its newest rows by when they were written (the first
    // ones put go, though their times are the latest); a body or a name
    // beyond its limit is not written, the rest of the batch is.
    void bounds_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<int>("puts");
        QTest::addColumn<int>("kept");
        QTest::newRow("places") << "places" << store_bounds::max_places + 2 << store_bounds::max_places;
        QTest::newRow("no matches") << "no matches" << store_bounds::max_places + 2 << store_bounds::max_places;
        QTest::newRow("forecasts") << "forecasts" << store_bounds::max_forecasts + 2 << store_bounds::max_forecasts;
    }
    void bounds()
    {
        QFETCH(QString, table);
        QFETCH(int, puts);
        QFETCH(int, kept);
        {
            Gateway_Store store(folder());
            store.load();
            for (int i = 0; i < puts; ++i) {
                const QString key = QStringLiteral("k%1").arg(i);
                const qint64 at = t0 - i; // the later put, the earlier time
                if (table == QLatin1String("places"))
                    store.put_place(key, found(at));
                else if (table == QLatin1String("no matches"))
                    store.put_place(key, no_match(at));
                else
                    store.put_forecast(key, forecast(at));
            }
        }
        const Gateway_Store::Contents contents = load();
        const int count = table == QLatin1String("forecasts") ? contents.forecasts.size() : contents.places.size();
        QCOMPARE(count, kept);
        for (const QString &gone : {QStringLiteral("k0"), QStringLiteral("k1")})
            QVERIFY(!contents.places.contains(gone) && !contents.forecasts.contains(gone));
        const QString last = QStringLiteral("k%1").arg(puts - 1);
        QVERIFY(contents.places.contains(last) || contents.forecasts.contains(last));
    }

    void limits_per_entry()
    {
        const QByteArray largest(store_bounds::max_body_bytes, 'x');
        const QString long_key(store_bounds::max_text_chars + 1, QLatin1Char('a'));
        {
            Gateway_Store store(folder());
            store.load();
            store.put_forecast(QStringLiteral("fits"), forecast(t0, largest));
            store.put_forecast(QStringLiteral("too large"), forecast(t0, largest + 'x'));
            store.put_forecast(long_key, forecast(t0));
            store.put_place(long_key, found(t0));
            Gateway_Store::Place nowhere = found(t0);
            nowhere.place.latitude = 91;
            store.put_place(QStringLiteral("nowhere"), nowhere);
            store.put_place(QStringLiteral("somewhere"), found(t0));
            QVERIFY(!store.flush());
        }
        const Gateway_Store::Contents kept = load();
        QCOMPARE(kept.forecasts.keys(), QList<QString>{QStringLiteral("fits")});
        QCOMPARE(kept.forecasts.value(QStringLiteral("fits")).body, largest);
        QCOMPARE(kept.places.keys(), QList<QString>{QStringLiteral("somewhere")});
    }

    // Anything but a regular file of a database's size at the database's
    // names is found before SQLite opens it, said once, set aside (a link
    // itself, never its target), and the memory starts afresh.
    void not_a_file_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name"); // memory.sqlite, -wal or -shm
        QTest::addColumn<QString>("detail");
        const QString db = QStringLiteral("memory.sqlite");
        const QString aside = QStringLiteral("set aside as memory.sqlite.set-aside");
        QTest::newRow("a link to a database elsewhere") << "link" << db << aside;
        QTest::newRow("a link to nowhere") << "dangling" << db << aside;
        QTest::newRow("a FIFO") << "fifo" << db << aside;
        QTest::newRow("a folder with files") << "folder" << db << aside;
        QTest::newRow("a 2 GiB sparse file") << "sparse" << db << aside;
        QTest::newRow("a link as the -wal") << "link" << db + QStringLiteral("-wal") << "removed";
        QTest::newRow("a FIFO as the -shm") << "fifo" << db + QStringLiteral("-shm") << "removed";
    }
    void not_a_file()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, detail);
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(QFile::setPermissions(folder(), owner_only));
        const QString there = QDir(folder()).filePath(name);
        const QString elsewhere = temp->filePath(QStringLiteral("elsewhere.sqlite"));
        QVERIFY(testsupport::memory_exec(elsewhere, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
        const QByteArray elsewhere_bytes = read_file(elsewhere);
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(elsewhere, there));
        } else if (kind == QLatin1String("dangling")) {
            QVERIFY(QFile::link(temp->filePath(QStringLiteral("nothing")), there));
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(there).constData(), 0600), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(there + QStringLiteral("/inside")));
        } else {
            QFile sparse(there);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            QVERIFY(sparse.resize(qint64(2) << 30));
        }
        QElapsedTimer timer;
        timer.start();
        QVector<Store_Outcome> said;
        load(&said);
        QVERIFY(timer.elapsed() < 5000); // nothing read or waited on
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.first().status, Store_Status::Not_A_File);
        QCOMPARE(said.first().path, there);
        QCOMPARE(said.first().detail, detail);
        QCOMPARE(read_file(elsewhere), elsewhere_bytes);
        QVERIFY(works_afresh());
    }

    // A file at the database's name that SQLite cannot read is said once,
    // set aside as it was, and the memory starts afresh.
    void damaged_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("not a database") << "json" << int(SQLITE_NOTADB);
        QTest::newRow("damaged pages") << "pages" << int(SQLITE_CORRUPT);
    }
    void damaged()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(QFile::setPermissions(folder(), owner_only));
        if (kind == QLatin1String("json"))
            QVERIFY(write_file(database(), QByteArray("{\"places\":{}}").repeated(500)));
        else
            QVERIFY(testsupport::write_damaged_database(folder()));
        const QByteArray bytes = read_file(database());
        QVector<Store_Outcome> said;
        const Gateway_Store::Contents contents = load(&said);
        QVERIFY(contents.forecasts.isEmpty());
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.first().status, Store_Status::Damaged);
        QCOMPARE(said.first().code & 0xff, code);
        QCOMPARE(said.first().detail, QStringLiteral("set aside as memory.sqlite.set-aside"));
        QCOMPARE(read_file(aside()), bytes);
        QVERIFY(works_afresh());
    }

    // A database another version of the program made is left exactly as it
    // is; the service runs without memory and writes nothing.
    void unknown_schema_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::newRow("a newer version") << QByteArray("CREATE TABLE places(x); PRAGMA user_version = 2");
        QTest::newRow("no version, tables of its own") << QByteArray("CREATE TABLE things(x)");
    }
    void unknown_schema()
    {
        QFETCH(QByteArray, sql);
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(QFile::setPermissions(folder(), owner_only));
        QVERIFY(testsupport::memory_exec(database(), sql.constData()));
        const QByteArray bytes = read_file(database());
        {
            Gateway_Store store(folder());
            const QVector<Store_Outcome> said = store.load().outcomes;
            QCOMPARE(said.size(), 1);
            QCOMPARE(said.first().status, Store_Status::Unknown_Schema);
            QVERIFY(!store.writes());
            store.put_forecast(QStringLiteral("1,1"), forecast(t0));
            QVERIFY(!store.flush());
        }
        QCOMPARE(read_file(database()), bytes);
        QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{QStringLiteral("memory.sqlite")});
    }

    // The earlier version's files are removed at the first start, said
    // once, and never read.
    void old_files_removed()
    {
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(QFile::setPermissions(folder(), owner_only));
        for (const char *name : {"places.json", "forecasts.json", "lock"})
            QVERIFY(write_file(QDir(folder()).filePath(QLatin1String(name)),
                               "{\"format\":\"zorvane-open-meteo-places\",\"version\":1,\"places\":{\"上海\":{}}}"));
        QVector<Store_Outcome> said;
        QVERIFY(load(&said).places.isEmpty());
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.first().status, Store_Status::Old_Files);
        QCOMPARE(said.first().detail, QStringLiteral("places.json, forecasts.json, lock"));
        QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{QStringLiteral("memory.sqlite")});
        load(&said);
        QVERIFY(said.isEmpty());
    }

    // What the store makes is its owner's alone, whatever the umask: the
    // folder 0700, the database and the -wal and -shm SQLite makes beside
    // it 0600.
    void modes_under_umask_000()
    {
        const mode_t old_umask = ::umask(0);
        {
            Gateway_Store store(folder());
            store.load();
            store.put_forecast(QStringLiteral("1,1"), forecast(t0));
        }
        // The -wal and -shm are there while a connection is open.
        testsupport::Other_Writer other(database());
        ::umask(old_umask);
        QVERIFY(other.held());
        QCOMPARE(mode_of(folder()), mode_t(0700));
        for (const char *tail : {"", "-wal", "-shm"})
            QCOMPARE(mode_of(database() + QLatin1String(tail)), mode_t(0600));
        QCOMPARE(other.value("SELECT count(*) FROM forecasts").toLongLong(), 1);
    }

    // Another service writing: puts return at once, the busy database is
    // said once it has stayed busy a second, once however long, and tried
    // again until free. At exit it is tried for a second, then said lost.
    void busy_elsewhere()
    {
        {
            Gateway_Store first(folder());
            first.load();
        }
        testsupport::Other_Writer other(database());
        QVERIFY(other.held());
        Gateway_Store store(folder());
        QVERIFY(store.load().outcomes.isEmpty()); // reading is never blocked by a writer
        QSignalSpy said(&store, &Gateway_Store::write_said);
        QElapsedTimer timer;
        timer.start();
        store.put_place(QStringLiteral("上海"), found(t0));
        QVERIFY(timer.elapsed() < 100);
        testsupport::settle(600);
        QCOMPARE(said.size(), 0);
        QVERIFY(wait_until([&] { return said.size() == 1; }, 5000));
        QCOMPARE(qvariant_cast<Store_Outcome>(said.first().first()).status, Store_Status::Busy);
        testsupport::settle(2500);
        QCOMPARE(said.size(), 1);
        timer.restart();
        const auto last = store.flush();
        QVERIFY(timer.elapsed() >= Gateway_Store::exit_busy_ms);
        QVERIFY(last && last->status == Store_Status::Busy && last->action == Store_Action::Exit);
        QVERIFY(store_log_line(*last).contains(QLatin1String("is lost")));
    }

    // Batches that come close together share the writer's connection and
    // its prepared statements, so a later batch must replace what an earlier
    // one wrote; once the writer is idle the connection is closed: no
    // descriptor of the database's files is left open (a read-only remount
    // needs that), and the close has checkpointed the WAL away.
    void connection_closed_when_idle()
    {
        const QString key = QStringLiteral("1,1");
        Gateway_Store store(folder());
        store.load();
        QCOMPARE(open_database_files(), 0); // the start's read is closed
        store.put_forecast(key, forecast(t0, "{\"first\":1}"));
        QVERIFY(wait_until([&] { return memory_value(database(), "SELECT count(*) FROM forecasts").toInt() == 1; }));
        QVERIFY(open_database_files() > 0);
        store.put_forecast(key, forecast(t0 + 1, "{\"second\":2}"));
        store.put_forecast(QStringLiteral("2,2"), forecast(t0 + 2));
        QVERIFY(wait_until([&] { return memory_value(database(), "SELECT count(*) FROM forecasts").toInt() == 2; }));
        QCOMPARE(memory_value(database(), "SELECT body FROM forecasts WHERE place = '1,1'").toByteArray(),
                 QByteArray("{\"second\":2}"));
        QVERIFY(wait_until([&] { return open_database_files() == 0; }, Gateway_Store::idle_close_ms + 5000));
        QVERIFY(!QFileInfo::exists(database() + QStringLiteral("-wal")));
        // The next write opens it again.
        store.put_forecast(QStringLiteral("3,3"), forecast(t0 + 3));
        QVERIFY(!store.flush());
        QCOMPARE(open_database_files(), 0);
        QCOMPARE(load().forecasts.size(), 3);
    }

    // A folder the walk refuses, or one its owner made read-only: no
    // writes, nothing made in it, and nothing said after the start, not even
    // at exit. A read-only one is still read.
    void unwritable_folder_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("with_database");
        QTest::addColumn<int>("status_number");
        const int read_only = int(QFile::ReadOwner | QFile::ExeOwner);
        const int open = int(owner_only | QFile::WriteGroup | QFile::ExeGroup | QFile::WriteOther | QFile::ExeOther);
        QTest::newRow("read-only, a database in it") << read_only << true << int(Store_Status::Read_Only);
        QTest::newRow("read-only, empty") << read_only << false << int(Store_Status::Read_Only);
        QTest::newRow("open to others' writing") << open << true << int(Store_Status::Refused);
    }
    void unwritable_folder()
    {
        QFETCH(int, mode);
        QFETCH(bool, with_database);
        QFETCH(int, status_number);
        const auto status = Store_Status(status_number);
        QVERIFY(QDir().mkpath(folder()));
        if (with_database) {
            Gateway_Store store(folder());
            store.load();
            store.put_place(QStringLiteral("上海"), found(t0));
        }
        QVERIFY(QFile::setPermissions(folder(), QFile::Permissions(mode)));
        const QStringList before = QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        Gateway_Store store(folder());
        const Gateway_Store::Contents contents = store.load();
        QCOMPARE(contents.outcomes.size(), 1);
        QCOMPARE(contents.outcomes.first().status, status);
        QCOMPARE(contents.places.contains(QStringLiteral("上海")), with_database && status == Store_Status::Read_Only);
        QVERIFY(!store.writes());
        QSignalSpy said(&store, &Gateway_Store::write_said);
        store.put_place(QStringLiteral("北京"), found(t0));
        testsupport::settle(200);
        QVERIFY(!store.flush());
        QCOMPARE(said.size(), 0);
        QVERIFY(!QFileInfo::exists(database()) || with_database);
        if (status == Store_Status::Refused)
            QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), before);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output has to be
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(Test_Gateway_Store)
#include "test_gateway_store.moc"
