// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// Text taken from a request, made safe for a log line: bytes outside
// printable ASCII and the backslash are written as \xHH.
QByteArray log_escaped(const QByteArray &text);
