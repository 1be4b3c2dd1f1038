// SPDX-License-Identifier: MIT
// The weather lines' colours: the design's pure red and blue on a light
// background, lighter shades of the same hues where the background is dark,
// chosen by WCAG 2 contrast (docs/accessibility.md).
#pragma once

#include <QColor>
#include <QString>

namespace line_colours {

// WCAG 2 relative luminance of an sRGB colour, 0 (black) to 1 (white).
double relative_luminance(const QColor &colour);

// WCAG 2 contrast ratio of two colours, 1 to 21, in either order.
double contrast_ratio(const QColor &a, const QColor &b);

// Dark: white text would stand out more on it than black text.
bool is_dark(const QColor &background);

// WCAG AA asks 4.5:1 of text this size. The shade aims higher: a stroke of
// the window's Song face never covers a whole pixel, and the strongest pixel
// drawn of a shade at exactly 4.5:1 measures 4.44:1 (tests/test_dark_palette.cpp).
constexpr double chosen_contrast = 5.0;

// The colour a line named "red" or "blue" is drawn in on background: the
// design's pure colour when the background is light; on a dark one, the
// darkest mix of it with white that reaches chosen_contrast, or white where
// none does (white has at least 4.58:1 on any dark background). An unknown
// name is returned as Qt reads it.
QColor shade_for(const QString &name, const QColor &background);

// The style sheet for that colour: "color:red" or "color:blue" as the
// design has it on a light background, "color:#rrggbb" on a dark one.
QString style_for(const QString &name, const QColor &background);

} // namespace line_colours
