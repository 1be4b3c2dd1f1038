// SPDX-License-Identifier: MIT
// Reads a screenshot of the weather window the way a person looks at it: finds
// the framed boxes (the city input, the confirm button and the five display
// lines) and says where they are and what colour their text is. It knows
// nothing of the program's code; it sees only pixels.
//
//   window_probe SHOT.png
//
// Prints one line per finding:
//   size W H
//   input  X Y W H ink L           L: luminance (0-255) of the darkest text pixel
//   button X Y W H ink L
//   line N X Y W H colour C red R blue B ink L     N = 1..5, top to bottom
// C is "empty" (no text), "red", "blue", "grey" (text, neither red nor blue)
// or "mixed". Exits 1, with the reason on stderr, when the picture does not
// hold two boxes side by side above five stacked ones.
#include <QColor>
#include <QImage>
#include <QString>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

struct Box
{
    int x0, y0, x1, y1; // inclusive
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

struct Ink
{
    int red = 0;
    int blue = 0;
    int other = 0;
    int darkest = 255;
};

int luminance(QRgb c)
{
    return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

bool differs(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance
        || std::abs(qBlue(a) - qBlue(b)) > tolerance;
}

QRgb most_common(const QImage &image, const Box &area)
{
    std::map<QRgb, int> counts;
    for (int y = area.y0; y <= area.y1; ++y)
        for (int x = area.x0; x <= area.x1; ++x)
            ++counts[image.pixel(x, y)];
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto &a, const auto &b) { return a.second < b.second; })
        ->first;
}

// Bounding boxes of the 8-connected regions that differ from the background.
QVector<Box> regions(const QImage &image, QRgb background)
{
    const int w = image.width();
    const int h = image.height();
    QVector<char> seen(w * h, 0);
    QVector<Box> found;
    QVector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (seen[start] || !differs(image.pixel(start % w, start / w), background, 8))
            continue;
        Box box{start % w, start / w, start % w, start / w};
        seen[start] = 1;
        stack.push_back(start);
        while (!stack.isEmpty()) {
            const int at = stack.takeLast();
            const int x = at % w;
            const int y = at / w;
            box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h)
                        continue;
                    const int next = ny * w + nx;
                    if (!seen[next] && differs(image.pixel(nx, ny), background, 8)) {
                        seen[next] = 1;
                        stack.push_back(next);
                    }
                }
            }
        }
        found.push_back(box);
    }
    return found;
}

// A widget's frame: the region's outline differs from the background almost
// all the way round (rounded corners aside). Glyphs never do.
bool is_framed(const QImage &image, QRgb background, const Box &b)
{
    if (b.width() < 30 || b.height() < 18)
        return false;
    int on = 0;
    int total = 0;
    auto probe = [&](int x, int y) {
        ++total;
        on += differs(image.pixel(x, y), background, 8) ? 1 : 0;
    };
    for (int x = b.x0 + 3; x <= b.x1 - 3; ++x) {
        probe(x, b.y0);
        probe(x, b.y1);
    }
    for (int y = b.y0 + 3; y <= b.y1 - 3; ++y) {
        probe(b.x0, y);
        probe(b.x1, y);
    }
    return on * 100 >= total * 95;
}

// The text inside a box: every pixel of the interior that differs from the
// interior's own base colour, sorted by hue.
Ink read_ink(const QImage &image, const Box &b)
{
    const Box inside{b.x0 + 3, b.y0 + 3, b.x1 - 3, b.y1 - 3};
    const QRgb base = most_common(image, inside);
    Ink ink;
    for (int y = inside.y0; y <= inside.y1; ++y) {
        for (int x = inside.x0; x <= inside.x1; ++x) {
            const QRgb c = image.pixel(x, y);
            if (!differs(c, base, 24))
                continue;
            const int r = qRed(c);
            const int g = qGreen(c);
            const int bl = qBlue(c);
            if (r - std::max(g, bl) > 48)
                ++ink.red;
            else if (bl - std::max(r, g) > 48)
                ++ink.blue;
            else
                ++ink.other;
            ink.darkest = std::min(ink.darkest, luminance(c));
        }
    }
    return ink;
}

const char *colour_of(const Ink &ink)
{
    const int total = ink.red + ink.blue + ink.other;
    if (total < 10)
        return "empty";
    // Anti-aliased edges may lean either way; the body of the glyphs decides.
    if (ink.red >= total / 2 && ink.blue * 20 <= ink.red)
        return "red";
    if (ink.blue >= total / 2 && ink.red * 20 <= ink.blue)
        return "blue";
    if (ink.red + ink.blue <= total / 20)
        return "grey";
    return "mixed";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_probe SHOT.png\n");
        return 2;
    }
    QImage image;
    if (!image.load(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    image = image.convertToFormat(QImage::Format_RGB32);
    const QRgb background = most_common(image, {0, 0, image.width() - 1, image.height() - 1});

    QVector<Box> boxes;
    for (const Box &b : regions(image, background))
        if (is_framed(image, background, b))
            boxes.push_back(b);
    // Top to bottom; boxes whose middles share a row go left to right.
    std::sort(boxes.begin(), boxes.end(), [](const Box &a, const Box &b) {
        const int am = (a.y0 + a.y1) / 2;
        const int bm = (b.y0 + b.y1) / 2;
        if (am < b.y0 || am > b.y1 || bm < a.y0 || bm > a.y1)
            return am < bm;
        return a.x0 < b.x0;
    });

    std::printf("size %d %d\n", image.width(), image.height());
    if (boxes.size() != 7) {
        std::fprintf(stderr, "expected 7 framed boxes (input, button, five lines), found %d\n",
                     static_cast<int>(boxes.size()));
        for (const Box &b : boxes)
            std::fprintf(stderr, "  box %d %d %dx%d\n", b.x0, b.y0, b.width(), b.height());
        return 1;
    }
    const Box &input = boxes[0];
    const Box &button = boxes[1];
    if (button.x0 <= input.x1 || button.y0 > input.y1 || button.y1 < input.y0) {
        std::fprintf(stderr, "the first two boxes are not side by side\n");
        return 1;
    }
    for (int i = 2; i < 7; ++i) {
        if (boxes[i].y0 <= boxes[i - 1].y1) {
            std::fprintf(stderr, "the display lines are not stacked\n");
            return 1;
        }
    }

    std::printf("input %d %d %d %d ink %d\n", input.x0, input.y0, input.width(), input.height(),
                read_ink(image, input).darkest);
    std::printf("button %d %d %d %d ink %d\n", button.x0, button.y0, button.width(),
                button.height(), read_ink(image, button).darkest);
    for (int i = 2; i < 7; ++i) {
        const Box &b = boxes[i];
        const Ink ink = read_ink(image, b);
        std::printf("line %d %d %d %d %d colour %s red %d blue %d ink %d\n", i - 1, b.x0, b.y0,
                    b.width(), b.height(), colour_of(ink), ink.red, ink.blue, ink.darkest);
    }
    return 0;
}
