// SPDX-License-Identifier: MIT
// The real executable: how it refuses bad settings, and how it ends when its
// window is closed in each state (under Xvfb, closed as a window manager would).
#include "mock/fake_s6.h"
#include "util/metatypes.h"
#include "util/test_data.h"
#include "weather_logic.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

#include <unistd.h>

using s6::forecast_path;
using s6::now_path;
using testsupport::read_file;
using testsupport::settle;
using testsupport::write_file;
using testsupport::wait_until;


// Where the program is when its window is closed.
enum class Close_State { Before_Confirm, In_The_Pause, Request_Stalls };
Q_DECLARE_METATYPE(Close_State)

namespace {

QProcessEnvironment clean_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"WEATHER_API_BASE", "MY_WEATHER_KEY", "SSL_CERT_FILE", "DISPLAY"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // In a sanitizer build the leak checker lists the suppressions it used on
    // stderr: the runtime's words, not the program's. A real leak still shows.
    env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("print_suppressions=0"));
    return env;
}

void set_or_remove(QProcessEnvironment &env, const char *name, const Env_Value &value)
{
    if (value)
        env.insert(QLatin1String(name), *value);
    else
        env.remove(QLatin1String(name));
}

// Waits for a process while this thread's event loop keeps serving the fake service.
bool wait_finished(QProcess &process, int timeout_ms)
{
    return wait_until([&] { return process.state() == QProcess::NotRunning; }, timeout_ms);
}

QString run_tool(const QString &tool, const QStringList &arguments, const QProcessEnvironment &env,
                 int *exit_code = nullptr, int timeout_ms = 20000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(tool, arguments);
    if (!wait_finished(process, timeout_ms)) {
        process.kill();
        process.waitForFinished();
        return QString();
    }
    if (exit_code)
        *exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

} // namespace

class Test_Program : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void refused_settings_data();
    void refused_settings();
    void closing_ends_the_process_data();
    void closing_ends_the_process();
    void failed_updates_logged_only_when_asked_data();
    void failed_updates_logged_only_when_asked();
    void no_display_data();
    void no_display();
    void cert_file_read_once_data();
    void cert_file_read_once();

private:
    // The program under Xvfb against service, confirmed once its window is
    // up; the window's id, or empty when it did not appear.
    // wrapper: a command the program is started under (strace, unshare),
    // its window then found by name rather than by process.
    QString start_and_confirm(QProcess &program, const Fake_S6 &service,
                              const QProcessEnvironment &extra = QProcessEnvironment(),
                              const QStringList &wrapper = QStringList());
    QString start_window(QProcess &program, const Fake_S6 &service,
                         const QProcessEnvironment &extra = QProcessEnvironment(),
                         const QStringList &wrapper = QStringList());
    QProcessEnvironment display_environment() const;

    QProcess xvfb;
    QString display;
    QTemporaryDir runtime_dir;
    QTemporaryDir shots_dir; // the screenshots the window probe reads before a click
    int shots = 0;
    std::unique_ptr<Fake_S6> idle_service; // asked nothing, unless a refused setting leaks
};

void Test_Program::initTestCase()
{
    test_pki();
    idle_service = std::make_unique<Fake_S6>();
    const QString xvfb_path = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    // xdotool clicks, and import takes the screenshot the window probe reads.
    if (xvfb_path.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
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

void Test_Program::refused_settings_data()
{
    QTest::addColumn<Env_Value>("base");
    QTest::addColumn<Env_Value>("key");
    QTest::addColumn<Env_Value>("cert_file");
    QTest::addColumn<QString>("named"); // the setting the message names

    const Env_Value key = test_key();
    const Env_Value fake = idle_service->origin();
    const Env_Value unset;
    const auto base = [](const char *text) { return Env_Value(QString::fromUtf8(text)); };
    QTest::newRow("base unset") << unset << key << unset << "WEATHER_API_BASE";
    QTest::newRow("base empty") << base("") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("plain http") << base("http://127.0.0.1:1") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("trailing slash") << base("https://127.0.0.1:1/") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("path") << base("https://127.0.0.1:1/s6") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("query") << base("https://127.0.0.1:1?x=1") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("fragment") << base("https://127.0.0.1:1#top") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("user info") << base("https://me:pw@127.0.0.1:1") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("no host") << base("https://") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("port out of range") << base("https://127.0.0.1:99999") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("space in host") << base("https://weather .example") << key << unset << "WEATHER_API_BASE";
    QTest::newRow("key unset") << fake << unset << unset << "MY_WEATHER_KEY";
    QTest::newRow("key upper case") << fake << Env_Value(key->toUpper()) << unset << "MY_WEATHER_KEY";
    QTest::newRow("key too short") << fake << Env_Value(key->left(31)) << unset << "MY_WEATHER_KEY";
    QTest::newRow("key too long") << fake << Env_Value(*key + QStringLiteral("0")) << unset << "MY_WEATHER_KEY";
    QTest::newRow("key adds a parameter") << fake << Env_Value(*key + QStringLiteral("&lang=en")) << unset << "MY_WEATHER_KEY";
    QTest::newRow("key with a newline") << fake << Env_Value(*key + QStringLiteral("\n")) << unset << "MY_WEATHER_KEY";
    QTest::newRow("CA file missing") << fake << key << base("/nonexistent/ca.pem") << "SSL_CERT_FILE";
    QTest::newRow("CA file without a certificate")
        << fake << key << Env_Value(testsupport::test_data_path(QStringLiteral("s6/now_beijing.json")))
        << "SSL_CERT_FILE";
}

// Status 2, one line on stderr naming the setting, never the key's value, no
// window and no request.
void Test_Program::refused_settings()
{
    QFETCH(Env_Value, base);
    QFETCH(Env_Value, key);
    QFETCH(Env_Value, cert_file);
    QFETCH(QString, named);

    const int asked_before = idle_service->requests().size();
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
    if (key && !key->trimmed().isEmpty())
        QVERIFY2(!err.contains(key->trimmed()) && !out.contains(key->trimmed()), "the key was printed");
    settle(100);
    QCOMPARE(idle_service->requests().size(), asked_before);
}

void Test_Program::no_display_data()
{
    QTest::addColumn<Env_Value>("platform");
    QTest::addColumn<Env_Value>("x_display");  // "@dead": a display nobody serves, "@xvfb": the test's
    QTest::addColumn<Env_Value>("wayland_display");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("said"); // after "There is no display to show the window on: "; empty: it runs
    const Env_Value unset;
    const auto v = [](const char *text) { return Env_Value(QString::fromLatin1(text)); };
    QTest::newRow("nothing set") << unset << unset << unset << QStringList{}
                                 << "neither DISPLAY nor WAYLAND_DISPLAY is set.";
    QTest::newRow("xcb asked, no DISPLAY") << v("xcb") << unset << v("wayland-0") << QStringList{}
                                           << "DISPLAY is not set, and WAYLAND_DISPLAY=wayland-0 cannot be opened.";
    QTest::newRow("X display nobody serves") << unset << v("@dead") << unset << QStringList{}
                                             << "DISPLAY=@dead cannot be opened, and WAYLAND_DISPLAY is not set.";
    QTest::newRow("Wayland socket missing") << v("wayland") << unset << v("no-such-wayland") << QStringList{}
                                            << "WAYLAND_DISPLAY=no-such-wayland cannot be opened, and DISPLAY is not set.";
    QTest::newRow("both dead") << unset << v("@dead") << v("no-such-wayland") << QStringList{}
                               << "neither DISPLAY=@dead nor WAYLAND_DISPLAY=no-such-wayland can be opened.";
    QTest::newRow("-platform xcb, no DISPLAY") << v("offscreen") << unset << unset
                                               << QStringList{"-platform", "xcb"}
                                               << "neither DISPLAY nor WAYLAND_DISPLAY is set.";
    QTest::newRow("offscreen needs none") << v("offscreen") << unset << unset << QStringList{} << "";
    QTest::newRow("-platform offscreen needs none") << unset << unset << unset
                                                    << QStringList{"-platform", "offscreen"} << "";
    QTest::newRow("a live X display") << unset << v("@xvfb") << unset << QStringList{} << "";
}

// Without a display Qt would abort (status 134, a core dump): one line and
// status 2 instead, before any window or request; the other of X and Wayland
// is named too, since it would have been used. Display-less platforms and a
// display that answers still run. Each set-up against real displays:
// tests/display/display_test.sh.
void Test_Program::no_display()
{
    QFETCH(Env_Value, platform);
    QFETCH(Env_Value, x_display);
    QFETCH(Env_Value, wayland_display);
    QFETCH(QStringList, args);
    QFETCH(QString, said);
    if (x_display == Env_Value(QStringLiteral("@xvfb"))) {
        if (display.isEmpty())
            QSKIP("Xvfb, xdotool or import is missing");
        x_display = display;
    }
    int dead = 90;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(dead)))
        ++dead;
    const QString dead_display = QStringLiteral(":%1").arg(dead);
    if (x_display == Env_Value(QStringLiteral("@dead")))
        x_display = dead_display;
    said.replace(QStringLiteral("@dead"), dead_display);

    QProcessEnvironment env = clean_environment();
    env.insert(QStringLiteral("WEATHER_API_BASE"), idle_service->origin());
    env.insert(QStringLiteral("MY_WEATHER_KEY"), test_key());
    env.insert(QStringLiteral("SSL_CERT_FILE"), test_pki().ca_cert);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir.path());
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    set_or_remove(env, "QT_QPA_PLATFORM", platform);
    set_or_remove(env, "DISPLAY", x_display);
    set_or_remove(env, "WAYLAND_DISPLAY", wayland_display);

    const int asked_before = idle_service->requests().size();
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(WEATHER_PROGRAM), args);
    if (said.isEmpty()) {
        // Still up after a while: it did not abort.
        QVERIFY(!wait_finished(program, 1500));
        program.terminate();
        QVERIFY(wait_finished(program, 10000));
        return;
    }
    QVERIFY(wait_finished(program, 20000));
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    QCOMPARE(err, QStringLiteral("There is no display to show the window on: ") + said + QLatin1Char('\n'));
    settle(100);
    QCOMPARE(idle_service->requests().size(), asked_before);
}

QProcessEnvironment Test_Program::display_environment() const
{
    QProcessEnvironment env = clean_environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display);
    // As a desktop session has it; without one Qt warns on stderr.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir.path());
    return env;
}

QString Test_Program::start_window(QProcess &program, const Fake_S6 &service,
                                   const QProcessEnvironment &extra, const QStringList &wrapper)
{
    QProcessEnvironment env = display_environment();
    env.insert(QStringLiteral("WEATHER_API_BASE"), service.origin());
    env.insert(QStringLiteral("MY_WEATHER_KEY"), test_key());
    env.insert(QStringLiteral("SSL_CERT_FILE"), test_pki().ca_cert);
    env.insert(extra);

    program.setProcessEnvironment(env);
    if (wrapper.isEmpty())
        program.start(QStringLiteral(WEATHER_PROGRAM), QStringList());
    else
        program.start(wrapper.first(), wrapper.mid(1) << QStringLiteral(WEATHER_PROGRAM));
    if (!program.waitForStarted())
        return QString();
    QStringList search{QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible")};
    if (wrapper.isEmpty())
        search << QStringLiteral("--pid") << QString::number(program.processId());
    return run_tool(QStringLiteral("xdotool"), search << QStringLiteral("--name") << QStringLiteral("Zorvane"), env)
        .section(QLatin1Char('\n'), 0, 0);
}

QString Test_Program::start_and_confirm(QProcess &program, const Fake_S6 &service,
                                        const QProcessEnvironment &extra, const QStringList &wrapper)
{
    const QString window = start_window(program, service, extra, wrapper);
    if (window.isEmpty())
        return window;
    // The confirm button where a screenshot shows it, found and clicked the
    // way the shell tests do it (click_probed in the X11 harness).
    const QString shot = shots_dir.filePath(QStringLiteral("before-%1").arg(++shots));
    int status = -1;
    run_tool(QStringLiteral("bash"),
             {QStringLiteral("-c"), QStringLiteral(". \"$0\" && click_probed \"$@\""),
              QStringLiteral(WEATHER_X11_HARNESS), window, QStringLiteral(WEATHER_WINDOW_PROBE), shot,
              QStringLiteral("button"), QStringLiteral("100")},
             display_environment(), &status, 60000);
    if (status != 0) {
        QFile why(shot + QStringLiteral(".err"));
        const QByteArray reason = why.open(QIODevice::ReadOnly) ? why.readAll() : QByteArray("no screenshot");
        qWarning("the window probe found no confirm button in %s.png: %s", qPrintable(shot),
                 reason.constData());
        return QString();
    }
    return window;
}

void Test_Program::closing_ends_the_process_data()
{
    QTest::addColumn<Close_State>("state");
    QTest::newRow("before confirm") << Close_State::Before_Confirm;
    QTest::newRow("in the pause") << Close_State::In_The_Pause;
    QTest::newRow("request stalls") << Close_State::Request_Stalls;
}

void Test_Program::closing_ends_the_process()
{
    QFETCH(Close_State, state);
    if (display.isEmpty())
        QSKIP("Xvfb, xdotool or import is missing, or Xvfb did not start: no real window to close");

    Fake_S6 service;
    service.script_good_replies();
    if (state == Close_State::Request_Stalls) {
        Scripted_Reply stall;
        stall.kind = Scripted_Reply::Kind::Stall;
        service.script(now_path, stall);
    }

    QProcess program;
    QString window;
    if (state == Close_State::Before_Confirm) {
        window = start_window(program, service);
        QVERIFY2(!window.isEmpty(), "the window did not appear");
    } else {
        window = start_and_confirm(program, service);
        QVERIFY2(!window.isEmpty(), "the window did not appear");
        QVERIFY(service.wait_for(state == Close_State::In_The_Pause ? forecast_path : now_path, 1));
        settle(300);
    }

    QElapsedTimer closing;
    closing.start();
    run_tool(QStringLiteral(WEATHER_X_CLOSE), {window}, display_environment());
    QVERIFY2(wait_finished(program, 10000), "the program did not end after its window closed");
    qInfo("%s: closed to exit in %lld ms", QTest::currentDataTag(),
          static_cast<long long>(closing.elapsed()));

    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Nothing to say when all goes well.
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QVERIFY(program.readAllStandardOutput().isEmpty());
    if (state == Close_State::In_The_Pause)
        QCOMPARE(service.count(now_path), 1);
}

void Test_Program::failed_updates_logged_only_when_asked_data()
{
    QTest::addColumn<Env_Value>("rules");
    QTest::newRow("no rules") << Env_Value();
    QTest::newRow("worker info on") << Env_Value(QStringLiteral("zorvane.worker.info=true"));
}

// A service whose replies lack basic: every cycle fails. Without rules the
// program stays silent; with them it writes one line per failed cycle that
// names neither the key nor the address.
void Test_Program::failed_updates_logged_only_when_asked()
{
    QFETCH(Env_Value, rules);
    if (display.isEmpty())
        QSKIP("Xvfb, xdotool or import is missing, or Xvfb did not start: no real window to click");

    Fake_S6 service;
    service.script(now_path, Http_Reply::json(now_reply_with(QStringLiteral("basic"), QJsonValue::Undefined)));
    QProcessEnvironment extra;
    if (rules)
        extra.insert(QStringLiteral("QT_LOGGING_RULES"), *rules);

    QProcess program;
    const QString window = start_and_confirm(program, service, extra);
    QVERIFY2(!window.isEmpty(), "the window did not appear");
    QVERIFY(service.wait_for(now_path, 3));
    run_tool(QStringLiteral(WEATHER_X_CLOSE), {window}, display_environment());
    QVERIFY2(wait_finished(program, 10000), "the program did not end after its window closed");
    QCOMPARE(program.exitCode(), 0);

    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY(program.readAllStandardOutput().isEmpty());
    if (!rules) {
        QVERIFY2(err.isEmpty(), qPrintable(err));
        return;
    }
    QVERIFY2(!err.contains(test_key()), "the key was logged");
    const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Cycles that failed before the window closed; the last may have been cut short.
    QVERIFY2(lines.size() >= 2 && lines.size() <= service.count(now_path), qPrintable(err));
    for (const QString &line : lines)
        QCOMPARE(line, QStringLiteral("zorvane.worker: current conditions: reply has no basic.location"));
}

namespace {

// The name OpenSSL looks a CA up by in a hashed folder: its subject's hash.
QString hashed_name(const QString &cert)
{
    int status = -1;
    const QString hash = run_tool(QStringLiteral("openssl"),
                                  {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"),
                                   QStringLiteral("-in"), cert},
                                  QProcessEnvironment::systemEnvironment(), &status);
    return status == 0 && hash.size() == 8 ? hash : QString();
}

} // namespace

void Test_Program::cert_file_read_once_data()
{
    QTest::addColumn<QString>("bundle");  // what SSL_CERT_FILE holds beside the test CA
    QTest::addColumn<QString>("ca_link"); // the test CA's link in a hashed folder of the bundle; empty: no such folder

    QTest::newRow("the test CA alone") << QString() << QString();
    const QString system_bundle = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
    if (QFile::exists(system_bundle))
        QTest::newRow("the system bundle and the test CA") << system_bundle << QString();
    // The certificates the set-up leaves to the handshake's lookup are still
    // trusted: /etc/ssl/certs, in a mount namespace of the program's own,
    // holds the CAs of the bundle as hashed links, and nothing else.
    QTest::newRow("a bundle the hashed folder holds") << QStringLiteral("@hashed") << QStringLiteral(".0");
    // OpenSSL opens <hash>.0 first and stops at the first missing number, and
    // writes no leading zero: a CA linked only so is read from the bundle.
    QTest::newRow("the CA's link after a gap") << QStringLiteral("@hashed") << QStringLiteral(".1");
    QTest::newRow("the CA's link with a leading zero") << QStringLiteral("@hashed") << QStringLiteral(".00");
}

// With SSL_CERT_FILE naming one certificate or a whole bundle, the program
// opens the file once (start-up's check keeps what it read for the TLS
// set-up), and the service's CA in it is trusted: a request arrives.
void Test_Program::cert_file_read_once()
{
    QFETCH(QString, bundle);
    QFETCH(QString, ca_link);
    const bool hashed = !ca_link.isEmpty();
    if (display.isEmpty())
        QSKIP("Xvfb, xdotool or import is missing, or Xvfb did not start: no real window to click");
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("strace is missing (scripts/deps.sh test installs it)");
    if (hashed && (getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()))
        QSKIP("a mount namespace of the program's own needs root and unshare");

    QTemporaryDir dir;
    const QStringList cas{test_pki().stranger_ca, test_pki().upstream_ca, test_pki().ca_cert};
    QByteArray pem;
    if (hashed) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("hashed")));
        for (const QString &ca : cas) {
            const QString hash = hashed_name(ca);
            QVERIFY2(!hash.isEmpty(), "openssl gave no subject hash");
            const QString link = hash + (ca == test_pki().ca_cert ? ca_link : QStringLiteral(".0"));
            QVERIFY(QFile::copy(ca, dir.filePath(QStringLiteral("hashed/") + link)));
            pem += read_file(ca);
        }
    } else {
        pem = (bundle.isEmpty() ? QByteArray() : read_file(bundle)) + read_file(test_pki().ca_cert);
    }
    const QString cert_file = dir.filePath(QStringLiteral("bundle.pem"));
    QVERIFY(write_file(cert_file, pem));
    const QString trace = dir.filePath(QStringLiteral("opens"));
    QStringList wrapper{QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-qq"),
                        QStringLiteral("-e"), QStringLiteral("trace=open,openat,openat2"),
                        QStringLiteral("-o"), trace};
    if (hashed)
        wrapper = QStringList{QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                              QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount --bind \"$1\" /etc/ssl/certs && shift && exec \"$@\""),
                              QStringLiteral("sh"), dir.filePath(QStringLiteral("hashed"))}
            + wrapper;

    Fake_S6 service;
    service.script_good_replies();
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("SSL_CERT_FILE"), cert_file);
    // LeakSanitizer cannot run under ptrace: in a sanitizer build it would
    // end the traced program with status 1 whatever it found.
    extra.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    QProcess program;
    const QString window = start_and_confirm(program, service, extra, wrapper);
    QVERIFY2(!window.isEmpty(), "the window did not appear");
    QVERIFY2(service.wait_for(now_path, 1), "no request arrived: the service's CA was not trusted");
    run_tool(QStringLiteral(WEATHER_X_CLOSE), {window}, display_environment());
    QVERIFY2(wait_finished(program, 10000), "the program did not end after its window closed");
    QCOMPARE(program.exitCode(), 0);

    const QByteArray quoted = '"' + QFile::encodeName(cert_file) + '"';
    const QList<QByteArray> opens = read_file(trace).split('\n');
    const auto count = std::count_if(opens.begin(), opens.end(), [&](const QByteArray &line) {
        return line.contains(quoted);
    });
    QCOMPARE(count, 1);
}

QTEST_GUILESS_MAIN(Test_Program)
#include "test_program.moc"
