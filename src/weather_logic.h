// Start-up, the update worker and the controller that joins it to the window.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QEventLoop;
class QJsonObject;
class QNetworkAccessManager;
class Ui_Class;

// Where the weather service is and the key it wants. Both come from the
// environment and are checked before anything else happens.
struct Service_Settings
{
    QString api_base; // "https://host[:port]", nothing after it
    QString key;      // 32 lowercase hexadecimal characters
};

// Reads WEATHER_API_BASE and MY_WEATHER_KEY. On a missing or malformed value
// returns nothing and puts one line naming the setting (never its value when
// it is the key) into *error.
std::optional<Service_Settings> settings_from_environment(QString *error);
bool is_valid_api_base(const QString &base);
bool is_valid_key(const QString &key);

// Start-up's quick look at SSL_CERT_FILE, when it is set: false, with *error
// filled, when it names a file that cannot be read or holds no PEM
// certificate. The certificates themselves are read by prepare_tls(): the
// variable often names the whole system bundle, and parsing a hundred and
// more certificates would hold up the window.
bool check_ssl_cert_file(QString *error);

// Loads OpenSSL and trusts SSL_CERT_FILE's certificates, once per process,
// from whichever thread asks first; later callers wait until it is done.
void prepare_tls();

// Adds the certificates of the PEM file named by SSL_CERT_FILE, when it is set,
// to the trusted ones, keeping the system store. Returns false and fills *error
// when the variable names a file without certificates.
bool trust_ssl_cert_file(QString *error);

// Lets requests follow the proxy settings of the environment (https_proxy,
// no_proxy), as the toolkit reads them. Connections to this machine itself
// never go through a proxy.
void use_system_proxy_settings();

// The city as a query value: UTF-8, every byte outside RFC 3986's unreserved
// set written as %XX.
QString encode_city(const QString &name_str);

// ---- Reading the service's replies: pure, so they can be tested and fuzzed.

// Element 0 of the reply's "HeWeather6" array, if the body is a JSON object
// that has one and it is an object.
std::optional<QJsonObject> reply_element(const QByteArray &body);

struct Now_Record
{
    QString city;
    QString line;
    QString time;
    QString condition;
};

struct Day_Record
{
    QString line;
    QString date;
    QString condition;
};

std::optional<Now_Record> read_now(const QJsonObject &element);
std::optional<Day_Record> read_forecast_day(const QJsonObject &element, int index);

// ---- One HTTPS GET as the worker makes it.

struct Fetch_Limits
{
    int deadline_ms = 15000;          // whole request, redirects included
    qint64 max_body = 1024 * 1024;    // bytes received
    int max_redirects = 5;
};

// Blocks on a local event loop in the calling thread, which must own nam.
// Returns the body when the exchange completed (whatever the HTTP status), or
// nothing on any transport, TLS, redirect, size or time failure, or when the
// loop was quit from outside. With a control, the loop in use is published
// through *loop_slot under *slot_lock so that another thread can quit it, and
// no request starts once *keep_going is false.
struct Fetch_Control
{
    std::mutex *slot_lock = nullptr;
    QEventLoop **loop_slot = nullptr;
    const std::atomic_bool *keep_going = nullptr;
};
std::optional<QByteArray> fetch_body(QNetworkAccessManager &nam, const QUrl &url,
                                     const Fetch_Limits &limits = Fetch_Limits(),
                                     const Fetch_Control &control = Fetch_Control());

// ---- The worker.

class Update_Thread : public QThread
{
    Q_OBJECT

public:
    explicit Update_Thread(const Service_Settings &settings);
    ~Update_Thread() override;

    void set_city_name(const QString &name_str);

    // Ends the cycle loop: clears working, wakes the pause, quits a request in
    // flight and waits for the thread. Safe to call more than once.
    void stop();

    QString now_url() const { return url_now; }
    QString forecast_url() const { return url_forecast; }

    // For tests: shortens the per-request limits. The program keeps the defaults.
    void set_fetch_limits(const Fetch_Limits &limits) { fetch_limits = limits; }

signals:
    void wt_up_now_sig(const QString &str_city, const QString &str_wea,
                       const QString &str_time, int bad_tag);
    void wt_up_oth_sig(int index, const QString &str_wea, const QString &str_time, int bad_tag);

protected:
    void run() override;

private:
    int is_bad_weather(const QString &wae_str) const;
    bool run_cycle(QNetworkAccessManager &nam);
    void pause();

    // Read by the worker; cleared by the owner on the way out.
    std::atomic_bool working{true};

    // Written before start(), only read afterwards.
    const QString url_head_now;
    const QString url_head_forecast;
    const QString url_tail;
    QString url_now;
    QString url_forecast;
    const QStringList bad_wea;
    static constexpr int pause_ms = 180 * 1000; // after a complete cycle
    Fetch_Limits fetch_limits;

    // Lets the owner wake the pause and quit a request in flight.
    // The standard library's, not Qt's: ThreadSanitizer sees these locks and
    // waits, and cannot see Qt's, which are compiled without it.
    std::mutex wake_lock;
    std::condition_variable wake_up;
    QEventLoop *active_loop = nullptr;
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
