// SPDX-License-Identifier: MIT
// The access key check both of the service's sources use.
#pragma once

#include <QString>

// Whether given is the expected key. The time it takes depends only on the
// expected key's length, never on how much of a guess was right. An empty
// expected key matches nothing.
bool same_key(const QString &given, const QString &expected);
