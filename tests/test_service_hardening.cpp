// SPDX-License-Identifier: MIT
// The s6 service as a hostile local program meets it: malformed and
// smuggling-shaped requests, clients that close at awkward moments, forged
// TLS records, floods under a 1024-descriptor limit, certificates gone bad,
// and nonsense on its command line. The service runs as a child process
// where it can; clients speak TLS through OpenSSL so that they can half-close,
// send close_notify or write raw records.
#include "fake_s6.h"
#include "https_server.h"
#include "local_ca.h"
#include "s6_endpoint.h"
#include "service_child.h"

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

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

using testsupport::wait_until;

namespace {

const QByteArray key = Fake_S6::test_key().toLatin1();

// How a client ends its side once the request is written.
enum class Ending { Stays_Open, Half_Close, Close_Notify };
// What a reply must carry besides its status.
enum class Body { Some, None };
// What a damaged certificate set must lead to at the next start.
enum class Renewal { Nothing, Server, Both };
enum class Damage {
    None,
    Server_Expired,
    Server_Nearly_Expired,
    Server_Key_Mismatched,
    Server_Wrong_Name,
    Server_Truncated,
    Server_Key_Truncated,
    Server_From_Other_Ca,
    Ca_Expired,
    Ca_Nearly_Expired,
    Ca_Key_Mismatched,
    Ca_Truncated,
    Ca_Without_Constraints,
};
enum class Broken_Openssl { Fails, Hangs };

struct Exchange
{
    bool handshake = false;
    bool timed_out = false; // no end of the reply within the client's 15 s
    QByteArray reply;
    qint64 ms = 0;          // from the request (or the handshake) to the end

    int status() const
    {
        return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
    }
    QByteArray body() const
    {
        const int end = reply.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : reply.mid(end + 4);
    }
};

// One connection: handshake (verifying the certificate for 127.0.0.1),
// request, the chosen ending, then everything the server sends until it
// closes. raw is written to the TCP stream itself, past TLS.
Exchange tls_exchange(quint16 port, const QString &ca, const QByteArray &request,
                      Ending ending = Ending::Stays_Open, const QByteArray &raw = QByteArray())
{
    Exchange result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval wait{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, QFile::encodeName(ca).constData(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(context);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    QElapsedTimer clock;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && SSL_connect(ssl) == 1) {
        result.handshake = true;
        clock.start();
        if (!request.isEmpty())
            SSL_write(ssl, request.constData(), request.size());
        if (!raw.isEmpty())
            (void)::send(fd, raw.constData(), size_t(raw.size()), MSG_NOSIGNAL);
        if (ending == Ending::Half_Close)
            ::shutdown(fd, SHUT_WR);
        else if (ending == Ending::Close_Notify)
            SSL_shutdown(ssl);
        char buffer[16384];
        for (;;) {
            errno = 0;
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                result.timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
                break;
            }
            result.reply.append(buffer, n);
        }
        result.ms = clock.elapsed();
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return result;
}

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

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString server_extensions = QStringLiteral(
    "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
    "extendedKeyUsage=serverAuth");
const QString ca_extensions = QStringLiteral(
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost");

bool replace_file(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

bool truncate_file(const QString &path)
{
    const QByteArray whole = read_file(path);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(whole.left(whole.size() / 2)) > 0;
}

} // namespace

Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Body)
Q_DECLARE_METATYPE(Renewal)
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Broken_Openssl)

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
    void key_check_data();
    void key_check();
    void options_are_checked_data();
    void options_are_checked();
    void flood_under_descriptor_limit();
    void accepting_resumes_after_an_accept_error();
    void certificates_renew_data();
    void certificates_renew();
    void openssl_failure_is_an_error_data();
    void openssl_failure_is_an_error();

private:
    std::unique_ptr<Service_Child> service;
};

void Test_Service_Hardening::initTestCase()
{
    test_pki();
    service = std::make_unique<Service_Child>();
    // Refusals unpaced: these cases are about HTTP, and pacing has tests of its own.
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

    const Exchange exchange = tls_exchange(service->port, service->ca, request);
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
        const Exchange exchange = tls_exchange(service->port, service->ca, get(now_target()), ending);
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
        const Exchange exchange = tls_exchange(service->port, service->ca, request, Ending::Stays_Open, forged);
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

void Test_Service_Hardening::key_check_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("same");
    const QString k = Fake_S6::test_key();
    QTest::newRow("the key") << k << k << true;
    QTest::newRow("last character differs") << k.left(31) + QStringLiteral("0") << k << false;
    QTest::newRow("first character differs") << QStringLiteral("f") + k.mid(1) << k << false;
    QTest::newRow("cut short") << k.left(31) << k << false;
    QTest::newRow("one more") << k + QStringLiteral("0") << k << false;
    QTest::newRow("NUL and more") << k + QChar(0) + QStringLiteral("x") << k << false;
    QTest::newRow("nothing") << QString() << k << false;
    QTest::newRow("no key expected") << QString() << QString() << false;
    QTest::newRow("upper case") << k.toUpper() << k << false;
}

// One comparison for both sources; its timing is by construction (every
// byte of the expected key is always looked at), so only its answers are
// checked here.
void Test_Service_Hardening::key_check()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    QFETCH(bool, same);
    QCOMPARE(same_key(given, expected), same);
}

// Every option is read in a table (test_service_options); these rows show
// that each program refuses through it, in its own name.
void Test_Service_Hardening::options_are_checked_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named"); // what the message must name
    QTest::newRow("port above 65535") << service_path() << QStringList{"--port", "70000"} << "--port";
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
    QVERIFY(!QFile::exists(QDir(state.path()).filePath(QStringLiteral("ca.pem"))));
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

void Test_Service_Hardening::certificates_renew_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<Renewal>("renewal");
    QTest::newRow("sound") << Damage::None << Renewal::Nothing;
    QTest::newRow("server expired") << Damage::Server_Expired << Renewal::Server;
    QTest::newRow("server 10 days from expiry") << Damage::Server_Nearly_Expired << Renewal::Server;
    QTest::newRow("server key of another") << Damage::Server_Key_Mismatched << Renewal::Server;
    QTest::newRow("server for another name") << Damage::Server_Wrong_Name << Renewal::Server;
    QTest::newRow("server certificate cut short") << Damage::Server_Truncated << Renewal::Server;
    QTest::newRow("server key cut short") << Damage::Server_Key_Truncated << Renewal::Server;
    QTest::newRow("server signed by another CA") << Damage::Server_From_Other_Ca << Renewal::Server;
    QTest::newRow("CA expired") << Damage::Ca_Expired << Renewal::Both;
    QTest::newRow("CA 100 days from expiry") << Damage::Ca_Nearly_Expired << Renewal::Both;
    QTest::newRow("CA key of another") << Damage::Ca_Key_Mismatched << Renewal::Both;
    QTest::newRow("CA certificate cut short") << Damage::Ca_Truncated << Renewal::Both;
    QTest::newRow("CA without name constraints") << Damage::Ca_Without_Constraints << Renewal::Both;
}

// A set made at one start, damaged, then the next start: it finds what is
// wrong, makes again what must be made, and the result serves 127.0.0.1 and
// localhost to a client that trusts the CA.
void Test_Service_Hardening::certificates_renew()
{
    QFETCH(Damage, damage);
    QFETCH(Renewal, renewal);
    QTemporaryDir temp;
    const QString dir = temp.filePath(QStringLiteral("ca"));
    const QString work = temp.path();
    Tls_Files files;
    QString error;
    QVERIFY2(ensure_local_ca(dir, &files, &error), qPrintable(error));
    const QString ca_key = QDir(dir).filePath(QStringLiteral("ca.key"));
    const QStringList loopback = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")};
    const auto from = [&work](const char *name) { return QDir(work).filePath(QLatin1String(name)); };

    switch (damage) {
    case Damage::None:
        break;
    case Damage::Server_Expired:
        QVERIFY(issue_certificate(work, QStringLiteral("old"), QStringLiteral("/CN=127.0.0.1"), server_extensions, -1,
                      files.ca_cert, ca_key));
        QVERIFY(replace_file(from("old.pem"), files.server_cert));
        QVERIFY(replace_file(from("old.key"), files.server_key));
        break;
    case Damage::Server_Nearly_Expired:
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key, loopback,
                                        10, &error));
        break;
    case Damage::Server_Key_Mismatched:
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, from("x.pem"), from("x.key"), loopback, 800,
                                        &error));
        QVERIFY(replace_file(from("x.key"), files.server_key));
        break;
    case Damage::Server_Wrong_Name:
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key,
                                        {QStringLiteral("DNS:weather.invalid")}, 800, &error));
        break;
    case Damage::Server_Truncated:
        QVERIFY(truncate_file(files.server_cert));
        break;
    case Damage::Server_Key_Truncated:
        QVERIFY(truncate_file(files.server_key));
        break;
    case Damage::Server_From_Other_Ca:
        QVERIFY(make_ca(from("other-ca.pem"), from("other-ca.key"), QStringLiteral("Other"), &error));
        QVERIFY(make_server_certificate(from("other-ca.pem"), from("other-ca.key"), files.server_cert,
                                        files.server_key, loopback, 800, &error));
        break;
    case Damage::Ca_Expired:
    case Damage::Ca_Nearly_Expired:
        QVERIFY(issue_certificate(work, QStringLiteral("ca"), QStringLiteral("/CN=Old CA"), ca_extensions,
                      damage == Damage::Ca_Expired ? -1 : 100));
        QVERIFY(replace_file(from("ca.pem"), files.ca_cert));
        QVERIFY(replace_file(from("ca.key"), ca_key));
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key, loopback,
                                        50, &error));
        break;
    case Damage::Ca_Key_Mismatched:
        QVERIFY(make_ca(from("x-ca.pem"), from("x-ca.key"), QStringLiteral("X"), &error));
        QVERIFY(replace_file(from("x-ca.key"), ca_key));
        break;
    case Damage::Ca_Truncated:
        QVERIFY(truncate_file(files.ca_cert));
        break;
    case Damage::Ca_Without_Constraints:
        // What earlier versions of the service made.
        QVERIFY(make_ca(files.ca_cert, ca_key, QStringLiteral("Zorvane weather local CA"), &error));
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key, loopback,
                                        825, &error));
        break;
    }
    const QByteArray ca_before = read_file(files.ca_cert);
    const QByteArray server_before = read_file(files.server_cert);
    const QByteArray key_before = read_file(files.server_key);

    QVERIFY2(ensure_local_ca(dir, &files, &error), qPrintable(error));
    QCOMPARE(read_file(files.ca_cert) != ca_before, renewal == Renewal::Both);
    QCOMPARE(read_file(files.server_cert) != server_before, renewal != Renewal::Nothing);
    QCOMPARE(read_file(files.server_key) != key_before, renewal != Renewal::Nothing);
    for (const QString &key_file : {ca_key, files.server_key})
        QCOMPARE(QFile::permissions(key_file) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 4);

    Https_Server server(load_certificate(files.server_cert), load_private_key(files.server_key),
                        [](const Http_Request &, const Https_Server::Respond &respond) {
                            respond(Http_Reply::json("{}"));
                        });
    QVERIFY(server.listen_loopback());
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        QSslSocket client;
        QSslConfiguration trust = client.sslConfiguration();
        trust.setCaCertificates(QSslCertificate::fromPath(files.ca_cert));
        client.setSslConfiguration(trust);
        bool failed = false;
        connect(&client, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                [&] { failed = true; });
        client.connectToHostEncrypted(host, server.serverPort());
        QVERIFY(wait_until([&] { return client.isEncrypted() || failed; }, 10000));
        QVERIFY2(client.isEncrypted(), qPrintable(host));
    }
}

void Test_Service_Hardening::openssl_failure_is_an_error_data()
{
    QTest::addColumn<Broken_Openssl>("broken");
    QTest::newRow("openssl fails") << Broken_Openssl::Fails;
    QTest::newRow("openssl hangs") << Broken_Openssl::Hangs;
}

// A failed or stuck openssl is an error with a message; nothing half-made is
// left behind, a sound set already in place stays as it was, and the service
// itself exits non-zero.
void Test_Service_Hardening::openssl_failure_is_an_error()
{
    QFETCH(Broken_Openssl, broken);
    QTemporaryDir temp;
    const QString dir = temp.filePath(QStringLiteral("ca"));
    Tls_Files files;
    QString error;
    QVERIFY(ensure_local_ca(dir, &files, &error));
    QVERIFY(truncate_file(files.server_cert)); // so that the next start must make one
    const QByteArray ca_before = read_file(files.ca_cert);
    const QByteArray server_before = read_file(files.server_cert);

    const QString bin = temp.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QFile fake(QDir(bin).filePath(QStringLiteral("openssl")));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write(broken == Broken_Openssl::Fails ? "#!/bin/sh\necho 'no entropy today' >&2\nexit 1\n"
                                                 : "#!/bin/sh\nexec sleep 30\n");
    fake.close();
    fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + ':' + path);

    QElapsedTimer clock;
    clock.start();
    const bool made = ensure_local_ca(dir, &files, &error, 1000);
    const QString fresh_dir = temp.filePath(QStringLiteral("fresh"));
    Tls_Files fresh;
    QString fresh_error;
    const bool made_fresh = ensure_local_ca(fresh_dir, &fresh, &fresh_error, 1000);

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MY_WEATHER_KEY"), QString::fromLatin1(key));
    process.setProcessEnvironment(env);
    if (broken == Broken_Openssl::Fails)
        process.start(service_path(), {QStringLiteral("--state-dir"), fresh_dir});
    qputenv("PATH", path);

    QVERIFY(!made);
    QVERIFY(!made_fresh);
    qInfo("%s", qPrintable(error));
    QVERIFY2(error.contains(broken == Broken_Openssl::Fails ? QStringLiteral("failed")
                                                             : QStringLiteral("did not finish")),
             qPrintable(error));
    QCOMPARE(read_file(files.ca_cert), ca_before);
    QCOMPARE(read_file(files.server_cert), server_before);
    QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 4);
    QCOMPARE(QDir(fresh_dir).entryList(QDir::Files).size(), 0);
    if (broken == Broken_Openssl::Fails) {
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 1);
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.contains("openssl") && err.contains("failed"), err.constData());
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
}

QTEST_GUILESS_MAIN(Test_Service_Hardening)
#include "test_service_hardening.moc"
