// SPDX-License-Identifier: MIT
// One blocking GET with the program's limits, for tests that read a service
// as the program would.
#pragma once

#include "core/https_get.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QUrl>

#include <optional>

// The body when the exchange completed (whatever the HTTP status), nothing
// otherwise.
std::optional<QByteArray> fetch_body(QNetworkAccessManager &nam, const QUrl &url,
                                     const Fetch_Limits &limits = Fetch_Limits());
