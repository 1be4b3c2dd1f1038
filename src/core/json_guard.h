// SPDX-License-Identifier: MIT
// A check made on a reply body before Qt's JSON parser sees it.
#pragma once

#include <QByteArray>

// True when some object in the body names a member twice (after unescaping).
// Qt 5's parser leaks the earlier value when that value is an object or an
// array, so a server could grow the process by up to a body's size per
// cycle; such bodies are refused. Not a parser: it only has to be right on
// valid JSON (Qt refuses the rest anyway) and stops at Qt's nesting limit.
bool has_repeated_member(const QByteArray &body);

// The index of the quote that closes the string whose opening quote is at
// open, stepping over backslash escapes; body.size() when the string is not
// closed. Never beyond the end, however the body ends.
int string_end(const QByteArray &body, int open);
