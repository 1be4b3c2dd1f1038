// SPDX-License-Identifier: MIT
// Types the tests put into Qt Test data columns, declared once.
#pragma once

#include "core/https_get.h"
#include "https_server.h"
#include "test_pki.h"

#include <QMetaType>

Q_DECLARE_METATYPE(Http_Reply)
Q_DECLARE_METATYPE(Fetch_Limits)
Q_DECLARE_METATYPE(Https_Get::Outcome)
Q_DECLARE_METATYPE(Https_Get::Connection)
Q_DECLARE_METATYPE(Server_Identity)
