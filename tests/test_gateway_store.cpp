// SPDX-License-Identifier: MIT
// The live source's memory across runs on a real folder: bad files of every
// kind, round trips and bounds, writers killed mid-write, two writers at
// once, the permissions of what it makes, a lock held by another, and what
// its writer says. (The files as bytes: test_store_format.cpp.)
#include "live/gateway_store.h"
#include "live/place_choice.h"
#include "util/test_data.h"
#include "util/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::read_file;
using testsupport::wait_until;

namespace {

// A fixed wall clock: 2027-01-15, far from any real file's times.
constexpr qint64 t0 = 1'800'000'000'000;

enum class Store_File { Places, Forecasts };
enum class Bad_File {
    Missing,
    Empty,
    Truncated,
    Corrupt,
    Repeated_Member,
    Oversized,
    Foreign_Json,
    Other_Format,
    Newer_Version,
    Symlink_Inside,
    Symlink_Outside,
    Fifo,
    Directory,
};

const char *file_name(Store_File file)
{
    return file == Store_File::Places ? "places.json" : "forecasts.json";
}

Gateway_Place shanghai()
{
    return read_search(open_meteo_fixture("search_shanghai.json")).candidates.value(0).place;
}

Gateway_Store::Place found(qint64 at, const QString &name = QStringLiteral("上海"))
{
    Gateway_Store::Place entry;
    entry.found = true;
    entry.place = shanghai();
    entry.place.name = name;
    entry.answered_at = at;
    return entry;
}

Gateway_Store::Place no_match(qint64 at)
{
    Gateway_Store::Place entry;
    entry.answered_at = at;
    return entry;
}

Gateway_Store::Forecast forecast(qint64 at)
{
    return {open_meteo_fixture("forecast_shanghai.json"), at};
}

void write_all(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QStringList temp_files(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.part-*")}, QDir::Files | QDir::System | QDir::Hidden);
}

// Every file read whole or not there yet: nothing refused, nothing dropped.
bool nothing_wrong(const Gateway_Store::Contents &contents)
{
    for (const Store_Outcome &o : contents.outcomes) {
        if (o.worth_saying())
            return false;
    }
    return true;
}

// What a load said about one file.
Store_Outcome outcome_of(const Gateway_Store::Contents &contents, Store_Part part)
{
    for (const Store_Outcome &o : contents.outcomes) {
        if (o.part == part)
            return o;
    }
    return contents.outcomes.value(0);
}

// A flush that left nothing unwritten.
bool flushed(Gateway_Store &store)
{
    const auto said = store.flush();
    return !said || said->ok();
}

int mode_of(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

Q_DECLARE_METATYPE(Store_File)
Q_DECLARE_METATYPE(Bad_File)
Q_DECLARE_METATYPE(Store_Status)
Q_DECLARE_METATYPE(Refusal)

class Test_Gateway_Store : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(state.isValid());
        QDir(state.path()).removeRecursively();
        QDir().mkpath(state.path());
    }

    // Each bad kind of file, in place of either file: the store starts
    // without that file's memory, keeps the other, says so in one line, and
    // the next put replaces the bad file with a good one.
    void bad_file_data()
    {
        QTest::addColumn<Store_File>("file");
        QTest::addColumn<Bad_File>("kind");
        QTest::addColumn<Store_Status>("status");
        QTest::addColumn<Refusal>("refusal");
        using S = Store_Status;
        const struct
        {
            const char *name;
            Bad_File kind;
            Store_Status status;
            Refusal refusal;
        } kinds[] = {
            {"missing", Bad_File::Missing, S::None_Yet, Refusal::None},
            {"empty", Bad_File::Empty, S::Refused, Refusal::Empty},
            {"truncated", Bad_File::Truncated, S::Refused, Refusal::Not_Json},
            {"corrupt", Bad_File::Corrupt, S::Refused, Refusal::Not_Json},
            {"repeated member", Bad_File::Repeated_Member, S::Refused, Refusal::Not_Json},
            {"oversized (sparse, 1 GiB)", Bad_File::Oversized, S::Refused, Refusal::Too_Large},
            {"other JSON", Bad_File::Foreign_Json, S::Refused, Refusal::Foreign},
            {"the other file's format", Bad_File::Other_Format, S::Refused, Refusal::Foreign},
            {"newer version", Bad_File::Newer_Version, S::Refused, Refusal::Newer_Version},
            {"symlink inside", Bad_File::Symlink_Inside, S::Refused, Refusal::Not_A_File},
            {"symlink outside", Bad_File::Symlink_Outside, S::Refused, Refusal::Not_A_File},
            {"FIFO", Bad_File::Fifo, S::Refused, Refusal::Not_A_File},
            {"directory", Bad_File::Directory, S::Refused, Refusal::Not_A_File},
        };
        for (Store_File file : {Store_File::Places, Store_File::Forecasts}) {
            for (const auto &kind : kinds)
                QTest::addRow("%s: %s", file_name(file), kind.name) << file << kind.kind << kind.status
                                                                   << kind.refusal;
        }
    }

    void bad_file()
    {
        QFETCH(Store_File, file);
        QFETCH(Bad_File, kind);
        QFETCH(Store_Status, status);
        QFETCH(Refusal, refusal);
        const QString dir = store().directory();
        {
            Gateway_Store good = store();
            good.load();
            QVERIFY(good.put_place(QStringLiteral("shanghai"), found(t0 - 1000)));
            QVERIFY(good.put_forecast(QStringLiteral("31.2222,121.4581"), forecast(t0 - 1000)));
            QVERIFY(flushed(good));
        }
        const QString bad = QDir(dir).filePath(QLatin1String(file_name(file)));
        const QString other = QDir(dir).filePath(
            QLatin1String(file_name(file == Store_File::Places ? Store_File::Forecasts : Store_File::Places)));
        const QByteArray good_bytes = read_file(bad);
        QTemporaryDir outside;
        const QString outside_file = QDir(outside.path()).filePath(QStringLiteral("secret.json"));
        write_all(outside_file, good_bytes);

        QVERIFY(QFile::remove(bad));
        switch (kind) {
        case Bad_File::Missing:
            break;
        case Bad_File::Empty:
            write_all(bad, {});
            break;
        case Bad_File::Truncated:
            write_all(bad, good_bytes.left(good_bytes.size() / 2));
            break;
        case Bad_File::Corrupt: {
            QByteArray bytes = good_bytes;
            bytes[bytes.size() / 2] = '\xff';
            bytes.insert(bytes.size() / 3, "\0}{", 3);
            write_all(bad, bytes);
            break;
        }
        case Bad_File::Repeated_Member:
            write_all(bad, QByteArray(good_bytes).replace("\"version\":1", "\"version\":1,\"version\":{}"));
            break;
        case Bad_File::Oversized: {
            QFile big(bad);
            QVERIFY(big.open(QIODevice::WriteOnly));
            QCOMPARE(big.write(good_bytes), qint64(good_bytes.size()));
            QVERIFY(big.resize(qint64(1) << 30)); // a hole: quick to make, slow to read whole
            break;
        }
        case Bad_File::Foreign_Json:
            write_all(bad, "{\"places\":{},\"forecasts\":{},\"version\":1}");
            break;
        case Bad_File::Other_Format:
            write_all(bad, read_file(other));
            break;
        case Bad_File::Newer_Version:
            write_all(bad, QByteArray(good_bytes).replace("\"version\":1", "\"version\":2"));
            break;
        case Bad_File::Symlink_Inside:
            QVERIFY(QFile::copy(other, QDir(dir).filePath(QStringLiteral("copy.json"))));
            QVERIFY(QFile::link(QStringLiteral("copy.json"), bad));
            break;
        case Bad_File::Symlink_Outside:
            QVERIFY(QFile::link(outside_file, bad));
            break;
        case Bad_File::Fifo:
            QCOMPARE(::mkfifo(QFile::encodeName(bad).constData(), 0600), 0);
            break;
        case Bad_File::Directory:
            QVERIFY(QDir().mkdir(bad));
            break;
        }

        Gateway_Store::Contents contents;
        Gateway_Store reader = store();
        contents = reader.load();
        const bool places_bad = file == Store_File::Places;
        QCOMPARE(contents.places.isEmpty(), places_bad);
        QCOMPARE(contents.forecasts.isEmpty(), !places_bad);
        // Said of the bad file, and only of it.
        const Store_Outcome said = outcome_of(contents, places_bad ? Store_Part::Places : Store_Part::Forecasts);
        QCOMPARE(said.status, status);
        QCOMPARE(said.refusal, refusal);
        QCOMPARE(said.path, bad);
        QCOMPARE(contents.worth_saying().size(), status == Store_Status::None_Yet ? 0 : 1);
        QVERIFY(!store_log_line(said).contains(QLatin1Char('\n')));

        // The next put replaces it with a good file that loads back.
        if (places_bad)
            QVERIFY(reader.put_place(QStringLiteral("beijing"), no_match(t0)));
        else
            QVERIFY(reader.put_forecast(QStringLiteral("39.9075,116.3972"), forecast(t0)));
        QVERIFY(flushed(reader));
        QVERIFY(QFileInfo(bad).isFile() && !QFileInfo(bad).isSymLink());
        QCOMPARE(mode_of(bad), 0600);
        const Gateway_Store::Contents again = store().load();
        QVERIFY(nothing_wrong(again));
        QCOMPARE(again.places.size(), 1);
        QCOMPARE(again.forecasts.size(), 1);
        QVERIFY(places_bad ? again.places.contains(QStringLiteral("beijing"))
                           : again.forecasts.contains(QStringLiteral("39.9075,116.3972")));
        // Nothing was read or written through a link.
        QCOMPARE(read_file(outside_file), good_bytes);
        QVERIFY(temp_files(dir).isEmpty());
    }

    // A lock file that is not a regular file is replaced, never followed.
    void bad_lock_file_data()
    {
        QTest::addColumn<Bad_File>("kind");
        QTest::newRow("symlink outside") << Bad_File::Symlink_Outside;
        QTest::newRow("FIFO") << Bad_File::Fifo;
        QTest::newRow("directory") << Bad_File::Directory;
    }

    void bad_lock_file()
    {
        QFETCH(Bad_File, kind);
        Gateway_Store writer = store();
        const QString lock = QDir(writer.directory()).filePath(QStringLiteral("lock"));
        QTemporaryDir outside;
        const QString outside_file = QDir(outside.path()).filePath(QStringLiteral("lock"));
        write_all(outside_file, "theirs");
        QVERIFY(QDir().mkpath(writer.directory()));
        if (kind == Bad_File::Symlink_Outside)
            QVERIFY(QFile::link(outside_file, lock));
        else if (kind == Bad_File::Fifo)
            QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
        else
            QVERIFY(QDir().mkdir(lock));
        writer.load();
        QVERIFY(writer.put_place(QStringLiteral("x"), no_match(t0)));
        QVERIFY(flushed(writer));
        QVERIFY(QFileInfo(lock).isFile() && !QFileInfo(lock).isSymLink());
        QCOMPARE(read_file(outside_file), QByteArray("theirs"));
        QVERIFY(store().load().places.contains(QStringLiteral("x")));
    }

    // A put that cannot be written (a full directory in the file's place,
    // which is not the store's to delete) is kept, said once, and written by
    // flush() once the way is clear; the other file is written meanwhile.
    void unwritten_put_flushed()
    {
        Gateway_Store writer = store();
        QSignalSpy said(&writer, &Gateway_Store::write_said);
        const QString path = QDir(writer.directory()).filePath(QStringLiteral("places.json"));
        QVERIFY(QDir().mkpath(QDir(path).filePath(QStringLiteral("theirs"))));
        QCOMPARE(outcome_of(writer.load(), Store_Part::Places).refusal, Refusal::Not_A_File);
        QVERIFY(writer.put_place(QStringLiteral("x"), no_match(t0 - 1)));
        QVERIFY(writer.put_forecast(QStringLiteral("k"), forecast(t0)));
        QVERIFY(wait_until([&] { return said.size() == 1; }));
        const auto failure = qvariant_cast<Store_Outcome>(said.first().first());
        QCOMPARE(failure.status, Store_Status::Refused);
        QCOMPARE(failure.refusal, Refusal::Directory_There);
        QCOMPARE(failure.part, Store_Part::Places);
        QCOMPARE(failure.action, Store_Action::Write);
        QVERIFY(QFileInfo::exists(QDir(path).filePath(QStringLiteral("theirs"))));
        // The forecast is the writer's next concern once the places have
        // failed, not necessarily done when that failure is said.
        const QString forecasts = QDir(writer.directory()).filePath(QStringLiteral("forecasts.json"));
        QVERIFY(wait_until([&] { return QFileInfo::exists(forecasts); }, 10000));
        // At exit a failure is said again: what it holds is lost then.
        const auto at_exit = writer.flush();
        QVERIFY(at_exit && at_exit->status == Store_Status::Refused && at_exit->action == Store_Action::Exit);
        QVERIFY(QDir(path).removeRecursively());
        const auto written = writer.flush();
        QVERIFY(written && written->ok());
        QVERIFY(!writer.flush()); // nothing more to say
        QCOMPARE(said.size(), 1);
        const Gateway_Store::Contents contents = store().load();
        QVERIFY(nothing_wrong(contents));
        QVERIFY(contents.places.contains(QStringLiteral("x")) && contents.forecasts.contains(QStringLiteral("k")));
    }

    // Another service holding the folder's lock: puts return at once, the
    // writer tries again every second and says so once, and once more when
    // the lock is free and everything is written.
    void lock_held_elsewhere()
    {
        Gateway_Store writer = store();
        QSignalSpy said(&writer, &Gateway_Store::write_said);
        writer.load();
        QVERIFY(QDir().mkpath(writer.directory()));
        const QByteArray lock = QFile::encodeName(QDir(writer.directory()).filePath(QStringLiteral("lock")));
        const int held = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 20; ++i)
            QVERIFY(writer.put_place(QStringLiteral("p%1").arg(i), no_match(t0 + i)));
        // Bounds a wait that would be a hang (the lock was once waited on for 2 s).
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(wait_until([&] { return said.size() == 1; }, 5000));
        QCOMPARE(qvariant_cast<Store_Outcome>(said.first().first()).status, Store_Status::Lock_Held);
        testsupport::settle(2500); // two more tries, nothing more said
        QCOMPARE(said.size(), 1);
        QVERIFY(!QFileInfo::exists(QDir(writer.directory()).filePath(QStringLiteral("places.json"))));
        ::close(held);
        QVERIFY(wait_until([&] { return said.size() == 2; }, 5000));
        QVERIFY(qvariant_cast<Store_Outcome>(said.at(1).first()).ok());
        QCOMPARE(store().load().places.size(), 20);
    }

    // Places found and not, and forecasts, come back as put; names are data,
    // whatever they hold.
    void round_trip()
    {
        Gateway_Store writer = store();
        QVERIFY(writer.load().places.isEmpty());
        const QString odd = QStringLiteral("../../etc/passwd\u0001\"\\ \u4e0a");
        QVERIFY(writer.put_place(QStringLiteral("上海"), found(t0 - 5000)));
        QVERIFY(writer.put_place(odd, found(t0 - 4000, odd)));
        QVERIFY(writer.put_place(QStringLiteral("nowhere"), no_match(t0 - 3000)));
        QVERIFY(writer.put_forecast(QStringLiteral("31.2222,121.4581"), forecast(t0 - 2000)));
        // An older answer does not replace a newer one; a newer one does.
        QVERIFY(writer.put_place(QStringLiteral("nowhere"), no_match(t0 - 9000)));
        QVERIFY(writer.put_forecast(QStringLiteral("31.2222,121.4581"), forecast(t0 - 1000)));
        QVERIFY(flushed(writer));

        const Gateway_Store::Contents contents = store().load();
        QVERIFY(nothing_wrong(contents));
        QCOMPARE(contents.places.size(), 3);
        const Gateway_Store::Place city = contents.places.value(QStringLiteral("上海"));
        const Gateway_Place expected = shanghai();
        QVERIFY(city.found);
        QCOMPARE(city.answered_at, t0 - 5000);
        QCOMPARE(city.place.name, QStringLiteral("上海"));
        QCOMPARE(city.place.latitude, expected.latitude);
        QCOMPARE(city.place.longitude, expected.longitude);
        QCOMPARE(city.place.timezone, expected.timezone);
        QCOMPARE(city.place.country, expected.country);
        QCOMPARE(city.place.admin1, expected.admin1);
        QCOMPARE(contents.places.value(odd).place.name, odd);
        QVERIFY(!contents.places.value(QStringLiteral("nowhere")).found);
        QCOMPARE(contents.places.value(QStringLiteral("nowhere")).answered_at, t0 - 3000);
        QCOMPARE(contents.forecasts.size(), 1);
        const Gateway_Store::Forecast weather = contents.forecasts.value(QStringLiteral("31.2222,121.4581"));
        QCOMPARE(weather.fetched_at, t0 - 1000);
        QCOMPARE(weather.body, open_meteo_fixture("forecast_shanghai.json"));
        QCOMPARE(QDir(writer.directory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
                 QStringList({QStringLiteral("forecasts.json"), QStringLiteral("lock"), QStringLiteral("places.json")}));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/passwd\u0001")));
    }

    // Entries dated ahead of the clock (a run whose clock was ahead) are
    // kept with their times, read and written again, for the gateway to
    // judge; only the bounds drop anything.
    void future_times_kept()
    {
        const qint64 future = QDateTime::currentMSecsSinceEpoch() + 365LL * 24 * 3600 * 1000;
        {
            Gateway_Store ahead = store();
            ahead.load();
            QVERIFY(ahead.put_place(QStringLiteral("shanghai"), found(future)));
            QVERIFY(ahead.put_forecast(QStringLiteral("31.2222,121.4581"), forecast(future)));
            QVERIFY(flushed(ahead));
        }
        Gateway_Store next = store();
        const Gateway_Store::Contents contents = next.load();
        QVERIFY(nothing_wrong(contents));
        QCOMPARE(contents.places.value(QStringLiteral("shanghai")).answered_at, future);
        QCOMPARE(contents.forecasts.value(QStringLiteral("31.2222,121.4581")).fetched_at, future);
        QVERIFY(next.put_place(QStringLiteral("beijing"), no_match(t0)));
        QVERIFY(flushed(next));
        const Gateway_Store::Contents again = store().load();
        QCOMPARE(again.places.size(), 2);
        QCOMPARE(again.places.value(QStringLiteral("shanghai")).answered_at, future);
        QCOMPARE(again.forecasts.size(), 1);
    }

    // What a put refuses never reaches the file.
    void put_refuses_invalid()
    {
        Gateway_Store writer = store();
        writer.load();
        Gateway_Store::Place bad = found(t0);
        bad.place.latitude = std::numeric_limits<double>::quiet_NaN();
        QVERIFY(!writer.put_place(QStringLiteral("a"), bad));
        QVERIFY(!writer.put_place(QStringLiteral("a"), found(t0, QString())));
        QVERIFY(!writer.put_place(QString(), no_match(t0)));
        QVERIFY(!writer.put_place(QString(store_bounds::max_text_chars + 1, QLatin1Char('a')), no_match(t0)));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {"{\"a\":1,\"a\":2}", t0}));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {"{\"a\":\"\xff\"}", t0}));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {"not json", t0}));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {open_meteo_fixture("forecast_shanghai.json"), -1}));
        QVERIFY(!writer.flush());
        QVERIFY(!QFileInfo::exists(QDir(writer.directory()).filePath(QStringLiteral("places.json"))));
        QVERIFY(!QFileInfo::exists(QDir(writer.directory()).filePath(QStringLiteral("forecasts.json"))));
    }

    // 1025 places: the oldest goes, whether the file held them all or a put
    // brings the 1025th.
    void place_count_bound()
    {
        QByteArray entries;
        for (int i = 0; i < store_bounds::max_places + 1; ++i)
            entries += (i ? "," : "") + QByteArray("\"p") + QByteArray::number(i)
                + "\":{\"answered_at\":" + QByteArray::number(t0 - 100000 + i) + ",\"found\":false}";
        const QString dir = store().directory();
        QVERIFY(QDir().mkpath(dir));
        const QString path = QDir(dir).filePath(QStringLiteral("places.json"));
        write_all(path, "{\"format\":\"zorvane-open-meteo-places\",\"version\":1,\"places\":{" + entries + "}}");
        Gateway_Store writer = store();
        const Gateway_Store::Contents contents = writer.load();
        QCOMPARE(contents.places.size(), store_bounds::max_places);
        QVERIFY(!contents.places.contains(QStringLiteral("p0")));
        QVERIFY(contents.places.contains(QStringLiteral("p1")));

        QCOMPARE(outcome_of(contents, Store_Part::Places).dropped, 1);

        QVERIFY(writer.put_place(QStringLiteral("newest"), no_match(t0)));
        QVERIFY(flushed(writer));
        const Gateway_Store::Contents after = store().load();
        QVERIFY(nothing_wrong(after));
        QCOMPARE(after.places.size(), store_bounds::max_places);
        QVERIFY(!after.places.contains(QStringLiteral("p1")));
        QVERIFY(after.places.contains(QStringLiteral("p2")) && after.places.contains(QStringLiteral("newest")));
    }

    // Forecasts near the body bound: the file stays within its megabytes by
    // dropping the oldest.
    void forecast_byte_bound()
    {
        const QByteArray body = "{\"pad\":\"" + QByteArray(store_bounds::max_body_bytes - 20, 'x') + "\"}";
        const int fit = int(store_bounds::max_forecasts_file_bytes / body.size());
        Gateway_Store writer = store();
        writer.load();
        for (int i = 0; i <= fit; ++i)
            QVERIFY(writer.put_forecast(QStringLiteral("k%1").arg(i), {body, t0 - 1000 + i}));
        QVERIFY(flushed(writer));
        const QString path = QDir(writer.directory()).filePath(QStringLiteral("forecasts.json"));
        QVERIFY(QFileInfo(path).size() <= store_bounds::max_forecasts_file_bytes);
        const Gateway_Store::Contents contents = store().load();
        QVERIFY(nothing_wrong(contents));
        QVERIFY(contents.forecasts.size() < fit + 1 && contents.forecasts.size() >= fit - 1);
        QVERIFY(!contents.forecasts.contains(QStringLiteral("k0")));
        QVERIFY(contents.forecasts.contains(QStringLiteral("k%1").arg(fit)));
        QCOMPARE(contents.forecasts.value(QStringLiteral("k%1").arg(fit)).body, body);
    }

    // A writer killed from outside at whatever moment, however far its
    // replacement of a file got: every load sees a whole file holding every
    // put that had been flushed, and the temporary file it left goes with
    // the next write.
    void killed_writer()
    {
        const QString dir = store().directory();
        const QString progress = QDir(state.path()).filePath(QStringLiteral("progress"));
        for (int round = 0; round < 12; ++round) {
            QFile::remove(progress);
            const pid_t pid = ::fork();
            if (pid == 0) {
                Gateway_Store writer = store();
                writer.load();
                for (int i = 0;; ++i) {
                    const QString key = QStringLiteral("r%1-%2").arg(round).arg(i);
                    if (!writer.put_place(key, no_match(t0 - 100000 + round * 1000 + i))
                        || !writer.put_forecast(key, forecast(t0 - 100000 + round * 1000 + i))
                        || !flushed(writer))
                        ::_exit(3);
                    // Which puts had returned when it died.
                    QFile note(progress);
                    if (note.open(QIODevice::WriteOnly | QIODevice::Append))
                        note.write(QByteArray::number(i) + '\n');
                }
            }
            QTest::qSleep(20 + round * 7);
            QCOMPARE(::kill(pid, SIGKILL), 0);
            int status = 0;
            ::waitpid(pid, &status, 0);
            QVERIFY(WIFSIGNALED(status));

            const Gateway_Store::Contents contents = store().load();
            QVERIFY(nothing_wrong(contents));
            const QList<QByteArray> done = read_file(progress).split('\n');
            for (const QByteArray &i : done) {
                if (i.isEmpty())
                    continue;
                const QString key = QStringLiteral("r%1-%2").arg(round).arg(QString::fromLatin1(i));
                QVERIFY2(contents.places.contains(key) && contents.forecasts.contains(key), qPrintable(key));
            }
        }
        Gateway_Store last = store();
        QVERIFY(last.put_place(QStringLiteral("last"), no_match(t0)));
        QVERIFY(flushed(last));
        QVERIFY(temp_files(dir).isEmpty());
    }

    // Two services on one folder, putting different and the same keys at
    // once: every key stays, and for a shared key the newest time wins.
    void two_writers()
    {
        constexpr int puts = 40;
        constexpr int shared = 5;
        const auto writer = [this](int child) {
            return [this, child] {
                qint64 time = t0 - 100000;
                Gateway_Store one(state.path());
                one.load();
                for (int i = 0; i < puts; ++i) {
                    time = t0 - 100000 + 2 * i + child;
                    const QString own = QStringLiteral("w%1-%2").arg(child).arg(i);
                    const QString both = QStringLiteral("shared-%1").arg(i % shared);
                    if (!one.put_place(own, no_match(time))
                        || !one.put_place(both, found(time, QStringLiteral("from %1").arg(child)))
                        || !one.put_forecast(both, forecast(time)))
                        ::_exit(3);
                    // Time for the writer to write some of them on its own.
                    if (i % 4 == 0)
                        QTest::qSleep(10);
                }
                if (const auto said = one.flush(); said && !said->ok()) {
                    qWarning("%s", qPrintable(store_log_line(*said)));
                    ::_exit(4);
                }
            };
        };
        pid_t pids[2];
        for (int child = 0; child < 2; ++child) {
            pids[child] = ::fork();
            if (pids[child] == 0) {
                writer(child)();
                ::_exit(0);
            }
        }
        for (pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const Gateway_Store::Contents contents = store().load();
        QVERIFY(nothing_wrong(contents));
        QCOMPARE(contents.places.size(), 2 * puts + shared);
        for (int child = 0; child < 2; ++child) {
            for (int i = 0; i < puts; ++i)
                QVERIFY(contents.places.contains(QStringLiteral("w%1-%2").arg(child).arg(i)));
        }
        QCOMPARE(contents.forecasts.size(), shared);
        for (int k = 0; k < shared; ++k) {
            const QString key = QStringLiteral("shared-%1").arg(k);
            const int last = puts - shared + k; // the last i with i % shared == k
            const qint64 newest = t0 - 100000 + 2 * last + 1;
            QCOMPARE(contents.places.value(key).answered_at, newest);
            QCOMPARE(contents.places.value(key).place.name, QStringLiteral("from 1"));
            QCOMPARE(contents.forecasts.value(key).fetched_at, newest);
        }
    }

    // The folder 0700 (a wider one of ours tightened), its files 0600,
    // whatever the umask; a folder open to others' writing is refused.
    void permissions()
    {
        const QString nested = QDir(state.path()).filePath(QStringLiteral("a/b"));
        const mode_t old_umask = ::umask(0);
        Gateway_Store writer(nested);
        writer.load();
        QVERIFY(writer.put_place(QStringLiteral("x"), no_match(t0)));
        QVERIFY(writer.put_forecast(QStringLiteral("x"), forecast(t0)));
        QVERIFY(flushed(writer));
        ::umask(old_umask);
        QCOMPARE(mode_of(QDir(state.path()).filePath(QStringLiteral("a"))), 0700);
        QCOMPARE(mode_of(nested), 0700);
        QCOMPARE(mode_of(writer.directory()), 0700);
        for (const char *name : {"places.json", "forecasts.json", "lock"})
            QCOMPARE(mode_of(QDir(writer.directory()).filePath(QLatin1String(name))), 0600);

        QVERIFY(::chmod(QFile::encodeName(writer.directory()).constData(), 0755) == 0);
        QVERIFY(nothing_wrong(store(nested).load()));
        QCOMPARE(mode_of(writer.directory()), 0700);

        // A folder others may write to is refused (files/private_folder.h
        // decides); nothing is read or written there.
        const QString open = QDir(state.path()).filePath(QStringLiteral("open"));
        const QString open_memory = QDir(open).filePath(QLatin1String(Gateway_Store::folder));
        QVERIFY(QDir().mkpath(open_memory));
        QVERIFY(::chmod(QFile::encodeName(open_memory).constData(), 0777) == 0);
        Gateway_Store refused = store(open);
        const Gateway_Store::Contents contents = refused.load();
        QCOMPARE(contents.outcomes.size(), 1);
        QCOMPARE(contents.outcomes.first().part, Store_Part::Folder);
        QCOMPARE(contents.outcomes.first().refusal, Refusal::Open_To_Others);
        QVERIFY(refused.put_place(QStringLiteral("x"), no_match(t0)));
        QVERIFY(!flushed(refused));
        QVERIFY(QDir(open_memory).isEmpty());
    }

private:
    Gateway_Store store(const QString &dir = {})
    {
        return Gateway_Store(dir.isEmpty() ? state.path() : dir);
    }

    QTemporaryDir state;
};

QTEST_GUILESS_MAIN(Test_Gateway_Store)
#include "test_gateway_store.moc"
