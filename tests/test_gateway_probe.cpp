// SPDX-License-Identifier: MIT
// The probe: the service program asked with --probe whether Open-Meteo
// answers at all, against the stand-in for it in this process, in each way
// it can answer or fail. Its verdict is one line on stderr and an exit
// status, as the launcher reads them (core/handover.h).
#include "core/handover.h"
#include "mock/fake_open_meteo.h"
#include "mock/fake_s6.h"
#include "child/service_child.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <memory>

using testsupport::wait_until;

namespace {

// How the stand-in misbehaves for the probe.
enum class Upstream_State {
    Healthy, Forecast_Nulls, Search_No_Results, Forecast_500, Search_400, Forecast_Not_Json,
    Forecast_Repeats_A_Member, Search_Stalls, Refused,
};

} // namespace

Q_DECLARE_METATYPE(Upstream_State)

class Test_Gateway_Probe : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Fake_Open_Meteo> upstream;

private slots:
    void initTestCase()
    {
        test_pki();
    }

    void init()
    {
        upstream = std::make_unique<Fake_Open_Meteo>();
        QVERIFY(upstream->isListening());
    }

    void cleanup()
    {
        upstream.reset();
    }

    // What the run command asks before it picks the live source: whether
    // Open-Meteo answers at all, not what the answer holds. The reason goes
    // on one line that the run command shows as "Showing SAMPLE data (...)".
    void probe_data()
    {
        QTest::addColumn<Upstream_State>("state");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("reason"); // the start of the line on stderr
        using namespace handover;
        QTest::newRow("answers") << Upstream_State::Healthy << int(Probe_Ok) << "";
        QTest::newRow("answers with nulls the window needs")
            << Upstream_State::Forecast_Nulls << int(Probe_Ok) << "";
        QTest::newRow("answers without results") << Upstream_State::Search_No_Results << int(Probe_Ok) << "";
        QTest::newRow("forecast answers 500") << Upstream_State::Forecast_500 << int(Probe_Http_Error)
                                              << "Open-Meteo answered with HTTP status 500";
        QTest::newRow("search answers 400") << Upstream_State::Search_400 << int(Probe_Http_Error)
                                            << "Open-Meteo answered with HTTP status 400";
        QTest::newRow("forecast is not JSON") << Upstream_State::Forecast_Not_Json << int(Probe_Not_Json)
                                              << "Open-Meteo sent a reply that is not JSON";
        QTest::newRow("forecast repeats a member") << Upstream_State::Forecast_Repeats_A_Member
                                                   << int(Probe_Not_Json)
                                                   << "Open-Meteo sent a reply that is not JSON";
        QTest::newRow("no answer within 3 s") << Upstream_State::Search_Stalls << int(Probe_No_Answer)
                                              << "Open-Meteo did not answer within 3 s";
        QTest::newRow("refuses connections") << Upstream_State::Refused << int(Probe_No_Answer)
                                             << "Open-Meteo could not be reached: ";
    }
    void probe()
    {
        QFETCH(Upstream_State, state);
        QFETCH(int, exit_code);
        QFETCH(QString, reason);
        using Mode = Fake_Open_Meteo::Mode;
        switch (state) {
        case Upstream_State::Healthy: break;
        case Upstream_State::Forecast_Nulls:
            upstream->forecast_override = open_meteo_fixture("forecast_shanghai.json")
                                              .replace("\"temperature_2m\":7.6", "\"temperature_2m\":null")
                                              .replace("[5.5,6.8,4.6]", "[5.5,null,4.6]");
            break;
        case Upstream_State::Search_No_Results: upstream->search_mode = Mode::No_Results; break;
        case Upstream_State::Forecast_500: upstream->forecast_mode = Mode::Failing; break;
        case Upstream_State::Search_400: upstream->search_mode = Mode::Error_400; break;
        case Upstream_State::Forecast_Not_Json: upstream->forecast_mode = Mode::Not_Json; break;
        case Upstream_State::Forecast_Repeats_A_Member:
            upstream->forecast_override = "{\"daily\":[]," + open_meteo_fixture("forecast_shanghai.json").mid(1);
            break;
        case Upstream_State::Search_Stalls: upstream->search_mode = Mode::Stall; break;
        case Upstream_State::Refused: break;
        }
        const QString origin = state == Upstream_State::Refused ? refusing_origin() : upstream->origin();
        QProcess probe;
        QElapsedTimer took;
        took.start();
        probe.start(service_path(),
                    {QStringLiteral("--probe"), QStringLiteral("--geocoding-base"), origin,
                     QStringLiteral("--forecast-base"), origin, QStringLiteral("--upstream-ca"),
                     test_pki().upstream_ca});
        // The fake lives in this process: keep its event loop turning.
        QVERIFY(wait_until([&] { return probe.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(probe.readAllStandardError());
        QVERIFY2(probe.exitCode() == exit_code, qPrintable(err));
        if (exit_code == 0) {
            QCOMPARE(err, QString());
        } else {
            QVERIFY2(err.startsWith(reason), qPrintable(err));
            QVERIFY2(err.endsWith(QLatin1Char('\n')) && err.count(QLatin1Char('\n')) == 1,
                     qPrintable(err));
            // The verdict the launcher reads is that whole line.
            QCOMPARE(handover::probe_verdict(err.toUtf8()), err.trimmed());
        }
        // Generous: only a probe that ignores its 3 s limit gets near this.
        QVERIFY(took.elapsed() < 10000);
    }
};

QTEST_GUILESS_MAIN(Test_Gateway_Probe)
#include "test_gateway_probe.moc"
