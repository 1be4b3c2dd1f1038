// SPDX-License-Identifier: MIT
#include "core/json_guard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <vector>

namespace {

QByteArray member_name(const QByteArray &raw, bool escaped)
{
    if (!escaped)
        return raw;
    const QJsonDocument one = QJsonDocument::fromJson("[\"" + raw + "\"]");
    return one.isArray() ? one.array().at(0).toString().toUtf8() : raw;
}

bool has_control_character(const QByteArray &body, int from, int to)
{
    for (int i = from; i < to; ++i) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // would count as control characters.
        if (static_cast<unsigned char>(body.at(i)) < 0x20)
            return true;
    }
    return false;
}

} // namespace

int string_end(const QByteArray &body, int open)
{
    const int size = body.size();
    int i = open + 1;
    while (i < size && body.at(i) != '"')
        i += body.at(i) == '\\' ? 2 : 1;
    // A trailing backslash steps two places and can pass the end, so the result is brought back to
    // size.
    return i < size ? i : size;
}

Json_Flaw json_flaw(const QByteArray &body)
{
    // One entry for each open object or array. expect_name tells a name from a string value: set
    // at "{" and after each comma, cleared once the name is read.
    struct Level
    {
        bool object;
        bool expect_name;
        QSet<QByteArray> names;
    };
    std::vector<Level> levels;
    const int size = body.size();
    for (int i = 0; i < size; ++i) {
        const char c = body.at(i);
        if (c == '"') {
            const int end = string_end(body, i);
            if (end == size)
                return Json_Flaw::None;
            if (has_control_character(body, i + 1, end))
                return Json_Flaw::Control_Character;
            if (!levels.empty() && levels.back().object && levels.back().expect_name) {
                Level &level = levels.back();
                level.expect_name = false;
                const QByteArray raw = body.mid(i + 1, end - i - 1);
                const QByteArray name = member_name(raw, raw.contains('\\'));
                if (level.names.contains(name))
                    return Json_Flaw::Repeated_Member;
                level.names.insert(name);
            }
            // Jumps to the closing quote, so brackets and commas inside strings never change the
            // levels.
            i = end;
        } else if (c == '{' || c == '[') {
            if (levels.size() > 1024)
                return Json_Flaw::None;
            levels.push_back(Level{c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().expect_name = true;
        }
    }
    return Json_Flaw::None;
}

std::optional<QJsonDocument> parse_guarded(const QByteArray &body)
{
    if (json_flaw(body) != Json_Flaw::None)
        return std::nullopt;
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc;
}
