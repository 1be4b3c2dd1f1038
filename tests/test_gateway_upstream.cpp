// SPDX-License-Identifier: MIT
// The gateway's connections to Open-Meteo: opened ahead of the first request
// and used by it, verified like any request, and what they cost in memory
// over thousands of upstream requests. The stand-in upstream
// (Fake_Open_Meteo, one per host) is an HTTPS server on 127.0.0.1 with a CA
// that only the gateway's settings trust; it counts the connections it
// accepts and the API requests it answers.
#include "core/reply_readers.h"
#include "core/s6_interface.h"
#include "mock/fake_open_meteo.h"
#include "mock/fake_s6.h"
#include "util/fetch.h"
#include "live/gateway.h"
#include "live/upstream.h"
#include "mock/s6_front.h"
#include "child/service_child.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSslSocket>
#include <QTest>

#include <memory>

using testsupport::wait_until;

namespace {

// The stand-in for Open-Meteo as these tests use it: Beijing for every name.
std::unique_ptr<Fake_Open_Meteo> beijing_everywhere(
    const Server_Files &files = Fake_Open_Meteo::upstream_files())
{
    auto upstream = std::make_unique<Fake_Open_Meteo>(files);
    if (!upstream->isListening())
        qFatal("stand-in upstream cannot listen");
    upstream->places = Fake_Open_Meteo::Places::Beijing_Everywhere;
    return upstream;
}

// The service's resident memory, in KiB.
qint64 resident_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A city name of letters only, different for every n.
QString nth_name(int n)
{
    QString name = QStringLiteral("town");
    do {
        name += QLatin1Char(char('a' + n % 26));
        n /= 26;
    } while (n > 0);
    return name;
}

} // namespace

class Test_Gateway_Upstream : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Fake_Open_Meteo> geocoding;
    std::unique_ptr<Fake_Open_Meteo> forecast;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<S6_Front> front;
    QNetworkAccessManager nam;

    // The gateway in front of the two stand-ins, put together as the service
    // program does, with the service's own front on 127.0.0.1.
    void start_gateway()
    {
        Gateway_Settings settings;
        settings.geocoding_base = QUrl(geocoding->origin());
        settings.forecast_base = QUrl(forecast->origin());
        settings.upstream_ca = upstream_trust();
        gateway = std::make_unique<Gateway>(settings);
        front = std::make_unique<S6_Front>(*gateway);
        QVERIFY(front->server.listen_loopback());
    }

    // What the program's "now" request for city brought back as its s6 status.
    QString click(const QString &city, const QString &origin = QString())
    {
        const QUrl url = QUrl::fromEncoded(
            s6::request_url(origin.isEmpty() ? front->server.origin() : origin, s6::now_path, city,
                            test_key())
                .toUtf8(),
            QUrl::StrictMode);
        const auto body = fetch_body(nam, url);
        const auto element = body ? reply_element(*body) : std::nullopt;
        return element ? element->value(QLatin1String("status")).toString() : QString();
    }

private slots:
    void initTestCase()
    {
        test_pki(); // the program's side trusts the service's front through the test CA
    }

    void cleanup()
    {
        front.reset();
        gateway.reset();
        geocoding.reset();
        forecast.reset();
    }

    // Asked to, the gateway opens one connection to each host, TLS and all,
    // and asks nothing; the first click's search and forecast then go on
    // those connections. Not asked (the probe), it opens nothing early.
    void lines_opened_before_the_first_click_data()
    {
        QTest::addColumn<bool>("warm");
        QTest::newRow("service: warm") << true;
        QTest::newRow("probe: cold") << false;
    }

    void lines_opened_before_the_first_click()
    {
        QFETCH(bool, warm);
        geocoding = beijing_everywhere();
        forecast = beijing_everywhere();
        start_gateway();
        if (warm) {
            gateway->keep_lines_warm();
            QVERIFY(wait_until([&] {
                return geocoding->encrypted_now() == 1 && forecast->encrypted_now() == 1;
            }));
        }
        QTest::qWait(300); // time for a second connection or a request, if one were coming
        const int early = warm ? 1 : 0;
        QCOMPARE(geocoding->accepted, early);
        QCOMPARE(forecast->accepted, early);
        QCOMPARE(geocoding->api_requests() + forecast->api_requests(), 0);

        QCOMPARE(click(QStringLiteral("beijing")), QStringLiteral("ok"));
        QCOMPARE(geocoding->searches(), 1);
        QCOMPARE(forecast->forecasts(), 1);
        QCOMPARE(geocoding->api_requests() + forecast->api_requests(), 2);
        // The click's requests went on the warm connections, or on one
        // connection each when there were none.
        QCOMPARE(geocoding->accepted, 1);
        QCOMPARE(forecast->accepted, 1);
    }

    // A connection opened early is verified like a request's: a host whose
    // certificate the gateway does not trust gets no request, early or late.
    void early_line_is_verified()
    {
        geocoding = beijing_everywhere(server_files(Server_Identity::Stranger));
        forecast = beijing_everywhere();
        start_gateway();
        gateway->keep_lines_warm();
        QVERIFY(wait_until([&] { return geocoding->accepted >= 1 && forecast->encrypted_now() == 1; }));
        QTest::qWait(300);
        QCOMPARE(click(QStringLiteral("beijing")), QString::fromLatin1(s6::status_word(s6::Status::No_Data)));
        QCOMPARE(geocoding->encrypted_now(), 0);
        QCOMPARE(geocoding->api_requests(), 0);
        QCOMPARE(forecast->api_requests(), 0);
    }

    // After its manager is replaced (to free what past connections left
    // behind) the gateway opens both lines again, and the next click uses
    // them: two handshakes per replacement, and no request.
    void lines_opened_again_after_the_manager_is_replaced()
    {
        geocoding = beijing_everywhere();
        forecast = beijing_everywhere();
        start_gateway();
        gateway->keep_lines_warm();
        QVERIFY(wait_until([&] {
            return geocoding->encrypted_now() == 1 && forecast->encrypted_now() == 1;
        }));
        // Every name a search of its own, and Beijing's forecast once: one
        // upstream request short of a replacement. The stand-in closes each
        // connection after its answer.
        const int searches = Upstream::requests_per_manager - 2;
        for (int n = 0; n < searches; ++n)
            QCOMPARE(click(nth_name(n)), QStringLiteral("ok"));
        QCOMPARE(geocoding->api_requests(), searches);
        QCOMPARE(forecast->api_requests(), 1);
        QTest::qWait(300);
        QCOMPARE(geocoding->accepted, searches); // the first search on the warm line
        QCOMPARE(forecast->accepted, 1);

        // The manager's last request: replaced once it is done, lines opened anew.
        QCOMPARE(click(nth_name(1000)), QStringLiteral("ok"));
        QVERIFY(wait_until([&] {
            return geocoding->accepted == searches + 1 + 1 && forecast->accepted == 1 + 1
                && geocoding->encrypted_now() == 1 && forecast->encrypted_now() == 1;
        }));
        QTest::qWait(300);
        QCOMPARE(geocoding->accepted, searches + 1 + 1);
        QCOMPARE(forecast->accepted, 1 + 1);
        QCOMPARE(geocoding->api_requests() + forecast->api_requests(), Upstream::requests_per_manager);

        QCOMPARE(click(nth_name(1001)), QStringLiteral("ok"));
        QCOMPARE(geocoding->api_requests(), searches + 2);
        QCOMPARE(geocoding->accepted, searches + 2);
    }

    // The service program on the live source keeps its memory over a few
    // thousand upstream searches. Each connection Qt makes leaves a peer
    // certificate and TLS sessions behind (about 8 KiB) for as long as its
    // manager lives, so 3000 searches on one manager grow it by some 24 MiB.
    void memory_stays_flat_over_upstream_requests()
    {
        if (qEnvironmentVariableIsEmpty("WEATHER_SLOW_TESTS"))
            QSKIP("slow: run as test_gateway_upstream_memory");
        geocoding = beijing_everywhere();
        Service_Child service;
        QVERIFY(service.start({QStringLiteral("--source"), QStringLiteral("open-meteo"),
                               QStringLiteral("--geocoding-base"), geocoding->origin(),
                               QStringLiteral("--forecast-base"), geocoding->origin(),
                               QStringLiteral("--upstream-ca"), test_pki().upstream_ca}));
        QVERIFY(service.trust_its_ca(nam));
        const qint64 pid = service.process.processId();

        constexpr int warm_up = 300;
        constexpr int measured = 3000;
        for (int n = 0; n < warm_up; ++n)
            QCOMPARE(click(nth_name(n), service.origin), QStringLiteral("ok"));
        const qint64 before = resident_kib(pid);
        QVERIFY(before > 0);
        for (int n = warm_up; n < warm_up + measured; ++n)
            QCOMPARE(click(nth_name(n), service.origin), QStringLiteral("ok"));
        const qint64 after = resident_kib(pid);
        QCOMPARE(geocoding->searches(), warm_up + measured);
        qInfo("service resident memory: %lld KiB after %d upstream requests, %lld KiB after %d more",
              before, warm_up + 1, after, measured);
        QVERIFY2(after - before < 4096,
                 qPrintable(QStringLiteral("grew by %1 KiB").arg(after - before)));
    }
};

QTEST_MAIN(Test_Gateway_Upstream)
#include "test_gateway_upstream.moc"
