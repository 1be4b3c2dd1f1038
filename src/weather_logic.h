// SPDX-License-Identifier: MIT
// Start-up, the update worker and the controller that joins it to the window.
#pragma once

// What the worker is built from: settings, the HTTPS GET and the readers.
#include "core/https_get.h"
#include "core/reply_readers.h"
#include "core/settings.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QNetworkAccessManager;
class Ui_Class;

// ---- The worker.

// What the pause after a complete update counts on. The program's clock is
// the machine's boot time, which runs on while the machine sleeps, so a pause
// that a sleep interrupted is over as soon as the machine wakes.
class Pause_Clock
{
public:
    virtual ~Pause_Clock() = default;
    // A descriptor that becomes readable once length has passed on this
    // clock, the caller's to close; -1 when none can be made.
    virtual int arm(std::chrono::milliseconds length) const = 0;
};

// The program's pause clock: a CLOCK_BOOTTIME timerfd.
const Pause_Clock &boot_time_clock();

class Update_Thread : public QThread
{
    Q_OBJECT

public:
    explicit Update_Thread(const Service_Settings &settings);
    ~Update_Thread() override;

    void set_city_name(const QString &name_str);

    // Ends the cycle loop: clears working, wakes the pause, aborts a request
    // in flight and waits for the thread. Safe to call more than once.
    void stop();

    QString now_url() const { return url_now; }
    QString forecast_url() const { return url_forecast; }

    // For tests: shortens the per-request limits. The program keeps the defaults.
    void set_fetch_limits(const Fetch_Limits &limits) { fetch_limits = limits; }
    // For tests: a clock whose time they can move. Set before start(); the
    // clock must outlive the worker.
    void set_pause_clock(const Pause_Clock &clock) { pause_clock = &clock; }

signals:
    void wt_up_now_sig(const QString &str_city, const QString &str_wea,
                       const QString &str_time, int bad_tag);
    void wt_up_oth_sig(int index, const QString &str_wea, const QString &str_time, int bad_tag);

protected:
    void run() override;

private:
    int is_bad_weather(const QString &wae_str) const;
    // One update; false, with the reason in *why, when it ended early.
    bool run_cycle(QNetworkAccessManager &nam, QString *why);
    std::optional<QByteArray> fetch(QNetworkAccessManager &nam, const QString &url, QString *why);
    void pause();

    // Read by the worker; cleared by the owner on the way out.
    std::atomic_bool working{true};

    // Written before start(), only read afterwards.
    const Service_Settings settings;
    QString url_now;
    QString url_forecast;
    static constexpr std::chrono::milliseconds pause_length{180 * 1000}; // after a complete cycle
    Fetch_Limits fetch_limits;
    const Pause_Clock *pause_clock = &boot_time_clock();

    // stop() writes it, the pause waits on it beside its timer. Once written it
    // stays readable, so a pause that begins after stop() ends at once.
    int wake_fd = -1;
    // Lets the owner abort a request in flight, and wake a pause made without
    // wake_fd. The standard library's, not Qt's: ThreadSanitizer sees these
    // locks and waits, and cannot see Qt's, which are compiled without it.
    std::mutex wake_lock;
    std::condition_variable wake_up;
    Https_Get *active_get = nullptr; // under wake_lock
};

// ---- The controller.

class Weather_Class : public QObject
{
    Q_OBJECT

public:
    explicit Weather_Class(const Service_Settings &settings);
    ~Weather_Class() override;

    void update_wea_ui();

    Ui_Class *window() const { return ui.get(); }
    Update_Thread *worker() const { return up_thread.get(); }

    void get_set_city_name();
    void up_now_wea(const QString &str_city, const QString &str_wea, const QString &str_time,
                    int bad_tag);
    void up_otr_wea(int index, const QString &str_wea, const QString &str_time, int bad_tag);

private:
    // Declared in this order so that the worker is stopped before the window goes.
    std::unique_ptr<Ui_Class> ui;
    std::unique_ptr<Update_Thread> up_thread;
    QString city_name_str;
};

// The program: checks the settings, then runs the window until it is closed.
int weather_main(int argc, char **argv);
