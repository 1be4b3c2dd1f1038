// SPDX-License-Identifier: MIT
#include "line_colours.h"

#include <cmath>

namespace line_colours {

namespace {

double linear(double channel)
{
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

QColor mix_with_white(const QColor &colour, int step)
{
    const auto towards_white = [step](int channel) {
        // Adding 127 rounds to the nearest integer: step 0 keeps the channel, step 255 gives
        // exactly 255, and channel 0 at step 1 becomes 382 / 255 = 1.
        return channel + ((255 - channel) * step + 127) / 255;
    };
    return QColor(towards_white(colour.red()), towards_white(colour.green()),
                  towards_white(colour.blue()));
}

} // namespace

double relative_luminance(const QColor &colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrast_ratio(const QColor &a, const QColor &b)
{
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool is_dark(const QColor &background)
{
    // The two ratios are equal at a luminance of about 0.179, so dark starts well below the middle
    // of the scale.
    return contrast_ratio(background, Qt::white) > contrast_ratio(background, Qt::black);
}

QColor shade_for(const QString &name, const QColor &background)
{
    const QColor pure(name);
    if (!pure.isValid() || !is_dark(background))
        return pure;
    // 256 steps from the pure colour to white.
    for (int step = 0; step <= 255; ++step) {
        const QColor shade = mix_with_white(pure, step);
        // Steps only lighten, so the first match is the darkest. On black, red passes at step 0
        // with 5.25; blue starts at 2.44 and needs white mixed in.
        if (contrast_ratio(shade, background) >= chosen_contrast)
            return shade;
    }
    // Reached on dark backgrounds with a luminance above 0.16, where even white stays under 5.0.
    return QColor(Qt::white);
}

QString style_for(const QString &name, const QColor &background)
{
    const QColor shade = shade_for(name, background);
    if (!shade.isValid() || !is_dark(background))
        return QStringLiteral("color:") + name;
    return QStringLiteral("color:") + shade.name();
}

} // namespace line_colours
