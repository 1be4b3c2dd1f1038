// The sample weather service's answers: s6 replies for a few cities, made
// from fixed conditions and today's date.
#pragma once

#include "https_server.h"
#include "s6_key.h" // both sources check the key with it

#include <QDateTime>
#include <QString>

// Answers GET /s6/weather/now and /s6/weather/forecast for the cities it
// knows, typed in Latin letters or Chinese; the service's own error replies for
// an unknown city, a wrong key or another path.
Http_Reply sample_reply(const Http_Request &request, const QString &key, const QDateTime &now);

// The s6 error reply: {"HeWeather6":[{"status":"<status>"}]}.
Http_Reply s6_status_reply(const char *status, int http_status = 200);
