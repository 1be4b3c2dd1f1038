// SPDX-License-Identifier: MIT
// The project's HTTPS server as a client that misbehaves meets it.
#include "mock/fake_s6.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTest>

using testsupport::wait_until;

class Test_Https_Server : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { test_pki(); }
    void silent_client_is_dropped_data();
    void silent_client_is_dropped();
};

void Test_Https_Server::silent_client_is_dropped_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("nothing after the handshake") << QByteArray();
    QTest::newRow("half a request line") << QByteArray("GET /s6/weather/now?loc");
}

// A client that stops sending is cut off after the idle time, without a reply,
// and the server goes on serving others.
void Test_Https_Server::silent_client_is_dropped()
{
    QFETCH(QByteArray, sent);
    Fake_S6 service;
    service.script(s6::now_path, Http_Reply::json(fixture(QStringLiteral("now_beijing.json"))));

    // The idle time counts from the server's accept, so the clock starts
    // before the connection: a slow handshake must not look like an early drop.
    QElapsedTimer idle;
    idle.start();
    QSslSocket client;
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), QUrl(service.origin()).port());
    QVERIFY(wait_until([&] { return client.isEncrypted(); })); // the server runs in this thread
    client.write(sent);
    QVERIFY(wait_until([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 20000));
    QVERIFY2(idle.elapsed() >= Https_Server::idle_ms - 500, "dropped before the idle time");
    QVERIFY(client.readAll().isEmpty());
    QCOMPARE(service.requests().size(), 0);

    QSslSocket next;
    next.connectToHostEncrypted(QStringLiteral("127.0.0.1"), QUrl(service.origin()).port());
    QVERIFY(wait_until([&] { return next.isEncrypted(); }));
    next.write("GET " + s6::now_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    connect(&next, &QSslSocket::readyRead, this, [&] { answer += next.readAll(); });
    QVERIFY(wait_until([&] { return answer.startsWith("HTTP/1.1 200"); }));
}

QTEST_GUILESS_MAIN(Test_Https_Server)
#include "test_https_server.moc"
