// SPDX-License-Identifier: MIT
#include "server/log_escape.h"

// Builds the log text in one pass, each escaped byte growing to four characters.
QByteArray log_escaped(const QByteArray &text)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    for (char c : text) {
        const uchar u = uchar(c);
        // A literal backslash becomes \x5c, so typed \x0a cannot pass for an escaped newline.
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}
