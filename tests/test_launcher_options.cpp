// SPDX-License-Identifier: MIT
// The launcher's decisions before it starts anything: the source the user
// chose and the arguments that go on to the program, why the live source was
// not used, and the access key it makes.
#include "core/handover.h"
#include "launch_options.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

// Checks the launcher's pure decisions, with no process started and no network used. Rows of
// arguments and an environment value go through read_launch_options, error output of a probe
// through probe_failure_reason and sample_message, and hand-over text through read_listening and
// back through listening_lines. Keys from fresh_key are checked for their form and for repeats.
// Each case stands alone and shares no state with the others.
Q_DECLARE_METATYPE(Source_Choice)

enum class Build { Repository, Installed };
// Spells out in the rows what choice() passes on as a plain bool: Repository becomes true,
// Installed false.
Q_DECLARE_METATYPE(Build)

class Test_Launcher_Options : public QObject
{
    Q_OBJECT

private slots:
    void choice_data();
    void choice();
    void probe_reason_data();
    void probe_reason();
    void listening_lines_data();
    void listening_lines();
    void key();
};

void Test_Launcher_Options::choice_data()
{
    QTest::addColumn<QStringList>("args");
    // An empty string stands for no choice made through the environment.
    QTest::addColumn<QString>("env_source");
    QTest::addColumn<Build>("build");
    QTest::addColumn<bool>("accepted");
    // Refused rows carry Auto and an empty list as fillers, which choice() does not read.
    QTest::addColumn<Source_Choice>("source");
    QTest::addColumn<QStringList>("program_args");

    const auto R = Build::Repository;
    const auto I = Build::Installed;
    QTest::newRow("nothing: probe") << QStringList{} << "" << R << true << Source_Choice::Auto << QStringList{};
    QTest::newRow("--live") << QStringList{"--live"} << "" << R << true << Source_Choice::Live << QStringList{};
    QTest::newRow("--sample") << QStringList{"--sample"} << "" << R << true << Source_Choice::Sample << QStringList{};
    // Both the option and its value are consumed; "sample" must not be left over as an argument
    // for the program.
    QTest::newRow("--source VALUE") << QStringList{"--source", "sample"} << "" << R << true
                                    << Source_Choice::Sample << QStringList{};
    // The name open-meteo selects the live source, the same as --live.
    QTest::newRow("--source=VALUE") << QStringList{"--source=open-meteo"} << "" << R << true
                                    << Source_Choice::Live << QStringList{};
    QTest::newRow("variable") << QStringList{} << "sample" << R << true << Source_Choice::Sample << QStringList{};
    // The variable is only a default: with --live given, its "sample" has no effect.
    QTest::newRow("option beats variable") << QStringList{"--live"} << "sample" << R << true
                                           << Source_Choice::Live << QStringList{};
    QTest::newRow("last option wins") << QStringList{"--live", "--sample"} << "" << R << true
                                      << Source_Choice::Sample << QStringList{};
    // Arguments the launcher does not know pass through untouched, including a bare word such as
    // "fusion". Their order matters because that word is the value of the option before it.
    QTest::newRow("others go to the program, in order")
        << QStringList{"-style", "fusion", "--live", "-reverse"} << "" << R << true << Source_Choice::Live
        << QStringList{"-style", "fusion", "-reverse"};
    QTest::newRow("unknown source") << QStringList{"--source", "bogus"} << "" << R << false
                                    << Source_Choice::Auto << QStringList{};
    // The value is compared with regard to case, so "Sample" is unknown although "sample" is
    // accepted.
    QTest::newRow("unknown source in variable") << QStringList{} << "Sample" << R << false
                                                << Source_Choice::Auto << QStringList{};
    // The option at the end of the list has nothing after it; this is refused and not taken as no
    // choice.
    QTest::newRow("--source without value") << QStringList{"--source"} << "" << R << false
                                            << Source_Choice::Auto << QStringList{};
    QTest::newRow("installed: nothing") << QStringList{} << "" << I << true << Source_Choice::Auto
                                        << QStringList{};
    QTest::newRow("installed: --live") << QStringList{"--live"} << "" << I << true << Source_Choice::Live
                                       << QStringList{};
    // Sample data can be chosen only in a repository build. The same option is accepted above with
    // R.
    QTest::newRow("installed: no sample by option") << QStringList{"--sample"} << "" << I << false
                                                    << Source_Choice::Auto << QStringList{};
    // The variable is held to the same rule, so it cannot get round the refusal of the option.
    QTest::newRow("installed: no sample by variable") << QStringList{} << "sample" << I << false
                                                      << Source_Choice::Auto << QStringList{};
}

void Test_Launcher_Options::choice()
{
    QFETCH(QStringList, args);
    QFETCH(QString, env_source);
    QFETCH(Build, build);
    QFETCH(bool, accepted);

    QString error;
    const std::optional<Launch_Options> options =
        read_launch_options(args, env_source, build == Build::Repository, &error);
    QCOMPARE(options.has_value(), accepted);
    // A refusal must explain itself in a single line, so neither an empty message nor one with a
    // line break will do.
    if (!accepted) {
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains(QLatin1Char('\n')), qPrintable(error));
        return;
    }
    // Fetched only now because these columns mean something only for accepted rows. From here on
    // options holds a value, since has_value() was compared with accepted above.
    QFETCH(Source_Choice, source);
    QFETCH(QStringList, program_args);
    QCOMPARE(options->source, source);
    QCOMPARE(options->program_args, program_args);
}

void Test_Launcher_Options::probe_reason_data()
{
    QTest::addColumn<QByteArray>("probe_stderr");
    QTest::addColumn<QString>("reason");

    // Also the fallback: a probe that says nothing, or prints only blank lines, is reported as not
    // having answered in time.
    const QString classic = QStringLiteral("Open-Meteo did not answer within 3 s");
    QTest::newRow("silent probe") << QByteArray() << classic;
    QTest::newRow("only blank lines") << QByteArray("\n  \n") << classic;
    QTest::newRow("one line") << QByteArray("Open-Meteo answered with HTTP 500\n")
                              << QStringLiteral("Open-Meteo answered with HTTP 500");
    // No line here begins with "Open-Meteo", so the last one that is not blank is taken and the
    // spaces around it are removed.
    QTest::newRow("last line, trimmed, without newline")
        << QByteArray("qt.network.ssl: warning\n  the reply was not JSON ")
        << QStringLiteral("the reply was not JSON");
    // Tools may print a report after the probe's own verdict, so the last line is not always the
    // right one; here it would be the SUMMARY line.
    QTest::newRow("verdict before a report printed at exit")
        << QByteArray("Open-Meteo did not answer within 3 s\n\n==1==ERROR: LeakSanitizer: detected "
                      "memory leaks\n\nSUMMARY: AddressSanitizer: 984 byte(s) leaked in 3 "
                      "allocation(s).\n")
        << classic;
    // The verdict stands between two foreign lines and differs from the fallback text, so neither
    // taking the last line nor falling back would pass.
    QTest::newRow("last verdict among warnings")
        << QByteArray("qt.network.ssl: warning\nOpen-Meteo sent a reply that is not JSON\n"
                      "QThreadStorage: Thread 0x1 exited after QThreadStorage 2 destroyed\n")
        << QStringLiteral("Open-Meteo sent a reply that is not JSON");
}

void Test_Launcher_Options::probe_reason()
{
    QFETCH(QByteArray, probe_stderr);
    QFETCH(QString, reason);
    QCOMPARE(probe_failure_reason(probe_stderr), reason);
    // The reason appears word for word in the brackets, for example "Showing SAMPLE data
    // (Open-Meteo answered with HTTP 500):".
    QVERIFY(sample_message(Source_Choice::Auto, reason, QStringLiteral("https://127.0.0.1:1"))
                .startsWith(QStringLiteral("Showing SAMPLE data (") + reason + QStringLiteral("):")));
}

// The service's hand-over lines as the launcher and the tests read them.
void Test_Launcher_Options::listening_lines_data()
{
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("origin"); // empty: not yet
    QTest::addColumn<QString>("ca");
    const QString origin = QStringLiteral("https://127.0.0.1:8443");
    QTest::newRow("both") << QByteArray("origin https://127.0.0.1:8443\nca /tmp/ca.pem\n") << origin
                          << QStringLiteral("/tmp/ca.pem");
    // Output arrives in pieces, so a line counts only once its newline is there. Otherwise
    // "/tmp/ca.p" would be taken for the whole path.
    QTest::newRow("ca line not ended yet") << QByteArray("origin https://127.0.0.1:8443\nca /tmp/ca.p")
                                           << QString() << QString();
    // Both values are needed; one alone is reported as nothing yet, not as half a result.
    QTest::newRow("origin only") << QByteArray("origin https://127.0.0.1:8443\n") << QString() << QString();
    QTest::newRow("nothing") << QByteArray() << QString() << QString();
    // The value runs to the end of the line and is not split at spaces.
    QTest::newRow("a path with spaces") << QByteArray("origin https://127.0.0.1:8443\nca /home/a b/ca.pem\n")
                                        << origin << QStringLiteral("/home/a b/ca.pem");
    // Holds for each name separately: the later origin and the later ca are both ignored.
    QTest::newRow("the first line wins")
        << QByteArray("origin https://127.0.0.1:8443\nca /a\norigin https://127.0.0.1:1\nca /b\n") << origin
        << QStringLiteral("/a");
    // "origins" and "cab" begin like the two names, so a match has to include the space that
    // follows the name.
    QTest::newRow("other lines around")
        << QByteArray("note\norigins x\norigin https://127.0.0.1:8443\ncab\nca /a\n") << origin
        << QStringLiteral("/a");
    // The ca line is complete, but without an origin the whole result stays empty.
    QTest::newRow("an empty value is no value") << QByteArray("origin \nca /a\n") << QString() << QString();
}

void Test_Launcher_Options::listening_lines()
{
    QFETCH(QByteArray, out);
    QFETCH(QString, origin);
    QFETCH(QString, ca);
    const auto read = handover::read_listening(out);
    // An empty origin in the row marks the cases where nothing may be returned, so no extra column
    // is needed.
    QCOMPARE(read.has_value(), !origin.isEmpty());
    if (!read)
        return;
    QCOMPARE(read->origin, origin);
    QCOMPARE(read->ca_file, ca);
    // What the service writes reads back the same.
    const auto again = handover::read_listening(handover::listening_lines(origin, ca));
    // Stops the test before the lines below would dereference an empty result.
    QVERIFY(again);
    QCOMPARE(again->origin, origin);
    QCOMPARE(again->ca_file, ca);
}

void Test_Launcher_Options::key()
{
    // The program accepts exactly 32 lowercase hexadecimal characters.
    const QRegularExpression format(QStringLiteral("^[0-9a-f]{32}$"));
    // A set drops repeats, so its size at the end tells how many different keys came out.
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString key = fresh_key();
        QVERIFY2(format.match(key).hasMatch(), qPrintable(key));
        seen.insert(key);
    }
    // All 100 must differ; a key that was fixed would leave a size of 1.
    QCOMPARE(seen.size(), 100);
}

// Runs without any application object, so the functions tested here have to work without one and
// without an event loop.
QTEST_APPLESS_MAIN(Test_Launcher_Options)
#include "test_launcher_options.moc"
