// The real executable: how it refuses bad settings, and how it ends when its
// window is closed in each state (under Xvfb, closed as a window manager would).
#include "fake_s6.h"
#include "weather_logic.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

const QByteArray now_path = "/s6/weather/now";
const QByteArray forecast_path = "/s6/weather/forecast";
const QString unset = QStringLiteral("<unset>");

QProcessEnvironment clean_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"WEATHER_API_BASE", "MY_WEATHER_KEY", "SSL_CERT_FILE", "DISPLAY"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

void set_or_remove(QProcessEnvironment &env, const char *name, const QString &value)
{
    if (value == unset)
        env.remove(QLatin1String(name));
    else
        env.insert(QLatin1String(name), value);
}

// Waits for a process while this thread's event loop keeps serving the fake service.
bool wait_finished(QProcess &process, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (process.state() != QProcess::NotRunning && waited.elapsed() < timeout_ms)
        QTest::qWait(5);
    return process.state() == QProcess::NotRunning;
}

QString run_tool(const QString &tool, const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(tool, arguments);
    if (!wait_finished(process, 20000)) {
        process.kill();
        process.waitForFinished();
        return QString();
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

} // namespace

class Test_Program : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void accepted_settings_data();
    void accepted_settings();
    void refused_settings_data();
    void refused_settings();
    void closing_ends_the_process_data();
    void closing_ends_the_process();

private:
    QProcess xvfb;
    QString display;
};

void Test_Program::initTestCase()
{
    test_pki();
    const QString xvfb_path = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb_path.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return;
    // -displayfd picks a free display and writes its number on the pipe.
    xvfb.start(xvfb_path, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-noreset"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
    if (xvfb.waitForStarted() && xvfb.waitForReadyRead(10000))
        display = QStringLiteral(":") + QString::fromLatin1(xvfb.readAllStandardOutput()).trimmed();
}

void Test_Program::cleanupTestCase()
{
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    }
}

void Test_Program::accepted_settings_data()
{
    QTest::addColumn<QString>("base");
    QTest::newRow("host") << "https://weather.example";
    QTest::newRow("host and port") << "https://127.0.0.1:8443";
    QTest::newRow("IPv6 literal") << "https://[::1]:8443";
}

void Test_Program::accepted_settings()
{
    QFETCH(QString, base);
    QVERIFY(is_valid_api_base(base));
}

void Test_Program::refused_settings_data()
{
    QTest::addColumn<QString>("base");     // a value, or <unset>; <fake> is the fake service
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("cert_file");
    QTest::addColumn<QString>("named");    // the setting the message names

    const QString key = Fake_S6::test_key();
    const QString fake = QStringLiteral("<fake>");
    QTest::newRow("base unset") << unset << key << unset << "WEATHER_API_BASE";
    QTest::newRow("base empty") << "" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("plain http") << "http://127.0.0.1:1" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("trailing slash") << "https://127.0.0.1:1/" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("path") << "https://127.0.0.1:1/s6" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("query") << "https://127.0.0.1:1?x=1" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("fragment") << "https://127.0.0.1:1#top" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("user info") << "https://me:pw@127.0.0.1:1" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("no host") << "https://" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("port out of range") << "https://127.0.0.1:99999" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("space in host") << "https://weather .example" << key << unset << "WEATHER_API_BASE";
    QTest::newRow("key unset") << fake << unset << unset << "MY_WEATHER_KEY";
    QTest::newRow("key upper case") << fake << key.toUpper() << unset << "MY_WEATHER_KEY";
    QTest::newRow("key too short") << fake << key.left(31) << unset << "MY_WEATHER_KEY";
    QTest::newRow("key too long") << fake << key + QStringLiteral("0") << unset << "MY_WEATHER_KEY";
    QTest::newRow("key adds a parameter") << fake << key + QStringLiteral("&lang=en") << unset << "MY_WEATHER_KEY";
    QTest::newRow("key with a newline") << fake << key + QStringLiteral("\n") << unset << "MY_WEATHER_KEY";
    QTest::newRow("CA file missing") << fake << key << "/nonexistent/ca.pem" << "SSL_CERT_FILE";
    QTest::newRow("CA file without a certificate")
        << fake << key << QStringLiteral(WEATHER_FIXTURES_DIR "/now_beijing.json") << "SSL_CERT_FILE";
}

// Status 2, one line on stderr naming the setting, never the key's value, no
// window and no request.
void Test_Program::refused_settings()
{
    QFETCH(QString, base);
    QFETCH(QString, key);
    QFETCH(QString, cert_file);
    QFETCH(QString, named);

    Fake_S6 service;
    if (base == QStringLiteral("<fake>"))
        base = service.origin();
    QProcessEnvironment env = clean_environment();
    set_or_remove(env, "WEATHER_API_BASE", base);
    set_or_remove(env, "MY_WEATHER_KEY", key);
    set_or_remove(env, "SSL_CERT_FILE", cert_file);

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(WEATHER_PROGRAM), QStringList());
    QVERIFY(wait_finished(program, 20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);

    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    QVERIFY(out.isEmpty());
    QVERIFY2(err.endsWith(QLatin1Char('\n')) && err.count(QLatin1Char('\n')) == 1, qPrintable(err));
    QVERIFY2(err.startsWith(named), qPrintable(err));
    if (key != unset && !key.trimmed().isEmpty())
        QVERIFY2(!err.contains(key.trimmed()) && !out.contains(key.trimmed()), "the key was printed");
    QTest::qWait(100);
    QCOMPARE(service.requests().size(), 0);
}

void Test_Program::closing_ends_the_process_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("before confirm") << "before confirm";
    QTest::newRow("in the pause") << "in the pause";
    QTest::newRow("request stalls") << "request stalls";
}

void Test_Program::closing_ends_the_process()
{
    QFETCH(QString, state);
    if (display.isEmpty())
        QSKIP("Xvfb or xdotool is missing, or Xvfb did not start: no real window to close");

    Fake_S6 service;
    Http_Reply stall;
    stall.kind = Http_Reply::Kind::Stall;
    service.script(now_path, state == QStringLiteral("request stalls")
                                 ? stall
                                 : Http_Reply::json(fixture(QStringLiteral("now_beijing.json"))));
    service.script(forecast_path, Http_Reply::json(fixture(QStringLiteral("forecast_beijing.json"))));

    QProcessEnvironment env = clean_environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("WEATHER_API_BASE"), service.origin());
    env.insert(QStringLiteral("MY_WEATHER_KEY"), Fake_S6::test_key());
    env.insert(QStringLiteral("SSL_CERT_FILE"), test_pki().ca_cert);

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(WEATHER_PROGRAM), QStringList());
    QVERIFY(program.waitForStarted());
    const QString window = run_tool(
        QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
         QStringLiteral("--pid"), QString::number(program.processId()), QStringLiteral("--name"),
         QStringLiteral("Zorvane")},
        env).section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(!window.isEmpty(), "the window did not appear");

    if (state != QStringLiteral("before confirm")) {
        // Focus the city input, then Tab to the button and press it.
        run_tool(QStringLiteral("xdotool"),
                 {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("30"),
                  QStringLiteral("42"), QStringLiteral("click"), QStringLiteral("1")},
                 env);
        QTest::qWait(200);
        run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("space")},
                 env);
        if (state == QStringLiteral("in the pause"))
            QVERIFY(service.wait_for(forecast_path, 1));
        else
            QVERIFY(service.wait_for(now_path, 1));
        QTest::qWait(300);
    }

    QElapsedTimer closing;
    closing.start();
    run_tool(QStringLiteral(WEATHER_X_CLOSE), {window}, env);
    QVERIFY2(wait_finished(program, 10000), "the program did not end after its window closed");
    qInfo("%s: closed to exit in %lld ms", qPrintable(state), static_cast<long long>(closing.elapsed()));

    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(!err.contains(QStringLiteral("QThread")), qPrintable(err));
    if (state == QStringLiteral("in the pause"))
        QCOMPARE(service.count(now_path), 1);
}

QTEST_GUILESS_MAIN(Test_Program)
#include "test_program.moc"
