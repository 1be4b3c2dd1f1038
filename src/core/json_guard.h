// SPDX-License-Identifier: MIT
// A check made on a reply body before Qt's JSON parser sees it.
#pragma once

#include <QByteArray>
#include <QJsonDocument>

#include <optional>

// What the guard refuses in a body. Qt 5's parser leaks the earlier value
// when an object repeats a member name and that value is an object or an
// array, so a server could grow the process by up to a body's size per cycle.
// Names are compared after unescaping. A raw control character (U+0000 to
// U+001F) inside a string is invalid JSON, yet Qt accepts it and cuts a name
// at a raw NUL, so names that differ here would be a repeat to Qt.
enum class Json_Flaw { None, Repeated_Member, Control_Character };

// The first flaw met in the body. Not a parser: it only has to be right on
// valid JSON (Qt refuses the rest anyway) and stops at Qt's nesting limit.
Json_Flaw json_flaw(const QByteArray &body);

// The body parsed by Qt once the guard finds no flaw; nothing when it finds
// one or the body is not JSON.
std::optional<QJsonDocument> parse_guarded(const QByteArray &body);

// The index of the quote that closes the string whose opening quote is at
// open, stepping over backslash escapes; body.size() when the string is not
// closed. Never beyond the end, however the body ends.
int string_end(const QByteArray &body, int open);
