// SPDX-License-Identifier: MIT
// What counts as an https origin, for the program's WEATHER_API_BASE and for
// the service's upstream options alike.
#pragma once

#include <QString>

// An https origin: a host and an optional port, with no user name, path,
// query or fragment. A lone "/" path is accepted only when asked for.
enum class Trailing_Slash { Refused, Allowed };
bool is_https_origin(const QString &text, Trailing_Slash slash = Trailing_Slash::Refused);
