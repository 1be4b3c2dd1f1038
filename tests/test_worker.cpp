// SPDX-License-Identifier: MIT
// The update worker against a real HTTPS service on 127.0.0.1.
#include "mock/fake_s6.h"
#include "util/metatypes.h"
#include "weather_logic.h"
#include "worker/sleepable_clock.h"
#include "worker/worker_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <mutex>

#include <time.h>

#include <sys/resource.h>
#include <unistd.h>

using s6::forecast_path;
using s6::now_path;
using testsupport::settle;

namespace {

// The forecast fixture with the value at a path under its element replaced.
QByteArray forecast_with(const QString &path, const QJsonValue &value)
{
    // The path begins with a dot and continues from the forecast array: ".2.date" becomes
    // "HeWeather6.0.daily_forecast.2.date", where the numbers are array indexes.
    return testsupport::edit_json(fixture(QStringLiteral("forecast_beijing.json")),
                                  QStringLiteral("HeWeather6.0.daily_forecast") + path, value);
}

// Keeps the first days entries of the fixture by setting the later ones to Undefined, which
// removes them. It goes from the end down so that no removal shifts an index still to be used: for
// 1 it removes entry 2, then entry 1. For 3 or more the loop does not run and the fixture comes
// back unchanged.
QByteArray forecast_with_days(int days)
{
    QByteArray body = fixture(QStringLiteral("forecast_beijing.json"));
    for (int day = 2; day >= days; --day)
        body = testsupport::edit_json(body, QStringLiteral("HeWeather6.0.daily_forecast.%1").arg(day),
                                      QJsonValue::Undefined);
    return body;
}

// What the process logs while one of these lives, whatever thread logs it.
class Log_Capture
{
public:
    Log_Capture()
    {
        // The list outlives each capture, so it is emptied before the handler goes in; a capture
        // never starts with the lines of an earlier one.
        const std::lock_guard<std::mutex> locker(lock);
        lines.clear();
        previous = qInstallMessageHandler(&Log_Capture::handle);
    }
    ~Log_Capture() { qInstallMessageHandler(previous); }
    // Returns a copy and leaves the list as it is. Messages logged later are still added, so stop
    // the worker first if the copy has to be complete.
    QStringList take()
    {
        const std::lock_guard<std::mutex> locker(lock);
        return lines;
    }

private:
    // Runs on whichever thread logs, hence the lock. Each entry reads "category: message", and
    // failed_cycles_logged_when_asked() relies on that prefix to pick out the worker's lines.
    // Nothing is passed on to the previous handler, so captured messages do not reach the test
    // output.
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        const std::lock_guard<std::mutex> locker(lock);
        lines << QLatin1String(context.category) + QStringLiteral(": ") + message;
    }
    // Static because a Qt message handler is a plain function without an object. Two captures
    // alive at once would therefore share one list.
    static inline std::mutex lock;
    static inline QStringList lines;
    QtMessageHandler previous = nullptr;
};

// A minimal HTTP CONNECT proxy on 127.0.0.1 that tunnels every connection to
// one local port, whatever host it was asked for, and records what was asked.
class Connect_Proxy : public QTcpServer
{
public:
    explicit Connect_Proxy(quint16 target_port) : target_port(target_port)
    {
        // With no port given the system picks a free one, which the test reads back through
        // serverPort().
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *client = nextPendingConnection())
                tunnel(client);
        });
    }
    // The first line of each request head, in the order in which the heads became complete.
    QStringList asked;

private:
    // Works in two phases on one connection: it collects the request head until the blank line,
    // then connects to the target and from there on copies bytes both ways without looking at
    // them, so TLS runs end to end between client and service.
    void tunnel(QTcpSocket *client)
    {
        // A child of the client socket, so deleting the client deletes both ends.
        auto *upstream = new QTcpSocket(client);
        // Has to outlive this function, because the lambda below adds to it on every read. It is
        // freed together with the client.
        auto *head = new QByteArray;
        connect(client, &QObject::destroyed, [head] { delete head; });
        connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, head] {
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
                return;
            }
            *head += client->readAll();
            const int end = head->indexOf("\r\n\r\n");
            // The head may arrive in pieces; until its blank line is there, wait for the next
            // read.
            if (end < 0)
                return;
            asked << QString::fromLatin1(head->left(head->indexOf("\r\n")));
            // Skips the four bytes of the blank line. Whatever follows them already belongs to the
            // tunnel and is sent on first.
            const QByteArray rest = head->mid(end + 4);
            upstream->connectToHost(QHostAddress::LocalHost, target_port);
            // The 200 goes out only when the target is connected, so a client that waits for it
            // finds the copying branch above ready for its first TLS bytes.
            connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                upstream->write(rest);
            });
        });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // When the service closes, the client is closed after its pending bytes are written, and
        // its own disconnect then deletes the pair.
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
    quint16 target_port;
};

// What is left to run of each of this process's timers on the boot clock, in
// seconds, as the kernel reports it.
QList<double> boot_timers_left()
{
    // Linux describes a timer descriptor in its fdinfo file, one field per line, hence the
    // multi-line patterns. The clock is given as a number, so the constant is put into the
    // pattern.
    const QRegularExpression clock(QStringLiteral("^clockid: %1$").arg(CLOCK_BOOTTIME),
                                   QRegularExpression::MultilineOption);
    const QRegularExpression value(QStringLiteral("^it_value: \\((\\d+), (\\d+)\\)$"),
                                   QRegularExpression::MultilineOption);
    QList<double> left;
    const QDir fds(QStringLiteral("/proc/self/fdinfo"));
    // One file per open descriptor. The listing is a snapshot, and other threads may open or close
    // descriptors while it is being read.
    for (const QString &name : fds.entryList(QDir::Files)) {
        QFile file(fds.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue; // closed meanwhile
        const QString info = QString::fromLatin1(file.readAll());
        const auto match = value.match(info);
        // Descriptors that are not timers have no clockid line and are passed over. The value is a
        // pair of seconds and nanoseconds: (179, 500000000) gives 179.5.
        if (clock.match(info).hasMatch() && match.hasMatch())
            left << match.captured(1).toDouble() + match.captured(2).toDouble() / 1e9;
    }
    return left;
}

} // namespace

// The tests tell how a cycle ended by what follows it: a failed one is followed by a new request
// at once, a complete one by the long pause. So failures are awaited by counting requests for the
// current conditions, successes by counting results, and settle() is used where nothing should
// happen.
class Test_Worker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { test_pki(); }

    void complete_cycle_then_pause();
    void rain_table_data();
    void rain_table();
    void failed_cycle_data();
    void failed_cycle();
    void error_status_with_complete_body();
    void refused_connection();
    void city_in_the_address_data();
    void city_in_the_address();
    void untrusted_server_data();
    void untrusted_server();
    void redirects_data();
    void redirects();
    void redirect_to_plain_http_is_refused();
    void limits_data();
    void limits();
    void stop_while_request_stalls();
    void stop_during_pause_data();
    void stop_during_pause();
    void pause_counts_boot_time();
    void sleep_past_the_pause_ends_it_on_wake();
    void proxy_from_the_environment();
    void requests_stand_alone();
    void failed_cycles_logged_when_asked_data();
    void failed_cycles_logged_when_asked();
};

void Test_Worker::complete_cycle_then_pause()
{
    Fake_S6 service;
    service.script_good_replies();
    Running_Worker run(service.settings());

    // A complete cycle gives three results: the current conditions and two forecast days.
    QVERIFY(run.results.wait_for_order(3));
    QCOMPARE(run.results.order, (QStringList{QStringLiteral("now"), QStringLiteral("oth1"), QStringLiteral("oth2")}));

    const auto &now = run.results.now.at(0);
    QCOMPARE(now.city, QStringLiteral("北京"));
    QCOMPARE(now.line, QStringLiteral("晴  -1度  西北风  3级"));
    QCOMPARE(now.time, QStringLiteral("2026-12-15 14:45"));
    QCOMPARE(now.bad_tag, 0);

    // The index counts days from today: the current conditions are of the 15th, index 1 is the
    // 16th and index 2 the 17th.
    const auto &day1 = run.results.oth.at(0);
    QCOMPARE(day1.index, 1);
    QCOMPARE(day1.line, QStringLiteral("小雨  -6 ~ 3度  北风 1-2级"));
    QCOMPARE(day1.date, QStringLiteral("2026-12-16"));
    QCOMPARE(day1.bad_tag, 1);

    const auto &day2 = run.results.oth.at(1);
    QCOMPARE(day2.index, 2);
    QCOMPARE(day2.line, QStringLiteral("阴  -5 ~ 1度  东北风 1-2级"));
    QCOMPARE(day2.date, QStringLiteral("2026-12-17"));
    QCOMPARE(day2.bad_tag, 0);

    // A complete cycle is followed by the pause: no request for a while.
    settle(3000);
    // A cycle taken for failed would have been repeated at once, so a single request also shows
    // that this one counted as complete.
    QCOMPARE(service.count(now_path), 1);
    QCOMPARE(service.count(forecast_path), 1);
    QCOMPARE(run.results.order.size(), 3);
}

void Test_Worker::rain_table_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int>("bad_tag");

    // The whole table is checked in test_replies; these show that the worker
    // flags what the service sent as it is, untrimmed.
    QTest::newRow("rain") << QStringLiteral("雷阵雨") << 1;
    QTest::newRow("sunny") << QStringLiteral("晴") << 0;
    QTest::newRow("space after") << QStringLiteral("小雨 ") << 0;
}

void Test_Worker::rain_table()
{
    QFETCH(QString, condition);
    QFETCH(int, bad_tag);

    Fake_S6 service;
    // No forecast is scripted, since the test needs only the first result, which arrives before
    // the forecast matters.
    service.script(now_path, Http_Reply::json(now_reply_with_condition(condition)));
    Running_Worker run(service.settings());
    QVERIFY(run.results.wait_for_order(1));
    QCOMPARE(run.results.now.at(0).bad_tag, bad_tag);
    // Two spaces separate the parts of the line, so "小雨 " gives three spaces before the
    // temperature: its own one is kept.
    QVERIFY(run.results.now.at(0).line.startsWith(condition + QStringLiteral("  -1度")));
}

// now_shown says whether the current conditions get through before the failure, and rows_shown is
// the highest forecast index that may appear.
void Test_Worker::failed_cycle_data()
{
    QTest::addColumn<QByteArray>("now_body");
    QTest::addColumn<QByteArray>("forecast_body");
    QTest::addColumn<bool>("now_shown");
    QTest::addColumn<int>("rows_shown");

    const QByteArray good_now = fixture(QStringLiteral("now_beijing.json"));
    const QByteArray good_forecast = fixture(QStringLiteral("forecast_beijing.json"));
    // Changes one member of an otherwise good reply, so that member alone can be the cause of the
    // failure.
    const auto now_with = [](const char *member, const QJsonValue &value) {
        return now_reply_with(QLatin1String(member), value);
    };

    QTest::newRow("now missing") << now_with("now", QJsonValue::Undefined) << good_forecast << false << 0;
    QTest::newRow("now is a string") << now_with("now", QStringLiteral("晴")) << good_forecast << false << 0;
    QTest::newRow("basic missing") << now_with("basic", QJsonValue::Undefined) << good_forecast << false << 0;
    // A number where text is expected fails the reply; it is not turned into text.
    QTest::newRow("temperature is a number") << now_with("now.tmp", 3) << good_forecast << false << 0;
    QTest::newRow("city is a number") << now_with("basic.location", 101010100) << good_forecast << false << 0;
    QTest::newRow("time is null") << now_with("update.loc", QJsonValue::Null) << good_forecast << false << 0;
    QTest::newRow("wind scale missing") << now_with("now.wind_sc", QJsonValue::Undefined) << good_forecast << false << 0;
    QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << good_forecast << false << 0;
    QTest::newRow("empty body") << QByteArray() << good_forecast << false << 0;
    QTest::newRow("top level is an array") << QByteArray("[1,2]") << good_forecast << false << 0;
    QTest::newRow("empty HeWeather6") << QByteArray(R"({"HeWeather6":[]})") << good_forecast << false << 0;
    QTest::newRow("element 0 not an object") << QByteArray(R"({"HeWeather6":["ok"]})") << good_forecast << false << 0;
    QTest::newRow("service error") << s6::status_body(s6::Status::Unknown_Location) << good_forecast << false << 0;

    // From here on the current conditions are good and are shown, and the forecast is what ends
    // the cycle.
    QTest::newRow("forecast not JSON") << good_now << QByteArray("{") << true << 0;
    // Forecast days are handed over one by one. With entries 0 and 1 present, day 1 is shown
    // before the missing day 2 ends the cycle; with entry 0 alone, no row is shown.
    QTest::newRow("forecast of two days") << good_now << forecast_with_days(2) << true << 1;
    QTest::newRow("forecast of one day") << good_now << forecast_with_days(1) << true << 0;
    QTest::newRow("day 2 date is a number") << good_now << forecast_with(QStringLiteral(".2.date"), 20261217) << true << 1;
    QTest::newRow("day 2 not an object") << good_now << forecast_with(QStringLiteral(".2"), QStringLiteral("阴")) << true << 1;
    QTest::newRow("day 2 low is a number") << good_now << forecast_with(QStringLiteral(".2.tmp_min"), -5) << true << 1;
}

// Each failure ends the cycle where it happens and the next one starts at
// once: the current-conditions request comes again without a pause.
void Test_Worker::failed_cycle()
{
    QFETCH(QByteArray, now_body);
    QFETCH(QByteArray, forecast_body);
    QFETCH(bool, now_shown);
    QFETCH(int, rows_shown);

    Fake_S6 service;
    service.script(now_path, Http_Reply::json(now_body));
    service.script(forecast_path, Http_Reply::json(forecast_body));
    auto run = std::make_unique<Running_Worker>(service.settings());
    QVERIFY2(service.wait_for(now_path, 3), "the next cycle did not start at once");
    // Stopped before the checks, so that no further cycle changes the counts while they are
    // compared.
    run->worker.stop();
    settle(50); // let queued results arrive

    QCOMPARE(!run->results.now.isEmpty(), now_shown);
    // Without usable current conditions the cycle ends before the forecast is even asked for.
    if (!now_shown)
        QCOMPARE(service.count(forecast_path), 0);
    // Several cycles have run, so day 1 may be in the list more than once. The test therefore
    // bounds the index instead of counting rows.
    for (const auto &row : run->results.oth)
        QVERIFY(row.index <= rows_shown);
    if (rows_shown > 0)
        QVERIFY(!run->results.oth.isEmpty());
    else
        QVERIFY(run->results.oth.isEmpty());
}

// The body decides, not the HTTP status: complete replies sent with 500 and 404 still make a
// complete cycle.
void Test_Worker::error_status_with_complete_body()
{
    Fake_S6 service;
    service.script(now_path, Http_Reply::json(fixture(QStringLiteral("now_shanghai.json")), 500));
    service.script(forecast_path, Http_Reply::json(fixture(QStringLiteral("forecast_beijing.json")), 404));
    Running_Worker run(service.settings());
    QVERIFY(run.results.wait_for_order(3));
    QCOMPARE(run.results.now.at(0).city, QStringLiteral("上海"));
    QCOMPARE(run.results.now.at(0).line, QStringLiteral("小雨  8度  东风  2级"));
    QCOMPARE(run.results.now.at(0).bad_tag, 1);
    QCOMPARE(run.results.oth.size(), 2);
}

void Test_Worker::refused_connection()
{
    Running_Worker run(Service_Settings{refusing_origin(), test_key()});
    settle(1000);
    // Refused connections must neither end the thread nor produce a result; the worker has to be
    // still trying after a second.
    QVERIFY(run.worker.isRunning());
    QVERIFY(run.results.order.isEmpty());
}

void Test_Worker::city_in_the_address_data()
{
    QTest::addColumn<QString>("city");
    QTest::addColumn<QByteArray>("location");

    QTest::newRow("latin") << QStringLiteral("beijing") << QByteArray("beijing");
    // Each character is three bytes in UTF-8, and each byte is escaped: 北 is E5 8C 97 and 京 is E4
    // BA AC.
    QTest::newRow("chinese") << QStringLiteral("北京") << QByteArray("%E5%8C%97%E4%BA%AC");
    QTest::newRow("ampersand, equals, space")
        << QStringLiteral("a&b=c 北京") << QByteArray("a%26b%3Dc%20%E5%8C%97%E4%BA%AC");
    // An empty city still sends the parameter, as "location=&key=" followed by the key.
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("unreserved kept") << QStringLiteral("Az09-._~") << QByteArray("Az09-._~");
    // Left unescaped, "#" would end the query, "&" in the row above would start a new parameter,
    // and a "+" may be read as a space.
    QTest::newRow("delimiters") << QStringLiteral("+%#?/;key=x")
                                << QByteArray("%2B%25%23%3F%2F%3Bkey%3Dx");
}

void Test_Worker::city_in_the_address()
{
    QFETCH(QString, city);
    QFETCH(QByteArray, location);

    Fake_S6 service;
    service.script_good_replies();
    Running_Worker run(service.settings(), city);
    QVERIFY(run.results.wait_for_order(3));

    // Compared with the raw query, byte for byte, so the order of the parameters and the form of
    // the escapes are fixed too. Both requests carry the same query.
    const QByteArray expected = "location=" + location + "&key=" + test_key().toLatin1();
    const auto requests = service.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).path, now_path);
    QCOMPARE(requests.at(0).query, expected);
    QCOMPARE(requests.at(1).path, forecast_path);
    QCOMPARE(requests.at(1).query, expected);
    // Decoding the address must give back the very city that was set.
    QCOMPARE(requests.at(0).query_value(QStringLiteral("location")), city);
}

void Test_Worker::untrusted_server_data()
{
    QTest::addColumn<Server_Identity>("identity");
    QTest::newRow("certificate for another host") << Server_Identity::Other_Host;
    QTest::newRow("signed by an unknown CA") << Server_Identity::Stranger;
    QTest::newRow("self-signed") << Server_Identity::Self_Signed;
}

void Test_Worker::untrusted_server()
{
    QFETCH(Server_Identity, identity);
    Fake_S6 service(identity);
    service.script_good_replies();
    Running_Worker run(service.settings());
    // A failed handshake leaves no request to wait for, so the worker simply gets time for its
    // attempts.
    settle(1500);
    QVERIFY(run.results.order.isEmpty());
    QCOMPARE(service.requests().size(), 0); // refused at the handshake: the key never left
}

void Test_Worker::redirects_data()
{
    // The rows sit on both sides of the limit: five redirects are followed, a sixth is not.
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("shown");
    QTest::newRow("one hop") << 1 << true;
    QTest::newRow("five hops") << 5 << true;
    QTest::newRow("six hops") << 6 << false;
}

void Test_Worker::redirects()
{
    QFETCH(int, hops);
    QFETCH(bool, shown);

    Fake_S6 service;
    QByteArray from = now_path;
    // Builds a chain: for two hops now_path leads to /moved/1 and that to /moved/2. After the
    // loop, from names the last address, the one that gets the real reply.
    for (int i = 1; i <= hops; ++i) {
        const QByteArray to = "/moved/" + QByteArray::number(i);
        service.script(from, Scripted_Reply::redirect(to));
        from = to;
    }
    service.script(from, Http_Reply::json(fixture(QStringLiteral("now_beijing.json"))));
    service.script(forecast_path, Http_Reply::json(fixture(QStringLiteral("forecast_beijing.json"))));
    Running_Worker run(service.settings());
    if (shown) {
        QVERIFY(run.results.wait_for_order(3));
        QCOMPARE(run.results.now.at(0).city, QStringLiteral("北京"));
    } else {
        // Too many redirects fail the cycle like any other error, so the first address is asked
        // again at once.
        QVERIFY(service.wait_for(now_path, 3));
        QVERIFY(run.results.order.isEmpty());
        // The chain is cut before its end: /moved/6 is never requested.
        QCOMPARE(service.count(from), 0);
    }
}

void Test_Worker::redirect_to_plain_http_is_refused()
{
    // A bare listener is enough. It counts connections, so even one opened without sending a
    // request would be noticed.
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    int plain_connections = 0;
    connect(&plain, &QTcpServer::newConnection, this, [&] {
        ++plain_connections;
        delete plain.nextPendingConnection();
    });

    Fake_S6 service;
    // An absolute address that changes the scheme, unlike the hops in redirects(), which give only
    // a path and so stay on HTTPS.
    service.script(now_path, Scripted_Reply::redirect(
        QStringLiteral("http://127.0.0.1:%1/s6/weather/now").arg(plain.serverPort()).toLatin1()));
    Running_Worker run(service.settings());
    QVERIFY(service.wait_for(now_path, 3));
    QVERIFY(run.results.order.isEmpty());
    QCOMPARE(plain_connections, 0);
}

void Test_Worker::limits_data()
{
    QTest::addColumn<Scripted_Reply>("reply");
    QTest::addColumn<Fetch_Limits>("limits");

    // Each of these changes a single limit and leaves the others at their defaults, so a row can
    // fail only for the reason in its name.
    Fetch_Limits small;
    small.max_body = 4096;
    Fetch_Limits short_deadline;
    short_deadline.deadline_ms = 400;

    // One value of 8000 characters puts the body over 4096 bytes while it stays valid JSON, so
    // only its size can fail it.
    Scripted_Reply big = Scripted_Reply::json(now_reply_with(QStringLiteral("now.cloud"), QString(8000, QLatin1Char('x'))));
    QTest::newRow("body over the limit") << big << small;

    Scripted_Reply stall;
    stall.kind = Scripted_Reply::Kind::Stall;
    QTest::newRow("server never answers") << stall << short_deadline;

    Scripted_Reply drip = Scripted_Reply::json(fixture(QStringLiteral("now_beijing.json")));
    drip.kind = Scripted_Reply::Kind::Drip;
    // Data keeps coming every 50 ms, so a limit on silence alone would not end this request. The
    // 400 ms must cover the request as a whole.
    drip.drip_ms = 50;
    QTest::newRow("server drips") << drip << short_deadline;

    Scripted_Reply cut = Scripted_Reply::json(fixture(QStringLiteral("now_beijing.json")));
    cut.kind = Scripted_Reply::Kind::Close_Mid_Body;
    // Runs with the default limits: the cut body itself has to fail the request.
    QTest::newRow("closed mid-body") << cut << Fetch_Limits();
}

// Each of these fails the request, and so the cycle; the next cycle follows.
void Test_Worker::limits()
{
    QFETCH(Scripted_Reply, reply);
    QFETCH(Fetch_Limits, limits);

    Fake_S6 service;
    service.script(now_path, reply);
    Running_Worker run(service.settings(), QStringLiteral("beijing"), limits);
    // The second request can only come after the first cycle has failed, so two are enough.
    QVERIFY(service.wait_for(now_path, 2));
    QVERIFY(run.results.order.isEmpty());
}

void Test_Worker::stop_while_request_stalls()
{
    Fake_S6 service;
    Scripted_Reply stall;
    stall.kind = Scripted_Reply::Kind::Stall;
    service.script(now_path, stall);
    auto run = std::make_unique<Running_Worker>(service.settings());
    // Makes sure that stop() meets a request in progress and not a worker that has yet to send
    // one.
    QVERIFY(service.wait_for(now_path, 1));

    QElapsedTimer stopping;
    stopping.start();
    run->worker.stop();
    QVERIFY2(stopping.elapsed() < 5000, "stopping waited for the stalled request");
    // stop() has to return only when the thread has ended, so there is no waiting between the two.
    QVERIFY(run->worker.isFinished());
}

namespace {
// A kernel without CLOCK_BOOTTIME timers: the pause counts monotonic time.
class No_Timer_Clock : public Pause_Clock
{
public:
    // Stands in for the timer's descriptor and says that there is none, so the worker has to wait
    // out the pause in another way.
    int arm(std::chrono::milliseconds) const override { return -1; }
};

// Runs make() while this process may open no descriptor more.
template <class Make>
auto with_no_descriptor_left(Make make)
{
    rlimit saved{};
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
        qFatal("getrlimit failed");
    // dup() returns the lowest unused number, and the limit is one above the highest number
    // allowed. If 7 is the lowest free one, a limit of 7 leaves no number for a new descriptor,
    // while those already open go on working.
    const int lowest_free = ::dup(0);
    if (lowest_free < 0)
        qFatal("dup failed");
    ::close(lowest_free);
    // Only the soft limit is lowered. The hard one stays, so the process is allowed to raise the
    // soft one again afterwards.
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (setrlimit(RLIMIT_NOFILE, &none) != 0)
        qFatal("setrlimit failed");
    // Only make() itself runs under the lowered limit. It is raised again before the result is
    // returned, because the caller then starts a worker that needs descriptors for its
    // connections.
    auto made = make();
    if (setrlimit(RLIMIT_NOFILE, &saved) != 0)
        qFatal("setrlimit failed");
    return made;
}
} // namespace

void Test_Worker::stop_during_pause_data()
{
    QTest::addColumn<bool>("timer");          // the clock can make its timer
    QTest::addColumn<bool>("wake_descriptor"); // the worker was made with descriptors to spare

    QTest::newRow("a boot-time timer") << true << true;
    QTest::newRow("no boot-time timer") << false << true;
    QTest::newRow("no descriptor left for the wake") << true << false;
}

// Closing the window ends the pause at once, however the pause waits.
void Test_Worker::stop_during_pause()
{
    QFETCH(bool, timer);
    QFETCH(bool, wake_descriptor);
    Fake_S6 service;
    service.script_good_replies();
    // Declared before the worker and so destroyed after it: the clock is there for as long as the
    // worker exists.
    const No_Timer_Clock no_timer;
    // The thread is made by hand here, without Running_Worker, so that its construction alone can
    // run under the descriptor limit.
    const auto make = [&] { return std::make_unique<Update_Thread>(service.settings()); };
    const auto worker = wake_descriptor ? make() : with_no_descriptor_left(make);
    Worker_Results results(worker.get());
    if (!timer)
        worker->set_pause_clock(no_timer);
    worker->set_city_name(QStringLiteral("beijing"));
    worker->start();
    QVERIFY(results.wait_for_order(3));
    // Gives the worker time to get from its last result into the pause, so that stop() interrupts
    // the pause itself.
    settle(500);
    QCOMPARE(service.count(now_path), 1); // paused, not asking again

    QElapsedTimer stopping;
    stopping.start();
    worker->stop();
    QVERIFY2(stopping.elapsed() < 5000, "stopping waited for the pause");
    QVERIFY(worker->isFinished());
}

// The program's pause is 180 s on the clock that runs on while the machine
// sleeps: a timer on the monotonic clock would wait out a sleep's worth more.
void Test_Worker::pause_counts_boot_time()
{
    Fake_S6 service;
    service.script_good_replies();
    Running_Worker run(service.settings());
    QVERIFY(run.results.wait_for_order(3));

    QList<double> left;
    // The last result can arrive before the timer is set, so this polls until one appears. The
    // assignment inside the condition keeps the reading for the checks below.
    QVERIFY(testsupport::wait_until([&] { return !(left = boot_timers_left()).isEmpty(); }));
    QCOMPARE(left.size(), 1);
    // The upper bound is the whole pause; the lower one allows ten seconds for a slow machine
    // between setting the timer and reading it.
    QVERIFY2(left.at(0) > 170 && left.at(0) <= 180, qPrintable(QString::number(left.at(0))));
}

// A sleep of the machine moves boot time past the pause's end while the
// monotonic clock stands: the next update is asked for on the wake, and the
// pause after it is a whole one again. A shorter sleep leaves the pause running.
void Test_Worker::sleep_past_the_pause_ends_it_on_wake()
{
    using namespace std::chrono_literals;
    Fake_S6 service;
    service.script_good_replies();
    // Declared before the worker that is given it, so it is destroyed last.
    Sleepable_Clock clock;
    Running_Worker run(service.settings(), QStringLiteral("beijing"), Fetch_Limits(), clock);
    QVERIFY(run.results.wait_for_order(3));
    // The pause must have begun before the clock is moved, or there would be nothing for the sleep
    // to shorten.
    QVERIFY(testsupport::wait_until([&] { return clock.pauses() == 1; }));

    // Uses up 60 of the 180 seconds, so the pause still has about two minutes to run and no
    // request may follow.
    clock.sleep(60s);
    settle(1000);
    QCOMPARE(service.count(now_path), 1);

    clock.sleep(9h);
    QVERIFY2(service.wait_for(now_path, 2), "the pause outlasted the wake");
    // Six results are two complete cycles of three.
    QVERIFY(run.results.wait_for_order(6));
    QVERIFY(testsupport::wait_until([&] { return clock.pauses() == 2; }));
    settle(1000);
    // The hours slept beyond the first pause must not count against the second: within a second of
    // it, no third update is asked for.
    QCOMPARE(service.count(now_path), 2);
    QCOMPARE(service.count(forecast_path), 2);
}

// The service's name reaches only the proxy: this machine never resolves it.
void Test_Worker::proxy_from_the_environment()
{
    Fake_S6 service(Server_Identity::Other_Host); // certified for weather.invalid
    service.script_good_replies();
    // The same port serves as the proxy's target and as the port in the address the worker is
    // given.
    const quint16 port = QUrl(service.origin()).port();
    Connect_Proxy proxy(port);

    // Has to be set before the system proxy settings are turned on and before the worker makes its
    // first connection.
    qputenv("https_proxy", QStringLiteral("http://127.0.0.1:%1").arg(proxy.serverPort()).toLatin1());
    use_system_proxy_settings();
    {
        // Names under .invalid are reserved and never resolve, so results can only have come
        // through the proxy. The inner block ends the worker before the proxy settings are taken
        // back.
        Running_Worker run(Service_Settings{QStringLiteral("https://weather.invalid:%1").arg(port),
                                           test_key()});
        QVERIFY(run.results.wait_for_order(3));
    }
    // The variable and the proxy setting hold for the whole process, so both are undone for the
    // tests that follow.
    qunsetenv("https_proxy");
    QNetworkProxyFactory::setUseSystemConfiguration(false);

    QVERIFY(!proxy.asked.isEmpty());
    // The proxy was asked for the host by name, not by an address looked up beforehand.
    QCOMPARE(proxy.asked.at(0), QStringLiteral("CONNECT weather.invalid:%1 HTTP/1.1").arg(port));
}

// A cookie set by one reply is not sent back, and every request asks for its
// connection to be closed after the reply.
void Test_Worker::requests_stand_alone()
{
    Fake_S6 service;
    Http_Reply now = Http_Reply::json(fixture(QStringLiteral("now_beijing.json")));
    // The path covers the whole host, so a kept cookie would go out with the forecast request,
    // which follows this reply.
    now.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=abc; Path=/")));
    service.script(now_path, now);
    service.script(forecast_path, Http_Reply::json(fixture(QStringLiteral("forecast_beijing.json"))));
    Running_Worker run(service.settings());
    QVERIFY(run.results.wait_for_order(3));

    const auto requests = service.requests();
    QCOMPARE(requests.size(), 2);
    for (const Http_Request &request : requests) {
        QCOMPARE(request.method, QByteArray("GET"));
        // Connection options are case-insensitive in HTTP, so the value is lowered before it is
        // compared.
        QCOMPARE(request.header("Connection").toLower(), QByteArray("close"));
        QVERIFY(request.header("Cookie").isEmpty());
    }
}

void Test_Worker::failed_cycles_logged_when_asked_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("logged");
    QTest::newRow("no rules") << QString() << false;
    QTest::newRow("worker info on") << QStringLiteral("zorvane.worker.info=true") << true;
}

// One line per failed cycle, naming the reply and the reason, never the key
// or the address; nothing at all unless the category is turned on.
void Test_Worker::failed_cycles_logged_when_asked()
{
    QFETCH(QString, rules);
    QFETCH(bool, logged);

    Fake_S6 service;
    // Every cycle fails at its first request and for the same reason, so all the logged lines must
    // be alike.
    service.script(now_path, Http_Reply::json(now_reply_with(QStringLiteral("basic"), QJsonValue::Undefined)));
    // Filter rules hold for the whole process. They are set before the worker exists and cleared
    // again once it is gone.
    QLoggingCategory::setFilterRules(rules);
    QStringList lines;
    {
        // Declared before the worker, so the worker is gone before the previous handler is put
        // back.
        Log_Capture capture;
        Running_Worker run(service.settings());
        // The third request means that two cycles have surely failed, which is the lower bound
        // checked below.
        QVERIFY(service.wait_for(now_path, 3));
        // The worker is stopped before the lines are copied, so it cannot log another one after
        // the copy.
        run.worker.stop();
        lines = capture.take();
    }
    QLoggingCategory::setFilterRules(QString());

    QStringList worker_lines;
    // The key and the address are looked for in every captured line, whatever its category and
    // whether or not the worker's logging is on.
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(test_key()), "the key was logged");
        QVERIFY2(!line.contains(QStringLiteral("location=")), "the address was logged");
        if (line.startsWith(QStringLiteral("zorvane.worker: ")))
            worker_lines << line;
    }
    if (!logged) {
        QCOMPARE(worker_lines, QStringList());
        return;
    }
    // The last cycle may have been cut short by stop(), which is no failure.
    QVERIFY2(worker_lines.size() >= 2 && worker_lines.size() <= service.count(now_path),
             qPrintable(worker_lines.join(QLatin1Char('\n'))));
    for (const QString &line : worker_lines)
        QCOMPARE(line, QStringLiteral("zorvane.worker: current conditions: reply has no basic.location"));
}

// The worker needs an event loop but no widgets, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(Test_Worker)
#include "test_worker.moc"
