// SPDX-License-Identifier: MIT
#include "server/http_request.h"

#include <optional>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One name or value of a query as bytes: '+' is a space, escapes must be
// whole, and the result valid UTF-8 without NUL. Decoding goes by length
// throughout: a NUL must refuse the query, never end the text early.
std::optional<QByteArray> query_component(const QByteArray &raw)
{
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (c == '+') {
            bytes += ' ';
        } else if (c != '%') {
            bytes += c;
        } else {
            const int high = i + 1 < raw.size() ? hex_digit(raw.at(i + 1)) : -1;
            const int low = i + 2 < raw.size() ? hex_digit(raw.at(i + 2)) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            bytes += char(high * 16 + low);
            i += 2;
        }
    }
    if (bytes.contains('\0'))
        return std::nullopt;
    // Invalid sequences come back as U+FFFD, which encodes differently.
    if (QString::fromUtf8(bytes.constData(), bytes.size()).toUtf8() != bytes)
        return std::nullopt;
    return bytes;
}

} // namespace

bool is_clean_query(const QByteArray &query)
{
    for (const QByteArray &part : query.split('&')) {
        const int eq = part.indexOf('=');
        if (!query_component(eq < 0 ? part : part.left(eq))
            || !query_component(eq < 0 ? QByteArray() : part.mid(eq + 1)))
            return false;
    }
    return true;
}

QByteArray Http_Request::header(const QByteArray &name) const
{
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return QByteArray();
}

QString Http_Request::query_value(const QString &name) const
{
    for (const QByteArray &part : query.split('&')) {
        const int eq = part.indexOf('=');
        const auto raw_name = query_component(eq < 0 ? part : part.left(eq));
        if (!raw_name || QString::fromUtf8(raw_name->constData(), raw_name->size()) != name)
            continue;
        const auto value = query_component(eq < 0 ? QByteArray() : part.mid(eq + 1));
        return value ? QString::fromUtf8(value->constData(), value->size()) : QString();
    }
    return QString();
}
