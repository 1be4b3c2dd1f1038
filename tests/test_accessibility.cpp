// SPDX-License-Identifier: MIT
// What a screen reader and the font system get from the window: each input and
// display line is announced by name, captions are the lines' buddies, rain is
// said as well as drawn, new weather is announced, the spacers are not in the
// tree, and the window's "宋体" lands on an installed Song face. What Orca
// itself makes of it: tests/a11y/orca_test.sh.
#include "mock/fake_s6.h"
#include "util/test_pki.h"
#include "weather_logic.h"
#include "weather_ui.h"

#include <QAccessible>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// Counts the times a widget is shown: each is an ObjectShow to assistive
// technology (offscreen, Qt sends accessible events to no one, so the test
// counts what makes Qt send them; tests/a11y/orca_test.sh hears them).
class Show_Counter : public QObject
{
public:
    explicit Show_Counter(QObject *watched) { watched->installEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        shows += event->type() == QEvent::Show;
        return false;
    }
};

QAccessibleInterface *face_of(QWidget *window, const char *name)
{
    auto *target = window->findChild<QWidget *>(QLatin1String(name));
    return target ? QAccessible::queryAccessibleInterface(target) : nullptr;
}

} // namespace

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

    // The tree a screen reader walks: every child named, no blank spacer.
    void spacers_are_left_out_of_the_tree()
    {
        Ui_Class window;
        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(&window);
        QVERIFY(root);
        QStringList children;
        for (int i = 0; i < root->childCount(); ++i) {
            QAccessibleInterface *child = root->child(i);
            QVERIFY(child);
            QCOMPARE(root->indexOfChild(child), i);
            QCOMPARE(child->parent()->object(), &window);
            children << child->object()->objectName();
        }
        QCOMPARE(children, (QStringList{"city", "time", "weath", "weath_1", "weath_2", "city_line",
                                        "time_line", "weat_line", "weat_line_1", "weat_line_2",
                                        "set_city_line", "set_city_btn", "weather_news"}));
        QVERIFY(!root->child(root->childCount()));
        // Still there to see and lay out, with their sixteen blanks.
        for (const char *name : {"label_1", "label_2"}) {
            auto *spacer = window.findChild<QLabel *>(QLatin1String(name));
            QVERIFY(spacer);
            QCOMPARE(spacer->text(), QString(16, QLatin1Char(' ')));
        }
        // What is under the mouse at a spacer is the window, not a blank node.
        auto *spacer = window.findChild<QLabel *>(QStringLiteral("label_1"));
        const QPoint middle = spacer->mapToGlobal(spacer->rect().center());
        QAccessibleInterface *hit = root->childAt(middle.x(), middle.y());
        QVERIFY(!hit || hit->object() != spacer);
    }

    // Rain is said, not only drawn: the controller's rain flag reaches each
    // line as a description, and a dry update takes it away again.
    void rain_is_described_data()
    {
        QTest::addColumn<int>("bad_tag");
        QTest::addColumn<QString>("description");
        QTest::newRow("rain") << 1 << QStringLiteral("有雨");
        QTest::newRow("dry") << 0 << QString();
    }

    void rain_is_described()
    {
        QFETCH(int, bad_tag);
        QFETCH(QString, description);

        Weather_Class weather(Service_Settings{refusing_origin(), test_key()});
        QWidget *window = weather.window();
        for (const char *name : {"weat_line", "weat_line_1", "weat_line_2"})
            QVERIFY2(face_of(window, name)->text(QAccessible::Description).isEmpty(), name);

        weather.up_now_wea(QStringLiteral("上海"), QStringLiteral("小雨  8度  东风  2级"),
                           QStringLiteral("2026-12-15 14:40"), bad_tag);
        weather.up_otr_wea(1, QStringLiteral("中雨  7 ~ 11度  东南风 3-4级"), QStringLiteral("2026-12-16"), bad_tag);
        weather.up_otr_wea(2, QStringLiteral("多云  5 ~ 12度  北风 1-2级"), QStringLiteral("2026-12-17"), bad_tag);
        for (const char *name : {"weat_line", "weat_line_1", "weat_line_2"})
            QCOMPARE(face_of(window, name)->text(QAccessible::Description), description);
        for (const char *name : {"city_line", "time_line"})
            QVERIFY2(face_of(window, name)->text(QAccessible::Description).isEmpty(), name);

        // The next update says the opposite.
        weather.up_now_wea(QStringLiteral("上海"), QStringLiteral("晴  8度  东风  2级"),
                           QStringLiteral("2026-12-15 14:43"), bad_tag == 1 ? 0 : 1);
        QCOMPARE(face_of(window, "weat_line")->text(QAccessible::Description),
                 description.isEmpty() ? QStringLiteral("有雨") : QString());
    }

    // New weather is announced: an object of role Notification, named with
    // the city and the current weather, starts showing. The same weather
    // again, three minutes later, is not announced again.
    void new_weather_is_announced()
    {
        Weather_Class weather(Service_Settings{refusing_origin(), test_key()});
        QWidget *window = weather.window();
        auto *news = window->findChild<QWidget *>(QStringLiteral("weather_news"));
        QVERIFY(news);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(news);
        QCOMPARE(face->role(), QAccessible::Notification);
        QVERIFY(face->state().invisible);
        const Show_Counter counter(news);
        // It draws nothing.
        QCOMPARE(news->size(), QSize(0, 0));
        QCOMPARE(window->layout()->indexOf(news), -1);

        weather.up_now_wea(QStringLiteral("上海"), QStringLiteral("小雨  8度  东风  2级"),
                           QStringLiteral("2026-12-15 14:40"), 1);
        QCOMPARE(counter.shows, 1);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("上海 当前天气 小雨  8度  东风  2级"));
        QVERIFY(!face->state().invisible);

        // A forecast row and a later time alone say nothing new.
        weather.up_otr_wea(1, QStringLiteral("中雨  7 ~ 11度  东南风 3-4级"), QStringLiteral("2026-12-16"), 1);
        weather.up_now_wea(QStringLiteral("上海"), QStringLiteral("小雨  8度  东风  2级"),
                           QStringLiteral("2026-12-15 14:43"), 1);
        QCOMPARE(counter.shows, 1);

        weather.up_now_wea(QStringLiteral("上海"), QStringLiteral("中雨  8度  东风  3级"),
                           QStringLiteral("2026-12-15 14:46"), 1);
        QCOMPARE(counter.shows, 2);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("上海 当前天气 中雨  8度  东风  3级"));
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
