// SPDX-License-Identifier: MIT
// The window and the controller, on the offscreen platform.
#include "mock/fake_s6.h"
#include "weather_logic.h"
#include "weather_ui.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

// Checks the weather window by itself and then together with its controller, reading the results
// back from child widgets found by object name. Tests that build a Ui_Class look at geometry, grid
// cells, the first state and the setters. Those that build a Weather_Class either call its update
// methods directly or press keys and the button, with a scripted Fake_S6 answering its worker.
// Each test makes its own window, so no widget state passes from one to the next.
template <typename T>
T *child(QWidget *window, const char *name)
{
    // findChild() searches the whole tree below the window and matches type as well as name, so a
    // widget of the right name but another class counts as missing.
    T *found = window->findChild<T *>(QLatin1String(name));
    // Ends the whole test program instead of failing one test, so callers can use the returned
    // pointer without a null check.
    if (!found)
        qFatal("no child %s", name);
    return found;
}

QLineEdit *line(QWidget *window, const char *name)
{
    return child<QLineEdit>(window, name);
}

QLabel *label(QWidget *window, const char *name)
{
    return child<QLabel>(window, name);
}

} // namespace

using s6::forecast_path;
using s6::now_path;
using testsupport::settle;

// QTestLib runs the private slots in the order declared here. A slot ending in _data fills a
// table, and the slot it is named after then runs once per row.
class Test_Window : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { test_pki(); }

    void window_frame();
    void children_and_grid_data();
    void children_and_grid();
    void initial_state();
    void setters();
    void colour_and_row_data();
    void colour_and_row();
    void enter_confirms_nothing_data();
    void enter_confirms_nothing();
    void click_starts_updates_and_shows_results();
};

// Nothing here calls show(): the window has to be visible from its constructor on.
void Test_Window::window_frame()
{
    Ui_Class window;
    QVERIFY(window.isVisible());
    QCOMPARE(window.windowTitle(), QStringLiteral("Zorvane    ——Talvik.Ostrel"));
    // Counts by code point, so that a look-alike dash typed into both the title and the literal
    // above cannot pass.
    QCOMPARE(window.windowTitle().count(QChar(0x2014)), 2);
    QCOMPARE(window.size(), QSize(480, 320));
    QCOMPARE(window.font().family(), QStringLiteral("宋体"));
    QCOMPARE(window.font().pointSize(), 12);

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Centred on the full screen geometry, with integer division: a screen of 800 by 800 gives
    // (160, 240).
    QCOMPARE(window.pos(), QPoint((screen.width() - 480) / 2, (screen.height() - 320) / 2));
}

// Positions are those of QGridLayout, counted from 0. The table starts at row 1 because row 0
// stays empty, which initial_state() checks. The result fields span columns 1 to 3, the width
// taken in row 1 by the button and the two blank labels.
void Test_Window::children_and_grid_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("column_span");

    const QString spaces(16, QLatin1Char(' '));
    QTest::newRow("set_city_line") << "set_city_line" << "beijing" << 1 << 0 << 1;
    QTest::newRow("set_city_btn") << "set_city_btn" << "确定" << 1 << 1 << 1;
    QTest::newRow("label_1") << "label_1" << spaces << 1 << 2 << 1;
    QTest::newRow("label_2") << "label_2" << spaces << 1 << 3 << 1;
    QTest::newRow("city") << "city" << "当前城市" << 2 << 0 << 1;
    QTest::newRow("city_line") << "city_line" << "" << 2 << 1 << 3;
    QTest::newRow("time") << "time" << "当前时间" << 3 << 0 << 1;
    QTest::newRow("time_line") << "time_line" << "" << 3 << 1 << 3;
    QTest::newRow("weath") << "weath" << "当前天气" << 4 << 0 << 1;
    QTest::newRow("weat_line") << "weat_line" << "" << 4 << 1 << 3;
    QTest::newRow("weath_1") << "weath_1" << "明天天气" << 5 << 0 << 1;
    QTest::newRow("weat_line_1") << "weat_line_1" << "" << 5 << 1 << 3;
    QTest::newRow("weath_2") << "weath_2" << "后天天气" << 6 << 0 << 1;
    QTest::newRow("weat_line_2") << "weat_line_2" << "" << 6 << 1 << 3;
}

void Test_Window::children_and_grid()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, column_span);

    Ui_Class window;
    // The cast gives null unless the window's own layout is a grid, so it is verified before the
    // grid is used.
    auto *grid = qobject_cast<QGridLayout *>(window.layout());
    QVERIFY(grid);
    QCOMPARE(grid->spacing(), 2);

    // Looked up as a plain QWidget because the rows name labels, line edits and a button alike.
    // QWidget has no text(), hence the casts below.
    QWidget *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    // The search also finds widgets nested deeper; this one must sit directly in the window.
    QCOMPARE(widget->parentWidget(), &window);
    QString shown;
    if (auto *as_label = qobject_cast<QLabel *>(widget))
        shown = as_label->text();
    else if (auto *as_line = qobject_cast<QLineEdit *>(widget))
        shown = as_line->text();
    else if (auto *as_button = qobject_cast<QPushButton *>(widget))
        shown = as_button->text();
    QCOMPARE(shown, text);

    // A child that was never added to the grid gives -1, which must not reach getItemPosition().
    const int index = grid->indexOf(widget);
    QVERIFY(index >= 0);
    // Starts at -1, a value no row of the table expects, so an output left unset cannot match.
    int r = -1, c = -1, row_span = -1, col_span = -1;
    grid->getItemPosition(index, &r, &c, &row_span, &col_span);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    QCOMPARE(row_span, 1);
    QCOMPARE(col_span, column_span);
}

void Test_Window::initial_state()
{
    Ui_Class window;

    // Creation order is the order of the object tree.
    QStringList order;
    // The direct children include the layout, which is no widget and is left out of the
    // comparison.
    for (QObject *object : window.children()) {
        if (object->isWidgetType())
            order << object->objectName();
    }
    // weather_news is listed here although it has no row in children_and_grid_data().
    QCOMPARE(order, (QStringList{"city", "time", "weath", "weath_1", "weath_2", "city_line",
                                 "time_line", "weat_line", "weat_line_1", "weat_line_2",
                                 "set_city_line", "set_city_btn", "label_1", "label_2",
                                 "weather_news"}));

    auto *grid = qobject_cast<QGridLayout *>(window.layout());
    for (int c = 0; c < grid->columnCount(); ++c)
        QVERIFY(!grid->itemAtPosition(0, c));

    // These five only show results, so the user cannot edit them, and they carry no colour until a
    // result sets one.
    for (const char *name : {"city_line", "time_line", "weat_line", "weat_line_1", "weat_line_2"}) {
        QVERIFY2(!line(&window, name)->isEnabled(), name);
        QVERIFY2(line(&window, name)->styleSheet().isEmpty(), name);
    }
    QVERIFY(window.set_city_line->isEnabled());
    QVERIFY(window.set_city_btn->isEnabled());
    // A default button answers Enter in a QDialog. enter_confirms_nothing() checks that Enter
    // starts nothing in this window all the same.
    QVERIFY(window.set_city_btn->isDefault());
}

// All setters run before anything is read back, and each text is different, so a setter that wrote
// into its neighbour's widget would be noticed.
void Test_Window::setters()
{
    Ui_Class window;
    window.update_location(QStringLiteral("北京"));
    window.update_time(QStringLiteral("2026-12-15 14:45"));
    window.update_now_weather(QStringLiteral("晴"));
    window.update_1_weather(QStringLiteral("阴"));
    window.update_2_weather(QStringLiteral("雨"));
    // The dates take the place of the captions 明天天气 and 后天天气: index 1 reaches weath_1, index 2
    // reaches weath_2.
    window.set_label(1, QStringLiteral("2026-12-16"));
    window.set_label(2, QStringLiteral("2026-12-17"));
    window.set_now_weathercolor(QStringLiteral("red"));
    window.set_otr_weathercolor(1, QStringLiteral("blue"));
    window.set_otr_weathercolor(2, QStringLiteral("red"));

    QCOMPARE(line(&window, "city_line")->text(), QStringLiteral("北京"));
    QCOMPARE(line(&window, "time_line")->text(), QStringLiteral("2026-12-15 14:45"));
    QCOMPARE(line(&window, "weat_line")->text(), QStringLiteral("晴"));
    QCOMPARE(line(&window, "weat_line_1")->text(), QStringLiteral("阴"));
    QCOMPARE(line(&window, "weat_line_2")->text(), QStringLiteral("雨"));
    QCOMPARE(label(&window, "weath_1")->text(), QStringLiteral("2026-12-16"));
    QCOMPARE(label(&window, "weath_2")->text(), QStringLiteral("2026-12-17"));
    // The setter gets a bare colour name and has to build exactly this style sheet, with no space
    // or semicolon.
    QCOMPARE(line(&window, "weat_line")->styleSheet(), QStringLiteral("color:red"));
    QCOMPARE(line(&window, "weat_line_1")->styleSheet(), QStringLiteral("color:blue"));
    QCOMPARE(line(&window, "weat_line_2")->styleSheet(), QStringLiteral("color:red"));

    // A new colour replaces the old one.
    window.set_now_weathercolor(QStringLiteral("blue"));
    QCOMPARE(line(&window, "weat_line")->styleSheet(), QStringLiteral("color:blue"));
    // The captions that no setter reaches keep their text.
    QCOMPARE(label(&window, "city")->text(), QStringLiteral("当前城市"));
}

// Only a bad_tag of 1 means red; 0, 2 and -1 all give blue. Only index 1 leads to the first
// forecast row, and the other values tried, 0, 2 and 7, lead to the second.
void Test_Window::colour_and_row_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("bad_tag");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("colour");

    QTest::newRow("tomorrow, rain") << 1 << 1 << 1 << "red";
    QTest::newRow("tomorrow, dry") << 1 << 0 << 1 << "blue";
    QTest::newRow("day after, rain") << 2 << 1 << 2 << "red";
    QTest::newRow("day after, flag 2") << 2 << 2 << 2 << "blue";
    QTest::newRow("index 0 goes to row 2") << 0 << -1 << 2 << "blue";
    QTest::newRow("index 7 goes to row 2") << 7 << 1 << 2 << "red";
}

void Test_Window::colour_and_row()
{
    QFETCH(int, index);
    QFETCH(int, bad_tag);
    QFETCH(int, row);
    QFETCH(QString, colour);

    // No Fake_S6 is needed: the test takes the worker's part and calls both update methods itself.
    Weather_Class weather(Service_Settings{refusing_origin(), test_key()});
    QWidget *window = weather.window();

    // All three texts are QStrings, so a swapped pair would still compile. The checks below tie
    // each one to its own field.
    weather.up_now_wea(QStringLiteral("上海"), QStringLiteral("小雨  8度  东风  2级"),
                       QStringLiteral("2026-12-15 14:40"), bad_tag);
    QCOMPARE(line(window, "city_line")->text(), QStringLiteral("上海"));
    QCOMPARE(line(window, "weat_line")->text(), QStringLiteral("小雨  8度  东风  2级"));
    QCOMPARE(line(window, "time_line")->text(), QStringLiteral("2026-12-15 14:40"));
    QCOMPARE(line(window, "weat_line")->styleSheet(), QStringLiteral("color:") + colour);

    weather.up_otr_wea(index, QStringLiteral("阴  -5 ~ 1度  东北风 1-2级"), QStringLiteral("2026-12-17"), bad_tag);
    // With index 7 the expected row is 2, so weat_line_2 and weath_2 must change while weat_line_1
    // stays as it was.
    const char *shown_line = row == 1 ? "weat_line_1" : "weat_line_2";
    const char *untouched_line = row == 1 ? "weat_line_2" : "weat_line_1";
    const char *shown_caption = row == 1 ? "weath_1" : "weath_2";
    QCOMPARE(line(window, shown_line)->text(), QStringLiteral("阴  -5 ~ 1度  东北风 1-2级"));
    QCOMPARE(line(window, shown_line)->styleSheet(), QStringLiteral("color:") + colour);
    QCOMPARE(label(window, shown_caption)->text(), QStringLiteral("2026-12-17"));
    // up_now_wea() has run as well by now, so this also shows that it leaves the forecast rows
    // alone.
    QVERIFY(line(window, untouched_line)->text().isEmpty());
    QVERIFY(line(window, untouched_line)->styleSheet().isEmpty());
}

void Test_Window::enter_confirms_nothing_data()
{
    // Qt reports the main key and the one on the keypad as different keys, so each needs a row.
    QTest::addColumn<Qt::Key>("key");
    QTest::newRow("Return") << Qt::Key_Return;
    QTest::newRow("Enter") << Qt::Key_Enter;
}

void Test_Window::enter_confirms_nothing()
{
    QFETCH(Qt::Key, key);
    Fake_S6 service;
    Weather_Class weather(service.settings());
    // The same preparation as in the click test, where pressing the button does start the worker.
    // Without it the checks below would prove little.
    weather.update_wea_ui();
    Ui_Class *window = weather.window();
    window->activateWindow();
    window->set_city_line->setFocus();
    QTest::keyClick(window->set_city_line, key);
    // There is no event to wait for when nothing should happen, so a wrongly started worker gets
    // 300 ms to show itself.
    settle(300);
    QVERIFY(!weather.worker()->isRunning());
    QVERIFY(window->set_city_line->isEnabled());
    QVERIFY(window->set_city_btn->isEnabled());
    QCOMPARE(service.requests().size(), 0);
}

void Test_Window::click_starts_updates_and_shows_results()
{
    Fake_S6 service;
    // The two replies are for different cities on purpose: the city shown must come from the
    // current conditions, the rows from the forecast.
    service.script(now_path, Http_Reply::json(fixture(QStringLiteral("now_shanghai.json"))));
    service.script(forecast_path, Http_Reply::json(fixture(QStringLiteral("forecast_beijing.json"))));
    Weather_Class weather(service.settings());
    weather.update_wea_ui();
    Ui_Class *window = weather.window();

    window->set_city_line->setText(QStringLiteral("上海"));
    QTest::mouseClick(window->set_city_btn, Qt::LeftButton);
    // Nothing waits between the click and these checks, so the handler must have locked the input
    // and started the worker before mouseClick() returns.
    QVERIFY(!window->set_city_line->isEnabled());
    QVERIFY(!window->set_city_btn->isEnabled());
    QVERIFY(weather.worker()->isRunning());

    // The second forecast row is filled last, so once it has text the other fields can be read
    // without waiting.
    QVERIFY(testsupport::wait_until([&] { return !line(window, "weat_line_2")->text().isEmpty(); }));
    QCOMPARE(line(window, "weat_line_2")->text(), QStringLiteral("阴  -5 ~ 1度  东北风 1-2级"));
    QCOMPARE(service.requests().at(0).query_value(QStringLiteral("location")), QStringLiteral("上海"));
    QCOMPARE(line(window, "city_line")->text(), QStringLiteral("上海"));
    QCOMPARE(line(window, "time_line")->text(), QStringLiteral("2026-12-15 14:40"));
    QCOMPARE(line(window, "weat_line")->text(), QStringLiteral("小雨  8度  东风  2级"));
    // Red because the condition is rain, 小雨; the second forecast day is 阴 and turns blue below.
    QCOMPARE(line(window, "weat_line")->styleSheet(), QStringLiteral("color:red"));
    QCOMPARE(label(window, "weath_1")->text(), QStringLiteral("2026-12-16"));
    QCOMPARE(line(window, "weat_line_1")->text(), QStringLiteral("小雨  -6 ~ 3度  北风 1-2级"));
    QCOMPARE(line(window, "weat_line_1")->styleSheet(), QStringLiteral("color:red"));
    QCOMPARE(label(window, "weath_2")->text(), QStringLiteral("2026-12-17"));
    QCOMPARE(line(window, "weat_line_2")->styleSheet(), QStringLiteral("color:blue"));

    // Confirming is once per run: a second click reaches a disabled button.
    QTest::mouseClick(window->set_city_btn, Qt::LeftButton);
    settle(200);
    QCOMPARE(service.count(now_path), 1);
}

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(Test_Window)
#include "test_window.moc"
