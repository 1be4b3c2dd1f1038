// SPDX-License-Identifier: MIT
// What a screen reader and the font system get from the window: each input and
// display line is announced by name, captions are the lines' buddies, and the
// window's "宋体" lands on an installed Song face.
#include "weather_ui.h"

#include <QAccessible>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

// Builds the real window afresh in each test and reads back what its widgets report, finding them
// by object name. Song substitutes are registered once, before any window exists, and every later
// window relies on that process-wide state. One test runs per table row over names, roles and
// buddies, one changes the forecast captions and rereads the names, and the last follows the
// window's font from the requested family to the face in use.
class Test_Accessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // As start-up does, before the first window is made.
        register_song_typeface();
    }

    // Qt Test calls this first and runs names_and_buddies once per row, pairing the two by the
    // _data suffix. An empty caption marks a widget without a buddy label, so that row skips the
    // label checks.
    void names_and_buddies_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("role");

        // Held as int because a row's value must have exactly its column's type; the button's role
        // is cast for the same reason.
        const int edit = QAccessible::EditableText;
        QTest::newRow("city input") << "set_city_line" << QString() << QStringLiteral("城市") << edit;
        QTest::newRow("confirm button") << "set_city_btn" << QString() << QStringLiteral("确定")
                                        << int(QAccessible::Button);
        QTest::newRow("city") << "city_line" << "city" << QStringLiteral("当前城市") << edit;
        QTest::newRow("time") << "time_line" << "time" << QStringLiteral("当前时间") << edit;
        QTest::newRow("current weather") << "weat_line" << "weath" << QStringLiteral("当前天气") << edit;
        QTest::newRow("tomorrow") << "weat_line_1" << "weath_1" << QStringLiteral("明天天气") << edit;
        QTest::newRow("day after") << "weat_line_2" << "weath_2" << QStringLiteral("后天天气") << edit;
    }

    void names_and_buddies()
    {
        QFETCH(QString, widget);
        QFETCH(QString, caption);
        QFETCH(QString, name);
        QFETCH(int, role);

        Ui_Class window;
        auto *target = window.findChild<QWidget *>(widget);
        // findChild gives null for an unknown object name, so a renamed widget fails here instead
        // of crashing below.
        QVERIFY(target);
        QCOMPARE(target->accessibleName(), name);

        // What assistive technology is actually handed.
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(target);
        QVERIFY(face);
        QCOMPARE(face->text(QAccessible::Name), name);
        QCOMPARE(int(face->role()), role);

        if (!caption.isEmpty()) {
            auto *label = window.findChild<QLabel *>(caption);
            QVERIFY(label);
            QCOMPARE(label->buddy(), target);
            // In a new window the caption's text equals the accessible name, for example 明天天气 for
            // both weath_1 and weat_line_1.
            QCOMPARE(label->text(), name);
        }
    }

    // The forecast captions turn into dates; the lines keep saying which day
    // they are about.
    void forecast_names_outlive_dated_captions()
    {
        Ui_Class window;
        window.set_label(1, QStringLiteral("2026-12-16"));
        window.set_label(2, QStringLiteral("2026-12-17"));
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("weath_1"))->text(), QStringLiteral("2026-12-16"));
        // Read after both captions became dates, so a name derived from the label would show up
        // here as 2026-12-16.
        QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("weat_line_1"))->accessibleName(),
                 QStringLiteral("明天天气"));
        QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("weat_line_2"))->accessibleName(),
                 QStringLiteral("后天天气"));
    }

    void song_family_resolves_to_an_installed_song_face()
    {
        Ui_Class window;
        // This is the family asked for, which stays 宋体 whatever face is drawn; QFontInfo below
        // gives the resolved one.
        QCOMPARE(window.font().family(), QStringLiteral("宋体"));

        // Qt keeps substitutes in lower case.
        const QStringList song_faces = QFont::substitutes(QStringLiteral("宋体"));
        QVERIFY(song_faces.contains(QStringLiteral("AR PL UMing CN"), Qt::CaseInsensitive));
        QVERIFY(song_faces.contains(QStringLiteral("Noto Serif CJK SC"), Qt::CaseInsensitive));

        const QStringList installed = QFontDatabase().families();
        bool any_installed = false;
        for (const QString &face : song_faces)
            any_installed = any_installed || installed.contains(face, Qt::CaseInsensitive);
        // Without an installed substitute the font system must fall back to some other face, so
        // only the final check is skipped.
        if (!any_installed)
            QSKIP("no Song face installed here (fonts-arphic-uming provides one)");
        const QString used = QFontInfo(window.font()).family();
        QVERIFY2(song_faces.contains(used, Qt::CaseInsensitive),
                 qPrintable(QStringLiteral("drawn with ") + used));
    }
};

QTEST_MAIN(Test_Accessibility)
#include "test_accessibility.moc"
