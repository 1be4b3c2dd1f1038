// SPDX-License-Identifier: MIT
// The comparison program: an empty 480x320 Qt widgets window with the same
// font as the weather window, and nothing else.
#include <QApplication>
#include <QFont>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    QFont font(QStringLiteral("宋体"));
    font.setPointSize(12);
    window.setFont(font);
    window.resize(480, 320);
    window.setWindowTitle(QStringLiteral("Bare"));
    window.show();
    return app.exec();
}
