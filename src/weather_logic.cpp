// SPDX-License-Identifier: MIT
#include "weather_logic.h"

#include "core/s6_interface.h"
#include "display_setup.h"
#include "weather_ui.h"

#include <QApplication>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QNetworkConfigurationManager>
#endif
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
// Off unless asked for (QT_LOGGING_RULES="zorvane.worker.info=true"): one
// line per failed update, naming the reply and the reason, never the address.
Q_LOGGING_CATEGORY(lc_worker, "zorvane.worker", QtWarningMsg)

// What the first request would otherwise pay for after the click: OpenSSL and
// SSL_CERT_FILE (prepare_tls), and in Qt 5 the bearer layer that every network
// manager asks for its default configuration: the first asking loads three
// plugins and lists the interfaces, 5-10 ms (bench/RESULTS.md). Qt 6 has none.
void prepare_network()
{
    prepare_tls();
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0) && !defined(QT_NO_BEARERMANAGEMENT)
    static std::once_flag listed;
    std::call_once(listed, [] {
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        // No signal of it is connected, so this turns no polling on.
        const QNetworkConfigurationManager bearers;
        (void)bearers.defaultConfiguration();
        (void)bearers.capabilities();
        QT_WARNING_POP
    });
#endif
}
} // namespace

// ------------------------------------------------------------------ worker

namespace {
// The kernel checks CLOCK_BOOTTIME timers as the machine resumes, so one
// whose end passed during a sleep fires on the wake itself.
class Boot_Time_Clock : public Pause_Clock
{
public:
    int arm(std::chrono::milliseconds length) const override
    {
        const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
        if (fd < 0)
            return -1;
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(length.count() / 1000);
        when.it_value.tv_nsec = static_cast<long>(length.count() % 1000) * 1000000L;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1; // all zero would disarm it
        if (timerfd_settime(fd, 0, &when, nullptr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};
} // namespace

const Pause_Clock &boot_time_clock()
{
    static const Boot_Time_Clock clock;
    return clock;
}

Update_Thread::Update_Thread(const Service_Settings &settings)
    : settings(settings), wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Update_Thread::~Update_Thread()
{
    stop();
    if (wake_fd >= 0)
        ::close(wake_fd);
}

void Update_Thread::set_city_name(const QString &name_str)
{
    url_now = s6::request_url(settings.api_base, s6::now_path, name_str, settings.key);
    url_forecast = s6::request_url(settings.api_base, s6::forecast_path, name_str, settings.key);
}

void Update_Thread::stop()
{
    working = false;
    {
        const std::lock_guard<std::mutex> locker(wake_lock);
        if (active_get)
            active_get->abort();
        wake_up.notify_all();
    }
    if (wake_fd >= 0) {
        const eventfd_t once = 1;
        (void)!::write(wake_fd, &once, sizeof once);
    }
    wait();
    // Pairs with the store at the end of run(): Qt's wait() is invisible to
    // ThreadSanitizer, this makes the thread's end visibly precede what follows.
    (void)working.load(std::memory_order_acquire);
}

int Update_Thread::is_bad_weather(const QString &wae_str) const
{
    return is_rain_condition(wae_str) ? 1 : 0;
}

void Update_Thread::run()
{
    prepare_network(); // usually done already, shortly after the window appeared
    while (working) {
        // A fresh manager each cycle, gone before the pause: Qt's keeps about
        // 7 KB per finished request until it is destroyed (bench/RESULTS.md).
        bool complete = false;
        QString why;
        {
            QNetworkAccessManager nam;
            complete = run_cycle(nam, &why);
        }
        if (complete)
            pause();
        else if (working)
            qCInfo(lc_worker, "%s", qUtf8Printable(why));
    }
    working.store(false, std::memory_order_release); // already false: see stop()
}

std::optional<QByteArray> Update_Thread::fetch(QNetworkAccessManager &nam, const QString &url,
                                               QString *why)
{
    Https_Get::Options options;
    options.limits = fetch_limits;
    Https_Get get(nam, QUrl::fromEncoded(url.toUtf8(), QUrl::StrictMode), options);
    {
        const std::lock_guard<std::mutex> locker(wake_lock);
        if (!working)
            return std::nullopt;
        active_get = &get;
    }
    const Https_Get::Result result = get.run();
    {
        const std::lock_guard<std::mutex> locker(wake_lock);
        active_get = nullptr;
    }
    if (!result.complete()) {
        *why = result.describe();
        return std::nullopt;
    }
    return result.body;
}

bool Update_Thread::run_cycle(QNetworkAccessManager &nam, QString *why)
{
    const auto failed = [why](const char *reply, const QString &reason) {
        *why = QLatin1String(reply) + QStringLiteral(": ") + reason;
        return false;
    };
    QString reason;

    const auto now_body = fetch(nam, url_now, &reason);
    if (!now_body)
        return failed("current conditions", reason);
    const auto now_element = reply_element(*now_body, &reason);
    if (!now_element)
        return failed("current conditions", reason);
    const auto now = read_now(*now_element, &reason);
    if (!now)
        return failed("current conditions", reason);
    emit wt_up_now_sig(now->city, now->line, now->time, is_bad_weather(now->condition));

    if (!working)
        return false;
    const auto forecast_body = fetch(nam, url_forecast, &reason);
    if (!forecast_body)
        return failed("forecast", reason);
    const auto forecast_element = reply_element(*forecast_body, &reason);
    if (!forecast_element)
        return failed("forecast", reason);
    for (int index = 1; index <= 2; ++index) {
        const auto day = read_forecast_day(*forecast_element, index, &reason);
        if (!day)
            return failed("forecast", reason);
        emit wt_up_oth_sig(index, day->line, day->date, is_bad_weather(day->condition));
    }
    return true;
}

void Update_Thread::pause()
{
    if (wake_fd < 0) {
        // No descriptor was left for stop() to write when the worker was made:
        // wait where stop() still reaches, on monotonic time.
        std::unique_lock<std::mutex> locker(wake_lock);
        wake_up.wait_for(locker, pause_length, [this] { return !working; });
        return;
    }
    const int timer = pause_clock->arm(pause_length);
    // poll() passes over a negative descriptor: without a timer the pause
    // counts monotonic time, as poll's own timeout does, to an end a signal
    // does not put off.
    pollfd waits[2] = {{wake_fd, POLLIN, 0}, {timer, POLLIN, 0}};
    const auto end = std::chrono::steady_clock::now() + pause_length;
    while (working) {
        int timeout_ms = -1;
        if (timer < 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            timeout_ms = static_cast<int>(left.count());
        }
        if (::poll(waits, 2, timeout_ms) >= 0 || errno != EINTR)
            break;
    }
    if (timer >= 0)
        ::close(timer);
}

// -------------------------------------------------------------- controller

Weather_Class::Weather_Class(const Service_Settings &settings)
    : ui(std::make_unique<Ui_Class>())
    , up_thread(std::make_unique<Update_Thread>(settings))
{
}

Weather_Class::~Weather_Class()
{
    up_thread->stop();
}

void Weather_Class::update_wea_ui()
{
    connect(ui->set_city_btn, &QPushButton::clicked, this, &Weather_Class::get_set_city_name);
    connect(up_thread.get(), &Update_Thread::wt_up_now_sig, this, &Weather_Class::up_now_wea);
    connect(up_thread.get(), &Update_Thread::wt_up_oth_sig, this, &Weather_Class::up_otr_wea);
}

void Weather_Class::get_set_city_name()
{
    city_name_str = ui->set_city_line->text();
    up_thread->set_city_name(city_name_str);
    ui->set_city_line->setEnabled(false);
    ui->set_city_btn->setEnabled(false);
    up_thread->start();
}

namespace {
QString color_for(int bad_tag)
{
    return bad_tag == 1 ? QStringLiteral("red") : QStringLiteral("blue");
}
} // namespace

void Weather_Class::up_now_wea(const QString &str_city, const QString &str_wea,
                               const QString &str_time, int bad_tag)
{
    ui->update_location(str_city);
    ui->set_now_weathercolor(color_for(bad_tag));
    ui->update_now_weather(str_wea);
    ui->update_time(str_time);
}

void Weather_Class::up_otr_wea(int index, const QString &str_wea, const QString &str_time,
                               int bad_tag)
{
    const int row = index == 1 ? 1 : 2;
    ui->set_label(row, str_time);
    ui->set_otr_weathercolor(row, color_for(bad_tag));
    if (row == 1)
        ui->update_1_weather(str_wea);
    else
        ui->update_2_weather(str_wea);
}

// ---------------------------------------------------------------- start-up

int weather_main(int argc, char **argv)
{
    // Checked before the application object exists, so that a bad setting
    // opens no window (and needs no display to be reported).
    QString error;
    const auto settings = settings_from_environment(&error);
    if (!settings || !check_ssl_cert_file(&error)) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 2;
    }
    // Qt would abort with a core dump: one line instead. The display, scaling
    // and font DPI are set up before the application object (display_setup.h).
    if (const auto no_display = display::set_up_display(argc, argv).failure) {
        std::fprintf(stderr, "%s\n", no_display->toLocal8Bit().constData());
        return 2;
    }

    QApplication app(argc, argv);
    register_song_typeface();
    use_system_proxy_settings();
    std::optional<Weather_Class> weather(std::in_place, *settings);
    weather->update_wea_ui();
    // TLS and network set-up run in a thread of its own once the window has had
    // time to appear (docs/architecture.md); a click that comes earlier waits for it.
    std::thread tls_set_up;
    QTimer::singleShot(100, &app, [&tls_set_up] { tls_set_up = std::thread(prepare_network); });
    const int status = app.exec();
    // Joined while the application object and the worker still exist: the
    // thread may be inside Qt or OpenSSL until it returns.
    if (tls_set_up.joinable())
        tls_set_up.join();
    weather.reset(); // the worker stopped and joined
    display::end_before_platform_teardown(status);
    return status;
}
