// SPDX-License-Identifier: MIT
#include "child/live_runs.h"

#include "child/service_child.h"
#include "core/https_get.h"
#include "core/reply_readers.h"
#include "live/gateway_store.h"
#include "service_options.h"
#include "util/test_data.h"
#include "util/test_pki.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

// Puts the live weather source under test in two ways: as a child process started by start_live,
// or in this process as a Gateway behind an S6_Front, built by Live_Runs. Either is queried
// through ask_s6, and verify_days and verify_utc check the S6_Reply it returns. A child follows
// the offset file that Moved_Clock writes, while a gateway in this process reads the shared
// counters mono_ms and wall_ms. Live_Runs needs start_state before start_run, because a run uses
// the state folder and the upstream origin set there.
S6_Reply ask_s6(QNetworkAccessManager &nam, const QString &origin, const QString &city,
                const QByteArray &path)
{
    const QUrl url = QUrl::fromEncoded(
        s6::request_url(origin, path, city, test_key()).toUtf8(), QUrl::StrictMode);
    Https_Get get(nam, url);
    const Https_Get::Result result = get.run();
    if (!result.complete())
        qWarning("request for %s ended early: %s", qPrintable(city), qPrintable(result.error_text));
    S6_Reply reply;
    reply.http_status = result.http_status;
    reply.body = result.body;
    // Without an element in the body the three strings stay empty, and the caller still gets
    // http_status and body to judge the failure by.
    if (const auto element = reply_element(result.body)) {
        reply.status = element->value(QLatin1String("status")).toString();
        const QJsonObject update = element->value(QLatin1String("update")).toObject();
        reply.update_loc = update.value(QLatin1String("loc")).toString();
        reply.update_utc = update.value(QLatin1String("utc")).toString();
    }
    return reply;
}

QString faketime_library()
{
    // The library sits in a folder named after the machine's architecture, such as
    // x86_64-linux-gnu, so each folder is tried and the first hit is returned.
    for (const QString &arch : QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = QStringLiteral("/usr/lib/%1/faketime/libfaketimeMT.so.1").arg(arch);
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

Moved_Clock::Moved_Clock()
{
    // Writes a zero offset, so the file exists before a service is pointed at it.
    move_by(0);
}

qint64 Moved_Clock::wall() const
{
    return QDateTime::currentMSecsSinceEpoch() + offset_s * 1000;
}

void Moved_Clock::move_to(qint64 wall_ms)
{
    move_by(wall_ms - wall());
}

void Moved_Clock::move_by(qint64 ms)
{
    // Moves add up, and the part below a second is dropped, not carried over: 90500 ms and then
    // -30000 ms leave 60 s. After move_to the clock can therefore be just under a second off its
    // target.
    offset_s += ms / 1000;
    QVERIFY(testsupport::write_file(file(), "+" + QByteArray::number(offset_s) + "\n"));
}

QStringList Moved_Clock::env(bool monotonic_stands) const
{
    // Without FAKETIME_NO_CACHE libfaketime would keep using an offset it had read earlier for a
    // while, and a running service would follow a move late.
    QStringList env = {QStringLiteral("FAKETIME_TIMESTAMP_FILE=") + file(),
                       QStringLiteral("FAKETIME_NO_CACHE=1"),
                       QStringLiteral("TZ=America/Los_Angeles")};
    if (monotonic_stands)
        env.append(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC=1"));
    return env;
}

QString Moved_Clock::file() const
{
    return folder.filePath(QStringLiteral("faketime.rc"));
}

qint64 next_local(const QByteArray &zone_id, const QString &hh_mm, qint64 now_ms)
{
    const QTimeZone zone(zone_id);
    const QTime time = QTime::fromString(hh_mm, QStringLiteral("HH:mm"));
    // The date has to be the zone's own: at 20:00 UTC on the 14th it is already the 15th in Tokyo.
    QDate date = QDateTime::fromMSecsSinceEpoch(now_ms, zone).date();
    qint64 at = QDateTime(date, time, zone).toMSecsSinceEpoch();
    // At 07:59:30 a wanted 08:00 is only 30 s away, so tomorrow's is taken; at 07:59:00 today's
    // still counts. Stepping by calendar day instead of 24 hours keeps the local reading across a
    // daylight saving change.
    while (at < now_ms + 60 * 1000) {
        date = date.addDays(1);
        at = QDateTime(date, time, zone).toMSecsSinceEpoch();
    }
    return at;
}

void verify_days(const S6_Reply &forecast, const QByteArray &zone, qint64 wall_ms)
{
    QCOMPARE(forecast.status, QStringLiteral("ok"));
    const auto element = reply_element(forecast.body);
    QVERIFY(element);
    // Taken from the caller's wall_ms, since the service's clock may be far from this process's
    // real one.
    const QDate today = QDateTime::fromMSecsSinceEpoch(wall_ms, QTimeZone(zone)).date();
    const QJsonArray days = element->value(QLatin1String("daily_forecast")).toArray();
    QCOMPARE(days.size(), 3);
    for (int day = 0; day < 3; ++day)
        QCOMPARE(days.at(day).toObject().value(QLatin1String("date")).toString(),
                 today.addDays(day).toString(Qt::ISODate));
    QVERIFY(read_forecast_day(*element, 1) && read_forecast_day(*element, 2));
}

void verify_utc(const S6_Reply &now, const QByteArray &zone)
{
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm");
    // The first 10 characters are the date and the time starts after one separator: "2027-01-15
    // 17:00" in Asia/Tokyo has to come with "2027-01-15 08:00" as UTC.
    const QDateTime local(QDate::fromString(now.update_loc.left(10), Qt::ISODate),
                          QTime::fromString(now.update_loc.mid(11), QStringLiteral("HH:mm")), QTimeZone(zone));
    QVERIFY2(local.isValid(), qPrintable(now.update_loc));
    QCOMPARE(now.update_utc, local.toUTC().toString(format));
}

bool start_live(Service_Process &service, QNetworkAccessManager &nam, const QString &state_dir,
                const QString &upstream, QString *origin, const QString &offset,
                const QStringList &faketime_env, const QStringList &more_args)
{
    QString program = service_path();
    QStringList args = {QStringLiteral("--state-dir"), state_dir,
                        QStringLiteral("--source"), QStringLiteral("open-meteo"),
                        QStringLiteral("--geocoding-base"), upstream,
                        QStringLiteral("--forecast-base"), upstream,
                        QStringLiteral("--upstream-ca"), test_pki().upstream_ca};
    args += more_args;
    if (!offset.isEmpty() || !faketime_env.isEmpty()) {
        // Through env, which runs the service in its own process (faketime
        // would stay its parent, and the service would outlive a stop).
        // An AddressSanitizer build would refuse to start with a library
        // preloaded ahead of its runtime; the order does not matter here.
        QString asan = QString::fromLocal8Bit(qgetenv("ASAN_OPTIONS"));
        // Options already set are kept, joined by a colon as ASAN_OPTIONS expects.
        asan += QLatin1String(asan.isEmpty() ? "" : ":") + QStringLiteral("verify_asan_link_order=0");
        QStringList env = {QStringLiteral("LD_PRELOAD=") + faketime_library(),
                           QStringLiteral("ASAN_OPTIONS=") + asan};
        if (!offset.isEmpty())
            env.append(QStringLiteral("FAKETIME=") + offset);
        // env takes assignments up to the first word that is not one, so the variables must
        // precede the program. They reach only the child; this process keeps its real clock.
        args = env + faketime_env + QStringList{program} + args;
        program = QStringLiteral("env");
    }
    // Making the CA on first use may take a while on a busy machine.
    if (service.start(program, args, test_key(), 60000) != Service_Process::Outcome::Listening)
        return false;
    *origin = service.listening().origin;
    // False here means the CA could not be loaded, although the service is already running and
    // origin is set.
    return trust_service_ca(service.listening().ca_file, nam);
}

void Live_Runs::start_state()
{
    state = std::make_unique<QTemporaryDir>();
    QVERIFY(state->isValid());
    upstream = std::make_unique<Fake_Open_Meteo>();
    QVERIFY(upstream->isListening());
    upstream_origin = upstream->origin();
    *wall_ms = 1800000000000; // 2027
}

void Live_Runs::start_run(qint64 mono_start)
{
    // The old run ends before the monotonic clock is reset, so its gateway never sees that jump,
    // and before a new store opens the same folder.
    end_run();
    *mono_ms = mono_start;
    Gateway_Settings settings;
    settings.geocoding_base = QUrl(upstream_origin);
    settings.forecast_base = QUrl(upstream_origin);
    settings.upstream_ca = upstream_trust();
    settings.limits.deadline_ms = 15000;
    // The lambdas share ownership of the counters, so a test moves a running gateway's clocks just
    // by writing to *mono_ms or *wall_ms.
    settings.clocks.steady = [c = mono_ms] { return *c; };
    settings.clocks.wall = [c = wall_ms] { return *c; };
    gateway = std::make_unique<Gateway>(settings);
    // The memory is attached before the front listens, so no request meets a gateway without it.
    memory_news = gateway->remember_in(std::make_unique<Gateway_Store>(memory_folder(state->path())));
    front = std::make_unique<S6_Front>(*gateway);
    QVERIFY(front->server.listen_loopback());
}

void Live_Runs::end_run()
{
    // The front was built on a reference to the gateway, so it has to go first.
    front.reset();
    gateway.reset();
}

void Live_Runs::end_state()
{
    end_run();
    upstream.reset();
    state.reset();
}

S6_Reply Live_Runs::ask_run(const QString &city, const QByteArray &path)
{
    return ask_s6(nam, front->server.origin(), city, path);
}
