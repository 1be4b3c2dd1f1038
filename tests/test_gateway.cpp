// The gateway as the program meets it: a real HTTPS server on 127.0.0.1 in
// front, and in place of the live source a loopback fake of its two
// endpoints, with a CA of its own that only the gateway's settings trust.
// Time in the gateway runs on a clock the tests move by hand.
#include "fake_s6.h"
#include "gateway.h"
#include "local_ca.h"
#include "weather_logic.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

namespace {

QByteArray gateway_fixture(const char *name)
{
    QFile file(QStringLiteral(GATEWAY_FIXTURES_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

struct Upstream_Pki
{
    QString ca_cert;
    QString server_cert;
    QString server_key;
};

const Upstream_Pki &upstream_pki()
{
    static QTemporaryDir dir;
    static const Upstream_Pki pki = [] {
        Upstream_Pki made;
        const QDir d(dir.path());
        made.ca_cert = d.filePath(QStringLiteral("upstream-ca.pem"));
        const QString ca_key = d.filePath(QStringLiteral("upstream-ca.key"));
        made.server_cert = d.filePath(QStringLiteral("upstream.pem"));
        made.server_key = d.filePath(QStringLiteral("upstream.key"));
        QString error;
        if (!make_ca(made.ca_cert, ca_key, QStringLiteral("Upstream test CA"), &error)
            || !make_server_certificate(made.ca_cert, ca_key, made.server_cert, made.server_key,
                                        {QStringLiteral("IP:127.0.0.1")}, 30, &error))
            qFatal("upstream certificates: %s", qPrintable(error));
        return made;
    }();
    return pki;
}

QList<QSslCertificate> upstream_trust()
{
    QFile file(upstream_pki().ca_cert);
    file.open(QIODevice::ReadOnly);
    return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

// The live source's two endpoints, answering from the fixtures: Shanghai is
// rainy, Beijing dry, and no other name matches.
class Fake_Upstream
{
public:
    enum class Mode { Healthy, Failing, Not_Json, Stall, Oversize, Truncated };

    Fake_Upstream(std::function<qint64()> clock, const QString &cert = upstream_pki().server_cert,
                  const QString &key = upstream_pki().server_key)
        : clock(std::move(clock))
        , server(load_certificate(cert), load_private_key(key),
                 [this](const Http_Request &request, const Https_Server::Respond &respond) {
                     received.append(request);
                     asked_at[request.path].append(this->clock());
                     const Http_Reply reply = answer(request);
                     if (delay_ms > 0)
                         QTimer::singleShot(delay_ms, [respond, reply] { respond(reply); });
                     else
                         respond(reply);
                 })
    {
        if (!server.listen_loopback())
            qFatal("fake upstream cannot listen");
    }

    QString origin() const { return server.origin(); }
    int count(const QByteArray &path) const { return asked_at.value(path).size(); }
    int searches() const { return count("/v1/search"); }
    int forecasts() const { return count("/v1/forecast"); }

    // The shortest time between two requests for path, on the gateway's clock.
    qint64 min_gap(const QByteArray &path) const
    {
        const QList<qint64> times = asked_at.value(path);
        qint64 gap = std::numeric_limits<qint64>::max();
        for (int i = 1; i < times.size(); ++i)
            gap = std::min(gap, times[i] - times[i - 1]);
        return gap;
    }

    Mode search_mode = Mode::Healthy;
    Mode forecast_mode = Mode::Healthy;
    int delay_ms = 0;
    QList<Http_Request> received;

private:
    Http_Reply answer(const Http_Request &request) const
    {
        const bool search = request.path == "/v1/search";
        if (!search && request.path != "/v1/forecast")
            return Http_Reply::json(R"({"error":true,"reason":"Not Found"})", 404);
        Http_Reply reply;
        switch (search ? search_mode : forecast_mode) {
        case Mode::Healthy: return search ? search_reply(request) : forecast_reply(request);
        case Mode::Failing:
            return Http_Reply::json(R"({"error":true,"reason":"Internal Server Error"})", 500);
        case Mode::Not_Json: return Http_Reply::json("<html>Bad Gateway</html>");
        case Mode::Stall: reply.kind = Http_Reply::Kind::Stall; return reply;
        case Mode::Oversize:
            return Http_Reply::json("{\"pad\":\"" + QByteArray(1024 * 1024, 'x') + "\"}");
        case Mode::Truncated:
            reply = forecast_reply(request);
            reply.kind = Http_Reply::Kind::Close_Mid_Body;
            return reply;
        }
        return reply;
    }

    static Http_Reply search_reply(const Http_Request &request)
    {
        const QString name = request.query_value(QStringLiteral("name")).toCaseFolded();
        if (name == QLatin1String("shanghai") || name == QStringLiteral("上海"))
            return Http_Reply::json(gateway_fixture("search_shanghai.json"));
        if (name == QLatin1String("beijing") || name == QStringLiteral("北京"))
            return Http_Reply::json(gateway_fixture("search_beijing.json"));
        return Http_Reply::json(gateway_fixture("search_none.json"));
    }

    static Http_Reply forecast_reply(const Http_Request &request)
    {
        const QString latitude = request.query_value(QStringLiteral("latitude"));
        if (latitude == QLatin1String("31.2222"))
            return Http_Reply::json(gateway_fixture("forecast_shanghai.json"));
        if (latitude == QLatin1String("39.9075"))
            return Http_Reply::json(gateway_fixture("forecast_beijing.json"));
        return Http_Reply::json(R"({"error":true,"reason":"Latitude must be in range"})", 400);
    }

    std::function<qint64()> clock;
    Https_Server server;
    QHash<QByteArray, QList<qint64>> asked_at;
};

// What one request on a raw TLS connection brought back.
struct Exchange
{
    int status = 0;
    QByteArray body;
    QString s6_status() const
    {
        const auto element = reply_element(body);
        return element ? element->value(QLatin1String("status")).toString() : QString();
    }
};

Exchange raw_exchange(quint16 port, const QByteArray &bytes)
{
    QSslSocket socket;
    QByteArray got;
    QObject::connect(&socket, &QSslSocket::readyRead, [&] { got += socket.readAll(); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!QTest::qWaitFor([&] { return socket.isEncrypted(); }, 5000))
        return Exchange();
    socket.write(bytes);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 15000))
        return Exchange();
    got += socket.readAll();
    Exchange exchange;
    const int head_end = got.indexOf("\r\n\r\n");
    if (!got.startsWith("HTTP/1.1 ") || head_end < 0)
        return exchange;
    exchange.status = got.mid(9, 3).toInt();
    exchange.body = got.mid(head_end + 4);
    return exchange;
}

// How the program fared over a run of requests.
struct Drive
{
    int requests = 0;
    int now_shown = 0;    // current conditions the window could show
    int days_shown = 0;   // forecast rows the window could show
    int failed_cycles = 0;
};

} // namespace

class Test_Gateway : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<qint64> clock_ms = std::make_shared<qint64>(0);
    std::unique_ptr<Fake_Upstream> upstream;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<Https_Server> front;
    QNetworkAccessManager nam;

    std::function<qint64()> clock() const
    {
        return [c = clock_ms] { return *c; };
    }

    void start_gateway(const QString &upstream_origin, int deadline_ms = 15000,
                       const QList<QSslCertificate> &trust = upstream_trust())
    {
        front.reset();
        Gateway_Settings settings;
        settings.key = Fake_S6::test_key();
        settings.geocoding_base = QUrl(upstream_origin);
        settings.forecast_base = QUrl(upstream_origin);
        settings.upstream_ca = trust;
        settings.deadline_ms = deadline_ms;
        settings.clock = clock();
        gateway = std::make_unique<Gateway>(settings);
        front = std::make_unique<Https_Server>(
            load_certificate(test_pki().server_cert), load_private_key(test_pki().server_key),
            [g = gateway.get()](const Http_Request &request, const Https_Server::Respond &respond) {
                g->handle(request, respond);
            });
        QVERIFY(front->listen_loopback());
    }

    quint16 front_port() const { return front->serverPort(); }

    // The program's own two addresses for a city.
    QPair<QUrl, QUrl> program_urls(const QString &city, const QString &origin = QString()) const
    {
        Update_Thread addresses(
            Service_Settings{origin.isEmpty() ? front->origin() : origin, Fake_S6::test_key()});
        addresses.set_city_name(city);
        return qMakePair(QUrl::fromEncoded(addresses.now_url().toUtf8(), QUrl::StrictMode),
                         QUrl::fromEncoded(addresses.forecast_url().toUtf8(), QUrl::StrictMode));
    }

    // Requests as the program's worker makes them, back to back: the
    // current conditions, and the forecast only after a readable reply; a
    // failed cycle starts over at once. The clock moves step_ms before each.
    Drive drive(const QString &city, int requests, qint64 step_ms)
    {
        const auto urls = program_urls(city);
        Drive result;
        while (result.requests < requests) {
            *clock_ms += step_ms;
            ++result.requests;
            auto body = fetch_body(nam, urls.first);
            auto element = body ? reply_element(*body) : std::nullopt;
            if (!element || !read_now(*element)) {
                ++result.failed_cycles;
                continue;
            }
            ++result.now_shown;
            if (result.requests == requests)
                break;
            *clock_ms += step_ms;
            ++result.requests;
            body = fetch_body(nam, urls.second);
            element = body ? reply_element(*body) : std::nullopt;
            bool whole = element.has_value();
            for (int index = 1; whole && index <= 2; ++index) {
                whole = read_forecast_day(*element, index).has_value();
                result.days_shown += whole ? 1 : 0;
            }
            result.failed_cycles += whole ? 0 : 1;
        }
        return result;
    }

    QString now_status(const QString &city)
    {
        const auto body = fetch_body(nam, program_urls(city).first);
        const auto element = body ? reply_element(*body) : std::nullopt;
        return element ? element->value(QLatin1String("status")).toString() : QString();
    }

    std::optional<Now_Record> now_record(const QString &city)
    {
        const auto body = fetch_body(nam, program_urls(city).first);
        const auto element = body ? reply_element(*body) : std::nullopt;
        return element ? read_now(*element) : std::nullopt;
    }

private slots:
    void initTestCase()
    {
        test_pki(); // the program's side trusts the gateway through the test CA
        upstream_pki();
    }

    void init()
    {
        *clock_ms = 1000000;
        upstream = std::make_unique<Fake_Upstream>(clock());
        start_gateway(upstream->origin());
    }

    void cleanup()
    {
        front.reset();
        gateway.reset();
        upstream.reset();
    }

    void places_end_to_end_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("shown_city");
        QTest::addColumn<QString>("now_line");
        QTest::addColumn<QString>("tomorrow");
        QTest::addColumn<QString>("day_after");
        QTest::newRow("rainy") << "shanghai" << "上海" << "小雨  8度  东风  3级"
                               << "中雨  7 ~ 11度  东南风 4级" << "雷阵雨  5 ~ 12度  南风 6级";
        QTest::newRow("dry, typed in Chinese") << "北京" << "北京" << "晴  -2度  北风  1级"
                                               << "多云  -9 ~ 1度  西北风 2级"
                                               << "阴  -6 ~ 0度  东北风 0级";
    }
    void places_end_to_end()
    {
        QFETCH(QString, city);
        QFETCH(QString, shown_city);
        QFETCH(QString, now_line);
        QFETCH(QString, tomorrow);
        QFETCH(QString, day_after);
        const auto urls = program_urls(city);

        const auto now_body = fetch_body(nam, urls.first);
        QVERIFY(now_body);
        const auto now_element = reply_element(*now_body);
        QVERIFY(now_element);
        const auto now = read_now(*now_element);
        QVERIFY(now);
        QCOMPARE(now->city, shown_city);
        QCOMPARE(now->time, QStringLiteral("2026-12-15 12:15"));
        QCOMPARE(now->line, now_line);

        const auto forecast_body = fetch_body(nam, urls.second);
        QVERIFY(forecast_body);
        const auto forecast_element = reply_element(*forecast_body);
        QVERIFY(forecast_element);
        const auto day1 = read_forecast_day(*forecast_element, 1);
        const auto day2 = read_forecast_day(*forecast_element, 2);
        QVERIFY(day1 && day2);
        QCOMPARE(day1->date, QStringLiteral("2026-12-16"));
        QCOMPARE(day1->line, tomorrow);
        QCOMPARE(day2->date, QStringLiteral("2026-12-17"));
        QCOMPARE(day2->line, day_after);

        // One search and one forecast served both requests; they asked for
        // exactly what the live source documents, and carried no key.
        QCOMPARE(upstream->searches(), 1);
        QCOMPARE(upstream->forecasts(), 1);
        const Http_Request search = upstream->received.at(0);
        const Http_Request forecast = upstream->received.at(1);
        QCOMPARE(search.method, QByteArray("GET"));
        QCOMPARE(search.query, "name=" + city.toUtf8().toPercentEncoding()
                                   + "&count=1&language=zh&format=json");
        const QUrlQuery forecast_query(QString::fromLatin1(forecast.query));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("current")),
                 QStringLiteral("temperature_2m,weather_code,wind_speed_10m,wind_direction_10m"));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("daily")),
                 QStringLiteral("weather_code,temperature_2m_max,temperature_2m_min,"
                                "wind_speed_10m_max,wind_direction_10m_dominant"));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("timezone")), QStringLiteral("auto"));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("forecast_days")), QStringLiteral("3"));
        QCOMPARE(forecast_query.queryItems().size(), 6);
        for (const Http_Request &request : upstream->received)
            QVERIFY(!request.target.contains(Fake_S6::test_key().toLatin1()));
    }

    void no_place_of_that_name()
    {
        QCOMPARE(now_status(QStringLiteral("atlantis")), QStringLiteral("unknown location"));
        // The answer is kept for the life of the service, whatever the case.
        *clock_ms += 24LL * 3600 * 1000;
        QCOMPARE(now_status(QStringLiteral("Atlantis")), QStringLiteral("unknown location"));
        QCOMPARE(upstream->searches(), 1);
        QCOMPARE(upstream->forecasts(), 0);
    }

    // Each way the live source can fail, with nothing cached: the s6 error
    // reply, HTTP 503.
    void upstream_failures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("HTTP 500") << "500";
        QTest::newRow("not JSON") << "not json";
        QTest::newRow("stalls past the deadline") << "stall";
        QTest::newRow("more than 1 MiB") << "oversize";
        QTest::newRow("closes mid-body") << "truncated";
        QTest::newRow("search fails") << "search 500";
        QTest::newRow("refuses connections") << "refused";
        QTest::newRow("certificate from an untrusted CA") << "stranger";
        QTest::newRow("certificate the program trusts, not the gateway") << "program's CA";
    }
    void upstream_failures()
    {
        QFETCH(QString, failure);
        using Mode = Fake_Upstream::Mode;
        const int short_deadline = 500;
        if (failure == QLatin1String("refused")) {
            start_gateway(refusing_origin(), short_deadline);
        } else if (failure == QLatin1String("stranger") || failure == QLatin1String("program's CA")) {
            const bool stranger = failure == QLatin1String("stranger");
            upstream = std::make_unique<Fake_Upstream>(
                clock(), stranger ? test_pki().stranger_cert : test_pki().server_cert,
                stranger ? test_pki().stranger_key : test_pki().server_key);
            start_gateway(upstream->origin(), short_deadline);
        } else {
            start_gateway(upstream->origin(), short_deadline);
            const QHash<QString, Mode> modes = {
                {QStringLiteral("500"), Mode::Failing},       {QStringLiteral("not json"), Mode::Not_Json},
                {QStringLiteral("stall"), Mode::Stall},       {QStringLiteral("oversize"), Mode::Oversize},
                {QStringLiteral("truncated"), Mode::Truncated},
            };
            if (failure == QLatin1String("search 500"))
                upstream->search_mode = Mode::Failing;
            else
                upstream->forecast_mode = modes.value(failure);
        }
        const auto urls = program_urls(QStringLiteral("shanghai"));
        for (const QUrl &url : {urls.first, urls.second}) {
            const auto body = fetch_body(nam, url);
            QVERIFY(body);
            const auto element = reply_element(*body);
            QVERIFY(element);
            QCOMPARE(element->value(QLatin1String("status")).toString(),
                     QStringLiteral("no data for this location"));
        }
        const Exchange exchange = raw_exchange(
            front_port(), "GET /s6/weather/now?location=shanghai&key=" + Fake_S6::test_key().toLatin1()
                              + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(exchange.status, 503);
        QCOMPARE(exchange.s6_status(), QStringLiteral("no data for this location"));
    }

    // While upstream fails, a reply up to 6 hours old is served as it was;
    // older than that, the error reply; once upstream is back, fresh data.
    void cached_reply_while_upstream_fails()
    {
        const auto first = now_record(QStringLiteral("shanghai"));
        QVERIFY(first);
        upstream->forecast_mode = Fake_Upstream::Mode::Failing;

        *clock_ms += 11 * 60 * 1000; // stale: asks upstream, which fails
        const auto kept = now_record(QStringLiteral("shanghai"));
        QVERIFY(kept);
        QCOMPARE(kept->line, first->line);
        QCOMPARE(upstream->forecasts(), 2);

        *clock_ms += 6LL * 3600 * 1000 - 11 * 60 * 1000 - 1000; // 1 s short of 6 hours
        QVERIFY(now_record(QStringLiteral("shanghai")));
        QCOMPARE(upstream->forecasts(), 3);

        *clock_ms += 2000; // 1 s past: nothing left worth showing
        QCOMPARE(now_status(QStringLiteral("shanghai")), QStringLiteral("no data for this location"));
        QCOMPARE(upstream->forecasts(), 3); // the failure 2 s ago still stands

        upstream->forecast_mode = Fake_Upstream::Mode::Healthy;
        *clock_ms += 27 * 1000; // 29 s after the failure
        QCOMPARE(now_status(QStringLiteral("shanghai")), QStringLiteral("no data for this location"));
        QCOMPARE(upstream->forecasts(), 3);
        *clock_ms += 1000; // 30 s after the failure upstream may be asked again
        QVERIFY(now_record(QStringLiteral("shanghai")));
        QCOMPARE(upstream->forecasts(), 4);
    }

    // The program asks again at once after every failed cycle; 1,000 such
    // requests must not turn into more upstream calls than the windows allow.
    void upstream_calls_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("state");
        QTest::addColumn<qint64>("step_ms");
        QTest::addColumn<int>("searches");
        QTest::addColumn<int>("forecasts");
        QTest::addColumn<qint64>("min_gap_ms");
        QTest::addColumn<bool>("shown");
        const qint64 ten_min = Gateway::fresh_ms;
        const qint64 thirty_s = Gateway::failure_memory_ms;
        // 1,000 requests 3 s apart span 50 minutes: one forecast per 10 minutes.
        QTest::newRow("healthy") << "shanghai" << "healthy" << qint64(3000) << 1 << 5 << ten_min << true;
        // 0.3 s apart span 5 minutes: one attempt per 30 seconds.
        QTest::newRow("forecast failing, nothing cached")
            << "shanghai" << "forecast failing" << qint64(300) << 1 << 10 << thirty_s << false;
        QTest::newRow("forecast failing, reply cached")
            << "shanghai" << "failing after a reply" << qint64(300) << 1 << 11 << thirty_s << true;
        QTest::newRow("search failing")
            << "shanghai" << "search failing" << qint64(300) << 10 << 0 << thirty_s << false;
    }
    void upstream_calls()
    {
        QFETCH(QString, city);
        QFETCH(QString, state);
        QFETCH(qint64, step_ms);
        QFETCH(int, searches);
        QFETCH(int, forecasts);
        QFETCH(qint64, min_gap_ms);
        QFETCH(bool, shown);
        using Mode = Fake_Upstream::Mode;
        if (state == QLatin1String("failing after a reply")) {
            QVERIFY(now_record(city));
            *clock_ms += Gateway::fresh_ms;
        }
        if (state != QLatin1String("healthy"))
            (state == QLatin1String("search failing") ? upstream->search_mode
                                                      : upstream->forecast_mode) = Mode::Failing;

        QElapsedTimer took;
        took.start();
        const Drive result = drive(city, 1000, step_ms);
        qInfo("%s: %d requests over %lld s of gateway time -> %d search, %d forecast upstream "
              "calls; %d cycles failed, %d current / %d forecast rows shown (%lld ms)",
              QTest::currentDataTag(), result.requests,
              static_cast<long long>(step_ms * result.requests / 1000), upstream->searches(),
              upstream->forecasts(), result.failed_cycles, result.now_shown, result.days_shown,
              static_cast<long long>(took.elapsed()));

        QCOMPARE(result.requests, 1000);
        QCOMPARE(upstream->searches(), searches);
        QCOMPARE(upstream->forecasts(), forecasts);
        QVERIFY(upstream->min_gap("/v1/search") >= min_gap_ms);
        QVERIFY(upstream->min_gap("/v1/forecast") >= min_gap_ms);
        if (shown) {
            QCOMPARE(result.failed_cycles, 0);
            QCOMPARE(result.days_shown, 2 * (result.requests / 2));
        } else {
            QCOMPARE(result.now_shown, 0);
        }
    }

    // Many program requests for one place while upstream is still answering
    // ride on the one upstream request.
    void burst_joins_the_request_in_flight()
    {
        upstream->delay_ms = 300;
        const auto urls = program_urls(QStringLiteral("shanghai"));
        const int burst = 20;
        int readable = 0;
        int finished = 0;
        for (int i = 0; i < burst; ++i) {
            QNetworkReply *reply = nam.get(QNetworkRequest(i % 2 ? urls.second : urls.first));
            connect(reply, &QNetworkReply::finished, this, [reply, i, &readable, &finished] {
                const auto element = reply_element(reply->readAll());
                readable += element && (i % 2 ? read_forecast_day(*element, 2).has_value()
                                              : read_now(*element).has_value());
                ++finished;
                reply->deleteLater();
            });
        }
        QVERIFY(QTest::qWaitFor([&] { return finished == burst; }, 20000));
        QCOMPARE(readable, burst);
        QCOMPARE(upstream->searches(), 1);
        QCOMPARE(upstream->forecasts(), 1);
    }

    // Requests the gateway answers itself, never asking upstream, and the
    // server stays up for the next one.
    void answered_without_upstream_data()
    {
        QTest::addColumn<QByteArray>("request"); // KEY stands for the right key
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("s6_status");
        const QByteArray host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const QByteArray key = Fake_S6::test_key().toLatin1();
        QTest::newRow("wrong key")
            << "GET /s6/weather/now?location=shanghai&key=ffffffffffffffffffffffffffffffff" + host
            << 200 << "invalid key";
        QTest::newRow("no key") << "GET /s6/weather/now?location=shanghai" + host << 200 << "invalid key";
        QTest::newRow("key cut short")
            << "GET /s6/weather/forecast?location=shanghai&key=" + key.left(31) + host << 200
            << "invalid key";
        QTest::newRow("key with more")
            << "GET /s6/weather/now?location=shanghai&key=KEY0" + host << 200 << "invalid key";
        QTest::newRow("key under another name")
            << "GET /s6/weather/now?location=shanghai&KEY=KEY" + host << 200 << "invalid key";
        QTest::newRow("empty location") << "GET /s6/weather/now?location=&key=KEY" + host << 200
                                        << "unknown location";
        QTest::newRow("no location") << "GET /s6/weather/now?key=KEY" + host << 200 << "unknown location";
        QTest::newRow("blank location")
            << "GET /s6/weather/now?location=%20%09&key=KEY" + host << 200 << "unknown location";
        QTest::newRow("location of 300 characters")
            << "GET /s6/weather/now?location=" + QByteArray(300, 'a') + "&key=KEY" + host << 200
            << "unknown location";
        QTest::newRow("unknown path") << "GET /s6/weather/hourly?location=shanghai&key=KEY" + host
                                      << 404 << "unknown path";
        QTest::newRow("root") << "GET /" + host << 404 << "unknown path";
        QTest::newRow("trailing slash") << "GET /s6/weather/now/?location=shanghai&key=KEY" + host
                                        << 404 << "unknown path";
        QTest::newRow("POST") << "POST /s6/weather/now?location=shanghai&key=KEY" + host << 405
                              << "method not allowed";
        QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << 400 << "bad request";
        QTest::newRow("binary") << QByteArray("\x00\xff\x01\r\n\x7f:\x80\r\n\r\n", 12) << 400
                                << "bad request";
        QTest::newRow("header line without colon")
            << QByteArray("GET /s6/weather/now?location=shanghai&key=KEY HTTP/1.1\r\nnonsense\r\n\r\n")
            << 400
            << "bad request";
        QTest::newRow("head over 8 KiB")
            << "GET /s6/weather/now?location=shanghai&key=KEY HTTP/1.1\r\nX-Pad: "
                   + QByteArray(9000, 'p') + "\r\n\r\n"
            << 431 << "request too large";
    }
    void answered_without_upstream()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, s6_status);
        request.replace("KEY", Fake_S6::test_key().toLatin1());
        const Exchange exchange = raw_exchange(front_port(), request);
        QCOMPARE(exchange.status, status);
        QCOMPARE(exchange.s6_status(), s6_status);
        QCOMPARE(upstream->received.size(), 0);
        QVERIFY(now_record(QStringLiteral("shanghai")));
    }

    // Only location and key are read: other parameters change nothing, and a
    // location that is not valid UTF-8 still goes upstream as a plain name.
    void odd_queries_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("s6_status");
        QTest::newRow("extra parameters") << QByteArray("lang=en&unit=i&location=shanghai&key=KEY&x")
                                          << "ok";
        QTest::newRow("first location counts")
            << QByteArray("location=shanghai&location=atlantis&key=KEY") << "ok";
        QTest::newRow("plus as space") << QByteArray("location=+shanghai+&key=KEY") << "ok";
        QTest::newRow("not UTF-8") << QByteArray("location=%FF%FE&key=KEY") << "unknown location";
        QTest::newRow("ampersand inside") << QByteArray("location=a%26key%3Dx&key=KEY")
                                          << "unknown location";
    }
    void odd_queries()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, s6_status);
        query.replace("KEY", Fake_S6::test_key().toLatin1());
        const Exchange exchange = raw_exchange(
            front_port(), "GET /s6/weather/now?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(exchange.status, 200);
        QCOMPARE(exchange.s6_status(), s6_status);
        QCOMPARE(upstream->searches(), 1);
        const QUrlQuery sent(QString::fromLatin1(upstream->received.at(0).query));
        QCOMPARE(sent.queryItems().size(), 4);
    }

    // The service program itself on the live source, its settings given on
    // the command line and the key only in its environment.
    void service_program_on_the_live_source()
    {
        QTemporaryDir state;
        QProcess service;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MY_WEATHER_KEY"), Fake_S6::test_key());
        service.setProcessEnvironment(env);
        service.start(QStringLiteral(SAMPLE_SERVICE_PATH),
                      {QStringLiteral("--source"), QStringLiteral("open-meteo"),
                       QStringLiteral("--geocoding-base"), upstream->origin(),
                       QStringLiteral("--forecast-base"), upstream->origin(),
                       QStringLiteral("--upstream-ca"), upstream_pki().ca_cert,
                       QStringLiteral("--state-dir"), state.path(), QStringLiteral("--log")});
        QByteArray out;
        QVERIFY(QTest::qWaitFor([&] {
            out += service.readAllStandardOutput();
            return (out.contains("\nca ") && out.endsWith('\n'))
                || service.state() == QProcess::NotRunning;
        }, 60000));
        QString origin, ca;
        for (const QByteArray &line : out.split('\n')) {
            if (line.startsWith("origin "))
                origin = QString::fromUtf8(line.mid(7));
            if (line.startsWith("ca "))
                ca = QString::fromUtf8(line.mid(3));
        }
        QVERIFY2(!origin.isEmpty() && !ca.isEmpty(), out.constData());
        // The program's own way of trusting a local service.
        qputenv("SSL_CERT_FILE", QFile::encodeName(ca));
        QString error;
        QVERIFY2(trust_ssl_cert_file(&error), qPrintable(error));

        const auto now_body = fetch_body(nam, program_urls(QStringLiteral("shanghai"), origin).first);
        QVERIFY(now_body);
        const auto element = reply_element(*now_body);
        QVERIFY(element);
        const auto now = read_now(*element);
        QVERIFY(now);
        QCOMPARE(now->line, QStringLiteral("小雨  8度  东风  3级"));
        QCOMPARE(upstream->forecasts(), 1);

        service.terminate();
        QVERIFY(QTest::qWaitFor([&] { return service.state() == QProcess::NotRunning; }, 10000));
        const QByteArray log = service.readAllStandardError();
        QVERIFY2(log.contains("GET /s6/weather/now\n"), log.constData());
        QVERIFY2(log.contains("upstream " + upstream->origin().toLatin1() + "/v1/search?name=shanghai"),
                 log.constData());
        QVERIFY(!log.contains(Fake_S6::test_key().toLatin1()));
    }

    // What the run command asks before it picks the live source.
    void probe_data()
    {
        QTest::addColumn<QString>("upstream_state");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("answers") << "healthy" << 0;
        QTest::newRow("forecast fails") << "failing" << 1;
        QTest::newRow("refuses connections") << "refused" << 1;
        QTest::newRow("no answer within 3 s") << "stall" << 1;
    }
    void probe()
    {
        QFETCH(QString, upstream_state);
        QFETCH(int, exit_code);
        if (upstream_state == QLatin1String("failing"))
            upstream->forecast_mode = Fake_Upstream::Mode::Failing;
        if (upstream_state == QLatin1String("stall"))
            upstream->search_mode = Fake_Upstream::Mode::Stall;
        const QString origin = upstream_state == QLatin1String("refused") ? refusing_origin()
                                                                          : upstream->origin();
        QProcess probe;
        QElapsedTimer took;
        took.start();
        probe.start(QStringLiteral(SAMPLE_SERVICE_PATH),
                    {QStringLiteral("--probe"), QStringLiteral("--geocoding-base"), origin,
                     QStringLiteral("--forecast-base"), origin, QStringLiteral("--upstream-ca"),
                     upstream_pki().ca_cert});
        // The fake lives in this process: keep its event loop turning.
        QVERIFY(QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), exit_code);
        // Generous: only a probe that ignores its 3 s limit gets near this.
        QVERIFY(took.elapsed() < 10000);
    }
};

QTEST_GUILESS_MAIN(Test_Gateway)
#include "test_gateway.moc"
