// SPDX-License-Identifier: MIT
// The live source's memory across runs, end to end: gateways one after
// another on one state directory (and real service programs side by side) in
// front of the stand-in for Open-Meteo (Fake_Open_Meteo) on 127.0.0.1 with a
// CA of its own. In process, both of a run's clocks are the test's: a
// monotonic one that starts anywhere, and the wall clock the memory's times
// are kept in.
#include "core/reply_readers.h"
#include "mock/fake_open_meteo.h"
#include "mock/fake_s6.h"
#include "live/gateway.h"
#include "live/gateway_store.h"
#include "mock/s6_front.h"
#include "child/live_runs.h"
#include "child/service_child.h"
#include "service_options.h"
#include "util/memory_db.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <csignal>

#include <memory>

using testsupport::memory_value;
using testsupport::read_file;
using testsupport::write_file;
using testsupport::wait_until;

namespace {

constexpr qint64 minute_ms = 60 * 1000;
constexpr qint64 hour_ms = 60 * minute_ms;

const QString shanghai_key = QStringLiteral("31.2222,121.4581");
const QString beijing_key = QStringLiteral("39.9075,116.3972");

// The service program's options for the live source over the stand-in at
// upstream, trusting the test CA.
QStringList open_meteo_options(const QString &upstream)
{
    return {QStringLiteral("--source"), QStringLiteral("open-meteo"),
            QStringLiteral("--geocoding-base"), upstream,
            QStringLiteral("--forecast-base"), upstream,
            QStringLiteral("--upstream-ca"), test_pki().upstream_ca};
}

QByteArray stderr_after_stop(QProcess &process)
{
    process.terminate();
    wait_until([&] { return process.state() == QProcess::NotRunning; }, 10000);
    return process.readAllStandardError();
}

} // namespace


class Test_Gateway_Memory : public QObject, private Live_Runs
{
    Q_OBJECT

private:
    QString memory_dir() const { return memory_folder(state->path()); }
    QString database() const { return Gateway_Store(memory_dir()).database_path(); }

private slots:
    void initTestCase()
    {
        test_pki(); // this side trusts the front through the test CA
    }

    void init()
    {
        start_state();
    }

    void cleanup()
    {
        end_state();
    }

    // Open-Meteo unreachable at start: the weather kept by the last run is
    // served as it was, with the time it is of, until it is 6 hours old.
    void offline_start_data()
    {
        QTest::addColumn<qint64>("age_ms"); // wall time from the first run's fetch to the second run
        QTest::addColumn<bool>("served");
        QTest::newRow("a minute old") << minute_ms << true;
        QTest::newRow("5 h 59 min old") << 6 * hour_ms - minute_ms << true;
        QTest::newRow("6 hours old") << 6 * hour_ms << false;
        QTest::newRow("a day old") << 24 * hour_ms << false;
    }
    void offline_start()
    {
        QFETCH(qint64, age_ms);
        QFETCH(bool, served);
        start_run(5000000);
        const S6_Reply now = ask_run(QStringLiteral("shanghai"));
        const S6_Reply forecast = ask_run(QStringLiteral("shanghai"), s6::forecast_path);
        QCOMPARE(now.status, QStringLiteral("ok"));
        QCOMPARE(now.update_loc, QStringLiteral("2026-12-15 12:15"));
        QCOMPARE(forecast.status, QStringLiteral("ok"));
        QCOMPARE(upstream->forecasts(), 1);
        end_run();

        upstream.reset(); // its port now refuses connections
        *wall_ms += age_ms;
        start_run(7); // a fresh monotonic clock: only the wall clock says how old
        QVERIFY(memory_news.isEmpty());
        for (const auto &[path, first] : {std::make_pair(s6::now_path, now),
                                          std::make_pair(s6::forecast_path, forecast)}) {
            const S6_Reply again = ask_run(QStringLiteral("shanghai"), path);
            if (served) {
                QCOMPARE(again.http_status, 200);
                QCOMPARE(again.update_loc, first.update_loc); // never made to look new
                QCOMPARE(again.body, first.body);
            } else {
                QCOMPARE(again.http_status, 503);
                QCOMPARE(again.status, QStringLiteral("no data for this location"));
            }
        }
    }

    // Upstream healthy on both runs: what the next run asks it depends on
    // how old what the last run kept is.
    void next_run_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<qint64>("age_ms");
        QTest::addColumn<int>("searches");  // in the second run
        QTest::addColumn<int>("forecasts"); // in the second run
        QTest::addColumn<QString>("status");
        const QString ok = QStringLiteral("ok");
        const QString unknown = QStringLiteral("unknown location");
        QTest::newRow("within 10 minutes: nothing asked") << "shanghai" << 9 * minute_ms << 0 << 0 << ok;
        QTest::newRow("after 10 minutes: the forecast only") << "shanghai" << 11 * minute_ms << 0 << 1 << ok;
        QTest::newRow("a place found a week ago: the forecast only")
            << "shanghai" << 7 * 24 * hour_ms << 0 << 1 << ok;
        QTest::newRow("the same place by another case") << "SHANGHAI" << 9 * minute_ms << 0 << 0 << ok;
        QTest::newRow("no match within the hour: not searched") << "atlantis" << 59 * minute_ms << 0 << 0
                                                                  << unknown;
        QTest::newRow("no match after the hour: searched again") << "atlantis" << 61 * minute_ms << 1 << 0
                                                                   << unknown;
        // The wall clock went back 10 minutes (or the files came from a
        // clock ahead): the memory keeps them, the place is still the place,
        // the forecast is not trusted to be fresh.
        QTest::newRow("kept times 10 minutes ahead: the forecast asked again")
            << "shanghai" << -10 * minute_ms << 0 << 1 << ok;
    }
    void next_run()
    {
        QFETCH(QString, city);
        QFETCH(qint64, age_ms);
        QFETCH(int, searches);
        QFETCH(int, forecasts);
        QFETCH(QString, status);
        start_run(100000);
        QCOMPARE(ask_run(city.toLower()).status, status);
        end_run();

        upstream->clear_counts();
        *wall_ms += age_ms;
        start_run(3);
        const S6_Reply reply = ask_run(city);
        QCOMPARE(reply.status, status);
        QCOMPARE(upstream->searches(), searches);
        QCOMPARE(upstream->forecasts(), forecasts);
    }

    // What upstream failed to give is not kept: the next run asks again.
    void failures_not_kept_data()
    {
        QTest::addColumn<Fake_Open_Meteo::Mode>("search");
        QTest::addColumn<Fake_Open_Meteo::Mode>("forecast");
        QTest::addColumn<int>("searches");  // in the second run
        QTest::addColumn<int>("forecasts"); // in the second run
        using Mode = Fake_Open_Meteo::Mode;
        QTest::newRow("search failed") << Mode::Failing << Mode::Healthy << 1 << 1;
        QTest::newRow("forecast failed") << Mode::Healthy << Mode::Failing << 0 << 1;
        QTest::newRow("forecast with nothing to show") << Mode::Healthy << Mode::Empty_Forecast << 0 << 1;
    }
    void failures_not_kept()
    {
        QFETCH(Fake_Open_Meteo::Mode, search);
        QFETCH(Fake_Open_Meteo::Mode, forecast);
        QFETCH(int, searches);
        QFETCH(int, forecasts);
        upstream->search_mode = search;
        upstream->forecast_mode = forecast;
        start_run(100000);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).http_status, 503);
        end_run();

        upstream->search_mode = upstream->forecast_mode = Fake_Open_Meteo::Mode::Healthy;
        upstream->clear_counts();
        *wall_ms += minute_ms;
        start_run(3);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        QCOMPARE(upstream->searches(), searches);
        QCOMPARE(upstream->forecasts(), forecasts);
    }

    // Replies never wait for a write: with the database's write lock held
    // by another service, every reply comes, and what was learnt is
    // written once the lock is free.
    void replies_never_wait_for_the_lock()
    {
        start_run(100000); // makes the database
        end_run();
        testsupport::Other_Writer other(database());
        QVERIFY(other.held());
        start_run(100000);
        QSignalSpy said(gateway.get(), &Gateway::memory_said);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        QCOMPARE(ask_run(QStringLiteral("beijing")).status, QStringLiteral("ok"));
        QCOMPARE(ask_run(QStringLiteral("atlantis")).status, QStringLiteral("unknown location"));
        QVERIFY(wait_until([&] { return said.size() == 1; }, 5000));
        QCOMPARE(qvariant_cast<Store_Outcome>(said.first().first()).status, Store_Status::Busy);
        QCOMPARE(other.value("SELECT count(*) FROM places").toLongLong(), 0);
        other.release();
        QVERIFY(wait_until([&] { return said.size() == 2; }, 5000));
        QVERIFY(qvariant_cast<Store_Outcome>(said.at(1).first()).ok());
        const Gateway_Store::Contents kept = Gateway_Store(memory_dir()).load();
        QCOMPARE(kept.places.size(), 3);
        QCOMPARE(kept.forecasts.size(), 2);
    }

    // A database that cannot be written once the service runs (a folder
    // with something in it where its -wal goes): every write fails, and no
    // reply does.
    void failed_writes_fail_no_reply()
    {
        start_run(100000);
        QVERIFY(memory_news.isEmpty());
        QVERIFY(QDir().mkpath(database() + QStringLiteral("-wal/keep")));
        QSignalSpy said(gateway.get(), &Gateway::memory_said);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        QCOMPARE(ask_run(QStringLiteral("atlantis")).status, QStringLiteral("unknown location"));
        QCOMPARE(ask_run(QStringLiteral("shanghai"), s6::forecast_path).status, QStringLiteral("ok"));
        // Said once, however many writes fail.
        QVERIFY(wait_until([&] { return said.size() == 1; }));
        testsupport::settle(2500);
        QCOMPARE(said.size(), 1);
        QCOMPARE(qvariant_cast<Store_Outcome>(said.first().first()).status, Store_Status::Failed);
        const auto last = gateway->flush_memory(); // what it could not write, it still holds
        QVERIFY(last && last->status == Store_Status::Failed && last->action == Store_Action::Exit);
    }

    // The wall clock set back after a run a day ahead: the forecast is
    // asked again, and what it brings replaces the day-ahead entry, so the
    // run after knows how old it really is.
    void clock_set_back_keeps_the_new_forecast()
    {
        const qint64 today = *wall_ms;
        *wall_ms = today + 24 * hour_ms;
        start_run(100000);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        end_run();
        *wall_ms = today;
        upstream->clear_counts();
        start_run(5);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        QCOMPARE(upstream->forecasts(), 1);
        end_run();
        QCOMPARE(memory_value(database(), "SELECT fetched_at FROM forecasts").toLongLong(), today);

        // 7 hours on and Open-Meteo gone: the forecast is 7 hours old, not
        // 17 hours from being fetched.
        upstream.reset();
        *wall_ms = today + 7 * hour_ms;
        start_run(9);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).http_status, 503);
    }

    // Two service programs on one state directory at once (two windows):
    // both serve, and neither's writes lose the other's.
    void two_services_side_by_side()
    {
        Service_Process first, second;
        QString first_origin, second_origin;
        // One after the other only so that they do not both make the CA.
        QVERIFY(start_live(first, nam, state->path(), upstream_origin, &first_origin));
        QVERIFY(start_live(second, nam, state->path(), upstream_origin, &second_origin));
        const struct
        {
            QString origin;
            const char *city;
            const char *status;
        } asks[] = {
            {first_origin, "shanghai", "ok"},  {second_origin, "beijing", "ok"},
            {first_origin, "atlantis", "unknown location"}, {second_origin, "shanghai", "ok"},
            {first_origin, "beijing", "ok"},   {second_origin, "北京", "ok"},
        };
        for (const auto &one : asks) {
            const S6_Reply reply = ask_s6(nam, one.origin, QString::fromUtf8(one.city));
            QVERIFY2(reply.status == QLatin1String(one.status),
                     qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(one.city), reply.status)));
        }
        for (Service_Process *service : {&first, &second}) {
            const QByteArray err = stderr_after_stop(service->process());
            QVERIFY2(!err.contains("open-meteo"), err.constData()); // nothing to say about its memory
        }

        Gateway_Store store(memory_dir());
        const Gateway_Store::Contents kept = store.load();
        QVERIFY(kept.worth_saying().isEmpty());
        for (const char *name : {"shanghai", "beijing", "北京"})
            QVERIFY2(kept.places.value(QString::fromUtf8(name)).found, name);
        QVERIFY(kept.places.contains(QStringLiteral("atlantis")));
        QVERIFY(!kept.places.value(QStringLiteral("atlantis")).found);
        QCOMPARE(kept.places.size(), 4);
        QCOMPARE(kept.forecasts.size(), 2);
        QVERIFY(kept.forecasts.contains(shanghai_key));
        QVERIFY(kept.forecasts.contains(beijing_key));
    }

    // A memory the service cannot use, or files of an earlier version: it
    // starts, serves as if it had no memory, says so once, and its next good
    // fetch is written to a fresh database.
    void bad_memory_file_data()
    {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("said");
        QTest::newRow("not a database") << "json" << "memory.sqlite: damaged (SQLite: file is not a database)";
        QTest::newRow("damaged pages") << "damaged" << "memory.sqlite: damaged (SQLite: database disk image is malformed)";
        QTest::newRow("a symbolic link") << "link" << "memory.sqlite: not a regular file";
        QTest::newRow("the earlier version's files")
            << "old" << "removed the files an earlier version kept (places.json, forecasts.json, lock)";
    }
    void bad_memory_file()
    {
        QFETCH(QString, case_name);
        QFETCH(QString, said);
        Service_Child service;
        const QString dir = memory_folder(service.state.path());
        const QString db = Gateway_Store(dir).database_path();
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString elsewhere = QDir(service.state.path()).filePath(QStringLiteral("elsewhere"));
        if (case_name == QLatin1String("json")) {
            QVERIFY(write_file(db, "{\"format\":\"zorvane-open-meteo-places\",\"version\":1,\"places\":{}}"));
        } else if (case_name == QLatin1String("damaged")) {
            QVERIFY(testsupport::write_damaged_database(dir));
        } else if (case_name == QLatin1String("link")) {
            QVERIFY(write_file(elsewhere, "not to be touched"));
            QVERIFY(QFile::link(elsewhere, db));
        } else {
            for (const char *name : {"places.json", "forecasts.json", "lock"})
                QVERIFY(write_file(QDir(dir).filePath(QLatin1String(name)), "{}"));
        }
        QVERIFY(service.start(open_meteo_options(upstream_origin)));
        QVERIFY(service.trust_its_ca(nam));
        QCOMPARE(ask_s6(nam, service.origin, QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        QCOMPARE(upstream->searches(), 1);
        QCOMPARE(upstream->forecasts(), 1);
        // The forecast is written just after the reply went out.
        QVERIFY(wait_until([&] { return memory_value(db, "SELECT count(*) FROM forecasts").toLongLong() == 1; },
                           10000));

        const QByteArray err = stderr_after_stop(service.process);
        QVERIFY2(err.count(said.toUtf8()) == 1, err.constData());
        QVERIFY2(err.count("memory across runs: ") == 1, err.constData());
        if (case_name == QLatin1String("link"))
            QCOMPARE(read_file(elsewhere), QByteArray("not to be touched"));
        Gateway_Store store(dir);
        const Gateway_Store::Contents kept = store.load();
        QVERIFY(kept.worth_saying().isEmpty());
        QVERIFY(kept.places.value(QStringLiteral("shanghai")).found);
        QVERIFY(kept.forecasts.contains(shanghai_key));
    }

    // Stopped the way the launcher stops it, the service gives a write that
    // failed one more try, says it was written, then ends by the signal as
    // before. The failure itself was said once while it ran.
    void stop_writes_what_failed()
    {
        Service_Child service;
        const QString dir = memory_folder(service.state.path());
        QVERIFY(service.start(open_meteo_options(upstream_origin)));
        const QString in_the_way = Gateway_Store(dir).database_path() + QStringLiteral("-wal");
        QVERIFY(QDir().mkpath(in_the_way + QStringLiteral("/keep"))); // no write can open its -wal
        QVERIFY(service.trust_its_ca(nam));
        QCOMPARE(ask_s6(nam, service.origin, QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        testsupport::settle(1500);
        QVERIFY(QDir(in_the_way).removeRecursively());

        const QByteArray err = stderr_after_stop(service.process);
        QCOMPARE(service.process.state(), QProcess::NotRunning);
        QCOMPARE(service.process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(service.process.exitCode(), int(SIGTERM));
        QVERIFY2(err.count("memory.sqlite not written: ") == 1, err.constData());
        // Written by its next try, or else at exit: said either way, once.
        QVERIFY2(err.count("written at exit") + err.count("writing works again") == 1, err.constData());
        const Gateway_Store::Contents kept = Gateway_Store(dir).load();
        QVERIFY(kept.worth_saying().isEmpty());
        QVERIFY(kept.places.value(QStringLiteral("shanghai")).found);
    }

    // A memory folder the service must not write: read-only (its owner
    // took write away) or refused by the walk (open to others' writing).
    // Said once in the whole run, its exit included; a read-only one still
    // gives what an earlier run kept.
    void unwritable_folder_said_once_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("read");
        const QFile::Permissions owner_rx = QFile::ReadOwner | QFile::ExeOwner;
        QTest::newRow("read-only") << int(owner_rx) << "read-only; the live source starts from it" << true;
        QTest::newRow("open to others' writing")
            << int(owner_rx | QFile::WriteOwner | QFile::WriteGroup | QFile::ExeGroup | QFile::WriteOther
                   | QFile::ExeOther)
            << "the live source keeps no memory across runs" << false;
    }
    void unwritable_folder_said_once()
    {
        QFETCH(int, mode);
        QFETCH(QString, said);
        QFETCH(bool, read);
        start_run(100000);
        QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        end_run();
        QVERIFY(QFile::setPermissions(memory_dir(), QFile::Permissions(mode)));
        upstream->clear_counts();

        Service_Process service;
        QString origin;
        QVERIFY(start_live(service, nam, state->path(), upstream_origin, &origin));
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("beijing")).status, QStringLiteral("ok"));
        QCOMPARE(upstream->searches(), read ? 1 : 2);
        testsupport::settle(1500); // a write would have failed by now
        const QByteArray err = stderr_after_stop(service.process());
        QVERIFY2(err.count("memory across runs: ") == 1, err.constData());
        QVERIFY2(err.count(said.toUtf8()) == 1, err.constData());
        QVERIFY(QFile::setPermissions(memory_dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(!Gateway_Store(memory_dir()).load().places.contains(QStringLiteral("beijing")));
    }

    // The sample source and the probe of the live source keep no memory and
    // read none: a folder left there stays exactly as it was (not even
    // made private, nor locked), and none is made.
    void no_memory_but_the_live_source_data()
    {
        QTest::addColumn<bool>("probe");
        QTest::addColumn<bool>("folder_there");
        QTest::newRow("sample source, no folder") << false << false;
        QTest::newRow("sample source, a folder there") << false << true;
        QTest::newRow("probe, no folder") << true << false;
        QTest::newRow("probe, a folder there") << true << true;
    }
    void no_memory_but_the_live_source()
    {
        QFETCH(bool, probe);
        QFETCH(bool, folder_there);
        const QString places = QDir(memory_dir()).filePath(QStringLiteral("places.json"));
        const QByteArray kept = "{\"format\":\"zorvane-open-meteo-places\",\"version\":1,\"places\":{}}";
        if (folder_there) {
            QVERIFY(QDir().mkpath(memory_dir()));
            QVERIFY(QFile::setPermissions(memory_dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                            | QFile::ReadGroup | QFile::ExeGroup
                                                            | QFile::ReadOther | QFile::ExeOther));
            QVERIFY(write_file(places, kept));
        }
        if (probe) {
            QProcess child;
            child.start(service_path(), {QStringLiteral("--probe"), QStringLiteral("--state-dir"), state->path(),
                                         QStringLiteral("--geocoding-base"), upstream_origin,
                                         QStringLiteral("--forecast-base"), upstream_origin,
                                         QStringLiteral("--upstream-ca"), test_pki().upstream_ca});
            // The stand-in answers from this thread's event loop.
            QVERIFY(wait_until([&] { return child.state() == QProcess::NotRunning; }, 30000));
            QCOMPARE(child.exitCode(), 0);
            QCOMPARE(upstream->searches(), 1);
        } else {
            Service_Process service;
            QVERIFY(service.start(service_path(),
                                  {QStringLiteral("--state-dir"), state->path(), QStringLiteral("--source"),
                                   QStringLiteral("sample")},
                                  test_key(), 60000)
                    == Service_Process::Outcome::Listening);
            QVERIFY(trust_service_ca(service.listening().ca_file, nam));
            QCOMPARE(ask_s6(nam, service.listening().origin, QStringLiteral("beijing")).status,
                     QStringLiteral("ok"));
            stderr_after_stop(service.process());
        }
        if (!folder_there) {
            QVERIFY(!QFileInfo::exists(memory_dir()));
            return;
        }
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(memory_dir()).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0755));
        QCOMPARE(QDir(memory_dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{QStringLiteral("places.json")});
        QCOMPARE(read_file(places), kept);
    }
};

QTEST_GUILESS_MAIN(Test_Gateway_Memory)
#include "test_gateway_memory.moc"
