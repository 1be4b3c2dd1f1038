// SPDX-License-Identifier: MIT
// Types the tests put into Qt Test data columns, declared once.
#pragma once

#include "core/https_get.h"
#include "core/settings.h"
#include "server/https_server.h"
#include "util/test_pki.h"

#include <QMetaType>
#include <QString>

#include <optional>

// An environment variable in a table row: a value, or nullopt for unset.
using Env_Value = std::optional<QString>;

Q_DECLARE_METATYPE(Http_Reply)
Q_DECLARE_METATYPE(Fetch_Limits)
Q_DECLARE_METATYPE(Https_Get::Outcome)
Q_DECLARE_METATYPE(Https_Get::Connection)
Q_DECLARE_METATYPE(Server_Identity)
Q_DECLARE_METATYPE(Env_Value)
Q_DECLARE_METATYPE(Trailing_Slash)
