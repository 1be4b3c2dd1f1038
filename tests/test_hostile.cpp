// SPDX-License-Identifier: MIT
// The update worker against a hostile or broken network: huge and compressed
// bodies, slow and silent servers, redirect tricks, bad certificates, absurd
// JSON, and thousands of failing cycles in a row. Every case must end in a
// failed cycle that emits nothing for the bad record, with the worker still
// cycling and the process's memory and descriptors where they were.
#include "mock/fake_s6.h"
#include "server/https_server.h"
#include "server/pem_files.h"
#include "util/metatypes.h"
#include "weather_logic.h"
#include "worker/worker_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

// Memory figures mean nothing under AddressSanitizer (freed blocks sit in its
// quarantine) or ThreadSanitizer (shadow memory); leaks are its job there.
#ifndef Q_MOC_RUN
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEATHER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define WEATHER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(WEATHER_ASAN)
#define WEATHER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(WEATHER_TSAN)
#define WEATHER_TSAN 1
#endif
#endif
#ifndef WEATHER_ASAN
#define WEATHER_ASAN 0
#endif
#ifndef WEATHER_TSAN
#define WEATHER_TSAN 0
#endif
constexpr bool sanitized = WEATHER_ASAN || WEATHER_TSAN;

// A refused connection leaves no trace on any server, so the soak counts the
// worker's connection attempts here: connect() calls to one watched port,
// passed straight on to the C library.
namespace {
std::atomic<int> watched_port{0};
std::atomic<long> watched_connects{0};
} // namespace

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    using Connect = int (*)(int, const struct sockaddr *, socklen_t);
    static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (addr && addr->sa_family == AF_INET
        && ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port) == watched_port.load())
        ++watched_connects;
    return real(fd, addr, len);
}

namespace {

using s6::forecast_path;
using s6::now_path;
using testsupport::wait_until;
constexpr qint64 MiB = 1024 * 1024;

long status_kb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

long rss_kb()
{
    return status_kb("VmRSS:");
}

QStringList open_fds()
{
    QStringList fds;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        fds << name + QStringLiteral(" -> ") + QFile::symLinkTarget(dir.filePath(name));
    return fds;
}

Http_Reply good_now()
{
    return Http_Reply::json(fixture(QStringLiteral("now_beijing.json")));
}

Http_Reply good_forecast()
{
    return Http_Reply::json(fixture(QStringLiteral("forecast_beijing.json")));
}

// The start of a real-looking reply, so that only its size is wrong.
const QByteArray reply_start = "{\"HeWeather6\":[{\"basic\":{\"location\":\"";

Scripted_Reply huge_body(bool announce_length)
{
    Scripted_Reply reply = Http_Reply::json(reply_start);
    reply.kind = Scripted_Reply::Kind::Stream;
    reply.stream_bytes = 100 * MiB;
    reply.announce_length = announce_length;
    return reply;
}

// 100 MiB of zeros through gzip -9: about 100 KB, deflate's best ratio.
QByteArray gzip_bomb()
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-9"), QStringLiteral("-c")});
    if (!gzip.waitForStarted())
        qFatal("cannot run gzip");
    const QByteArray zeros(MiB, '\0');
    for (int i = 0; i < 100; ++i) {
        gzip.write(zeros);
        gzip.waitForBytesWritten(-1);
    }
    gzip.closeWriteChannel();
    gzip.waitForFinished(-1);
    return gzip.readAllStandardOutput();
}

QByteArray deeply_nested(int depth)
{
    return "{\"HeWeather6\":[{\"basic\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}]}";
}

// A complete reply whose element repeats one member, each time an array,
// until the body is about size bytes.
QByteArray repeated_members(int size)
{
    const QByteArray good = fixture(QStringLiteral("now_beijing.json"));
    const QByteArray member = "\"pad\":[" + QByteArray(200, '1').replace("11", "1,") + "1],";
    QByteArray body = good.left(good.indexOf("\"basic\""));
    while (body.size() < size)
        body += member;
    return body + good.mid(good.indexOf("\"basic\""));
}

// Counts the TLS handshakes it is offered, for servers that no request reaches.
class Counting_Server : public Https_Server
{
public:
    using Https_Server::Https_Server;
    int connections = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        ++connections;
        Https_Server::incomingConnection(descriptor);
    }
};

} // namespace

using Scripted_Paths = QList<QPair<QByteArray, Scripted_Reply>>;
Q_DECLARE_METATYPE(Scripted_Paths)

class Test_Hostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bad_reply_then_good_data();
    void bad_reply_then_good();
    void slow_servers_meet_the_deadline();
    void expired_certificate();
    void parser_extremes();
    void soak_refused_then_incomplete();

private:
    QTcpServer plain_http;
    int plain_connections = 0;
};

void Test_Hostile::initTestCase()
{
    test_pki();
    QVERIFY(plain_http.listen(QHostAddress::LocalHost));
    connect(&plain_http, &QTcpServer::newConnection, this, [this] {
        ++plain_connections;
        delete plain_http.nextPendingConnection();
    });

    // One good cycle first, so that what Qt sets up once per process (TLS
    // library, network and thread bookkeeping) is not counted as growth.
    Fake_S6 service;
    service.script(now_path, good_now());
    service.script(forecast_path, good_forecast());
    Running_Worker run(service.settings());
    QVERIFY(run.results.wait_for_order(3));
    run.worker.stop();
}

void Test_Hostile::bad_reply_then_good_data()
{
    QTest::addColumn<Scripted_Reply>("bad");
    QTest::addColumn<Scripted_Paths>("elsewhere");

    const Scripted_Paths none;

    QTest::newRow("100 MB body, length announced") << huge_body(true) << none;
    QTest::newRow("100 MB body, no length") << huge_body(false) << none;

    Scripted_Reply bomb = Http_Reply::json(gzip_bomb());
    bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    QTest::newRow("gzip body that inflates to 100 MB") << bomb << none;

    Scripted_Reply cut = good_now();
    cut.kind = Scripted_Reply::Kind::Close_Mid_Body;
    QTest::newRow("closed mid-body") << cut << none;

    QTest::newRow("redirect loop")
        << Scripted_Reply::redirect("/loop/a")
        << Scripted_Paths{{"/loop/a", Scripted_Reply::redirect("/loop/b")},
                                                {"/loop/b", Scripted_Reply::redirect("/loop/a")}};

    Scripted_Paths chain;
    for (int i = 1; i <= 6; ++i)
        chain.append({"/hop/" + QByteArray::number(i), Scripted_Reply::redirect("/hop/" + QByteArray::number(i + 1))});
    chain.append({"/hop/7", Scripted_Reply(good_now())});
    QTest::newRow("six redirects") << Scripted_Reply::redirect("/hop/1") << chain;

    QTest::newRow("redirect from https to http")
        << Scripted_Reply::redirect("http://127.0.0.1:" + QByteArray::number(plain_http.serverPort()) + now_path)
        << none;

    QTest::newRow("JSON nested 100,000 deep") << Scripted_Reply::json(deeply_nested(100000)) << none;
    QTest::newRow("member names repeated") << Scripted_Reply::json(repeated_members(900 * 1024)) << none;
}

// The bad reply comes first, a good one after it: the good cycle's three
// results must be all there is, and the process no bigger than before.
void Test_Hostile::bad_reply_then_good()
{
    QFETCH(Scripted_Reply, bad);
    QFETCH(Scripted_Paths, elsewhere);

    Fake_S6 service;
    service.script(now_path, QList<Scripted_Reply>{bad, good_now()});
    service.script(forecast_path, good_forecast());
    for (const auto &path_reply : elsewhere)
        service.script(path_reply.first, path_reply.second);
    plain_connections = 0;

    const long rss_before = rss_kb();
    {
        Running_Worker run(service.settings());
        QVERIFY(run.results.wait_for_order(3, 60000));
        testsupport::settle(50);
        QCOMPARE(run.results.order, (QStringList{QStringLiteral("now"), QStringLiteral("oth1"), QStringLiteral("oth2")}));
        QCOMPARE(run.results.now.at(0).city, QStringLiteral("北京"));
        QCOMPARE(service.count(now_path), 2);
        QVERIFY(run.worker.isRunning());
    }
    QCOMPARE(service.count("/hop/7"), 0);
    QCOMPARE(plain_connections, 0);
    const long grown = rss_kb() - rss_before;
    qInfo("RSS grown by %ld kB", grown);
    if (!sanitized)
        QVERIFY2(grown < 5 * 1024, qPrintable(QStringLiteral("RSS grew by %1 kB").arg(grown)));
}

// A server that drips one byte a second and one that never answers, side by
// side with the limits the program uses: each request ends at the 15-second
// deadline and the next cycle follows at once.
void Test_Hostile::slow_servers_meet_the_deadline()
{
    Scripted_Reply drip = good_now();
    drip.kind = Scripted_Reply::Kind::Drip;
    drip.drip_ms = 1000;
    Scripted_Reply stall;
    stall.kind = Scripted_Reply::Kind::Stall;

    struct Slow
    {
        Fake_S6 service;
        QList<qint64> seen_at;
        std::unique_ptr<Running_Worker> run;
    };
    QElapsedTimer clock;
    clock.start();
    Slow slow[2];
    const Scripted_Reply first[2] = {drip, stall};
    for (int i = 0; i < 2; ++i) {
        slow[i].service.script(now_path, QList<Scripted_Reply>{first[i], good_now()});
        slow[i].service.script(forecast_path, good_forecast());
        connect(&slow[i].service, &Fake_S6::request_seen, this, [&, i](const QByteArray &path) {
            if (path == now_path)
                slow[i].seen_at.append(clock.elapsed());
        });
        slow[i].run = std::make_unique<Running_Worker>(slow[i].service.settings());
    }
    for (Slow &s : slow)
        QVERIFY(s.run->results.wait_for_order(3, 40000));
    for (Slow &s : slow) {
        QCOMPARE(s.seen_at.size(), 2);
        const qint64 gap = s.seen_at.at(1) - s.seen_at.at(0);
        qInfo("next cycle %lld ms after the slow request began", gap);
        QVERIFY2(gap >= 14000, "the request ended before its deadline");
        QVERIFY2(gap < 25000, "the request outlived its deadline");
        QCOMPARE(s.run->results.now.size(), 1);
    }
}

void Test_Hostile::expired_certificate()
{
    const Test_Pki &pki = test_pki();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Signed by the trusted test CA for the right host, so that its age is the
    // only fault: valid until a day before it was made.
    QVERIFY(issue_certificate(dir.path(), QStringLiteral("expired"), QStringLiteral("/CN=127.0.0.1"),
                              QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"), -1,
                              pki.ca_cert, pki.ca_key));
    const QString cert = dir.filePath(QStringLiteral("expired.pem"));
    const QString key = dir.filePath(QStringLiteral("expired.key"));
    const QSslCertificate certificate = load_certificate(cert);
    QVERIFY(!certificate.isNull());
    QVERIFY(certificate.expiryDate() < QDateTime::currentDateTimeUtc());

    int requests = 0;
    Counting_Server server(certificate, load_private_key(key),
                           [&requests](const Http_Request &, const Https_Server::Respond &respond) {
                               ++requests;
                               respond(good_now());
                           });
    QVERIFY(server.listen_loopback());
    Running_Worker run(Service_Settings{server.origin(), test_key()});
    QVERIFY2(wait_until([&] { return server.connections >= 3; }, 10000),
             "the worker stopped trying after the refused handshake");
    QCOMPARE(requests, 0);
    QVERIFY(run.results.order.isEmpty());
}

// The reply readers on their own with bodies no network reply can carry
// past the size limit.
void Test_Hostile::parser_extremes()
{
    // Shallow enough to parse, the record is still incomplete; deeper, the
    // parser gives up. Either way nothing is read and nothing crashes.
    for (int depth : {1000, 100000, 1000000}) {
        const auto element = reply_element(deeply_nested(depth));
        QVERIFY(!element || !read_now(*element));
    }
    QVERIFY(!reply_element(QByteArray(1000000, '[')));
    QVERIFY(!reply_element(QByteArray(1000000, '{')));

    const QString long_text(10 * 1000 * 1000, QLatin1Char('x'));
    const QByteArray big = now_reply_with(QStringLiteral("basic.location"), long_text);
    QVERIFY(big.size() > 10 * 1000 * 1000);
    const auto element = reply_element(big);
    QVERIFY(element);
    const auto now = read_now(*element);
    QVERIFY(now);
    QCOMPARE(now->city.size(), long_text.size());
    QVERIFY(!reply_element(big.left(big.size() - 5))); // the string left open

    // Repeated member names, however spelt, are refused; the same name in
    // different objects, or as a value, is not a repeat.
    QVERIFY(!reply_element(repeated_members(4096)));
    QVERIFY(!reply_element("{\"HeWeather6\":[{\"a\":{},\"\\u0061\":[]}]}"));
    QVERIFY(!reply_element("{\"HeWeather6\":[{}],\"HeWeather6\":[{}]}"));
    QVERIFY(reply_element("{\"HeWeather6\":[{\"a\":{\"a\":\"a\"},\"b\":[\"a\",\"a\"],\"c\":[{\"a\":1},{\"a\":2}]}]}"));
    QVERIFY(reply_element("{\"HeWeather6\":[{\"a\\\"b\":1,\"a\":2,\"b\":\"\\\\\",\"c\":{\"b\":3}}]}"));
}

// 5,000 cycles against a port that refuses, then 5,000 against a service whose
// replies lack "basic": no descriptor left behind and next to no memory kept.
void Test_Hostile::soak_refused_then_incomplete()
{
    // CTest runs the soak as test_hostile_soak, beside the rest.
    if (!qEnvironmentVariableIsEmpty("WEATHER_SOAK_APART"))
        QSKIP("the soak runs on its own");
    if (WEATHER_TSAN)
        QSKIP("the connection counter would hide connect() from ThreadSanitizer");
    // Under AddressSanitizer memory is not measured and a leak is its own
    // report, found after any number of cycles; a few hundred still show a
    // descriptor left behind.
    constexpr long cycles = sanitized ? 500 : 5000;
    constexpr long settle = 200;

    const QStringList fds_before = open_fds();
    long rss_start = 0;

    // Refused: each cycle is one connection attempt.
    {
        const QString origin = refusing_origin();
        watched_port = QUrl(origin).port();
        watched_connects = 0;
        Running_Worker run(Service_Settings{origin, test_key()});
        QVERIFY(wait_until([] { return watched_connects.load() >= settle; }, 60000));
        rss_start = rss_kb();
        QElapsedTimer timer;
        timer.start();
        const long from = watched_connects.load();
        QVERIFY(wait_until([&] { return watched_connects.load() >= from + cycles; }, 300000));
        const double seconds = timer.elapsed() / 1000.0;
        qInfo("refusing port: %ld cycles in %.1f s, %.0f cycles/s", watched_connects.load() - from,
              seconds, (watched_connects.load() - from) / seconds);
        QVERIFY(run.results.order.isEmpty());
        watched_port = 0;
    }

    // Answered, but without "basic": each cycle is one TLS exchange. The
    // server here keeps nothing per request, so that only the worker's memory
    // is measured.
    {
        const Test_Pki &pki = test_pki();
        std::atomic<long> answered{0};
        const Http_Reply incomplete = Http_Reply::json(now_reply_with(QStringLiteral("basic"), QJsonValue::Undefined));
        Https_Server server(load_certificate(pki.server_cert), load_private_key(pki.server_key),
                            [&](const Http_Request &, const Https_Server::Respond &respond) {
                                ++answered;
                                respond(incomplete);
                            });
        QVERIFY(server.listen_loopback());
        Running_Worker run(Service_Settings{server.origin(), test_key()});
        QVERIFY(wait_until([&] { return answered.load() >= settle; }, 60000));
        QElapsedTimer timer;
        timer.start();
        const long from = answered.load();
        QVERIFY(wait_until([&] { return answered.load() >= from + cycles; }, 600000));
        const double seconds = timer.elapsed() / 1000.0;
        qInfo("replies without basic: %ld cycles in %.1f s, %.0f cycles/s", answered.load() - from,
              seconds, (answered.load() - from) / seconds);
        QVERIFY(run.results.order.isEmpty());

        const long grown = rss_kb() - rss_start;
        qInfo("RSS grown by %ld kB over both soaks", grown);
        if (!sanitized)
            QVERIFY2(grown < 2 * 1024, qPrintable(QStringLiteral("RSS grew by %1 kB").arg(grown)));
    }
    // Let the server's closed connections be deleted before counting.
    testsupport::settle(100);
    QCOMPARE(open_fds(), fds_before);
}

QTEST_GUILESS_MAIN(Test_Hostile)
#include "test_hostile.moc"
