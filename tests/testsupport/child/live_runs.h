// SPDX-License-Identifier: MIT
// The live source run after run on one state folder against the stand-in for
// Open-Meteo: in process, with clocks the test sets (Live_Runs), or as the
// real service program, its clocks moved by libfaketime if asked
// (start_live). Shared by the memory and clock tests.
#pragma once

#include "core/s6_interface.h"
#include "live/gateway.h"
#include "live/store_status.h"
#include "mock/fake_open_meteo.h"
#include "mock/s6_front.h"
#include "service_process.h"

#include <QNetworkAccessManager>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <memory>

// One s6 reply as the program receives it.
struct S6_Reply
{
    int http_status = 0;
    QString status;     // the s6 status word
    QString update_loc; // update.loc, the time the weather is of
    QString update_utc; // update.utc, the same in UTC
    QByteArray body;
};

// Asks the s6 service at origin for city's weather with the test key.
S6_Reply ask_s6(QNetworkAccessManager &nam, const QString &origin, const QString &city,
                const QByteArray &path = s6::now_path);

// libfaketime for a threaded program (package faketime), or empty.
QString faketime_library();

// The service's clocks and the stand-in's, moved together: libfaketime
// reads the offset from a file on every call, so a running service follows
// each move, and the stand-in in this process adds the same offset to its
// wall clock. Whole seconds, the same on both sides.
class Moved_Clock
{
public:
    Moved_Clock();

    qint64 wall() const;
    // Both clocks read wall_ms now, and go on from there.
    void move_to(qint64 wall_ms);
    void move_by(qint64 ms);
    // For the service: this clock, on a machine in another zone than the
    // places asked for; with the monotonic clocks left alone when asked.
    QStringList env(bool monotonic_stands = false) const;

private:
    QString file() const;

    QTemporaryDir folder;
    qint64 offset_s = 0;
};

// The next moment, a minute or more from now, at which the zone's clock
// reads hh:mm.
qint64 next_local(const QByteArray &zone_id, const QString &hh_mm, qint64 now_ms);

// The three days of a forecast reply, as served at wall_ms in the zone, are
// that place's today, tomorrow and the day after, and the program reads the
// last two.
void verify_days(const S6_Reply &forecast, const QByteArray &zone, qint64 wall_ms);

// update.utc is update.loc at the place's offset then.
void verify_utc(const S6_Reply &now, const QByteArray &zone);

// The service program on its live source over the stand-in at upstream, on
// state_dir, trusting its CA from here on (trust_service_ca with nam). With an
// offset ("+1d", "-4m") its clocks are moved by libfaketime; faketime_env
// ("FAKETIME_TIMESTAMP_FILE=...", "TZ=...") runs it under libfaketime with
// those variables set as well.
// more_args follow the service's own.
bool start_live(Service_Process &service, QNetworkAccessManager &nam, const QString &state_dir,
                const QString &upstream, QString *origin, const QString &offset = QString(),
                const QStringList &faketime_env = {}, const QStringList &more_args = {});

class Live_Runs
{
protected:
    // A new state folder and stand-in, the wall clock at 2027.
    void start_state();
    // A new run: the gateway behind the s6 front, put together as the
    // service program does, its monotonic clock starting at mono_start
    // whatever the last run's said.
    void start_run(qint64 mono_start);
    void end_run();
    void end_state();
    S6_Reply ask_run(const QString &city, const QByteArray &path = s6::now_path);

    std::unique_ptr<QTemporaryDir> state;
    std::unique_ptr<Fake_Open_Meteo> upstream;
    QString upstream_origin; // kept: a closed stand-in's port refuses connections
    std::shared_ptr<qint64> mono_ms = std::make_shared<qint64>(0);
    std::shared_ptr<qint64> wall_ms = std::make_shared<qint64>(0);
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<S6_Front> front;
    QVector<Store_Outcome> memory_news; // what the run would log about its memory
    QNetworkAccessManager nam;
};
