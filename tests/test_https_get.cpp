// SPDX-License-Identifier: MIT
// The bounded HTTPS GET on its own, in the asynchronous form, and aborted from
// another thread in the blocking form.
#include "core/https_get.h"
#include "mock/fake_s6.h"
#include "util/metatypes.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <memory>
#include <mutex>

using testsupport::wait_until;

namespace {

// Shared by the scripts and the URLs below: a reply is scripted for a path, so both must name the
// same one.
const QByteArray path = "/data";

Scripted_Reply stalling()
{
    Scripted_Reply reply;
    reply.kind = Scripted_Reply::Kind::Stall;
    return reply;
}

// A file that cannot be opened gives an empty list, so a caller that takes the first entry with
// value(0) gets a null certificate instead of a crash.
QList<QSslCertificate> certificates(const QString &pem_file)
{
    QFile file(pem_file);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

// Starts get and waits for its finished(), checking that it did not come
// from within start().
bool start_and_wait(Https_Get &get)
{
    // A count and not a flag, so that a signal sent twice is told from one sent once.
    int finished = 0;
    QObject::connect(&get, &Https_Get::finished, [&finished] { ++finished; });
    get.start();
    // A caller may connect or store things after start(), so even a request that fails at once has
    // to report later, from the event loop.
    if (finished != 0 || get.is_finished())
        return false;
    return wait_until([&] { return finished > 0; }) && finished == 1;
}

// A TLS server that offers HTTP/2 as well as HTTP/1.1 by ALPN, keeps the
// first bytes of the request and answers in HTTP/1.1.
class Alpn_Server : public QTcpServer
{
public:
    // Grows with each read, since a request may arrive in pieces.
    QByteArray received;
    QByteArray negotiated;

protected:
    // Taking the raw descriptor here replaces the plain QTcpSocket that QTcpServer would make. The
    // order matters: adopt the descriptor, set certificate, key and ALPN list, and only then start
    // the handshake, which uses them.
    void incomingConnection(qintptr descriptor) override
    {
        // The server is the parent, so the socket is freed with it at the latest.
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor))
            return;
        const Server_Files files = server_files(Server_Identity::Trusted);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificates(files.cert).value(0));
        QFile key_file(files.key);
        if (key_file.open(QIODevice::ReadOnly))
            tls.setPrivateKey(QSslKey(key_file.readAll(), QSsl::Ec));
        // With HTTP/2 on offer, a client that asks for it could really get it; a server without it
        // would let the test pass whatever the client did.
        tls.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2,
                                     QSslConfiguration::NextProtocolHttp1_1});
        socket->setSslConfiguration(tls);
        connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
            received += socket->readAll();
            negotiated = socket->sslConfiguration().nextNegotiatedProtocol();
            // The size check ends the wait even if the bytes never form an HTTP/1.1 head. More
            // than 64 bytes are plenty for the test, whose expected request line, GET /data
            // HTTP/1.1 with its CRLF, is 20 bytes long.
            if (received.contains("\r\n\r\n") || received.size() > 64) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                // Closes only after the pending bytes are written, so the reply is not cut off.
                socket->disconnectFromHost();
            }
        });
        socket->startServerEncryption();
    }
};

} // namespace

// Most tests here build a local server, a QNetworkAccessManager and one Https_Get, then let
// start_and_wait() drive the request and look at result(). The abort test instead blocks a worker
// thread in run() and ends it from the main thread.
class Test_Https_Get : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so the test certificates are asked for before a server or a
    // client needs them.
    void initTestCase() { test_pki(); }

    void outcomes_data();
    void outcomes();
    void not_https();
    void own_ca_list_data();
    void own_ca_list();
    void headers_and_connection_data();
    void headers_and_connection();
    void abort_from_another_thread();
    void http_1_1_only();
};

// Qt 6 would offer HTTP/2 to a server that speaks it; the limits and the one
// connection per request are made for HTTP/1.1, on either Qt.
void Test_Https_Get::http_1_1_only()
{
    Alpn_Server server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QNetworkAccessManager nam;
    Https_Get get(nam, QUrl(QStringLiteral("https://127.0.0.1:%1/data").arg(server.serverPort())));
    QVERIFY(start_and_wait(get));
    QVERIFY2(server.received.startsWith("GET /data HTTP/1.1\r\n"), server.received.left(40).constData());
    // Compared with HTTP/2 and not with HTTP/1.1, because a client that sends no ALPN list leaves
    // this empty, which is just as good.
    QVERIFY(server.negotiated != QSslConfiguration::ALPNProtocolHTTP2);
    QCOMPARE(get.result().outcome, Https_Get::Outcome::Complete);
    QCOMPARE(get.result().body, QByteArray("{}"));
}

// The rows rest on the limits set in outcomes(), a body of 4096 bytes and a deadline of 500 ms. An
// HTTP error status still counts as Complete; only success() tells it from a 2xx.
void Test_Https_Get::outcomes_data()
{
    QTest::addColumn<Scripted_Reply>("reply");
    QTest::addColumn<Https_Get::Outcome>("outcome");
    QTest::addColumn<bool>("success"); // complete and 2xx
    QTest::addColumn<QByteArray>("body");

    const QByteArray json = R"({"a":1})";
    QTest::newRow("200") << Scripted_Reply::json(json) << Https_Get::Outcome::Complete << true << json;
    QTest::newRow("404 with a body") << Scripted_Reply::json(json, 404) << Https_Get::Outcome::Complete << false << json;
    QTest::newRow("500 with a body") << Scripted_Reply::json(json, 500) << Https_Get::Outcome::Complete << false << json;

    // 5000 bytes are over the limit of 4096, and the announced length shows it before the body is
    // read. No part of a body that is too big is handed on.
    QTest::newRow("announced too big") << Scripted_Reply::json(QByteArray(5000, ' ')) << Https_Get::Outcome::Too_Big
                                       << false << QByteArray();
    // 65536 bytes without an announced length: the limit can only be noticed by counting what
    // arrives.
    Scripted_Reply endless;
    endless.kind = Scripted_Reply::Kind::Stream;
    endless.stream_bytes = 64 * 1024;
    endless.announce_length = false;
    QTest::newRow("grows too big") << endless << Https_Get::Outcome::Too_Big << false << QByteArray();

    QTest::newRow("never answers") << stalling() << Https_Get::Outcome::Timed_Out << false << QByteArray();
    Scripted_Reply cut = Scripted_Reply::json(json);
    cut.kind = Scripted_Reply::Kind::Close_Mid_Body;
    QTest::newRow("closed mid-body") << cut << Https_Get::Outcome::Failed << false << QByteArray();
    QTest::newRow("redirect to http") << Scripted_Reply::redirect("http://127.0.0.1:1/data")
                                      << Https_Get::Outcome::Failed << false << QByteArray();
}

void Test_Https_Get::outcomes()
{
    QFETCH(Scripted_Reply, reply);
    QFETCH(Https_Get::Outcome, outcome);
    QFETCH(bool, success);
    QFETCH(QByteArray, body);

    Fake_S6 service;
    service.script(path, reply);
    QNetworkAccessManager nam;
    Https_Get::Options options;
    options.limits.max_body = 4096;
    options.limits.deadline_ms = 500;
    // The request refers to nam, which is declared first and therefore destroyed last.
    Https_Get get(nam, QUrl(service.origin() + QLatin1String(path)), options);
    QVERIFY(start_and_wait(get));

    QCOMPARE(get.result().outcome, outcome);
    QCOMPARE(get.result().success(), success);
    QCOMPARE(get.result().body, body);
    // The description must not give away where the request went.
    QVERIFY(!get.result().describe().contains(service.origin()));
}

void Test_Https_Get::not_https()
{
    QNetworkAccessManager nam;
    Https_Get get(nam, QUrl(QStringLiteral("http://127.0.0.1:1/data")));
    // Even a URL refused for its scheme has to report through finished(), after start() has
    // returned.
    QVERIFY(start_and_wait(get));
    QCOMPARE(get.result().outcome, Https_Get::Outcome::Not_Https);
}

// Each server identity is tried with the default CA list and with a list that holds the stranger's
// CA alone, so the outcome turns round between the two halves.
void Test_Https_Get::own_ca_list_data()
{
    QTest::addColumn<Server_Identity>("identity");
    QTest::addColumn<bool>("stranger_ca_only");
    QTest::addColumn<Https_Get::Outcome>("outcome");

    QTest::newRow("defaults, trusted server") << Server_Identity::Trusted << false << Https_Get::Outcome::Complete;
    QTest::newRow("defaults, stranger") << Server_Identity::Stranger << false << Https_Get::Outcome::Failed;
    QTest::newRow("own list, stranger") << Server_Identity::Stranger << true << Https_Get::Outcome::Complete;
    // The list replaces the defaults, which trust the test CA.
    QTest::newRow("own list, trusted server") << Server_Identity::Trusted << true << Https_Get::Outcome::Failed;
}

void Test_Https_Get::own_ca_list()
{
    QFETCH(Server_Identity, identity);
    QFETCH(bool, stranger_ca_only);
    QFETCH(Https_Get::Outcome, outcome);

    Fake_S6 service(identity);
    service.script(path, Http_Reply::json("{}"));
    QNetworkAccessManager nam;
    Https_Get::Options options;
    if (stranger_ca_only)
        options.ca_certificates = certificates(test_pki().stranger_ca);
    Https_Get get(nam, QUrl(service.origin() + QLatin1String(path)), options);
    QVERIFY(start_and_wait(get));
    QCOMPARE(get.result().outcome, outcome);
}

void Test_Https_Get::headers_and_connection_data()
{
    QTest::addColumn<Https_Get::Connection>("connection");
    QTest::addColumn<QByteArray>("connection_header");
    // The header shows on the wire which mode was chosen: close ends the connection after the
    // reply, Keep-Alive lets the manager use it again.
    QTest::newRow("own connection") << Https_Get::Connection::Own << QByteArray("close");
    QTest::newRow("shared connection") << Https_Get::Connection::Shared << QByteArray("Keep-Alive");
}

void Test_Https_Get::headers_and_connection()
{
    QFETCH(Https_Get::Connection, connection);
    QFETCH(QByteArray, connection_header);

    Fake_S6 service;
    Scripted_Reply reply = Http_Reply::json("{}");
    // Path=/ makes the cookie fit the second request, so it would come back if cookies were kept
    // or sent.
    reply.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=abc; Path=/")));
    service.script(path, reply);
    QNetworkAccessManager nam;
    Https_Get::Options options;
    options.connection = connection;
    options.headers = {{"Accept", "application/json"}};
    // Both rounds use the same manager, because cookies and open connections would be carried over
    // by it and not by the request object.
    for (int i = 0; i < 2; ++i) {
        Https_Get get(nam, QUrl(service.origin() + QLatin1String(path)), options);
        QVERIFY(start_and_wait(get));
        QVERIFY(get.result().success());
    }

    const auto requests = service.requests();
    QCOMPARE(requests.size(), 2);
    for (const Http_Request &request : requests) {
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        // QNetworkAccessManager would otherwise ask for compressed bodies and unpack them itself.
        QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
        QCOMPARE(request.header("Connection"), connection_header);
        QVERIFY(request.header("Cookie").isEmpty());
    }
}

// The worker's way out: its owner aborts a request that the server never
// answers, from the owner's thread, while the worker waits in run().
void Test_Https_Get::abort_from_another_thread()
{
    Fake_S6 service;
    service.script(path, stalling());
    const QUrl url(service.origin() + QLatin1String(path));

    // Guards active and outcome, which both threads use.
    std::mutex lock;
    Https_Get *active = nullptr;
    // Starts as a value the test does not expect, so the last check fails unless the worker has
    // stored its own result.
    Https_Get::Outcome outcome = Https_Get::Outcome::Complete;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        // Made inside the thread because a QNetworkAccessManager may only be used from the thread
        // it lives in.
        QNetworkAccessManager nam;
        Https_Get get(nam, url); // the default 15 s deadline
        {
            const std::lock_guard<std::mutex> locker(lock);
            active = &get;
        }
        const Https_Get::Result result = get.run();
        // Taken before get is destroyed at the end of the lambda. While the owner holds the lock
        // in abort(), the worker cannot get past this line, so active never points to a dead
        // request.
        const std::lock_guard<std::mutex> locker(lock);
        active = nullptr;
        outcome = result.outcome;
    }));
    thread->start();
    // Waits until the request has reached the server, so that abort() meets one in flight and not
    // one yet to start.
    QVERIFY(service.wait_for(path, 1));

    QElapsedTimer aborting;
    aborting.start();
    {
        const std::lock_guard<std::mutex> locker(lock);
        QVERIFY(active);
        active->abort();
    }
    QVERIFY(wait_until([&] { return thread->isFinished(); }));
    // 5 s is far below the default deadline of 15 s, so a request that merely timed out cannot
    // pass for an aborted one.
    QVERIFY2(aborting.elapsed() < 5000, "the request ran on after abort()");
    thread->wait();
    const std::lock_guard<std::mutex> locker(lock);
    QCOMPARE(outcome, Https_Get::Outcome::Aborted);
}

QTEST_GUILESS_MAIN(Test_Https_Get)
#include "test_https_get.moc"
