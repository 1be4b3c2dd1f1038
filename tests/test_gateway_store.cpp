// SPDX-License-Identifier: MIT
// The live source's memory across runs on a real folder: bad files of every
// kind, round trips and bounds, writers killed mid-write, two writers at
// once, and the permissions of what it makes.
#include "live/gateway_store.h"
#include "util/test_data.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::read_file;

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
    Gateway_Place place;
    read_place(open_meteo_fixture("search_shanghai.json"), &place);
    return place;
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
    return QDir(dir).entryList({QStringLiteral("*.tmp.*")}, QDir::Files | QDir::System | QDir::Hidden);
}

// Nothing said but that a file is not there yet.
bool nothing_wrong(const QString &problem)
{
    return !problem.contains(QLatin1String("refused")) && !problem.contains(QLatin1String("dropped"))
        && !problem.contains(QLatin1String("no memory"));
}

int mode_of(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Runs body in a child process and waits for it; its exit status.
int in_child(const std::function<void()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace

Q_DECLARE_METATYPE(Store_File)
Q_DECLARE_METATYPE(Bad_File)
Q_DECLARE_METATYPE(Gateway_Store::Write_Step)

class Test_Gateway_Store : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        now = t0;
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
        QTest::addColumn<QString>("said");
        const struct
        {
            const char *name;
            Bad_File kind;
            const char *said;
        } kinds[] = {
            {"missing", Bad_File::Missing, "none yet"},
            {"empty", Bad_File::Empty, "empty"},
            {"truncated", Bad_File::Truncated, "not JSON it can read"},
            {"corrupt", Bad_File::Corrupt, "not JSON it can read"},
            {"repeated member", Bad_File::Repeated_Member, "not JSON it can read"},
            {"oversized (sparse, 1 GiB)", Bad_File::Oversized, "larger than its bound"},
            {"other JSON", Bad_File::Foreign_Json, "not a zorvane-open-meteo-"},
            {"the other file's format", Bad_File::Other_Format, "not a zorvane-open-meteo-"},
            {"newer version", Bad_File::Newer_Version, "from a newer version (format version 2"},
            {"symlink inside", Bad_File::Symlink_Inside, "a symbolic link"},
            {"symlink outside", Bad_File::Symlink_Outside, "a symbolic link"},
            {"FIFO", Bad_File::Fifo, "a FIFO"},
            {"directory", Bad_File::Directory, "a directory"},
        };
        for (Store_File file : {Store_File::Places, Store_File::Forecasts}) {
            for (const auto &kind : kinds)
                QTest::addRow("%s: %s", file_name(file), kind.name)
                    << file << kind.kind << QString::fromLatin1(kind.said);
        }
    }

    void bad_file()
    {
        QFETCH(Store_File, file);
        QFETCH(Bad_File, kind);
        QFETCH(QString, said);
        const QString dir = store().directory();
        {
            Gateway_Store good = store();
            good.load();
            QVERIFY(good.put_place(QStringLiteral("shanghai"), found(t0 - 1000)));
            QVERIFY(good.put_forecast(QStringLiteral("31.2222,121.4581"), forecast(t0 - 1000)));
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
        // One line, naming the bad file and why, and only that file.
        QVERIFY2(contents.problem.contains(bad) && contents.problem.contains(said), qPrintable(contents.problem));
        QVERIFY(!contents.problem.contains(other));
        QVERIFY(!contents.problem.contains(QLatin1Char('\n')));

        // The next put replaces it with a good file that loads back.
        if (places_bad)
            QVERIFY(reader.put_place(QStringLiteral("beijing"), no_match(t0)));
        else
            QVERIFY(reader.put_forecast(QStringLiteral("39.9075,116.3972"), forecast(t0)));
        QVERIFY(QFileInfo(bad).isFile() && !QFileInfo(bad).isSymLink());
        QCOMPARE(mode_of(bad), 0600);
        const Gateway_Store::Contents again = store().load();
        QVERIFY2(again.problem.isEmpty(), qPrintable(again.problem));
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
        QVERIFY(QFileInfo(lock).isFile() && !QFileInfo(lock).isSymLink());
        QCOMPARE(read_file(outside_file), QByteArray("theirs"));
        QVERIFY(store().load().places.contains(QStringLiteral("x")));
    }

    // A put that cannot be written (a full directory in the file's place,
    // which is not the store's to delete) is kept and written by flush()
    // once the way is clear.
    void unwritten_put_flushed()
    {
        Gateway_Store writer = store();
        const QString path = QDir(writer.directory()).filePath(QStringLiteral("places.json"));
        QVERIFY(QDir().mkpath(QDir(path).filePath(QStringLiteral("theirs"))));
        QVERIFY(writer.load().problem.contains(QLatin1String("a directory")));
        QVERIFY(!writer.put_place(QStringLiteral("x"), no_match(t0 - 1)));
        QVERIFY(writer.put_forecast(QStringLiteral("k"), forecast(t0)));
        QVERIFY(QFileInfo::exists(QDir(path).filePath(QStringLiteral("theirs"))));
        QVERIFY(!writer.flush());
        QVERIFY(QDir(path).removeRecursively());
        QVERIFY(writer.flush());
        const Gateway_Store::Contents contents = store().load();
        QVERIFY2(contents.problem.isEmpty(), qPrintable(contents.problem));
        QVERIFY(contents.places.contains(QStringLiteral("x")) && contents.forecasts.contains(QStringLiteral("k")));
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

        const Gateway_Store::Contents contents = store().load();
        QVERIFY2(contents.problem.isEmpty(), qPrintable(contents.problem));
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

    // A file with one bad entry among good ones: that entry is dropped, the
    // rest kept, and the load says how many went.
    void invalid_entry_data()
    {
        QTest::addColumn<Store_File>("file");
        QTest::addColumn<QByteArray>("entry");
        const QByteArray place = "\"found\":true,\"name\":\"x\",\"latitude\":1,\"longitude\":2,"
                                 "\"timezone\":\"\",\"country\":\"\",\"admin1\":\"\"";
        const QByteArray at = "\"answered_at\":1799999999000";
        const auto places = [&](const char *name, const QByteArray &entry) {
            QTest::newRow(name) << Store_File::Places << entry;
        };
        places("latitude beyond 90", "\"k\":{" + at + ",\"found\":true,\"name\":\"x\",\"latitude\":90.5,"
                                     "\"longitude\":2,\"timezone\":\"\",\"country\":\"\",\"admin1\":\"\"}");
        places("longitude beyond 180", "\"k\":{" + at + ",\"found\":true,\"name\":\"x\",\"latitude\":1,"
                                       "\"longitude\":-180.01,\"timezone\":\"\",\"country\":\"\",\"admin1\":\"\"}");
        places("latitude as text", "\"k\":{" + at + ",\"found\":true,\"name\":\"x\",\"latitude\":\"1\","
                                   "\"longitude\":2,\"timezone\":\"\",\"country\":\"\",\"admin1\":\"\"}");
        places("found place without a name", "\"k\":{" + at + ",\"found\":true,\"latitude\":1,"
                                             "\"longitude\":2,\"timezone\":\"\",\"country\":\"\",\"admin1\":\"\"}");
        places("name too long", "\"k\":{" + at + "," + QByteArray(place).replace("\"x\"", "\"" + QByteArray(257, 'n') + "\"") + "}");
        places("key too long", "\"" + QByteArray(257, 'k') + "\":{" + at + ",\"found\":false}");
        places("empty key", "\"\":{" + at + ",\"found\":false}");
        places("found not a boolean", "\"k\":{" + at + ",\"found\":1}");
        places("time in the future", "\"k\":{\"answered_at\":1800000301000,\"found\":false}");
        places("negative time", "\"k\":{\"answered_at\":-1,\"found\":false}");
        places("fractional time", "\"k\":{\"answered_at\":1799999999000.5,\"found\":false}");
        places("time beyond 2^53", "\"k\":{\"answered_at\":1e300,\"found\":false}");
        places("entry not an object", "\"k\":[1]");
        const QByteArray fetched = "\"fetched_at\":1799999999000";
        const auto forecasts = [&](const char *name, const QByteArray &entry) {
            QTest::newRow(name) << Store_File::Forecasts << entry;
        };
        forecasts("body not JSON", "\"k\":{" + fetched + ",\"body\":\"{\\\"a\\\":\"}");
        forecasts("body an array", "\"k\":{" + fetched + ",\"body\":\"[1]\"}");
        forecasts("body repeats a member", "\"k\":{" + fetched + ",\"body\":\"{\\\"a\\\":{},\\\"a\\\":{}}\"}");
        forecasts("body beyond its bound",
                  "\"k\":{" + fetched + ",\"body\":\"{\\\"a\\\":\\\"" + QByteArray(Gateway_Store::max_body_bytes, 'a') + "\\\"}\"}");
        forecasts("body not text", "\"k\":{" + fetched + ",\"body\":{}}");
        forecasts("no time", "\"k\":{\"body\":\"{}\"}");
    }

    void invalid_entry()
    {
        QFETCH(Store_File, file);
        QFETCH(QByteArray, entry);
        const bool places = file == Store_File::Places;
        const QByteArray good = places ? "\"good\":{\"answered_at\":1799999999000,\"found\":false}"
                                       : "\"good\":{\"fetched_at\":1799999999000,\"body\":\"{}\"}";
        const QByteArray text = "{\"format\":\"zorvane-open-meteo-" + QByteArray(places ? "places" : "forecasts")
            + "\",\"version\":1,\"" + (places ? "places" : "forecasts") + "\":{" + good + "," + entry + "}}";
        const QString dir = store().directory();
        QVERIFY(QDir().mkpath(dir));
        write_all(QDir(dir).filePath(QLatin1String(file_name(file))), text);
        const Gateway_Store::Contents contents = store().load();
        QVERIFY2(contents.problem.contains(QLatin1String(": 1 entries dropped")), qPrintable(contents.problem));
        QCOMPARE(places ? contents.places.keys() : contents.forecasts.keys(), QStringList{QStringLiteral("good")});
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
        QVERIFY(!writer.put_place(QStringLiteral("a"), no_match(t0 + Gateway_Store::max_clock_skew_ms + 1)));
        QVERIFY(!writer.put_place(QString(), no_match(t0)));
        QVERIFY(!writer.put_place(QString(Gateway_Store::max_text_chars + 1, QLatin1Char('a')), no_match(t0)));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {"{\"a\":1,\"a\":2}", t0}));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {"{\"a\":\"\xff\"}", t0}));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {"not json", t0}));
        QVERIFY(!writer.put_forecast(QStringLiteral("k"), {open_meteo_fixture("forecast_shanghai.json"), -1}));
        QVERIFY(!QFileInfo::exists(QDir(writer.directory()).filePath(QStringLiteral("places.json"))));
        QVERIFY(!QFileInfo::exists(QDir(writer.directory()).filePath(QStringLiteral("forecasts.json"))));
    }

    // 1025 places: the oldest goes, whether the file held them all or a put
    // brings the 1025th.
    void place_count_bound()
    {
        QByteArray entries;
        for (int i = 0; i < Gateway_Store::max_places + 1; ++i)
            entries += (i ? "," : "") + QByteArray("\"p") + QByteArray::number(i)
                + "\":{\"answered_at\":" + QByteArray::number(t0 - 100000 + i) + ",\"found\":false}";
        const QString dir = store().directory();
        QVERIFY(QDir().mkpath(dir));
        const QString path = QDir(dir).filePath(QStringLiteral("places.json"));
        write_all(path, "{\"format\":\"zorvane-open-meteo-places\",\"version\":1,\"places\":{" + entries + "}}");
        Gateway_Store writer = store();
        const Gateway_Store::Contents contents = writer.load();
        QCOMPARE(contents.places.size(), Gateway_Store::max_places);
        QVERIFY(!contents.places.contains(QStringLiteral("p0")));
        QVERIFY(contents.places.contains(QStringLiteral("p1")));

        QVERIFY(writer.put_place(QStringLiteral("newest"), no_match(t0)));
        const Gateway_Store::Contents after = store().load();
        QVERIFY2(nothing_wrong(after.problem), qPrintable(after.problem));
        QCOMPARE(after.places.size(), Gateway_Store::max_places);
        QVERIFY(!after.places.contains(QStringLiteral("p1")));
        QVERIFY(after.places.contains(QStringLiteral("p2")) && after.places.contains(QStringLiteral("newest")));
    }

    // Forecasts near the body bound: the file stays within its megabytes by
    // dropping the oldest.
    void forecast_byte_bound()
    {
        const QByteArray body = "{\"pad\":\"" + QByteArray(Gateway_Store::max_body_bytes - 20, 'x') + "\"}";
        const int fit = int(Gateway_Store::max_forecasts_file_bytes / body.size());
        Gateway_Store writer = store();
        writer.load();
        for (int i = 0; i <= fit; ++i)
            QVERIFY(writer.put_forecast(QStringLiteral("k%1").arg(i), {body, t0 - 1000 + i}));
        const QString path = QDir(writer.directory()).filePath(QStringLiteral("forecasts.json"));
        QVERIFY(QFileInfo(path).size() <= Gateway_Store::max_forecasts_file_bytes);
        const Gateway_Store::Contents contents = store().load();
        QVERIFY2(nothing_wrong(contents.problem), qPrintable(contents.problem));
        QVERIFY(contents.forecasts.size() < fit + 1 && contents.forecasts.size() >= fit - 1);
        QVERIFY(!contents.forecasts.contains(QStringLiteral("k0")));
        QVERIFY(contents.forecasts.contains(QStringLiteral("k%1").arg(fit)));
        QCOMPARE(contents.forecasts.value(QStringLiteral("k%1").arg(fit)).body, body);
    }

    // A writer that dies at any step of a replacement leaves the old file or
    // the new one, never a mix; its temporary file goes with the next write.
    void interrupted_write_data()
    {
        QTest::addColumn<Store_File>("file");
        QTest::addColumn<Gateway_Store::Write_Step>("step");
        QTest::addColumn<bool>("new_visible");
        using Step = Gateway_Store::Write_Step;
        for (Store_File file : {Store_File::Places, Store_File::Forecasts}) {
            QTest::addRow("%s: temp created", file_name(file)) << file << Step::Temp_Created << false;
            QTest::addRow("%s: half written", file_name(file)) << file << Step::Half_Written << false;
            QTest::addRow("%s: written", file_name(file)) << file << Step::Written << false;
            QTest::addRow("%s: synced", file_name(file)) << file << Step::Synced << false;
            QTest::addRow("%s: renamed", file_name(file)) << file << Step::Renamed << true;
        }
    }

    void interrupted_write()
    {
        QFETCH(Store_File, file);
        QFETCH(Gateway_Store::Write_Step, step);
        QFETCH(bool, new_visible);
        const bool places = file == Store_File::Places;
        const auto put = [places](Gateway_Store &store, const QString &key, qint64 at) {
            return places ? store.put_place(key, found(at)) : store.put_forecast(key, forecast(at));
        };
        {
            Gateway_Store writer = store();
            writer.load();
            QVERIFY(put(writer, QStringLiteral("old"), t0 - 2000));
        }
        const int status = in_child([&] {
            Gateway_Store writer = store();
            writer.load();
            writer.set_write_hook([step](Gateway_Store::Write_Step at) {
                if (at == step)
                    ::_exit(7);
            });
            put(writer, QStringLiteral("new"), t0 - 1000);
        });
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 7);

        Gateway_Store reader = store();
        const Gateway_Store::Contents contents = reader.load();
        QVERIFY2(nothing_wrong(contents.problem), qPrintable(contents.problem));
        const QStringList keys = places ? contents.places.keys() : contents.forecasts.keys();
        QCOMPARE(keys.contains(QStringLiteral("old")), true);
        QCOMPARE(keys.contains(QStringLiteral("new")), new_visible);
        QCOMPARE(keys.size(), new_visible ? 2 : 1);
        QCOMPARE(temp_files(reader.directory()).size(), new_visible ? 0 : 1);
        QVERIFY(put(reader, QStringLiteral("later"), t0));
        QVERIFY(temp_files(reader.directory()).isEmpty());
    }

    // The same, killed from outside at whatever moment: every load sees a
    // whole file holding every put that had returned.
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
                        || !writer.put_forecast(key, forecast(t0 - 100000 + round * 1000 + i)))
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
            QVERIFY2(nothing_wrong(contents.problem), qPrintable(contents.problem));
            const QList<QByteArray> done = read_file(progress).split('\n');
            for (const QByteArray &i : done) {
                if (i.isEmpty())
                    continue;
                const QString key = QStringLiteral("r%1-%2").arg(round).arg(QString::fromLatin1(i));
                QVERIFY2(contents.places.contains(key) && contents.forecasts.contains(key), qPrintable(key));
            }
        }
        QVERIFY(store().put_place(QStringLiteral("last"), no_match(t0)));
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
                Gateway_Store one(state.path(), [&time] { return time + 1; });
                one.load();
                for (int i = 0; i < puts; ++i) {
                    time = t0 - 100000 + 2 * i + child;
                    const QString own = QStringLiteral("w%1-%2").arg(child).arg(i);
                    const QString both = QStringLiteral("shared-%1").arg(i % shared);
                    if (!one.put_place(own, no_match(time))
                        || !one.put_place(both, found(time, QStringLiteral("from %1").arg(child)))
                        || !one.put_forecast(both, forecast(time)))
                        ::_exit(3);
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
        QVERIFY2(contents.problem.isEmpty(), qPrintable(contents.problem));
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
    // whatever the umask; a folder that is a link is refused.
    void permissions()
    {
        const QString nested = QDir(state.path()).filePath(QStringLiteral("a/b"));
        const mode_t old_umask = ::umask(0);
        Gateway_Store writer(nested, [] { return t0; });
        writer.load();
        QVERIFY(writer.put_place(QStringLiteral("x"), no_match(t0)));
        QVERIFY(writer.put_forecast(QStringLiteral("x"), forecast(t0)));
        ::umask(old_umask);
        QCOMPARE(mode_of(QDir(state.path()).filePath(QStringLiteral("a"))), 0700);
        QCOMPARE(mode_of(nested), 0700);
        QCOMPARE(mode_of(writer.directory()), 0700);
        for (const char *name : {"places.json", "forecasts.json", "lock"})
            QCOMPARE(mode_of(QDir(writer.directory()).filePath(QLatin1String(name))), 0600);

        QVERIFY(::chmod(QFile::encodeName(writer.directory()).constData(), 0755) == 0);
        QVERIFY(store(nested).load().problem.isEmpty());
        QCOMPARE(mode_of(writer.directory()), 0700);

        QTemporaryDir elsewhere;
        const QString linked = QDir(state.path()).filePath(QStringLiteral("linked"));
        QVERIFY(QDir().mkpath(linked));
        QVERIFY(QFile::link(elsewhere.path(), QDir(linked).filePath(QLatin1String(Gateway_Store::folder))));
        Gateway_Store refused = store(linked);
        const QString problem = refused.load().problem;
        QVERIFY2(problem.contains(QLatin1String("not a directory of its own")), qPrintable(problem));
        QVERIFY(!refused.put_place(QStringLiteral("x"), no_match(t0)));
        QVERIFY(QDir(elsewhere.path()).isEmpty());
    }

private:
    Gateway_Store store(const QString &dir = {})
    {
        return Gateway_Store(dir.isEmpty() ? state.path() : dir, [this] { return now; });
    }

    QTemporaryDir state;
    qint64 now = t0;
};

QTEST_GUILESS_MAIN(Test_Gateway_Store)
#include "test_gateway_store.moc"
