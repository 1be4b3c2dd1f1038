// SPDX-License-Identifier: MIT
#include "weather_ui.h"

#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <utility>

namespace {

// The parent owns the label and deletes it, so callers keep a plain pointer.
QLabel *make_caption(QWidget *parent, const QString &object_name, const QString &text)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(object_name);
    return label;
}

// Without a text the line starts empty; only the city input passes one.
QLineEdit *make_line(QWidget *parent, const QString &object_name, const QString &text = QString())
{
    auto *line = new QLineEdit(text, parent);
    line->setObjectName(object_name);
    return line;
}

// A declaration without a selector, which Qt applies to the widget it is set on: "red" gives
// "color:red".
QString color_style(const QString &str_color)
{
    return QStringLiteral("color:") + str_color;
}

} // namespace

void register_song_typeface()
{
    // No Linux font is called "宋体", so Qt would fall back to a sans face.
    // Point the name at the Song (Ming) faces that distributions ship, best first.
    QFont::insertSubstitutions(QStringLiteral("宋体"),
                               {QStringLiteral("SimSun"), QStringLiteral("Noto Serif CJK SC"),
                                QStringLiteral("Source Han Serif SC"),
                                QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL SungtiL GB")});
}

// Needs a QApplication. Makes the widgets, then init_ui() lays them out and shows the window, so
// constructing the object is enough to put it on screen.
Ui_Class::Ui_Class()
{
    // Created in this order on purpose: it is also the order of the object tree.
    city = make_caption(this, QStringLiteral("city"), QStringLiteral("当前城市"));
    time = make_caption(this, QStringLiteral("time"), QStringLiteral("当前时间"));
    weath = make_caption(this, QStringLiteral("weath"), QStringLiteral("当前天气"));
    weath_1 = make_caption(this, QStringLiteral("weath_1"), QStringLiteral("明天天气"));
    weath_2 = make_caption(this, QStringLiteral("weath_2"), QStringLiteral("后天天气"));
    city_line = make_line(this, QStringLiteral("city_line"));
    time_line = make_line(this, QStringLiteral("time_line"));
    weat_line = make_line(this, QStringLiteral("weat_line"));
    weat_line_1 = make_line(this, QStringLiteral("weat_line_1"));
    weat_line_2 = make_line(this, QStringLiteral("weat_line_2"));
    set_city_line = make_line(this, QStringLiteral("set_city_line"), QStringLiteral("beijing"));
    set_city_btn = new QPushButton(QStringLiteral("确定"), this);
    set_city_btn->setObjectName(QStringLiteral("set_city_btn"));

    // A screen reader names each display line by the caption beside it. The
    // forecast rows keep their first caption as name once it shows a date.
    for (const auto &caption_and_line : {std::pair{city, city_line}, std::pair{time, time_line},
                                         std::pair{weath, weat_line}, std::pair{weath_1, weat_line_1},
                                         std::pair{weath_2, weat_line_2}}) {
        caption_and_line.first->setBuddy(caption_and_line.second);
        caption_and_line.second->setAccessibleName(caption_and_line.first->text());
    }
    // No caption stands beside the input, so its name is given outright.
    set_city_line->setAccessibleName(QStringLiteral("城市"));
    set_city_btn->setAccessibleName(set_city_btn->text());

    // Last, because init_ui() uses the widgets made above.
    init_ui();
}

// The child widgets and the layout go with QWidget's own destructor.
Ui_Class::~Ui_Class() = default;

// For one call only: a second would make another label_1 and label_2, and QWidget refuses a new
// layout while it has one.
void Ui_Class::init_ui()
{
    // Child widgets inherit this font. The substitutes from register_song_typeface() apply when no
    // installed family has this name.
    QFont font(QStringLiteral("宋体"));
    font.setPointSize(12);
    setFont(font);

    resize(480, 320);
    setWindowTitle(QStringLiteral("Zorvane    ——Talvik.Ostrel"));

    // Full screen geometry and the frameless size, halved with truncation:
    // the frame then lands slightly right of and below the exact centre.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Still the 480 x 320 set above: on a 1920 x 1080 screen the window moves to (720, 380).
    const QRect own = geometry();
    move((screen.width() - own.width()) / 2, (screen.height() - own.height()) / 2);

    // The city input is not in this list: the controller disables it on confirm.
    for (QLineEdit *line : {city_line, time_line, weat_line, weat_line_1, weat_line_2})
        line->setEnabled(false);

    // The spaces give both labels a width, which keeps room in columns 2 and 3 beside the button.
    const QString sixteen_spaces(16, QLatin1Char(' '));
    label_1 = make_caption(this, QStringLiteral("label_1"), sixteen_spaces);
    label_2 = make_caption(this, QStringLiteral("label_2"), sixteen_spaces);

    auto *grid = new QGridLayout;
    grid->setSpacing(2);
    // Grid row 0 stays empty; the input row is row 1.
    grid->addWidget(set_city_line, 1, 0);
    grid->addWidget(set_city_btn, 1, 1);
    set_city_btn->setDefault(true);
    grid->addWidget(label_1, 1, 2);
    grid->addWidget(label_2, 1, 3);

    const QList<QPair<QLabel *, QLineEdit *>> rows = {
        {city, city_line}, {time, time_line}, {weath, weat_line},
        {weath_1, weat_line_1}, {weath_2, weat_line_2},
    };
    // The five pairs fill rows 2 to 6, each line spanning columns 1 to 3, as wide as the button
    // and both labels together.
    int row = 2;
    for (const auto &caption_and_line : rows) {
        grid->addWidget(caption_and_line.first, row, 0);
        grid->addWidget(caption_and_line.second, row, 1, 1, 3);
        ++row;
    }

    // The grid was made without a parent; the window takes ownership of it here.
    setLayout(grid);
    show();
}

// Disabling a line stops typing, not setText(), so this and the updates below still show.
void Ui_Class::update_location(const QString &str_info)
{
    city_line->setText(str_info);
}

void Ui_Class::update_time(const QString &str_info)
{
    time_line->setText(str_info);
}

void Ui_Class::update_now_weather(const QString &str_info)
{
    weat_line->setText(str_info);
}

void Ui_Class::update_1_weather(const QString &str_info)
{
    weat_line_1->setText(str_info);
}

void Ui_Class::update_2_weather(const QString &str_info)
{
    weat_line_2->setText(str_info);
}

// Replaces the line's whole style sheet, so the colour of the previous update does not linger.
void Ui_Class::set_now_weathercolor(const QString &str_color)
{
    weat_line->setStyleSheet(color_style(str_color));
}

// 1 is the upper forecast row, 2 the lower; another index changes nothing. The controller passes
// the forecast's date, which replaces the first caption.
void Ui_Class::set_label(int index, const QString &str)
{
    if (index == 1)
        weath_1->setText(str);
    else if (index == 2)
        weath_2->setText(str);
}

// Takes the same indexes as set_label() and colours the display line, not its caption.
void Ui_Class::set_otr_weathercolor(int index, const QString &str_color)
{
    if (index == 1)
        weat_line_1->setStyleSheet(color_style(str_color));
    else if (index == 2)
        weat_line_2->setStyleSheet(color_style(str_color));
}
