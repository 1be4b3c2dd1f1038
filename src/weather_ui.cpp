// SPDX-License-Identifier: MIT
#include "weather_ui.h"

#include "line_colours.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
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

// Said of a line drawn in the design's rain colour; a dry line says nothing.
const QString rain_description = QStringLiteral("有雨");

bool is_spacer(const QObject *object)
{
    return object && qobject_cast<const Ui_Class *>(object->parent())
        && (object->objectName() == QLatin1String("label_1")
            || object->objectName() == QLatin1String("label_2"));
}

// The window as assistive technology sees it: its children without the two
// spacers, which hold only blanks and would be read out as empty nodes.
class Window_Face : public QAccessibleWidget
{
public:
    explicit Window_Face(QWidget *window) : QAccessibleWidget(window) {}

    int childCount() const override { return shown_children().size(); }
    QAccessibleInterface *child(int index) const override
    {
        const auto children = shown_children();
        return index >= 0 && index < children.size() ? children.at(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return shown_children().indexOf(const_cast<QAccessibleInterface *>(child));
    }

private:
    QList<QAccessibleInterface *> shown_children() const
    {
        QList<QAccessibleInterface *> children;
        for (int i = 0; i < QAccessibleWidget::childCount(); ++i) {
            QAccessibleInterface *child = QAccessibleWidget::child(i);
            if (child && !is_spacer(child->object()))
                children.append(child);
        }
        return children;
    }
};

// Qt 5.15 and 6.4 have no call that makes a screen reader speak; Orca speaks
// an object of role Notification whenever one starts showing.
QAccessibleInterface *window_faces(const QString &, QObject *object)
{
    if (auto *window = qobject_cast<Ui_Class *>(object))
        return new Window_Face(window);
    if (object && object->objectName() == QLatin1String("weather_news")
        && qobject_cast<Ui_Class *>(object->parent()))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Notification);
    return nullptr;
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

Ui_Class::Ui_Class()
{
    static const bool faces_installed = [] {
        QAccessible::installFactory(window_faces);
        return true;
    }();
    (void)faces_installed;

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
    set_city_line->setAccessibleName(QStringLiteral("城市"));
    set_city_btn->setAccessibleName(set_city_btn->text());

    init_ui();
}

// The child widgets and the layout go with QWidget's own destructor.
Ui_Class::~Ui_Class() = default;

void Ui_Class::init_ui()
{
    QFont font(QStringLiteral("宋体"));
    font.setPointSize(12);
    setFont(font);

    resize(480, 320);
    setWindowTitle(QStringLiteral("Zorvane    ——Talvik.Ostrel"));

    // Full screen geometry and the frameless size, halved with truncation:
    // the frame then lands slightly right of and below the exact centre.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect own = geometry();
    move((screen.width() - own.width()) / 2, (screen.height() - own.height()) / 2);

    for (QLineEdit *line : {city_line, time_line, weat_line, weat_line_1, weat_line_2})
        line->setEnabled(false);
    make_facts_legible();

    const QString sixteen_spaces(16, QLatin1Char(' '));
    label_1 = make_caption(this, QStringLiteral("label_1"), sixteen_spaces);
    label_2 = make_caption(this, QStringLiteral("label_2"), sixteen_spaces);

    // Outside the layout, of no size, hidden until the first weather.
    weather_news = new QWidget(this);
    weather_news->setObjectName(QStringLiteral("weather_news"));
    weather_news->setGeometry(0, 0, 0, 0);
    weather_news->setAttribute(Qt::WA_TransparentForMouseEvents);
    weather_news->hide();

    auto *grid = new QGridLayout;
    grid->setSpacing(2);
    grid->addWidget(set_city_line, 1, 0);
    grid->addWidget(set_city_btn, 1, 1);
    set_city_btn->setDefault(true);
    grid->addWidget(label_1, 1, 2);
    grid->addWidget(label_2, 1, 3);

    const QList<QPair<QLabel *, QLineEdit *>> rows = {
        {city, city_line}, {time, time_line}, {weath, weat_line},
        {weath_1, weat_line_1}, {weath_2, weat_line_2},
    };
    int row = 2;
    for (const auto &caption_and_line : rows) {
        grid->addWidget(caption_and_line.first, row, 0);
        grid->addWidget(caption_and_line.second, row, 1, 1, 3);
        ++row;
    }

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
    announce_weather();
}

void Ui_Class::update_1_weather(const QString &str_info)
{
    weat_line_1->setText(str_info);
}

void Ui_Class::update_2_weather(const QString &str_info)
{
    weat_line_2->setText(str_info);
}

void Ui_Class::set_now_weathercolor(const QString &str_color)
{
    now_colour = str_color;
    apply_colour(weat_line, str_color);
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

void Ui_Class::set_otr_weathercolor(int index, const QString &str_color)
{
    if (index == 1) {
        otr_colour[0] = str_color;
        apply_colour(weat_line_1, str_color);
    } else if (index == 2) {
        otr_colour[1] = str_color;
        apply_colour(weat_line_2, str_color);
    }
}

void Ui_Class::apply_colour(QLineEdit *line, const QString &name)
{
    const QPalette::ColorGroup group = line->isEnabled() ? QPalette::Active : QPalette::Disabled;
    line->setStyleSheet(line_colours::style_for(name, palette().color(group, QPalette::Base)));
    line->setAccessibleDescription(name == QLatin1String("red") ? rain_description : QString());
}

void Ui_Class::reapply_colours()
{
    const std::pair<QLineEdit *, const QString *> lines[] = {
        {weat_line, &now_colour}, {weat_line_1, &otr_colour[0]}, {weat_line_2, &otr_colour[1]}};
    for (const auto &line_and_colour : lines) {
        if (!line_and_colour.second->isEmpty())
            apply_colour(line_and_colour.first, *line_and_colour.second);
    }
}

// Which place the weather is for and how old it is: on every palette the
// disabled text colour is too faint to read on the disabled background.
void Ui_Class::make_facts_legible()
{
    const QPalette window_palette = palette();
    QPalette legible; // only Text set, so every other role still follows the window
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        legible.setColor(group, QPalette::Text, window_palette.color(group, QPalette::Text));
    legible.setColor(QPalette::Disabled, QPalette::Text,
                     window_palette.color(QPalette::Active, QPalette::Text));
    city_line->setPalette(legible);
    time_line->setPalette(legible);
}

void Ui_Class::changeEvent(QEvent *event)
{
    // A theme switched while the window is up; Qt 6 delivers it from the event loop.
    if (event->type() == QEvent::PaletteChange) {
        make_facts_legible();
        reapply_colours();
    }
    QWidget::changeEvent(event);
}

// Once per change of city or weather: the update every few minutes that
// brings the same weather again stays quiet.
void Ui_Class::announce_weather()
{
    const QString news = city_line->text() + QLatin1Char(' ') + weath->text() + QLatin1Char(' ')
        + weat_line->text();
    if (!weather_news->isHidden() && weather_news->accessibleName() == news)
        return;
    weather_news->setAccessibleName(news);
    weather_news->hide();
    weather_news->show();
}
