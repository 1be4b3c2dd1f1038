// SPDX-License-Identifier: MIT
// The program's only window: a city input with a confirm button above five
// captioned display lines.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

class Ui_Class : public QWidget
{
    Q_OBJECT

public:
    Ui_Class();
    ~Ui_Class() override;

    void update_location(const QString &str_info);
    void update_time(const QString &str_info);
    void update_now_weather(const QString &str_info);
    void update_1_weather(const QString &str_info);
    void update_2_weather(const QString &str_info);
    void set_now_weathercolor(const QString &str_color);
    void set_label(int index, const QString &str);
    void set_otr_weathercolor(int index, const QString &str_color);

    // The controller reads the input and disables both on confirm.
    QLineEdit *set_city_line;
    QPushButton *set_city_btn;

protected:
    void changeEvent(QEvent *event) override;

private:
    void init_ui();
    // The line's style sheet for colour name ("red", "blue") on this
    // palette, and its accessible description (rain or none).
    void apply_colour(QLineEdit *line, const QString &name);
    void reapply_colours();
    // The city and the time, disabled like the other lines, in the palette's
    // normal text colour rather than its faint disabled one.
    void make_facts_legible();
    void announce_weather();

    // Captions.
    QLabel *city;
    QLabel *time;
    QLabel *weath;
    QLabel *weath_1;
    QLabel *weath_2;

    // Display lines: disabled, so they show text but take no input or focus.
    QLineEdit *city_line;
    QLineEdit *time_line;
    QLineEdit *weat_line;
    QLineEdit *weat_line_1;
    QLineEdit *weat_line_2;

    // Room-takers in the input row, left out of the accessibility tree.
    QLabel *label_1 = nullptr;
    QLabel *label_2 = nullptr;

    // Draws nothing: a screen reader speaks its name each time it is shown.
    QWidget *weather_news = nullptr;

    // The colour name each weather line was given, empty before any weather.
    QString now_colour;
    QString otr_colour[2];
};

// Lets the window's family "宋体" find an installed Song face. Call once at
// start-up, before the window is made.
void register_song_typeface();
