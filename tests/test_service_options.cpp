// SPDX-License-Identifier: MIT
// The service's command line as parse_service_options reads it, for both
// builds: what is refused (one line naming the option) and what each
// accepted line sets. test_service_hardening keeps the rows that show the
// program itself refusing through it.
#include "service_options.h"
#include "util/test_pki.h"

#include <QtTest>

class Test_Service_Options : public QObject
{
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
    void accepted_data();
    void accepted();
    void service_folder_data();
    void service_folder();
    void folders_inside_the_service_folder();
    void help_lists_every_upstream_option();
    void met_only_where_told_data();
    void met_only_where_told();
};

namespace {

// Rows name the test CA by this word; the file is made at test time.
const QString upstream_ca_word = QStringLiteral("@upstream-ca");

// Works on its own copy, so the row's list keeps the placeholder. Only an element equal to the
// whole word is swapped: the path must be its own argument, and the word inside
// "--upstream-ca=..." would stay as it is.
QStringList with_files(QStringList args)
{
    for (QString &arg : args) {
        if (arg == upstream_ca_word)
            arg = test_pki().upstream_ca;
    }
    return args;
}

} // namespace

void Test_Service_Options::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("live_only");
    QTest::addColumn<QString>("named"); // what the message must name
    const auto row = [](const char *name, const QStringList &args, const char *named,
                        bool live_only = false) {
        QTest::newRow(name) << args << live_only << QString::fromLatin1(named);
    };
    row("port above 65535", {"--port", "70000"}, "--port");
    row("port 65536", {"--port", "65536"}, "--port");
    row("port not a number", {"--port", "abc"}, "--port");
    row("port negative", {"--port", "-1"}, "--port");
    row("port empty", {"--port", ""}, "--port");
    row("port with a sign", {"--port", "+80"}, "--port");
    row("port with spaces", {"--port", " 80"}, "--port");
    row("port in hex", {"--port", "0x50"}, "--port");
    row("port given twice", {"--port", "0", "--port", "0"}, "--port");
    row("port without a value", {"--port"}, "port");
    row("unknown source", {"--source", "moon"}, "--source");
    row("empty state directory", {"--state-dir", ""}, "--state-dir");
    row("forecast base over http", {"--forecast-base", "http://127.0.0.1"}, "--forecast-base");
    row("geocoding base with a path", {"--geocoding-base", "https://127.0.0.1/x"}, "--geocoding-base");
    row("MET base over http", {"--met-base", "http://127.0.0.1"}, "--met-base");
    row("MET base with a path", {"--met-base", "https://127.0.0.1/weatherapi"}, "--met-base");
    row("MET base given twice", {"--met-base", "https://127.0.0.1", "--met-base", "https://127.0.0.1"},
        "--met-base");
    row("contact empty", {"--contact", ""}, "--contact");
    row("contact with a line break", {"--contact", "me@example.invalid\nX-A: b"}, "--contact");
    row("contact with a parenthesis", {"--contact", "me (home)"}, "--contact");
    row("contact given twice", {"--contact", "a@b.invalid", "--contact", "a@b.invalid"}, "--contact");
    row("live only: contact blank", {"--contact", "  "}, "--contact", true);
    row("upstream CA that is no file", {"--source", "open-meteo", "--upstream-ca", "/nonexistent"},
        "--upstream-ca");
    row("unknown option", {"--bogus"}, "bogus");
    row("stray argument", {"extra"}, "extra");
    row("refusal delay 10001", {"--refusal-delay", "10001"}, "--refusal-delay");
    row("refusal delay -1", {"--refusal-delay", "-1"}, "--refusal-delay");
    row("refusal delay in seconds", {"--refusal-delay", "5s"}, "--refusal-delay");
    row("refusal delay empty", {"--refusal-delay", ""}, "--refusal-delay");
    row("refusal delay given twice", {"--refusal-delay", "0", "--refusal-delay", "0"},
        "--refusal-delay");
    row("live only: sample source", {"--source", "sample"}, "--source", true);
    row("live only: unknown source", {"--source", "moon"}, "--source", true);
    row("live only: upstream CA that is no file", {"--upstream-ca", "/nonexistent"},
        "--upstream-ca", true);
}

void Test_Service_Options::refused()
{
    QFETCH(QStringList, args);
    QFETCH(bool, live_only);
    QFETCH(QString, named);
    QString error;
    QVERIFY(!parse_service_options(args, live_only, &error));
    QVERIFY2(error.contains(named), qPrintable(error));
    // Any text contains an empty string, so the message is also required to be non-empty in its
    // own right.
    QVERIFY2(!error.isEmpty() && !error.contains(QLatin1Char('\n')), qPrintable(error));
}

void Test_Service_Options::accepted_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("live_only");
    QTest::addColumn<bool>("live");
    QTest::addColumn<bool>("probe");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("refusal_delay_ms");
    QTest::addColumn<QString>("state_dir"); // empty: the default
    QTest::addColumn<int>("upstream_cas");

    QTest::newRow("nothing: sample") << QStringList{} << false << false << false << 0 << 5000 << "" << 0;
    QTest::newRow("live only, nothing: live") << QStringList{} << true << true << false << 0 << 5000 << "" << 0;
    QTest::newRow("live only, open-meteo named") << QStringList{"--source", "open-meteo"} << true << true
                                                 << false << 0 << 5000 << "" << 0;
    QTest::newRow("probe asks the live source") << QStringList{"--probe"} << false << true << true << 0
                                                << 5000 << "" << 0;
    QTest::newRow("port 65535") << QStringList{"--port", "65535"} << false << false << false << 65535
                                << 5000 << "" << 0;
    QTest::newRow("port=8443") << QStringList{"--port=8443"} << false << false << false << 8443 << 5000
                               << "" << 0;
    QTest::newRow("refusal delay 0") << QStringList{"--refusal-delay", "0"} << false << false << false
                                     << 0 << 0 << "" << 0;
    QTest::newRow("refusal delay 10000") << QStringList{"--refusal-delay", "10000"} << false << false
                                         << false << 0 << 10000 << "" << 0;
    QTest::newRow("state directory") << QStringList{"--state-dir", "/tmp/x"} << false << false << false
                                     << 0 << 5000 << "/tmp/x" << 0;
    QTest::newRow("live with its own CA")
        << QStringList{"--source", "open-meteo", "--upstream-ca", upstream_ca_word,
                       "--geocoding-base", "https://127.0.0.1:9/", "--forecast-base", "https://localhost:9",
                       "--met-base", "https://127.0.0.1:10", "--contact", " ops@example.invalid "}
        << false << true << false << 0 << 5000 << "" << 1;
    // The upstream CA is read only for the live source.
    QTest::newRow("sample ignores the upstream CA")
        << QStringList{"--source", "sample", "--upstream-ca", "/nonexistent"} << false << false << false
        << 0 << 5000 << "" << 0;
}

void Test_Service_Options::accepted()
{
    QFETCH(QStringList, args);
    QFETCH(bool, live_only);
    QFETCH(bool, live);
    QFETCH(bool, probe);
    QFETCH(int, port);
    QFETCH(int, refusal_delay_ms);
    QFETCH(QString, state_dir);
    QFETCH(int, upstream_cas);
    QString error;
    const auto options = parse_service_options(with_files(args), live_only, &error);
    QVERIFY2(options, qPrintable(error));
    QVERIFY(!options->help);
    QCOMPARE(options->live, live);
    QCOMPARE(options->probe, probe);
    QCOMPARE(int(options->port), port);
    QCOMPARE(options->refusal_delay_ms, refusal_delay_ms);
    QCOMPARE(options->state_dir, state_dir);
    QCOMPARE(options->upstream.upstream_ca.size(), upstream_cas);
    if (args.contains(QStringLiteral("--geocoding-base"))) {
        QCOMPARE(options->upstream.geocoding_base, QUrl(QStringLiteral("https://127.0.0.1:9/")));
        QCOMPARE(options->upstream.forecast_base, QUrl(QStringLiteral("https://localhost:9")));
        QCOMPARE(options->upstream.met_base, QUrl(QStringLiteral("https://127.0.0.1:10")));
        QCOMPARE(options->upstream.contact, QStringLiteral("ops@example.invalid"));
    } else if (live) {
        QCOMPARE(options->upstream.forecast_base, Gateway_Settings().forecast_base);
        QCOMPARE(options->upstream.met_base, QUrl(QStringLiteral("https://api.met.no")));
        QCOMPARE(options->upstream.contact, QStringLiteral("maintainers@zorvane.invalid"));
    }
}

// Pointed at another Open-Meteo (a mirror, a test's stand-in), the service
// asks MET Norway only where it is told to: a test never reaches the real one.
void Test_Service_Options::met_only_where_told_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("met_base"); // empty: no second source
    QTest::newRow("nothing given") << QStringList{} << "https://api.met.no";
    QTest::newRow("another forecast base")
        << QStringList{"--forecast-base", "https://127.0.0.1:9"} << "";
    QTest::newRow("another search base")
        << QStringList{"--geocoding-base", "https://127.0.0.1:9"} << "";
    QTest::newRow("both, and MET's")
        << QStringList{"--geocoding-base", "https://127.0.0.1:9", "--forecast-base",
                       "https://127.0.0.1:9", "--met-base", "https://127.0.0.1:8"}
        << "https://127.0.0.1:8";
}
void Test_Service_Options::met_only_where_told()
{
    QFETCH(QStringList, args);
    QFETCH(QString, met_base);
    QString error;
    const auto options = parse_service_options(args, true, &error);
    QVERIFY2(options, qPrintable(error));
    QCOMPARE(options->upstream.met_base.toString(), met_base);
}

void Test_Service_Options::service_folder_data()
{
    QTest::addColumn<QString>("xdg_cache_home");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("password_home");
    QTest::addColumn<QString>("folder"); // empty: none, the service refuses to start

    QTest::newRow("HOME") << "" << "/home/a" << "/home/b" << "/home/a/.cache/zorvane-weather";
    QTest::newRow("XDG_CACHE_HOME first") << "/x/cache" << "/home/a" << "/home/b" << "/x/cache/zorvane-weather";
    QTest::newRow("XDG_CACHE_HOME relative: ignored")
        << "cache" << "/home/a" << "" << "/home/a/.cache/zorvane-weather";
    QTest::newRow("no HOME: the password database's")
        << "" << "" << "/home/b" << "/home/b/.cache/zorvane-weather";
    QTest::newRow("HOME relative: the database's") << "" << "a" << "/home/b" << "/home/b/.cache/zorvane-weather";
    QTest::newRow("the root as home") << "" << "/" << "" << "/.cache/zorvane-weather";
    QTest::newRow("no home at all") << "" << "" << "" << "";
    QTest::newRow("only relative ones") << "cache" << "a" << "b" << "";
}

// Where the service keeps its folder by default; never "//.cache" nor a
// path relative to wherever it was started.
void Test_Service_Options::service_folder()
{
    QFETCH(QString, xdg_cache_home);
    QFETCH(QString, home);
    QFETCH(QString, password_home);
    QFETCH(QString, folder);
    QCOMPARE(default_service_folder(xdg_cache_home, home, password_home), folder);
}

// --state-dir names the service's folder; the CA and the memory each have a
// folder of their own in it, the layout earlier versions left on disk.
void Test_Service_Options::folders_inside_the_service_folder()
{
    Service_Options named;
    named.state_dir = QStringLiteral("/tmp/somewhere");
    QCOMPARE(::service_folder(named), named.state_dir);
    QCOMPARE(ca_folder(named.state_dir), QStringLiteral("/tmp/somewhere/local-ca"));
    QCOMPARE(memory_folder(named.state_dir), QStringLiteral("/tmp/somewhere/open-meteo"));
}

// The help names the options beside each other, with the default contact.
void Test_Service_Options::help_lists_every_upstream_option()
{
    QString error;
    const auto options = parse_service_options({QStringLiteral("--help")}, true, &error);
    QVERIFY2(options && options->help, qPrintable(error));
    for (const char *named : {"--geocoding-base", "--forecast-base", "--met-base", "--contact",
                              "maintainers@zorvane.invalid", "https://api.met.no"})
        QVERIFY2(options->help_text.contains(QLatin1String(named)), named);
}

QTEST_GUILESS_MAIN(Test_Service_Options)
#include "test_service_options.moc"
