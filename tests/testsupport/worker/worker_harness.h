// SPDX-License-Identifier: MIT
// The program's worker run for one test, against the fake s6 service or any
// other origin: what it signals, collected in the test's thread.
#pragma once

#include "core/https_get.h"
#include "core/settings.h"
#include "util/wait.h"
#include "weather_logic.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// Collects what a worker signals. Its slots run in the thread that made it,
// so the worker's emits reach it queued, as they reach the controller.
class Worker_Results : public QObject
{
    Q_OBJECT

public:
    explicit Worker_Results(Update_Thread *worker);

    struct Now
    {
        QString city, line, time;
        int bad_tag;
    };
    struct Oth
    {
        int index;
        QString line, date;
        int bad_tag;
    };
    QList<Now> now;
    QList<Oth> oth;
    QStringList order; // "now", "oth1", "oth2" as they arrived

    bool wait_for_order(int n, int timeout_ms = testsupport::default_wait_ms);
};

// A worker for one test: addressed, started, and stopped when it goes.
struct Running_Worker
{
    explicit Running_Worker(const Service_Settings &settings,
                            const QString &city = QStringLiteral("beijing"),
                            const Fetch_Limits &limits = Fetch_Limits(),
                            const Pause_Clock &clock = boot_time_clock())
        : worker(settings), results(&worker)
    {
        worker.set_fetch_limits(limits);
        worker.set_pause_clock(clock);
        worker.set_city_name(city);
        worker.start();
    }
    Update_Thread worker;
    Worker_Results results;
};
