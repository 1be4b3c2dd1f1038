// SPDX-License-Identifier: MIT
// The like-for-like comparison program: the weather window's own widgets
// (src/weather_ui.*), started as the program starts them and showing the
// lines an update for Beijing shows, with no worker, no network and no TLS.
// It takes the program's raster-only choice on X and its high-DPI attributes.
#include "weather_ui.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#else
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
#endif
    QApplication app(argc, argv);
    register_song_typeface();
    Ui_Class window;
    window.show();
    // Filled as the program fills it after an update, a moment after it shows.
    QTimer::singleShot(500, &window, [&window] {
        window.set_city_line->setEnabled(false);
        window.set_city_btn->setEnabled(false);
        window.update_location(QStringLiteral("北京"));
        window.update_time(QStringLiteral("2026-12-16 08:58"));
        window.set_now_weathercolor(QStringLiteral("blue"));
        window.update_now_weather(QStringLiteral("晴   -1度   西北风   3级"));
        window.set_label(1, QStringLiteral("2026-12-17"));
        window.set_otr_weathercolor(1, QStringLiteral("blue"));
        window.update_1_weather(QStringLiteral("多云   -6 ~ 3度   北风 1-2级"));
        window.set_label(2, QStringLiteral("2026-12-18"));
        window.set_otr_weathercolor(2, QStringLiteral("blue"));
        window.update_2_weather(QStringLiteral("阴   -5 ~ 1度   东北风 1-2级"));
    });
    return app.exec();
}
