// SPDX-License-Identifier: MIT
// The s6 endpoint (S6_Endpoint) on the service's HTTPS server on 127.0.0.1,
// in front of a source of this test's own that knows Shanghai only and
// records what it is asked: which paths, methods, keys and locations reach
// the source, the key comparison, the pacing of refusals, and the HTTP
// status each s6 status goes out with. Last, the service program's own
// pacing option.
#include "core/reply_readers.h"
#include "core/s6_interface.h"
#include "util/fetch.h"
#include "util/raw_tls.h"
#include "mock/s6_front.h"
#include "child/service_child.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSslSocket>
#include <QStringList>
#include <QTest>

#include <memory>

using testsupport::wait_until;

namespace {

// Knows Shanghai, whatever the case, and no other place; answers at once.
class Own_Source : public S6_Source
{
public:
    void answer(s6::Query query, const QString &location, const Answer &answer) override
    {
        asked.append(location);
        if (location.compare(QLatin1String("shanghai"), Qt::CaseInsensitive) != 0)
            return answer(S6_Answer::refusal(s6::Status::Unknown_Location));
        answer(S6_Answer::weather(fixture(query == s6::Query::Now ? QStringLiteral("now_shanghai.json")
                                                                  : QStringLiteral("forecast_beijing.json"))));
    }

    QStringList asked; // every location handed over, in order
};

QByteArray known_request()
{
    return "GET /s6/weather/now?location=shanghai&key=" + test_key().toLatin1()
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QUrl now_url(const QString &origin, const QString &city)
{
    return QUrl::fromEncoded(s6::request_url(origin, s6::now_path, city, test_key()).toUtf8(),
                             QUrl::StrictMode);
}

} // namespace

Q_DECLARE_METATYPE(s6::Status)

class Test_S6_Endpoint : public QObject
{
    Q_OBJECT

private:
    Own_Source source;
    std::unique_ptr<S6_Front> front;
    QNetworkAccessManager nam;

    // Put together as the service program does.
    void start_endpoint(int refusal_delay_ms)
    {
        front.reset();
        front = std::make_unique<S6_Front>(source, refusal_delay_ms);
        QVERIFY(front->server.listen_loopback());
    }

    quint16 front_port() const { return front->server.serverPort(); }

private slots:
    void initTestCase()
    {
        test_pki();
    }

    void init()
    {
        source.asked.clear();
        start_endpoint(0);
    }

    void cleanup()
    {
        front.reset();
    }

    // Requests the endpoint (or the server below it) answers itself, never
    // asking the source, and the server stays up for the next one.
    void answered_without_upstream_data()
    {
        QTest::addColumn<QByteArray>("request"); // KEY stands for the right key
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("s6_status");
        const QByteArray host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const QByteArray key = test_key().toLatin1();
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
        QTest::newRow("location not UTF-8")
            << "GET /s6/weather/now?location=%FF%FE&key=KEY" + host << 400 << "bad request";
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
        request.replace("KEY", test_key().toLatin1());
        const Raw_Exchange exchange = raw_exchange(front_port(), request);
        QCOMPARE(exchange.status(), status);
        QCOMPARE(exchange.s6_status(), s6_status);
        QCOMPARE(source.asked, QStringList());
        QCOMPARE(raw_exchange(front_port(), known_request()).s6_status(), QStringLiteral("ok"));
    }


    // Only location and key are read: other parameters change nothing.
    void odd_queries_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("s6_status");
        QTest::addColumn<QString>("location"); // as the source is asked for it
        QTest::newRow("extra parameters") << QByteArray("lang=en&unit=i&location=shanghai&key=KEY&x")
                                          << "ok" << "shanghai";
        QTest::newRow("first location counts")
            << QByteArray("location=shanghai&location=atlantis&key=KEY") << "ok" << "shanghai";
        QTest::newRow("plus as space") << QByteArray("location=+shanghai+&key=KEY") << "ok" << "shanghai";
        QTest::newRow("ampersand inside") << QByteArray("location=a%26key%3Dx&key=KEY")
                                          << "unknown location" << "a&key=x";
    }
    void odd_queries()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, s6_status);
        QFETCH(QString, location);
        query.replace("KEY", test_key().toLatin1());
        const Raw_Exchange exchange = raw_exchange(
            front_port(), "GET /s6/weather/now?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(exchange.status(), 200);
        QCOMPARE(exchange.s6_status(), s6_status);
        QCOMPARE(source.asked, QStringList{location});
    }


    void key_check_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("same");
        const QString k = test_key();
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
    void key_check()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        QFETCH(bool, same);
        QCOMPARE(same_key(given, expected), same);
    }

    // Replies that give no weather leave after the delay, from a timer:
    // other clients are served meanwhile, and one that hangs up before its
    // refusal costs nothing once its connection is gone.
    void refusals_are_paced()
    {
        const int delay_ms = 3000;
        start_endpoint(delay_ms);
        const QByteArray key = test_key().toLatin1();
        const QByteArray host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const QList<QByteArray> refused = {
            "GET /s6/weather/now?location=atlantis&key=" + key + host,   // unknown location
            "GET /s6/weather/now?location=shanghai&key=" + QByteArray(32, 'f') + host, // invalid key
            "GET /s6/weather/hourly?location=shanghai&key=" + key + host, // 404
            "POST /s6/weather/now?location=shanghai&key=" + key + host,  // 405
        };
        // All refusals at once, on connections left open, then a good request.
        QList<std::shared_ptr<QSslSocket>> waiting;
        QList<std::shared_ptr<QByteArray>> got;
        QElapsedTimer since;
        since.start();
        for (const QByteArray &request : refused) {
            auto socket = std::make_shared<QSslSocket>();
            auto bytes = std::make_shared<QByteArray>();
            QSslSocket *raw = socket.get();
            connect(raw, &QSslSocket::readyRead, this, [raw, bytes] { *bytes += raw->readAll(); });
            connect(raw, &QSslSocket::encrypted, this, [raw, request] { raw->write(request); });
            raw->connectToHostEncrypted(QStringLiteral("127.0.0.1"), front_port());
            waiting.append(socket);
            got.append(bytes);
        }
        // One more client asks and hangs up before its refusal is due.
        {
            QSslSocket quitter;
            quitter.connectToHostEncrypted(QStringLiteral("127.0.0.1"), front_port());
            // The server runs on this thread: wait by turning the event loop.
            QVERIFY(wait_until([&] { return quitter.isEncrypted(); }, 5000));
            quitter.write("GET /s6/weather/now?location=atlantis&key=" + key + host);
            QVERIFY(wait_until([&] {
                return quitter.bytesToWrite() == 0 && quitter.encryptedBytesToWrite() == 0;
            }, 5000));
            testsupport::settle(100); // the server has read it
            quitter.abort();
        }
        QVERIFY(wait_until([&] { return source.asked.count(QStringLiteral("atlantis")) == 2; }, 5000));
        QCOMPARE(raw_exchange(front_port(), known_request()).s6_status(), QStringLiteral("ok"));
        for (const auto &bytes : got)
            QVERIFY2(bytes->isEmpty(), "a paced refusal held up another client");

        QVERIFY(wait_until([&] {
            for (const auto &bytes : got) {
                if (!bytes->contains("\r\n\r\n{"))
                    return false;
            }
            return true;
        }, 10000));
        QVERIFY(since.elapsed() >= delay_ms * 9 / 10); // a coarse timer: up to 5% early
        QVERIFY(got.at(0)->contains("unknown location"));
        QVERIFY(got.at(1)->contains("invalid key"));
        QVERIFY(got.at(2)->startsWith("HTTP/1.1 404"));
        QVERIFY(got.at(3)->startsWith("HTTP/1.1 405"));

        // Every connection has gone, the quitter's included, and the server
        // still answers.
        waiting.clear();
        QVERIFY(wait_until([&] { return front->server.findChildren<QSslSocket *>().isEmpty(); }, 5000));
        QCOMPARE(raw_exchange(front_port(), known_request()).s6_status(), QStringLiteral("ok"));
    }


    // How each answer goes out, and which are paced: everything but weather.
    void answer_replies_data()
    {
        QTest::addColumn<s6::Status>("status");
        QTest::addColumn<int>("http_status");
        QTest::addColumn<bool>("paced");
        using S = s6::Status;
        QTest::newRow("ok") << S::Ok << 200 << false;
        QTest::newRow("no data") << S::No_Data << 503 << true;
        QTest::newRow("unknown location") << S::Unknown_Location << 200 << true;
        QTest::newRow("invalid key") << S::Invalid_Key << 200 << true;
        QTest::newRow("unknown path") << S::Unknown_Path << 404 << true;
        QTest::newRow("method not allowed") << S::Method_Not_Allowed << 405 << true;
        QTest::newRow("bad request") << S::Bad_Request << 400 << true;
        QTest::newRow("request too large") << S::Request_Too_Large << 431 << true;
        QTest::newRow("version not supported") << S::Version_Not_Supported << 505 << true;
    }
    void answer_replies()
    {
        QFETCH(s6::Status, status);
        QFETCH(int, http_status);
        QFETCH(bool, paced);
        const QByteArray weather = s6::envelope(QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                                                           {QStringLiteral("now"), QJsonObject()}});
        const S6_Answer answer = status == s6::Status::Ok ? S6_Answer::weather(weather)
                                                          : S6_Answer::refusal(status);
        const Http_Reply reply = s6_http_reply(answer);
        QCOMPARE(reply.status, http_status);
        QCOMPARE(reply.body, status == s6::Status::Ok ? weather : s6::status_body(status));
        QCOMPARE(is_paced(status), paced);
        const bool allow = reply.headers.contains(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
        QCOMPARE(allow, status == s6::Status::Method_Not_Allowed);
    }


    // The service program paces the refusals of either source; its delay is
    // an option from 0 to 10000 ms. (The values refused are rows of
    // test_service_options; test_service_hardening's options_are_checked
    // shows the program refusing 10001 through it.)
    void service_refusal_delay_data()
    {
        QTest::addColumn<QString>("delay"); // as given on the command line
        QTest::newRow("default") << QString();
        QTest::newRow("0") << "0";
        QTest::newRow("10000") << "10000";
    }
    void service_refusal_delay()
    {
        QFETCH(QString, delay);
        Service_Child service;
        QStringList args{QStringLiteral("--source"), QStringLiteral("sample")};
        if (!delay.isNull())
            args << QStringLiteral("--refusal-delay") << delay;
        QVERIFY(service.start(args));
        QVERIFY(service.trust_its_ca(nam));
        const QString origin = service.origin;
        const int expected_ms = delay.isNull() ? 5000 : delay.toInt();
        if (expected_ms == 10000)
            return; // accepted; waiting out ten seconds adds nothing
        QElapsedTimer took;
        took.start();
        Https_Get known_get(nam, now_url(origin, QStringLiteral("beijing")));
        const Https_Get::Result known = known_get.run();
        const auto known_element = known.complete() ? reply_element(known.body) : std::nullopt;
        QVERIFY2(known_element && read_now(*known_element),
                 qPrintable(known.describe() + QLatin1Char(' ') + known.error_text + QLatin1Char(' ')
                            + QString::fromUtf8(known.body.left(300)) + QStringLiteral("\nservice: ")
                            + QString::fromLocal8Bit(service.process.readAllStandardError().right(2000))));
        const qint64 known_ms = took.elapsed();
        took.restart();
        const auto unknown = fetch_body(nam, now_url(origin, QStringLiteral("atlantis")));
        const qint64 unknown_ms = took.elapsed();
        QVERIFY(unknown && unknown->contains("unknown location"));
        qInfo("known city %lld ms, unknown city %lld ms", static_cast<long long>(known_ms),
              static_cast<long long>(unknown_ms));
        // The pause runs on a coarse timer, which may end up to 5% early.
        QVERIFY(unknown_ms >= expected_ms * 9 / 10);
        if (expected_ms > 0)
            QVERIFY(known_ms < expected_ms);
    }
    // Two services, each with its own CA, one after the other on one port, as
    // happens now and then when the system hands out free ports. The manager
    // that talked to the first must verify the second against its own CA.
    void a_later_service_on_an_earlier_port()
    {
        quint16 port = 0;
        for (int run = 0; run < 2; ++run) {
            Service_Child service;
            QVERIFY(service.start({QStringLiteral("--source"), QStringLiteral("sample"),
                                   QStringLiteral("--port"), QString::number(port)}));
            port = service.port;
            QVERIFY(service.trust_its_ca(nam));
            const auto body = fetch_body(nam, now_url(service.origin, QStringLiteral("beijing")));
            QVERIFY2(body && body->contains("\"ok\""), qPrintable(QString::number(run)));
        }
    }
};

QTEST_GUILESS_MAIN(Test_S6_Endpoint)
#include "test_s6_endpoint.moc"
