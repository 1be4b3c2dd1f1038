// SPDX-License-Identifier: MIT
#include "core/s6_interface.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace s6 {

namespace {
// One row ties a status to its word, and both lookups below scan the same table. A new Status
// needs a row here, or status_word() returns an empty string for it.
struct Word
{
    Status status;
    const char *text;
};
constexpr Word words[] = {
    {Status::Ok, "ok"},
    {Status::Unknown_Location, "unknown location"},
    {Status::Invalid_Key, "invalid key"},
    {Status::No_Data, "no data for this location"},
    {Status::Unknown_Path, "unknown path"},
    {Status::Method_Not_Allowed, "method not allowed"},
    {Status::Bad_Request, "bad request"},
    {Status::Request_Too_Large, "request too large"},
    {Status::Version_Not_Supported, "HTTP version not supported"},
};
} // namespace

const char *status_word(Status status)
{
    for (const Word &word : words) {
        if (word.status == status)
            return word.text;
    }
    return "";
}

// The match is exact and case-sensitive: "ok" gives Status::Ok, "OK" gives nothing.
std::optional<Status> status_from_word(const QString &word)
{
    for (const Word &known : words) {
        if (word == QLatin1String(known.text))
            return known.status;
    }
    return std::nullopt;
}

// Only the city is encoded. api_base and key are inserted as given, and path brings its own
// leading slash, so a base ending in "/" would double it.
QString request_url(const QString &api_base, const QByteArray &path, const QString &city,
                    const QString &key)
{
    return api_base + QString::fromLatin1(path) + QStringLiteral("?location=") + encode_city(city)
        + QStringLiteral("&key=") + key;
}

QByteArray envelope(const QJsonObject &element)
{
    QJsonObject top;
    top.insert(envelope_member, QJsonArray{element});
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

QByteArray status_body(Status status)
{
    return envelope(QJsonObject{{QStringLiteral("status"), QLatin1String(status_word(status))}});
}

} // namespace s6

// The encoded bytes are plain ASCII, so fromLatin1() loses nothing. "北京" becomes
// "%E5%8C%97%E4%BA%AC" and "&" becomes "%26".
QString encode_city(const QString &name_str)
{
    return QString::fromLatin1(name_str.toUtf8().toPercentEncoding());
}
