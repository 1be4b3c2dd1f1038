// SPDX-License-Identifier: MIT
// The s6 interface as the program and the project's service both speak it:
// the two paths, the request address, the {"HeWeather6":[...]} envelope and
// the status words a service answers with instead of weather.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace s6 {

inline const QByteArray now_path = QByteArrayLiteral("/s6/weather/now");
inline const QByteArray forecast_path = QByteArrayLiteral("/s6/weather/forecast");

// The reply's top-level member: a list whose first element is the answer.
inline const QString envelope_member = QStringLiteral("HeWeather6");

// The two things a client may ask for, at now_path and forecast_path.
enum class Query { Now, Forecast };

enum class Status {
    Ok,
    Unknown_Location,
    Invalid_Key,
    No_Data,            // the service knows the place but has nothing for it now
    Unknown_Path,
    Method_Not_Allowed,
    // The service could not read the request at all.
    Bad_Request,
    Request_Too_Large,
    Version_Not_Supported,
};

// "ok", "unknown location", "invalid key", "no data for this location",
// "unknown path", "method not allowed", "bad request", "request too large",
// "HTTP version not supported".
const char *status_word(Status status);
std::optional<Status> status_from_word(const QString &word);

// <base><path>?location=<city>&key=<key>, the city percent-encoded so that
// nothing in it can add or change a parameter.
QString request_url(const QString &api_base, const QByteArray &path, const QString &city,
                    const QString &key);

// {"HeWeather6":[element]}, compact.
QByteArray envelope(const QJsonObject &element);
// {"HeWeather6":[{"status":"<word>"}]}
QByteArray status_body(Status status);

} // namespace s6

// The city as a query value: UTF-8, every byte outside RFC 3986's unreserved
// set written as %XX.
QString encode_city(const QString &name_str);
