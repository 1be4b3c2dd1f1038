#include "weather_logic.h"

#include "weather_ui.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

// ---------------------------------------------------------------- settings

bool is_valid_api_base(const QString &base)
{
    if (!base.startsWith(QLatin1String("https://")) || base.endsWith(QLatin1Char('/')))
        return false;
    for (QChar c : base) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char('\\'))
            return false;
    }
    const QUrl url(base, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
        && url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery()
        && !url.hasFragment();
}

bool is_valid_key(const QString &key)
{
    return key.size() == 32 && std::all_of(key.begin(), key.end(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                   || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
           });
}

std::optional<Service_Settings> settings_from_environment(QString *error)
{
    Service_Settings settings;
    settings.api_base = QString::fromLocal8Bit(qgetenv("WEATHER_API_BASE"));
    settings.key = QString::fromLocal8Bit(qgetenv("MY_WEATHER_KEY"));
    if (!is_valid_api_base(settings.api_base)) {
        *error = settings.api_base.isEmpty()
            ? QStringLiteral("WEATHER_API_BASE is not set: it must be the weather service's "
                             "origin, https:// and a host with an optional port, "
                             "e.g. https://127.0.0.1:8443")
            : QStringLiteral("WEATHER_API_BASE is malformed: it must be https:// and a host "
                             "with an optional port, with no path, query, fragment, user "
                             "name or trailing slash");
        return std::nullopt;
    }
    if (!is_valid_key(settings.key)) {
        // The value itself is never echoed: it may be a real key with a typo.
        *error = settings.key.isEmpty()
            ? QStringLiteral("MY_WEATHER_KEY is not set: it must be the service's access key, "
                             "32 lowercase hexadecimal characters")
            : QStringLiteral("MY_WEATHER_KEY is malformed: it must be 32 lowercase "
                             "hexadecimal characters");
        return std::nullopt;
    }
    return settings;
}

namespace {

QString no_certificate_error(const QString &path)
{
    return QStringLiteral("SSL_CERT_FILE names %1, which holds no PEM certificate: "
                          "unset it or name a readable PEM file")
        .arg(path);
}

// The file's contents, or nothing when it cannot be read.
std::optional<QByteArray> read_ssl_cert_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

bool check_ssl_cert_file(QString *error)
{
    const QString path = QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"));
    if (path.isEmpty())
        return true;
    const auto pem = read_ssl_cert_file(path);
    if (!pem || !pem->contains("-----BEGIN CERTIFICATE-----")) {
        *error = no_certificate_error(path);
        return false;
    }
    return true;
}

bool trust_ssl_cert_file(QString *error)
{
    const QString path = QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"));
    if (path.isEmpty())
        return true;
    const auto pem = read_ssl_cert_file(path);
    const QList<QSslCertificate> certs =
        pem ? QSslCertificate::fromData(*pem, QSsl::Pem) : QList<QSslCertificate>();
    if (certs.isEmpty()) {
        *error = no_certificate_error(path);
        return false;
    }
    // Added to the process-wide defaults rather than set on each request: this
    // keeps Qt's on-demand lookup in the system store, which a configuration
    // with its own CA list turns off.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(certs);
    QT_WARNING_POP
    return true;
}

void use_system_proxy_settings()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

QString encode_city(const QString &name_str)
{
    return QString::fromLatin1(name_str.toUtf8().toPercentEncoding());
}

// ----------------------------------------------------------------- replies

namespace {

std::optional<QString> string_at(const QJsonObject &object, const char *member)
{
    const QJsonValue value = object.value(QLatin1String(member));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QJsonObject> object_at(const QJsonObject &object, const char *member)
{
    const QJsonValue value = object.value(QLatin1String(member));
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

} // namespace

namespace {

// Qt 5's JSON parser leaks the earlier value when an object repeats a member
// name and that value is an object or array: a server could grow this process
// by up to a body's size on every cycle. Such bodies are refused before Qt
// sees them. This is no parser: it only has to be right on valid JSON, since
// Qt refuses everything else anyway, and it stops where Qt's nesting limit would.
QByteArray member_name(const char *begin, const char *end, bool escaped)
{
    const QByteArray raw(begin, int(end - begin));
    if (!escaped)
        return raw;
    const QJsonDocument one = QJsonDocument::fromJson("[\"" + raw + "\"]");
    return one.isArray() ? one.array().at(0).toString().toUtf8() : raw;
}

bool has_repeated_member(const QByteArray &body)
{
    struct Level
    {
        bool object;
        bool expect_name;
        QSet<QByteArray> names;
    };
    std::vector<Level> levels;
    const char *p = body.constData();
    const char *const end = p + body.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            const char *const begin = p;
            bool escaped = false;
            while (p < end && *p != '"') {
                if (*p == '\\') {
                    escaped = true;
                    ++p;
                }
                ++p;
            }
            if (p >= end)
                return false;
            const char *const name_end = p++;
            if (!levels.empty() && levels.back().object && levels.back().expect_name) {
                Level &level = levels.back();
                level.expect_name = false;
                const QByteArray name = member_name(begin, name_end, escaped);
                if (level.names.contains(name))
                    return true;
                level.names.insert(name);
            }
        } else if (c == '{' || c == '[') {
            if (levels.size() > 1024)
                return false;
            levels.push_back(Level{c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().expect_name = true;
        }
    }
    return false;
}

} // namespace

std::optional<QJsonObject> reply_element(const QByteArray &body)
{
    if (has_repeated_member(body))
        return std::nullopt;
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue list = doc.object().value(QLatin1String("HeWeather6"));
    if (!list.isArray() || list.toArray().isEmpty())
        return std::nullopt;
    const QJsonValue first = list.toArray().at(0);
    if (!first.isObject())
        return std::nullopt;
    return first.toObject();
}

std::optional<Now_Record> read_now(const QJsonObject &element)
{
    const auto basic = object_at(element, "basic");
    const auto update = object_at(element, "update");
    const auto now = object_at(element, "now");
    if (!basic || !update || !now)
        return std::nullopt;
    const auto city = string_at(*basic, "location");
    const auto time = string_at(*update, "loc");
    const auto cond = string_at(*now, "cond_txt");
    const auto tmp = string_at(*now, "tmp");
    const auto wind_dir = string_at(*now, "wind_dir");
    const auto wind_sc = string_at(*now, "wind_sc");
    if (!city || !time || !cond || !tmp || !wind_dir || !wind_sc)
        return std::nullopt;
    Now_Record record;
    record.city = *city;
    record.time = *time;
    record.condition = *cond;
    record.line = *cond + QStringLiteral("  ") + *tmp + QStringLiteral("度  ") + *wind_dir
        + QStringLiteral("  ") + *wind_sc + QStringLiteral("级");
    return record;
}

std::optional<Day_Record> read_forecast_day(const QJsonObject &element, int index)
{
    const QJsonValue days = element.value(QLatin1String("daily_forecast"));
    if (!days.isArray() || index < 0 || index >= days.toArray().size())
        return std::nullopt;
    const QJsonValue day_value = days.toArray().at(index);
    if (!day_value.isObject())
        return std::nullopt;
    const QJsonObject day = day_value.toObject();
    const auto date = string_at(day, "date");
    const auto cond = string_at(day, "cond_txt_d");
    const auto tmp_min = string_at(day, "tmp_min");
    const auto tmp_max = string_at(day, "tmp_max");
    const auto wind_dir = string_at(day, "wind_dir");
    const auto wind_sc = string_at(day, "wind_sc");
    if (!date || !cond || !tmp_min || !tmp_max || !wind_dir || !wind_sc)
        return std::nullopt;
    Day_Record record;
    record.date = *date;
    record.condition = *cond;
    record.line = *cond + QStringLiteral("  ") + *tmp_min + QStringLiteral(" ~ ") + *tmp_max
        + QStringLiteral("度  ") + *wind_dir + QStringLiteral(" ") + *wind_sc
        + QStringLiteral("级");
    return record;
}

// ------------------------------------------------------------------- fetch

namespace {

// Errors after which the body is still the server's whole answer: HTTP error
// statuses. Everything else (transport, TLS, redirects, proxy, protocol,
// cancellation) means there is no complete reply.
bool is_http_status_error(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied
            && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError
            && error <= QNetworkReply::UnknownServerError);
}

} // namespace

std::optional<QByteArray> fetch_body(QNetworkAccessManager &nam, const QUrl &url,
                                     const Fetch_Limits &limits, const Fetch_Control &control)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits.max_redirects);
    // One connection per request, no cookies either way, no TLS session reuse.
    request.setRawHeader("Connection", "close");
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Asking for the body as it is means Qt never inflates anything: a server
    // that compresses anyway sends bytes that are not JSON, and the size limit
    // counts exactly what arrives.
    request.setRawHeader("Accept-Encoding", "identity");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    request.setSslConfiguration(tls);

    QEventLoop loop;
    if (control.slot_lock) {
        const std::lock_guard<std::mutex> locker(*control.slot_lock);
        if (control.keep_going && !control.keep_going->load())
            return std::nullopt;
        *control.loop_slot = &loop;
    }

    QNetworkReply *reply = nam.get(request);
    reply->setReadBufferSize(64 * 1024);
    QByteArray body;
    bool too_big = false;
    bool timed_out = false;

    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limits.max_body) {
            too_big = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        body += reply->read(limits.max_body + 1 - body.size());
        if (body.size() > limits.max_body) {
            too_big = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    deadline.start(limits.deadline_ms);

    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (control.slot_lock) {
        const std::lock_guard<std::mutex> locker(*control.slot_lock);
        *control.loop_slot = nullptr;
    }

    const bool finished = reply->isFinished();
    if (!finished)
        reply->abort(); // the owner quit the loop: the run is ending
    if (!too_big && !timed_out && finished)
        body += reply->read(limits.max_body + 1 - body.size());
    const QNetworkReply::NetworkError error = reply->error();
    reply->disconnect();
    delete reply;

    if (!finished || too_big || timed_out || body.size() > limits.max_body)
        return std::nullopt;
    if (error != QNetworkReply::NoError && !is_http_status_error(error))
        return std::nullopt;
    return body;
}

// ------------------------------------------------------------------ worker

void prepare_tls()
{
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        QSslSocket::supportsSsl(); // loads and initialises OpenSSL
        QString ignored; // start-up has reported a file without certificates
        trust_ssl_cert_file(&ignored);
    });
}

Update_Thread::Update_Thread(const Service_Settings &settings)
    : url_head_now(settings.api_base + QStringLiteral("/s6/weather/now?location="))
    , url_head_forecast(settings.api_base + QStringLiteral("/s6/weather/forecast?location="))
    , url_tail(QStringLiteral("&key=") + settings.key)
    , bad_wea({
          QStringLiteral("小雨"),
          QStringLiteral("中雨"),
          QStringLiteral("大雨"),
          QStringLiteral("阵雨"),
          QStringLiteral("雷阵雨"),
          QStringLiteral("暴雨"),
          QStringLiteral("大暴雨"),
          QStringLiteral("特大暴雨"),
          QStringLiteral("小到中雨"),
          QStringLiteral("中到大雨"),
          QStringLiteral("大到暴雨"),
          QStringLiteral("暴雨到大暴雨"),
          QStringLiteral("雨"),
      })
{
}

Update_Thread::~Update_Thread()
{
    stop();
}

void Update_Thread::set_city_name(const QString &name_str)
{
    const QString city = encode_city(name_str);
    url_now = url_head_now + city + url_tail;
    url_forecast = url_head_forecast + city + url_tail;
}

void Update_Thread::stop()
{
    working = false;
    {
        const std::lock_guard<std::mutex> locker(wake_lock);
        if (active_loop)
            QMetaObject::invokeMethod(active_loop, &QEventLoop::quit, Qt::QueuedConnection);
        wake_up.notify_all();
    }
    wait();
    // Pairs with the store at the end of run(): Qt's wait() is invisible to
    // ThreadSanitizer, this makes the thread's end visibly precede what follows.
    (void)working.load(std::memory_order_acquire);
}

int Update_Thread::is_bad_weather(const QString &wae_str) const
{
    return bad_wea.contains(wae_str) ? 1 : 0;
}

void Update_Thread::run()
{
    prepare_tls(); // usually done already, shortly after the window appeared
    while (working) {
        // Lives and dies in this thread, as every reply it makes must. A fresh
        // one each cycle: Qt's manager keeps about 7 KB per finished request
        // until it is destroyed, which back-to-back failing cycles would turn
        // into steady growth. Gone before the pause, so nothing of it wakes.
        bool complete = false;
        {
            QNetworkAccessManager nam;
            complete = run_cycle(nam);
        }
        if (complete)
            pause();
    }
    working.store(false, std::memory_order_release); // already false: see stop()
}

bool Update_Thread::run_cycle(QNetworkAccessManager &nam)
{
    const Fetch_Control control{&wake_lock, &active_loop, &working};
    const auto fetch = [&](const QString &url) {
        return fetch_body(nam, QUrl::fromEncoded(url.toUtf8(), QUrl::StrictMode), fetch_limits,
                          control);
    };

    const auto now_body = fetch(url_now);
    if (!now_body)
        return false;
    const auto now_element = reply_element(*now_body);
    if (!now_element)
        return false;
    const auto now = read_now(*now_element);
    if (!now)
        return false;
    emit wt_up_now_sig(now->city, now->line, now->time, is_bad_weather(now->condition));

    if (!working)
        return false;
    const auto forecast_body = fetch(url_forecast);
    if (!forecast_body)
        return false;
    const auto forecast_element = reply_element(*forecast_body);
    if (!forecast_element)
        return false;
    for (int index = 1; index <= 2; ++index) {
        const auto day = read_forecast_day(*forecast_element, index);
        if (!day)
            return false;
        emit wt_up_oth_sig(index, day->line, day->date, is_bad_weather(day->condition));
    }
    return true;
}

void Update_Thread::pause()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
    std::unique_lock<std::mutex> locker(wake_lock);
    wake_up.wait_until(locker, until, [this] { return !working; });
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

    // The window paints with the raster engine only. Left alone, the xcb
    // platform probes GLX at start-up, which maps Mesa and its LLVM: about
    // 45 MB of memory and 15 ms before the window shows, for nothing. A value
    // the user set is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // TLS set-up (OpenSSL, and the certificates of SSL_CERT_FILE, often the
    // whole system bundle) takes from ten to fifty milliseconds. Done before
    // the window, it delays the window; done beside it, it competes with it
    // for the loader and the cores; left to the first click, it delays the
    // first update. So it runs in a thread of its own once the window has had
    // time to appear. A click that comes earlier waits for it or does it.
    std::thread tls_set_up;
    int status = 0;
    {
        QApplication app(argc, argv);
        register_song_typeface();
        use_system_proxy_settings();
        Weather_Class weather(*settings);
        weather.update_wea_ui();
        QTimer::singleShot(100, &app, [&tls_set_up] { tls_set_up = std::thread(prepare_tls); });
        status = app.exec();
    }
    if (tls_set_up.joinable())
        tls_set_up.join();
    return status;
}
