// SPDX-License-Identifier: MIT
// The service program under many clients at once, with its pacing on: a
// burst of clients whose refusals all leave together and who come straight
// back, and ordinary clients among connections that drip their bytes. Every
// client that asks must be answered; none may lose its connection first.
#include "fake_s6.h"
#include "service_child.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <memory>
#include <vector>

using testsupport::wait_until;

namespace {

const QByteArray key = Fake_S6::test_key().toLatin1();

QByteArray request_for(const QByteArray &city)
{
    return "GET " + s6::now_path + "?location=" + city + "&key=" + key
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Whether bytes hold a whole reply: a status line and as much body as its
// Content-Length announces.
bool whole_reply(const QByteArray &bytes)
{
    const int end = bytes.indexOf("\r\n\r\n");
    if (!bytes.startsWith("HTTP/1.1 ") || end < 0)
        return false;
    const int at = bytes.indexOf("\r\nContent-Length: ");
    if (at < 0 || at > end)
        return false;
    const int length = bytes.mid(at + 18, bytes.indexOf("\r\n", at + 18) - at - 18).toInt();
    return bytes.size() - end - 4 >= length;
}

// One client asking its questions one connection after another, each over a
// fresh TLS connection as soon as the last reply has ended.
class Asker : public QObject
{
public:
    Asker(quint16 port, const QSslConfiguration &tls, QList<QByteArray> cities)
        : port(port), tls(tls), cities(std::move(cities))
    {
    }

    void start() { next(); }
    bool done() const { return cities.isEmpty() && !socket; }

    int answered = 0;
    int lost = 0; // closed, refused or failed before a whole reply

private:
    void next()
    {
        if (cities.isEmpty())
            return;
        socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(tls);
        QSslSocket *s = socket.get();
        const QByteArray request = request_for(cities.constFirst());
        connect(s, &QSslSocket::encrypted, this, [s, request] { s->write(request); });
        // Like the program, a client is done once the announced body is in.
        connect(s, &QSslSocket::readyRead, this, [this, s] {
            reply += s->readAll();
            if (whole_reply(reply))
                end();
        });
        connect(s, &QSslSocket::disconnected, this, [this] { end(); });
        connect(s, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                end();
        });
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }

    void end()
    {
        if (!socket)
            return;
        reply += socket->readAll();
        if (whole_reply(reply))
            ++answered;
        else
            ++lost;
        reply.clear();
        cities.removeFirst();
        QSslSocket *s = socket.release();
        s->disconnect(this);
        s->abort();
        s->deleteLater();
        QTimer::singleShot(0, this, [this] { next(); });
    }

    quint16 port;
    QSslConfiguration tls;
    QList<QByteArray> cities;
    std::unique_ptr<QSslSocket> socket;
    QByteArray reply;
};

// A connection that sends the start of a TLS record one byte every
// interval, never enough for the handshake; at the next tick after the
// server closes it, it opens again.
class Dripper : public QObject
{
public:
    Dripper(quint16 port, int interval_ms) : port(port)
    {
        tick.setInterval(interval_ms);
        connect(&tick, &QTimer::timeout, this, [this] { drip(); });
        open();
        tick.start();
    }

    int reopened = 0;

private:
    void open()
    {
        socket = std::make_unique<QTcpSocket>();
        sent = 0;
        socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    }

    void drip()
    {
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket.release()->deleteLater();
            ++reopened;
            return open();
        }
        // A handshake record that announces 16 KiB, sent a byte at a time.
        static const QByteArray record = QByteArray("\x16\x03\x01\x3f\xff", 5) + QByteArray(16384, '\0');
        if (socket->state() == QAbstractSocket::ConnectedState && sent < record.size())
            socket->write(record.mid(sent++, 1));
    }

    quint16 port;
    QTimer tick;
    std::unique_ptr<QTcpSocket> socket;
    int sent = 0;
};

QSslConfiguration trusting(const QString &ca)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(ca));
    return tls;
}

// This process holds every client: raise its soft descriptor limit as far
// as the hard one allows.
int raise_descriptor_limit(int wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(wanted)) {
        limit.rlim_cur = qMin<rlim_t>(limit.rlim_max, rlim_t(wanted));
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return int(limit.rlim_cur);
}

} // namespace

class Test_Burst : public QObject
{
    Q_OBJECT

private slots:
    void reconnecting_burst_is_answered();
    void ordinary_requests_pass_a_drip();
};

// A few hundred clients ask for a city the service does not know, all at
// once: their refusals leave together 5 s later and each client comes
// straight back, half of them for a known city. The connections just
// answered must not keep the newcomers out.
void Test_Burst::reconnecting_burst_is_answered()
{
    constexpr int clients = 500;
    if (raise_descriptor_limit(3 * clients + 200) < 3 * clients + 200)
        QSKIP("this process may not open enough descriptors for the burst");
    Service_Child child;
    QVERIFY(child.start());
    const QSslConfiguration tls = trusting(child.ca);

    std::vector<std::unique_ptr<Asker>> askers;
    for (int i = 0; i < clients; ++i) {
        askers.push_back(std::make_unique<Asker>(
            child.port, tls, QList<QByteArray>{"nowhere", i % 2 ? "nowhere" : "beijing"}));
    }
    QElapsedTimer clock;
    clock.start();
    for (auto &asker : askers)
        asker->start();
    const bool finished = wait_until([&] {
        for (const auto &asker : askers) {
            if (!asker->done())
                return false;
        }
        return true;
    }, 90000);
    int answered = 0;
    int lost = 0;
    for (const auto &asker : askers) {
        answered += asker->answered;
        lost += asker->lost;
    }
    qInfo("burst of %d clients, two requests each: %d answered, %d lost, in %lld ms", clients,
          answered, lost, clock.elapsed());
    QVERIFY2(finished, "clients still waiting");
    QCOMPARE(lost, 0);
    QCOMPARE(answered, 2 * clients);
    QCOMPARE(child.process.state(), QProcess::Running);
}

// At the connection cap, connections that drip a byte every 2 s hold most
// places. An ordinary client that arrives must still be served: room is made
// from the connections that have taken longest without a whole request.
void Test_Burst::ordinary_requests_pass_a_drip()
{
    constexpr int nofile = 256; // a cap of 128
    constexpr int drippers = 200;
    constexpr int requests = 20;
    if (raise_descriptor_limit(2 * drippers + 200) < 2 * drippers + 200)
        QSKIP("this process may not open enough descriptors for the drip");
    Service_Child child;
    QVERIFY(child.start({QStringLiteral("--refusal-delay"), QStringLiteral("0")}, nofile));
    const QSslConfiguration tls = trusting(child.ca);

    std::vector<std::unique_ptr<Dripper>> drip;
    for (int i = 0; i < drippers; ++i)
        drip.push_back(std::make_unique<Dripper>(child.port, 2000));
    testsupport::settle(3000);

    std::vector<std::unique_ptr<Asker>> askers;
    for (int i = 0; i < requests; ++i) {
        askers.push_back(std::make_unique<Asker>(child.port, tls, QList<QByteArray>{"beijing"}));
        askers.back()->start();
        testsupport::settle(500);
    }
    const bool finished = wait_until([&] {
        for (const auto &asker : askers) {
            if (!asker->done())
                return false;
        }
        return true;
    }, 30000);
    int served = 0;
    for (const auto &asker : askers)
        served += asker->answered;
    int reopened = 0;
    for (const auto &dripper : drip)
        reopened += dripper->reopened;
    qInfo("%d dripping connections (reopened %d times): %d of %d ordinary requests served",
          drippers, reopened, served, requests);
    QVERIFY2(finished, "clients still waiting");
    QVERIFY2(served * 100 >= requests * 95, qPrintable(QStringLiteral("%1 of %2").arg(served).arg(requests)));
    QCOMPARE(child.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(Test_Burst)
#include "test_burst.moc"
