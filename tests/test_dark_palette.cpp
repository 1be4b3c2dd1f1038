// SPDX-License-Identifier: MIT
// The display lines' colours against the background they are drawn on: the
// weather lines' shade picked for each background in a table, then the window
// drawn under light and dark palettes and its pixels measured, the city and
// time lines' too.
#include "line_colours.h"
#include "weather_ui.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QtTest>

namespace {

using line_colours::contrast_ratio;

// Fusion's dark scheme as themes and guides set it up (Window and Base #323232
// and a darker base), the dark scheme qt5ct ships, and Breeze Dark.
QPalette dark_palette(const QColor &window, const QColor &base, const QColor &text)
{
    QPalette palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::Button, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::ButtonText, text);
    }
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7f, 0x7f, 0x7f));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7f, 0x7f, 0x7f));
    return palette;
}

QPalette fusion_dark()
{
    return dark_palette(QColor(0x32, 0x32, 0x32), QColor(0x32, 0x32, 0x32), Qt::white);
}

QLineEdit *line(QWidget *window, const char *name)
{
    auto *found = window->findChild<QLineEdit *>(QLatin1String(name));
    if (!found)
        qFatal("no line %s", name);
    return found;
}

// What a line draws: its background (the commonest colour) and its ink (the
// pixel that stands out most against it). Glyph edges blend the two, so the
// ink is measured where the glyph is solid.
struct Drawn
{
    QColor background;
    QColor ink;
};

Drawn measure(QLineEdit *edit)
{
    const QImage image = edit->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    // Inside the frame only.
    for (int y = 3; y < image.height() - 3; ++y)
        for (int x = 3; x < image.width() - 3; ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    QColor ink = QColor(background);
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = contrast_ratio(QColor(it.key()), QColor(background));
        if (ratio > best) {
            best = ratio;
            ink = QColor(it.key());
        }
    }
    return {QColor(background), ink};
}

// Thin strokes never cover a whole pixel, so the darkest ink of a light
// line is a few levels short of the colour it is drawn in.
bool near(const QColor &a, const QColor &b)
{
    const int tolerance = 8;
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class Test_Dark_Palette : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        register_song_typeface();
        default_palette = QApplication::palette();
    }
    void cleanup() { QApplication::setPalette(default_palette); }

    void contrast_formula_data();
    void contrast_formula();
    void shade_for_background_data();
    void shade_for_background();
    void drawn_lines_data();
    void drawn_lines();
    void city_and_time_legible_data() { drawn_lines_data(); }
    void city_and_time_legible();
    void palette_change_reapplies();
    void lines_before_weather_use_the_palette();

private:
    QPalette default_palette;
};

// Figures every WCAG calculator gives.
void Test_Dark_Palette::contrast_formula_data()
{
    QTest::addColumn<QColor>("a");
    QTest::addColumn<QColor>("b");
    QTest::addColumn<double>("ratio");
    QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
    QTest::newRow("same colour") << QColor(0x32, 0x32, 0x32) << QColor(0x32, 0x32, 0x32) << 1.0;
    QTest::newRow("red on white") << QColor(Qt::red) << QColor(Qt::white) << 4.00;
    QTest::newRow("blue on white") << QColor(Qt::blue) << QColor(Qt::white) << 8.59;
    QTest::newRow("blue on #323232") << QColor(Qt::blue) << QColor(0x32, 0x32, 0x32) << 1.49;
    QTest::newRow("red on #323232, either order") << QColor(0x32, 0x32, 0x32) << QColor(Qt::red) << 3.20;
}

void Test_Dark_Palette::contrast_formula()
{
    QFETCH(QColor, a);
    QFETCH(QColor, b);
    QFETCH(double, ratio);
    QVERIFY2(qAbs(contrast_ratio(a, b) - ratio) < 0.01, qPrintable(QString::number(contrast_ratio(a, b))));
}

void Test_Dark_Palette::shade_for_background_data()
{
    QTest::addColumn<QColor>("background");
    QTest::addColumn<bool>("dark");

    QTest::newRow("white") << QColor(Qt::white) << false;
    QTest::newRow("Qt's default base, disabled (#efefef)") << QColor(0xef, 0xef, 0xef) << false;
    QTest::newRow("Qt's default window") << QApplication::palette().color(QPalette::Window) << false;
    QTest::newRow("Fusion dark #323232") << QColor(0x32, 0x32, 0x32) << true;
    QTest::newRow("qt5ct dark #3d3d3d") << QColor(0x3d, 0x3d, 0x3d) << true;
    QTest::newRow("Breeze Dark window #31363b") << QColor(0x31, 0x36, 0x3b) << true;
    QTest::newRow("Breeze Dark base #232629") << QColor(0x23, 0x26, 0x29) << true;
    QTest::newRow("Breeze Dark button #3b4045") << QColor(0x3b, 0x40, 0x45) << true;
    QTest::newRow("black") << QColor(Qt::black) << true;
    QTest::newRow("mid grey #707070, dark side") << QColor(0x70, 0x70, 0x70) << true;
    QTest::newRow("mid grey #777777, light side") << QColor(0x77, 0x77, 0x77) << false;
}

void Test_Dark_Palette::shade_for_background()
{
    QFETCH(QColor, background);
    QFETCH(bool, dark);

    QCOMPARE(line_colours::is_dark(background), dark);
    for (const QString &name : {QStringLiteral("red"), QStringLiteral("blue")}) {
        const QColor shade = line_colours::shade_for(name, background);
        const QString style = line_colours::style_for(name, background);
        if (!dark) {
            // The design's colours, as the design writes them.
            QCOMPARE(shade, QColor(name));
            QCOMPARE(style, QStringLiteral("color:") + name);
            continue;
        }
        QVERIFY2(contrast_ratio(shade, background) >= line_colours::chosen_contrast
                     || shade == QColor(Qt::white),
                 qPrintable(name + QStringLiteral(" ") + shade.name()));
        QVERIFY2(contrast_ratio(shade, background) >= 4.5, qPrintable(name + QStringLiteral(" ") + shade.name()));
        QCOMPARE(style, QStringLiteral("color:") + shade.name());
        // Where no shade reaches it, white, the most there is.
        if (shade == QColor(Qt::white))
            continue;
        // The same hue, lightened: the pure channel stays full.
        if (name == QLatin1String("red")) {
            QCOMPARE(shade.red(), 255);
            QCOMPARE(shade.green(), shade.blue());
            QVERIFY(shade.green() < 255);
        } else {
            QCOMPARE(shade.blue(), 255);
            QCOMPARE(shade.red(), shade.green());
            QVERIFY(shade.red() < 255);
        }
        // The darkest such mix: one step less falls short.
        const int mixed = name == QLatin1String("red") ? shade.green() : shade.red();
        if (mixed > 0) {
            const QColor less = name == QLatin1String("red") ? QColor(255, mixed - 1, mixed - 1)
                                                             : QColor(mixed - 1, mixed - 1, 255);
            QVERIFY2(contrast_ratio(less, background) < line_colours::chosen_contrast, qPrintable(shade.name()));
        }
    }
}

void Test_Dark_Palette::drawn_lines_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<bool>("dark");
    QTest::newRow("default palette") << QPalette(default_palette) << false;
    QTest::newRow("Fusion dark") << fusion_dark() << true;
    QTest::newRow("qt5ct dark") << dark_palette(QColor(0x3d, 0x3d, 0x3d), QColor(0x3d, 0x3d, 0x3d), Qt::white) << true;
    QTest::newRow("Breeze Dark") << dark_palette(QColor(0x31, 0x36, 0x3b), QColor(0x23, 0x26, 0x29),
                                                 QColor(0xfc, 0xfc, 0xfc))
                                 << true;
}

// The lines as drawn: on a light palette pure red and blue, on a dark one
// text that reaches 4.5:1 against the background it is drawn on.
void Test_Dark_Palette::drawn_lines()
{
    QFETCH(QPalette, palette);
    QFETCH(bool, dark);
    QApplication::setPalette(palette);

    Ui_Class window;
    window.update_now_weather(QStringLiteral("小雨  8度  东风  2级"));
    window.set_now_weathercolor(QStringLiteral("red"));
    window.update_1_weather(QStringLiteral("阴  -5 ~ 1度  东北风 1-2级"));
    window.set_otr_weathercolor(1, QStringLiteral("blue"));

    for (const auto &[name, colour] : {std::pair{"weat_line", Qt::red}, std::pair{"weat_line_1", Qt::blue}}) {
        const Drawn drawn = measure(line(&window, name));
        const double ratio = contrast_ratio(drawn.ink, drawn.background);
        const QString what = QStringLiteral("%1: ink %2 on %3, %4:1")
                                 .arg(QLatin1String(name), drawn.ink.name(), drawn.background.name())
                                 .arg(ratio, 0, 'f', 2);
        qInfo("%s", qPrintable(what));
        QCOMPARE(line_colours::is_dark(drawn.background), dark);
        if (dark)
            QVERIFY2(ratio >= 4.5, qPrintable(what));
        else
            QVERIFY2(near(drawn.ink, QColor(colour)), qPrintable(what));
    }
}

// The city and the time stay disabled lines, on the disabled background, but
// their text is the palette's normal one: the faint disabled grey read 1.6:1
// on the default palette and under 3.4:1 on dark ones. The input and the
// button, disabled on confirm, keep the toolkit's disabled look.
void Test_Dark_Palette::city_and_time_legible()
{
    QFETCH(QPalette, palette);
    QApplication::setPalette(palette);

    Ui_Class window;
    window.update_location(QStringLiteral("北京"));
    window.update_time(QStringLiteral("2027-01-04 14:03"));
    window.set_city_line->setEnabled(false);
    window.set_city_btn->setEnabled(false);

    const QColor disabled_base = QApplication::palette().color(QPalette::Disabled, QPalette::Base);
    for (const char *name : {"city_line", "time_line"}) {
        QLineEdit *edit = line(&window, name);
        QVERIFY(!edit->isEnabled());
        const Drawn drawn = measure(edit);
        const double ratio = contrast_ratio(drawn.ink, drawn.background);
        const QString what = QStringLiteral("%1: ink %2 on %3, %4:1")
                                 .arg(QLatin1String(name), drawn.ink.name(), drawn.background.name())
                                 .arg(ratio, 0, 'f', 2);
        qInfo("%s", qPrintable(what));
        QVERIFY2(ratio >= 4.5, qPrintable(what));
        QCOMPARE(drawn.background, disabled_base);
    }
    const QColor input_ink = measure(window.set_city_line).ink;
    const QColor disabled_text = QApplication::palette().color(QPalette::Disabled, QPalette::Text);
    QVERIFY2(near(input_ink, disabled_text), qPrintable(input_ink.name() + QStringLiteral(" ") + disabled_text.name()));
}

// A palette that changes while the window is up (a theme switched) gets the
// lines' colours worked out again, and back.
void Test_Dark_Palette::palette_change_reapplies()
{
    Ui_Class window;
    window.set_now_weathercolor(QStringLiteral("blue"));
    window.set_otr_weathercolor(2, QStringLiteral("red"));
    QCOMPARE(line(&window, "weat_line")->styleSheet(), QStringLiteral("color:blue"));

    // Qt 6 hands a new application palette on to windows from the event loop.
    QApplication::setPalette(fusion_dark());
    const QColor base(0x32, 0x32, 0x32);
    QTRY_COMPARE(line(&window, "weat_line")->styleSheet(),
             QStringLiteral("color:") + line_colours::shade_for(QStringLiteral("blue"), base).name());
    QCOMPARE(line(&window, "weat_line_2")->styleSheet(),
             QStringLiteral("color:") + line_colours::shade_for(QStringLiteral("red"), base).name());
    QVERIFY(line(&window, "weat_line_1")->styleSheet().isEmpty());

    QCOMPARE(line(&window, "city_line")->palette().color(QPalette::Disabled, QPalette::Text),
             QColor(Qt::white));

    QApplication::setPalette(default_palette);
    QTRY_COMPARE(line(&window, "weat_line")->styleSheet(), QStringLiteral("color:blue"));
    QCOMPARE(line(&window, "weat_line_2")->styleSheet(), QStringLiteral("color:red"));
    QCOMPARE(line(&window, "time_line")->palette().color(QPalette::Disabled, QPalette::Text),
             default_palette.color(QPalette::Active, QPalette::Text));
}

// Before any weather the weather lines have no colour of their own: the
// palette's disabled text colour, whatever the palette.
void Test_Dark_Palette::lines_before_weather_use_the_palette()
{
    QApplication::setPalette(fusion_dark());
    Ui_Class window;
    for (const char *name : {"weat_line", "weat_line_1", "weat_line_2"}) {
        QLineEdit *edit = line(&window, name);
        QVERIFY2(edit->styleSheet().isEmpty(), name);
        edit->setText(QStringLiteral("晴"));
        const QColor ink = measure(edit).ink;
        QVERIFY2(near(ink, QColor(0x7f, 0x7f, 0x7f)), qPrintable(ink.name()));
    }
}

QTEST_MAIN(Test_Dark_Palette)
#include "test_dark_palette.moc"
