// SPDX-License-Identifier: MIT
// Which platform Qt would take, under Qt 5's and Qt 6's rules, and what the
// display set-up makes of it given the plugins installed and the displays
// that answer: Qt's own choice, the other of X and Wayland, or one line.
// The same set-ups against real displays and a real hidden plugin:
// tests/display/display_test.sh.
#include "display_setup.h"

#include <QtTest>

#include <optional>

using display::Kind;
using display::Qt_Rules;
using display::Reach;

// The order is a contract with plan(), which casts the value to int and indexes its sessions array
// with it: Unset is 0 and finds the null entry, Wayland is 3 and finds "wayland". A value added or
// moved here needs the same change there.
enum class Session { Unset, Tty, X11, Wayland };
// How a platform is requested, if it is. plan() turns the Env_ values into QT_QPA_PLATFORM;
// Arg_Offscreen_Over_Xcb sets that variable to xcb and also passes -platform offscreen, so the two
// requests disagree and the winner shows.
enum class Asked { Nothing, Env_Xcb, Env_Wayland, Env_Offscreen, Env_Minimal, Arg_Offscreen_Over_Xcb, Env_Unknown };
// No_Wayland makes the faked plugin lookup deny each key that begins with "wayland"; xcb,
// offscreen and minimal are installed under both values.
enum class Plugins { All, No_Wayland };
// Qt_First means the plan keeps the first entry of Qt's list. Replaced means it uses something
// else, even the second entry of that same list: "wayland;xcb" that ends on X counts as replaced.
// Fails means there is a failure text and no usable platform.
enum class Outcome { Qt_First, Replaced, Fails };

// QTest stores table cells as QVariant, so each type used in addColumn and QFETCH has to be
// declared as a metatype, at global scope and after its definition.
Q_DECLARE_METATYPE(Qt_Rules)
Q_DECLARE_METATYPE(Reach)
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Session)
Q_DECLARE_METATYPE(Asked)
Q_DECLARE_METATYPE(Plugins)
Q_DECLARE_METATYPE(Outcome)

namespace {

// What one set of Qt rules should give for a row. The texts hold neither the common failure prefix
// nor the package name; plan_data() adds both, so one wording can serve Qt 5 and Qt 6.
struct Expected
{
    const char *tries; // Qt's list
    Outcome outcome;
    // Failing rows put Kind::Other here as a filler: plan() returns after comparing the failure
    // text and does not look at it.
    Kind uses; // when it does not fail
    const char *said; // the note or the failure after its prefix; %w: the Wayland package
};

// One situation with an expectation for each major version, because the same environment can lead
// to different lists: both displays in an X session give "xcb" under Qt 5 and "wayland;xcb" under
// Qt 6. Rows are filled by position, so the field order matters.
struct Row
{
    const char *name;
    Session session;
    Reach x;
    Reach wayland;
    Asked asked;
    Plugins plugins;
    Expected qt5;
    Expected qt6;
};

const char no_display[] = "There is no display to show the window on: ";

} // namespace

class Test_Display_Setup : public QObject
{
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
    void x_address_data();
    void x_address();
    void plugin_found_data();
    void plugin_found();
};

// Builds the table for plan(). The columns are declared in the order in which the values are
// streamed at the end, and QFETCH finds them by name, so a column added here has to be added in
// all three places.
void Test_Display_Setup::plan_data()
{
    QTest::addColumn<Qt_Rules>("rules");
    QTest::addColumn<Session>("session");
    QTest::addColumn<Reach>("x");
    QTest::addColumn<Reach>("wayland");
    QTest::addColumn<Asked>("asked");
    QTest::addColumn<Plugins>("plugins");
    QTest::addColumn<QString>("tries");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<Kind>("uses");
    QTest::addColumn<QString>("said");

    const Reach unset = Reach::Not_Set, opens = Reach::Opens, dead = Reach::Cannot_Open;
    const Outcome first = Outcome::Qt_First, replaced = Outcome::Replaced, fails = Outcome::Fails;
    const Kind x = Kind::X, wl = Kind::Wayland, none = Kind::Other, headless = Kind::Headless;
    // With nothing asked for, the Qt 5 lists start with wayland when the session type is wayland,
    // the Qt 6 ones when WAYLAND_DISPLAY is set. An explicit request gives a list of that one
    // platform. Reasons in a failure follow the list's order, so a missing plugin with no DISPLAY
    // reads "DISPLAY is not set, and Wayland needs..." for "xcb" and the other way round for
    // "wayland;xcb". A replacement carries a note when a plugin is missing or the replaced
    // platform was asked for by name; the other replacements are silent.
    const Row rows[] = {
        {"X", Session::Unset, opens, unset, Asked::Nothing, Plugins::All,
         {"xcb", first, x, ""}, {"xcb", first, x, ""}},
        {"X session", Session::X11, opens, unset, Asked::Nothing, Plugins::All,
         {"xcb", first, x, ""}, {"xcb", first, x, ""}},
        {"Wayland session", Session::Wayland, unset, opens, Asked::Nothing, Plugins::All,
         {"wayland;xcb", first, wl, ""}, {"wayland;xcb", first, wl, ""}},
        {"Wayland session without the plugin, Xwayland there", Session::Wayland, opens, opens, Asked::Nothing,
         Plugins::No_Wayland,
         {"wayland;xcb", replaced, x, "Using X instead: Wayland needs the package %w, which is not installed."},
         {"wayland;xcb", replaced, x, "Using X instead: Wayland needs the package %w, which is not installed."}},
        {"Wayland session without the plugin, no X", Session::Wayland, unset, opens, Asked::Nothing, Plugins::No_Wayland,
         {"wayland;xcb", fails, none, "Wayland needs the package %w, which is not installed, and DISPLAY is not set."},
         {"wayland;xcb", fails, none, "Wayland needs the package %w, which is not installed, and DISPLAY is not set."}},
        {"QT_QPA_PLATFORM=wayland without the plugin", Session::Unset, unset, opens, Asked::Env_Wayland,
         Plugins::No_Wayland,
         {"wayland", fails, none, "Wayland needs the package %w, which is not installed, and DISPLAY is not set."},
         {"wayland", fails, none, "Wayland needs the package %w, which is not installed, and DISPLAY is not set."}},
        {"QT_QPA_PLATFORM=wayland without the plugin, X there", Session::Unset, opens, opens, Asked::Env_Wayland,
         Plugins::No_Wayland,
         {"wayland", replaced, x, "Using X instead: Wayland needs the package %w, which is not installed."},
         {"wayland", replaced, x, "Using X instead: Wayland needs the package %w, which is not installed."}},
        // Qt 5 tries X alone here and would abort.
        {"WAYLAND_DISPLAY alone, session unset", Session::Unset, unset, opens, Asked::Nothing, Plugins::All,
         {"xcb", replaced, wl, ""}, {"wayland;xcb", first, wl, ""}},
        {"WAYLAND_DISPLAY alone, tty session", Session::Tty, unset, opens, Asked::Nothing, Plugins::All,
         {"xcb", replaced, wl, ""}, {"wayland;xcb", first, wl, ""}},
        {"WAYLAND_DISPLAY alone, Wayland session", Session::Wayland, unset, opens, Asked::Nothing, Plugins::All,
         {"wayland;xcb", first, wl, ""}, {"wayland;xcb", first, wl, ""}},
        {"WAYLAND_DISPLAY alone, without the plugin", Session::Unset, unset, opens, Asked::Nothing, Plugins::No_Wayland,
         {"xcb", fails, none, "DISPLAY is not set, and Wayland needs the package %w, which is not installed."},
         {"wayland;xcb", fails, none, "Wayland needs the package %w, which is not installed, and DISPLAY is not set."}},
        {"both displays, session unset", Session::Unset, opens, opens, Asked::Nothing, Plugins::All,
         {"xcb", first, x, ""}, {"wayland;xcb", first, wl, ""}},
        {"both displays, X session", Session::X11, opens, opens, Asked::Nothing, Plugins::All,
         {"xcb", first, x, ""}, {"wayland;xcb", first, wl, ""}},
        {"both displays, Wayland session", Session::Wayland, opens, opens, Asked::Nothing, Plugins::All,
         {"wayland;xcb", first, wl, ""}, {"wayland;xcb", first, wl, ""}},
        {"neither display", Session::Unset, unset, unset, Asked::Nothing, Plugins::All,
         {"xcb", fails, none, "neither DISPLAY nor WAYLAND_DISPLAY is set."},
         {"xcb", fails, none, "neither DISPLAY nor WAYLAND_DISPLAY is set."}},
        {"an X display that cannot be opened", Session::Unset, dead, unset, Asked::Nothing, Plugins::All,
         {"xcb", fails, none, "DISPLAY=:9 cannot be opened, and WAYLAND_DISPLAY is not set."},
         {"xcb", fails, none, "DISPLAY=:9 cannot be opened, and WAYLAND_DISPLAY is not set."}},
        {"a Wayland display that cannot be opened, X there", Session::Wayland, opens, dead, Asked::Nothing,
         Plugins::All, {"wayland;xcb", replaced, x, ""}, {"wayland;xcb", replaced, x, ""}},
        {"neither display can be opened", Session::Unset, dead, dead, Asked::Nothing, Plugins::All,
         {"xcb", fails, none, "neither DISPLAY=:9 nor WAYLAND_DISPLAY=gone can be opened."},
         {"wayland;xcb", fails, none, "neither DISPLAY=:9 nor WAYLAND_DISPLAY=gone can be opened."}},
        {"QT_QPA_PLATFORM=xcb, X cannot be opened, Wayland there", Session::Unset, dead, opens, Asked::Env_Xcb,
         Plugins::All, {"xcb", replaced, wl, "Using Wayland instead: DISPLAY=:9 cannot be opened."},
         {"xcb", replaced, wl, "Using Wayland instead: DISPLAY=:9 cannot be opened."}},
        {"offscreen, no display", Session::Unset, unset, unset, Asked::Env_Offscreen, Plugins::All,
         {"offscreen", first, headless, ""}, {"offscreen", first, headless, ""}},
        {"minimal, no display", Session::Unset, unset, unset, Asked::Env_Minimal, Plugins::All,
         {"minimal", first, headless, ""}, {"minimal", first, headless, ""}},
        {"-platform offscreen over QT_QPA_PLATFORM=xcb", Session::Unset, unset, unset, Asked::Arg_Offscreen_Over_Xcb,
         Plugins::All, {"offscreen", first, headless, ""}, {"offscreen", first, headless, ""}},
        {"a platform no plugin provides", Session::Unset, opens, unset, Asked::Env_Unknown, Plugins::All,
         {"xbc", fails, none, "no installed Qt platform plugin is called 'xbc'."},
         {"xbc", fails, none, "no installed Qt platform plugin is called 'xbc'."}},
    };
    for (const Row &row : rows) {
        // Each row becomes two tests, whichever Qt the test is built with, since the rules are
        // passed in as a value.
        for (const Qt_Rules rules : {Qt_Rules::Qt5, Qt_Rules::Qt6}) {
            const Expected &e = rules == Qt_Rules::Qt5 ? row.qt5 : row.qt6;
            QString said = QString::fromUtf8(e.said);
            // Texts without %w pass through unchanged. With it, "Wayland needs the package %w"
            // becomes "...qtwayland5" in the Qt 5 test and "...qt6-wayland" in the Qt 6 one.
            said.replace(QStringLiteral("%w"), rules == Qt_Rules::Qt5 ? QStringLiteral("qtwayland5")
                                                                      : QStringLiteral("qt6-wayland"));
            if (e.outcome == Outcome::Fails)
                said.prepend(QLatin1String(no_display));
            // The version suffix keeps the two tests of a row apart, as in "X session, Qt 5" and
            // "X session, Qt 6", so either can be run by its name.
            QTest::addRow("%s, Qt %d", row.name, rules == Qt_Rules::Qt5 ? 5 : 6)
                << rules << row.session << row.x << row.wayland << row.asked << row.plugins
                << QString::fromUtf8(e.tries) << e.outcome << e.uses << said;
        }
    }
}

// Turns a row into an environment, arguments and faked system answers, then checks two stages: the
// list Qt would try, and the plan made from it. No real display or plugin is consulted for the
// answers, so the result does not depend on the machine.
void Test_Display_Setup::plan()
{
    QFETCH(Qt_Rules, rules);
    QFETCH(Session, session);
    QFETCH(Reach, x);
    QFETCH(Reach, wayland);
    QFETCH(Asked, asked);
    QFETCH(Plugins, plugins);
    QFETCH(QString, tries);
    QFETCH(Outcome, outcome);
    QFETCH(Kind, uses);
    QFETCH(QString, said);

    // Starts empty, not as a copy of the system environment; otherwise the DISPLAY or session type
    // of the desktop running the tests would leak into the rows.
    QProcessEnvironment env;
    // The null entry leaves XDG_SESSION_TYPE out altogether, which is not the same as setting it
    // to an empty string.
    const char *const sessions[] = {nullptr, "tty", "x11", "wayland"};
    if (const char *name = sessions[int(session)])
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QString::fromLatin1(name));
    // The address is the same whether X opens or not; the faked answer below makes the difference.
    // The expected texts quote it, as in "DISPLAY=:9 cannot be opened".
    if (x != Reach::Not_Set)
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":9"));
    if (wayland != Reach::Not_Set)
        env.insert(QStringLiteral("WAYLAND_DISPLAY"),
                   wayland == Reach::Opens ? QStringLiteral("wayland-1") : QStringLiteral("gone"));
    // An unrelated argument comes first in each row, so -platform, where it is given, has to be
    // found behind it.
    QStringList args{QStringLiteral("--ignored")};
    const auto ask = [&env](const char *platform) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(platform));
    };
    switch (asked) {
    case Asked::Nothing: break;
    case Asked::Env_Xcb: ask("xcb"); break;
    case Asked::Env_Wayland: ask("wayland"); break;
    case Asked::Env_Offscreen: ask("offscreen"); break;
    case Asked::Env_Minimal: ask("minimal"); break;
    case Asked::Env_Unknown: ask("xbc"); break;
    case Asked::Arg_Offscreen_Over_Xcb:
        ask("xcb");
        args << QStringLiteral("-platform") << QStringLiteral("offscreen");
        break;
    }

    // What was asked of the system, to check that a display not needed is
    // left alone (connecting to Xwayland may start it).
    QStringList asked_of_system;
    // The answers are given in the order plugin, X, Wayland, and each one logs its question first.
    // The lambdas hold references to locals of this function, so facts must not outlive it.
    display::Facts facts{
        [&](const QString &key) {
            // The prefix keeps plugin questions apart from display ones: the later contains("x")
            // compares whole entries, so "plugin xcb" does not count as asking the X server.
            asked_of_system << QStringLiteral("plugin ") + key;
            const QStringList installed{QStringLiteral("xcb"), QStringLiteral("offscreen"), QStringLiteral("minimal")};
            return installed.contains(key)
                || (plugins == Plugins::All && key.startsWith(QLatin1String("wayland")));
        },
        [&] {
            asked_of_system << QStringLiteral("x");
            return x;
        },
        [&] {
            asked_of_system << QStringLiteral("wayland");
            return wayland;
        }};

    QStringList qt_list;
    // The list is worked out without facts, from rules, arguments and environment alone, so a
    // wrong list is reported before any plugin or display comes into play.
    for (const display::Platform &platform : display::resolve_platform(rules, args, env).tried)
        qt_list << platform.text();
    QCOMPARE(qt_list.join(QLatin1Char(';')), tries);

    const display::Plan plan = display::plan_display(rules, args, env, facts);
    if (outcome == Outcome::Fails) {
        // Has to come before the failure is dereferenced: QVERIFY2 leaves the function when the
        // check fails. The message then names the platform that was chosen where none was
        // expected.
        QVERIFY2(plan.failure, qPrintable(plan.platform));
        QCOMPARE(*plan.failure, said);
        return;
    }
    // value_or, because the message may be built even when the check passes and there is no
    // failure to read.
    QVERIFY2(!plan.failure, qPrintable(plan.failure.value_or(QString())));
    QCOMPARE(plan.kind, uses);
    QCOMPARE(plan.replaced, outcome == Outcome::Replaced);
    // section takes the text before the first semicolon, so "wayland;xcb" gives "wayland". For a
    // replacement the kind is compared but not the platform's exact name.
    if (!plan.replaced)
        QCOMPARE(plan.platform, tries.section(QLatin1Char(';'), 0, 0));
    QCOMPARE(plan.note, said);
    // Rows whose list starts with xcb are left out, as X may rightly be tried there before Wayland
    // takes over: Qt 5 with WAYLAND_DISPLAY alone is such a case. In a Wayland session that works,
    // X must not be asked at all.
    if (uses != Kind::X && !tries.startsWith(QLatin1String("xcb")))
        QVERIFY2(!asked_of_system.contains(QStringLiteral("x")), "asked the X server, which is not used");
    // A platform without a display is taken at its word: not even the plugin lookup may have been
    // called.
    if (uses == Kind::Headless)
        QVERIFY2(asked_of_system.isEmpty(), qPrintable(asked_of_system.join(QLatin1Char(','))));
}

// Host and number in the rows that are not valid are fillers; x_address() compares them just for
// addresses that parse. The plain string literals are stored as QString by QTest, which matches
// the column types.
void Test_Display_Setup::x_address_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("number");

    QTest::newRow("local") << ":0" << true << "" << 0;
    // The screen after the dot is accepted but is not part of the result: ":1.0" gives number 1.
    QTest::newRow("local with screen") << ":1.0" << true << "" << 1;
    QTest::newRow("unix") << "unix:12" << true << "unix" << 12;
    QTest::newRow("ssh forwarding") << "localhost:10.0" << true << "localhost" << 10;
    QTest::newRow("address") << "127.0.0.1:3" << true << "127.0.0.1" << 3;
    QTest::newRow("empty") << "" << false << "" << 0;
    QTest::newRow("no colon") << "0" << false << "" << 0;
    QTest::newRow("no number") << "host:" << false << "" << 0;
    QTest::newRow("letters") << ":x" << false << "" << 0;
    // Number conversions such as QString::toInt accept a leading plus, so the digits need a check
    // of their own.
    QTest::newRow("sign") << ":+1" << false << "" << 0;
    QTest::newRow("empty screen") << ":0." << false << "" << 0;
    QTest::newRow("two screens") << ":0.0.0" << false << "" << 0;
    QTest::newRow("space") << ": 0" << false << "" << 0;
    // In a regular expression a closing $ also matches before a final newline, so a pattern would
    // need a stricter end to refuse this.
    QTest::newRow("trailing newline") << ":0\n" << false << "" << 0;
    // With the display number taken after the last colon, the host part would be "host:" here and
    // "::1" in the next row; a host that contains a colon is refused.
    QTest::newRow("DECnet") << "host::0" << false << "" << 0;
    QTest::newRow("IPv6 without brackets") << "::1:0" << false << "" << 0;
    // Read as 0 it would ask the local server of display :0 instead.
    QTest::newRow("number past int") << ":99999999999" << false << "" << 0;
    // U+0661 is a digit to Unicode-aware tests such as QChar::isDigit, so the accepted range has
    // to be ASCII 0 to 9.
    QTest::newRow("non-ASCII digit") << QString::fromUtf8(":\u0661") << false << "" << 0;
}

void Test_Display_Setup::x_address()
{
    QFETCH(QString, display);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, number);
    const auto address = display::parse_x_display(display);
    QCOMPARE(address.has_value(), valid);
    // Reached with matching validity, since QCOMPARE returns on a mismatch; the condition skips
    // the addresses that were rightly refused.
    if (address) {
        QCOMPARE(address->host, host);
        QCOMPARE(address->number, number);
    }
}

namespace {
// A real platform plugin of this build's Qt, to copy under other names.
QString installed_plugin(const QString &file)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    const QString plugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
    const QString path = plugins + QStringLiteral("/platforms/") + file;
    // An empty result tells plugin_found() to skip the row instead of failing it.
    return QFile::exists(path) ? path : QString();
}
} // namespace

void Test_Display_Setup::plugin_found_data()
{
    QTest::addColumn<QString>("file");    // written into a folder
    QTest::addColumn<bool>("in_own");     // that folder is Qt's own, not one of QT_PLUGIN_PATH
    QTest::addColumn<QString>("copy_of"); // a real plugin it copies; empty: an empty file
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("found");
    // Whether the lookup had to go beyond file names, seen from the key set being filled in
    // afterwards.
    QTest::addColumn<bool>("metadata_read");

    // The usual name in Qt's own folder decides without opening the file: an empty one passes.
    QTest::newRow("xcb by its name") << "libqxcb.so" << true << "" << "xcb" << true << false;
    QTest::newRow("wayland is the generic client") << "libqwayland-generic.so" << true << "" << "wayland" << true << false;
    QTest::newRow("wayland-egl by its name") << "libqwayland-egl.so" << true << "" << "wayland-egl" << true << false;
    // Under another name only its metadata can say what it is.
    QTest::newRow("renamed plugin") << "libmine.so" << true << "libqminimal.so" << "minimal" << true << true;
    // The file name answers for xcb alone. For wayland the lookup goes on to metadata, finds none
    // in an empty file and says no.
    QTest::newRow("a name but another key") << "libqxcb.so" << true << "" << "wayland" << false << true;
    QTest::newRow("not a plugin under another name") << "libmine.so" << true << "" << "minimal" << false << true;
    // Elsewhere the usual name may be the other major's plugin, which Qt refuses.
    QTest::newRow("the usual name outside Qt's folder") << "libqxcb.so" << false << "" << "xcb" << false << true;
    // Same name and place as the row before, but a real plugin: its metadata confirms the key, so
    // the answer turns to yes.
    QTest::newRow("this Qt's plugin outside its folder")
        << "libqxcb.so" << false << "libqxcb.so" << "xcb" << true << true;
}

// Puts one file into one of two temporary folders, looks a key up across them, and checks both the
// answer and the way it was reached.
void Test_Display_Setup::plugin_found()
{
    QFETCH(QString, file);
    QFETCH(bool, in_own);
    QFETCH(QString, copy_of);
    QFETCH(QString, key);
    QFETCH(bool, found);
    QFETCH(bool, metadata_read);

    QTemporaryDir own;
    QTemporaryDir other;
    QVERIFY(own.isValid() && other.isValid());
    // Both operands are lvalues of one type, so the conditional yields a reference; QTemporaryDir
    // cannot be copied.
    const QString path = (in_own ? own : other).filePath(file);
    if (copy_of.isEmpty()) {
        QFile empty(path);
        // Opening for writing is what creates the empty file; it is closed at the end of this
        // block, before the lookup.
        QVERIFY(empty.open(QIODevice::WriteOnly));
    } else {
        const QString real = installed_plugin(copy_of);
        if (real.isEmpty())
            QSKIP("this Qt's platform plugins are not installed");
        QVERIFY(QFile::copy(real, path));
    }
    // Starts without a value so that "metadata not read" can be told from "read, but no keys
    // found", which leaves an empty set.
    std::optional<QSet<QString>> keys;
    // The first folder does not exist and has to be passed over, and Qt's own comes last, so a
    // file there is found only if the search goes through the whole list.
    const QStringList folders{QStringLiteral("/nonexistent"), other.path(), own.path()};
    QCOMPARE(display::has_platform_plugin(folders, own.path(), key, &keys), found);
    // Meaningful only after the call above, which fills keys through the pointer.
    QCOMPARE(keys.has_value(), metadata_read);
}

// The guiless main creates a QCoreApplication, which loads no platform plugin, so these tests run
// on a machine with no display.
QTEST_GUILESS_MAIN(Test_Display_Setup)
#include "test_display_setup.moc"
