// SPDX-License-Identifier: MIT
// The s6 service program as a hostile local program meets it: malformed and
// smuggling-shaped requests, clients that close at awkward moments, forged
// TLS records, floods under a 1024-descriptor limit, an openssl that fails,
// and nonsense on its command line. The service runs as a child process
// where it can; clients speak TLS through OpenSSL (raw_tls) so that they can
// half-close, send close_notify or write raw records. The local CA's own
// cases are in test_local_ca, the endpoint's and the key check in
// test_s6_endpoint.
#include "child/service_child.h"
#include "s6_endpoint.h"
#include "server/https_server.h"
#include "server/log_escape.h"
#include "server/pem_files.h"
#include "util/raw_tls.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using testsupport::wait_until;

namespace {

const QByteArray key = test_key().toLatin1();

// What a reply must carry besides its status.
enum class Body { Some, None };

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QByteArray now_target(const QByteArray &city = "beijing")
{
    return s6::now_path + "?location=" + city + "&key=" + key;
}

// A plain TCP connection that sends nothing: one unit of an idle flood.
int idle_connection(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return fd;
}

} // namespace

Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Body)

class Test_Service_Hardening : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { service.reset(); }

    void malformed_requests_data();
    void malformed_requests();
    void replies_survive_the_client_closing_data();
    void replies_survive_the_client_closing();
    void forged_record_closes_at_once();
    void log_lines_are_escaped();
    void options_are_checked_data();
    void options_are_checked();
    void flood_under_descriptor_limit();
    void accepting_resumes_after_an_accept_error();
    void service_exits_when_openssl_fails();

private:
    std::unique_ptr<Service_Child> service;
};

void Test_Service_Hardening::initTestCase()
{
    test_pki();
    service = std::make_unique<Service_Child>();
    // Refusals unpaced: these cases are about HTTP; pacing is test_s6_endpoint's.
    QVERIFY(service->start({QStringLiteral("--log"), QStringLiteral("--refusal-delay"),
                            QStringLiteral("0")}));
}

void Test_Service_Hardening::malformed_requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<Body>("body");
    QTest::addColumn<QByteArray>("field"); // a field the reply must carry

    const QByteArray target = now_target();
    const QByteArray line = "GET " + target + " HTTP/1.1\r\n";
    const QByteArray host = "Host: 127.0.0.1\r\n";
    const QByteArray none;

    // How each head is read is tested on the reader itself
    // (test_http_request_parser); here, what needs the running service: the
    // endpoint's answers, HEAD without a body, refusals that come at once
    // rather than after the idle time, and the limit over TLS records.
    QTest::newRow("well formed") << get(target) << 200 << Body::Some << none;
    QTest::newRow("absolute form") << "GET https://127.0.0.1:" + QByteArray::number(service->port) + target
            + " HTTP/1.1\r\n" + host + "\r\n" << 200 << Body::Some << none;
    QTest::newRow("Chinese city, well encoded")
        << get(now_target("%E5%8C%97%E4%BA%AC")) << 200 << Body::Some << none;
    QTest::newRow("HEAD") << "HEAD " + target + " HTTP/1.1\r\n" + host + "\r\n" << 200 << Body::None
                          << QByteArray("Content-Length: ");
    QTest::newRow("POST") << "POST " + target + " HTTP/1.1\r\n" + host + "\r\n" << 405 << Body::Some
                          << QByteArray("Allow: GET, HEAD");
    QTest::newRow("DELETE") << "DELETE " + target + " HTTP/1.1\r\n" + host + "\r\n" << 405 << Body::Some
                                      << QByteArray("Allow: GET, HEAD");

    // Refused as soon as they arrive, not after the idle time.
    QTest::newRow("bare LF, request unfinished") << "GET " + target + " HTTP/1.1\n" << 400 << Body::Some
                                                 << none;
    QTest::newRow("HTTP/0.9") << "GET " + target + "\r\n" << 400 << Body::Some << none;

    // The head limit holds however TLS cuts the head into records.
    const QByteArray filler = "X-Pad: ";
    const int room = Https_Server::max_head_bytes - (line + host + filler + "\r\n").size() + 2;
    QTest::newRow("head one byte over") << line + host + filler + QByteArray(room + 1, 'p') + "\r\n\r\n"
                                        << 431 << Body::Some << none;
}

void Test_Service_Hardening::malformed_requests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(Body, body);
    QFETCH(QByteArray, field);

    const Raw_Exchange exchange = tls_exchange(service->port, service->ca, request);
    QVERIFY(exchange.handshake);
    QVERIFY2(!exchange.timed_out, "no reply");
    QCOMPARE(exchange.status(), status);
    // Well under the 10 s a silent client is given.
    QVERIFY2(exchange.ms < 5000, qPrintable(QStringLiteral("answered after %1 ms").arg(exchange.ms)));
    QCOMPARE(exchange.body().isEmpty(), body == Body::None);
    if (!field.isEmpty())
        QVERIFY2(exchange.reply.contains("\r\n" + field), exchange.reply.constData());
}

void Test_Service_Hardening::replies_survive_the_client_closing_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::newRow("TCP half-close") << Ending::Half_Close;
    QTest::newRow("TLS close_notify") << Ending::Close_Notify;
}

// A whole request followed at once by the client's end of sending still gets
// its whole reply, every time.
void Test_Service_Hardening::replies_survive_the_client_closing()
{
    QFETCH(Ending, ending);
    const QByteArray expected = tls_exchange(service->port, service->ca, get(now_target())).body();
    QVERIFY(expected.contains("\"status\":\"ok\""));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const Raw_Exchange exchange = tls_exchange(service->port, service->ca, get(now_target()), ending);
        QVERIFY(exchange.handshake);
        if (exchange.status() == 200 && exchange.body().size() == expected.size())
            ++answered;
    }
    QCOMPARE(answered, 20);
}

// A record that fails its integrity check is fatal to TLS: the server closes
// there and then instead of waiting out the idle time.
void Test_Service_Hardening::forged_record_closes_at_once()
{
    // TLS 1.2/1.3 application data, 32 bytes that no key made.
    const QByteArray forged = QByteArray("\x17\x03\x03\x00\x20", 5) + QByteArray(32, '\x5a');
    for (const QByteArray &request : {QByteArray(), QByteArray("GET /s6/weather/now")}) {
        const Raw_Exchange exchange = tls_exchange(service->port, service->ca, request, Ending::Stays_Open, forged);
        QVERIFY(exchange.handshake);
        QVERIFY(!exchange.timed_out);
        QVERIFY2(exchange.ms < 2000, qPrintable(QStringLiteral("closed after %1 ms").arg(exchange.ms)));
        QCOMPARE(exchange.status(), 0);
    }
}

void Test_Service_Hardening::log_lines_are_escaped()
{
    // The function on its own: everything outside printable ASCII, and the
    // backslash that would let an escape be forged, comes out as \xHH.
    QCOMPARE(log_escaped("GET /s6/weather/now"), QByteArray("GET /s6/weather/now"));
    QCOMPARE(log_escaped(QByteArray("a\r\nb\x1b[31m\x07\x7f\\", 12)),
             QByteArray("a\\x0d\\x0ab\\x1b[31m\\x07\\x7f\\x5c"));
    QCOMPARE(log_escaped(QByteArray("\x00\xc2\x9b\xff", 4)), QByteArray("\\x00\\xc2\\x9b\\xff"));

    // The running service: a path with a C1 control (CSI in UTF-8) and a
    // backslash, and a query with the key.
    service->process.readAllStandardError();
    const QByteArray path = "/s6/\xc2\x9b" "31m\\x0a";
    QCOMPARE(tls_exchange(service->port, service->ca, get(path + "?key=" + key)).status(), 404);
    QCOMPARE(tls_exchange(service->port, service->ca, get(now_target())).status(), 200);
    QByteArray log;
    QVERIFY(wait_until([&] {
        service->process.waitForReadyRead(100);
        log += service->process.readAllStandardError();
        return log.count('\n') >= 2;
    }, 10000));
    QVERIFY2(log.contains(" GET /s6/\\xc2\\x9b31m\\x5cx0a\n"), log.constData());
    QVERIFY(log.contains(" GET /s6/weather/now\n"));
    QVERIFY(!log.contains(key));
    QVERIFY(!log.contains("location"));
    for (char c : log)
        QVERIFY2(c == '\n' || (uchar(c) >= 0x20 && uchar(c) < 0x7f), log.constData());
}

// Every option is read in a table (test_service_options); these rows show
// that each program refuses through it, in its own name.
void Test_Service_Hardening::options_are_checked_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named"); // what the message must name
    QTest::newRow("port above 65535") << service_path() << QStringList{"--port", "70000"} << "--port";
    QTest::newRow("refusal delay above 10000")
        << service_path() << QStringList{"--refusal-delay", "10001"} << "--refusal-delay";
    QTest::newRow("installed: sample source")
        << live_service_path() << QStringList{"--source", "sample"} << "--source";
}

// Status 2 and one line, beginning with the program's own name and naming
// what is wrong, before anything listens.
void Test_Service_Hardening::options_are_checked()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MY_WEATHER_KEY"), QString::fromLatin1(key));
    process.setProcessEnvironment(env);
    QTemporaryDir state;
    process.start(program, QStringList{QStringLiteral("--state-dir"), state.path()} + arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardOutput().isEmpty());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    QVERIFY2(err.startsWith(QFileInfo(program).fileName() + QStringLiteral(": ")), qPrintable(err));
    QVERIFY2(err.contains(named), qPrintable(err));
    QVERIFY(!QFile::exists(QDir(state.path()).filePath(QStringLiteral("local-ca/ca.pem"))));
}

// Under the usual 1024-descriptor limit, 1,100 idle connections paced to the
// service's accept rate: a legitimate client is still served, the service
// never runs out of descriptors, and once the flood is gone it is back to
// where it started.
void Test_Service_Hardening::flood_under_descriptor_limit()
{
    constexpr int flood = 1100;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < flood + 200) {
        limit.rlim_cur = qMin<rlim_t>(limit.rlim_max, flood + 200);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < flood + 200)
        QSKIP("this process may not open enough descriptors for the flood");

    Service_Child child;
    QVERIFY(child.start({}, 1024));
    QCOMPARE(tls_exchange(child.port, child.ca, get(now_target())).status(), 200);
    const int baseline = child.open_descriptors();

    std::vector<int> held;
    int served = 0;
    int asked = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < flood; ++i) {
        held.push_back(idle_connection(child.port));
        QTest::qSleep(1); // about the rate this service accepts at on one core
        if (i % 100 == 99) {
            ++asked;
            served += tls_exchange(child.port, child.ca, get(now_target())).status() == 200;
        }
    }
    const int held_by_service = child.open_descriptors();
    const qint64 flood_ms = clock.elapsed();
    for (int i = 0; i < 10; ++i) {
        ++asked;
        served += tls_exchange(child.port, child.ca, get(now_target())).status() == 200;
    }
    qInfo("flood of %d in %lld ms; legitimate requests served: %d of %d; service descriptors %d "
          "(baseline %d)",
          flood, flood_ms, served, asked, held_by_service, baseline);
    QVERIFY2(served * 100 >= asked * 95, qPrintable(QStringLiteral("%1 of %2").arg(served).arg(asked)));
    // The cap held: half the limit, with room to spare for everything else.
    QVERIFY(held_by_service <= Https_Server::connection_cap_for(1024) + baseline + 8);

    for (int fd : held)
        ::close(fd);
    QCOMPARE(tls_exchange(child.port, child.ca, get(now_target())).status(), 200);
    QVERIFY(wait_until([&] { return child.open_descriptors() <= baseline; }, 15000));
    QCOMPARE(child.process.state(), QProcess::Running);
}

// Out of descriptors, accept() fails and Qt stops accepting. The server
// makes room and accepts again after a pause, without spinning meanwhile.
void Test_Service_Hardening::accepting_resumes_after_an_accept_error()
{
#if defined(__SANITIZE_ADDRESS__)
    // With no descriptor left, the sanitizer runtime cannot open the pipe it
    // probes memory with, and reports every object it checks as invalid.
    QSKIP("needs a process with no free descriptor, which the sanitizer runtime cannot work in");
#endif
    const Test_Pki &pki = test_pki();
    Https_Server server(load_certificate(pki.server_cert), load_private_key(pki.server_key),
                        [](const Http_Request &, const Https_Server::Respond &respond) {
                            respond(Http_Reply::json(s6::status_body(s6::Status::Ok)));
                        });
    QVERIFY(server.listen_loopback());
    int accept_errors = 0;
    connect(&server, &QTcpServer::acceptError, this, [&] { ++accept_errors; });

    // Clients wait in the backlog while the descriptor table is made full:
    // only a few more may be opened.
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i)
        clients.push_back(idle_connection(server.serverPort()));
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    QSet<int> open;
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::Files))
        open.insert(name.toInt());
    int limit = 0;
    for (int free_found = 0; free_found < 4; ++limit)
        free_found += !open.contains(limit);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(limit);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool hit = wait_until([&] { return accept_errors > 0; }, 5000);
    QElapsedTimer clock;
    clock.start();
    const int errors_before = accept_errors;
    testsupport::settle(1000);
    const int errors_in_a_second = accept_errors - errors_before;
    const qint64 spent = clock.elapsed();
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : clients)
        ::close(fd);
    QVERIFY2(hit, "accept never failed");
    qInfo("accept errors in %lld ms while out of descriptors: %d", spent, errors_in_a_second);
    QVERIFY2(errors_in_a_second <= 2 * spent / Https_Server::accept_pause_ms + 2, "accepting spins");

    // Descriptors back: the server accepts and answers again.
    QSslSocket client; // test_pki() made the test CA trusted
    QByteArray answer;
    connect(&client, &QSslSocket::readyRead, this, [&] { answer += client.readAll(); });
    connect(&client, &QSslSocket::encrypted, this,
            [&] { client.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(wait_until([&] { return answer.startsWith("HTTP/1.1 200"); }, 10000));
}

// The service cannot make its certificates when openssl fails: it says so on
// stderr and exits with status 1, before anything listens. (What the CA code
// leaves behind then is tested in test_local_ca.)
void Test_Service_Hardening::service_exits_when_openssl_fails()
{
    QTemporaryDir temp;
    const QString bin = temp.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QFile fake(QDir(bin).filePath(QStringLiteral("openssl")));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\necho 'no entropy today' >&2\nexit 1\n");
    fake.close();
    fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MY_WEATHER_KEY"), QString::fromLatin1(key));
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    process.setProcessEnvironment(env);
    process.start(service_path(), {QStringLiteral("--state-dir"), temp.filePath(QStringLiteral("fresh"))});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 1);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("openssl") && err.contains("failed"), err.constData());
    QVERIFY(process.readAllStandardOutput().isEmpty());
    // Nothing half-made in the CA's folder: only its lock.
    QCOMPARE(QDir(temp.filePath(QStringLiteral("fresh/local-ca"))).entryList(QDir::Files),
             QStringList{QStringLiteral("lock")});
}

QTEST_GUILESS_MAIN(Test_Service_Hardening)
#include "test_service_hardening.moc"
