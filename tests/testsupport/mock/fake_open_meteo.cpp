// SPDX-License-Identifier: MIT
#include "mock/fake_open_meteo.h"

#include "server/pem_files.h"
#include "util/test_data.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTimeZone>
#include <QTimer>

#include <limits>

namespace {

// Answers place searches and forecasts over HTTPS on loopback from stored fixtures or a test's
// overrides. The server's handler first updates the records behind the counting methods, then runs
// the hook, then lets reply_to choose an answer by path and by that endpoint's mode. A whole reply
// may then be re-laid out, split into chunks and delayed, in that order. When wall_clock is set,
// open_meteo_forecast_at moves the fixture's dates to that clock before the reply is sent.
QByteArray pretty_escaped(const QByteArray &json)
{
    const QString text
        = QString::fromUtf8(QJsonDocument::fromJson(json).toJson(QJsonDocument::Indented));
    QByteArray out;
    for (QChar c : text) {
        if (c.unicode() < 0x80)
            out += char(c.unicode());
        else
            out += QByteArray("\\u") + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    }
    return out;
}

// Frames the body as HTTP/1.1 chunks of at most 100 bytes, sizes in hex: 250 bytes become chunks
// headed 64, 64 and 32, then the closing 0. The length is not announced, since Content-Length must
// not go with chunked encoding.
Scripted_Reply chunked(const Scripted_Reply &whole)
{
    Scripted_Reply reply = whole;
    reply.kind = Scripted_Reply::Kind::Stream;
    reply.announce_length = false;
    reply.headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
    reply.body.clear();
    for (int at = 0; at < whole.body.size(); at += 100) {
        const QByteArray piece = whole.body.mid(at, 100);
        reply.body += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    // The zero chunk tells the client the body is complete; an empty body consists of this alone.
    reply.body += "0\r\n\r\n";
    // Counts the framed bytes, size lines included, not those of the original body.
    reply.stream_bytes = reply.body.size();
    return reply;
}

} // namespace

// Only the zone members, current.time and the daily arrays are made anew; all else, the current
// weather values included, stays the fixture's.
QByteArray open_meteo_forecast_at(const QByteArray &fixture, qint64 wall_ms, const QByteArray &zone_id,
                                  int days)
{
    QJsonObject reply = QJsonDocument::fromJson(fixture).object();
    const QTimeZone zone(zone_id);
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(wall_ms, QTimeZone::utc());
    // The offset is the one in force at wall_ms, so daylight saving time follows the clock given.
    const int offset = zone.offsetFromUtc(utc);
    reply.insert(QStringLiteral("timezone"), QString::fromLatin1(zone_id));
    reply.insert(QStringLiteral("utc_offset_seconds"), offset);
    reply.insert(QStringLiteral("timezone_abbreviation"), zone.abbreviation(utc));

    const QDateTime local = utc.toOffsetFromUtc(offset);
    // Integer division cuts to the quarter: minute 52 gives 52 / 15 * 15 = 45.
    const QTime quarter(local.time().hour(), local.time().minute() / 15 * 15);
    QJsonObject current = reply.value(QLatin1String("current")).toObject();
    current.insert(QStringLiteral("time"),
                   local.date().toString(Qt::ISODate) + QLatin1Char('T') + quarter.toString(QStringLiteral("HH:mm")));
    reply.insert(QStringLiteral("current"), current);

    // Integer division, as Open-Meteo's: toward zero.
    const QDate first = utc.addSecs(offset / 3600 * 3600).date();
    const QJsonObject given = reply.value(QLatin1String("daily")).toObject();
    QJsonObject daily;
    // Goes by the fixture's own keys, so a daily member added to the fixture is carried over
    // without a change here.
    for (auto it = given.constBegin(); it != given.constEnd(); ++it) {
        const QJsonArray values = it.value().toArray();
        QJsonArray made;
        for (int day = 0; day < days; ++day) {
            // Dates are counted from the first day, other values repeat: with seven values, day 7
            // takes value 0 again. Their number is the divisor, so each of these members must be a
            // non-empty array.
            if (it.key() == QLatin1String("time"))
                made.append(first.addDays(day).toString(Qt::ISODate));
            else
                made.append(values.at(day % values.size()));
        }
        daily.insert(it.key(), made);
    }
    reply.insert(QStringLiteral("daily"), daily);
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

Fake_Open_Meteo::Fake_Open_Meteo(const Server_Files &files, std::function<qint64()> clock)
    : Scripted_Server(load_certificate(files.cert), load_private_key(files.key),
                      [this](const Http_Request &request, const Respond &respond) {
                          received.append(request);
                          // Plain clock would name the constructor's parameter, which is moved
                          // into the member; this-> reaches the member.
                          asked_at[request.path].append(this->clock());
                          ++per_host[request.header("Host")];
                          // Runs before the reply is chosen, so the hook can still change the
                          // modes or overrides for this very request.
                          if (on_request)
                              on_request(request);
                          Scripted_Reply reply = reply_to(request);
                          // Stalled and cut-off replies skip both reshaping steps. Escaping must
                          // come before chunking, which frames the final bytes and makes the reply
                          // a stream.
                          if (reply.kind == Scripted_Reply::Kind::Whole && layout == Layout::Pretty_Escaped)
                              reply.body = pretty_escaped(reply.body);
                          if (reply.kind == Scripted_Reply::Kind::Whole && transfer == Transfer::Chunked)
                              reply = chunked(reply);
                          // The reply is captured by value, so settings changed during the wait do
                          // not alter it. With this as context, the timer does not fire once the
                          // server is destroyed.
                          if (delay_ms > 0)
                              QTimer::singleShot(delay_ms, this, [respond, reply] { respond(reply); });
                          else
                              respond(reply);
                      })
    , clock(std::move(clock))
{
    listen_loopback();
}

Server_Files Fake_Open_Meteo::upstream_files()
{
    return Server_Files{test_pki().upstream_cert, test_pki().upstream_key};
}

// Requests at 0, 300 and 500 give 200. With fewer than two requests it returns the largest qint64,
// so a check for a minimum gap passes; check the count as well.
qint64 Fake_Open_Meteo::min_gap(const QByteArray &path) const
{
    const QList<qint64> times = asked_at.value(path);
    qint64 gap = std::numeric_limits<qint64>::max();
    for (int i = 1; i < times.size(); ++i)
        gap = std::min(gap, times[i] - times[i - 1]);
    return gap;
}

// accepted is not reset, so a test that counts connections compares it with an earlier reading.
void Fake_Open_Meteo::clear_counts()
{
    received.clear();
    asked_at.clear();
    per_host.clear();
}

// The search goes through all descendants, so sockets owned by objects below the server are found
// too.
int Fake_Open_Meteo::encrypted_now() const
{
    int count = 0;
    for (const QSslSocket *socket : findChildren<QSslSocket *>())
        count += socket->isEncrypted() ? 1 : 0;
    return count;
}

void Fake_Open_Meteo::incomingConnection(qintptr descriptor)
{
    // Counted before the base class takes the connection, so one whose handshake later fails is
    // included.
    ++accepted;
    Scripted_Server::incomingConnection(descriptor);
}

// Each endpoint follows its own mode, so the search can stay healthy while the forecast fails.
// Other paths get a 404 in any mode.
Scripted_Reply Fake_Open_Meteo::reply_to(const Http_Request &request) const
{
    const bool search = request.path == "/v1/search";
    if (!search && request.path != "/v1/forecast")
        return Http_Reply::json(R"({"error":true,"reason":"Not Found"})", 404);
    Scripted_Reply reply;
    switch (search ? search_mode : forecast_mode) {
    case Mode::Healthy: return search ? search_reply(request) : forecast_reply(request);
    case Mode::No_Results: return Http_Reply::json(open_meteo_fixture("search_none.json"));
    case Mode::Failing:
        return Http_Reply::json(R"({"error":true,"reason":"Internal Server Error"})", 500);
    case Mode::Error_400: return Http_Reply::json(open_meteo_fixture("error_400.json"), 400);
    case Mode::Not_Json: return Http_Reply::json("<html>Bad Gateway</html>");
    case Mode::Stall: reply.kind = Scripted_Reply::Kind::Stall; return reply;
    // The wrapper adds 10 bytes to 1 MiB of padding. The body is valid JSON, so only its size
    // gives a reason to refuse it.
    case Mode::Oversize:
        return Http_Reply::json("{\"pad\":\"" + QByteArray(1024 * 1024, 'x') + "\"}");
    case Mode::Truncated:
        reply = forecast_reply(request);
        // Only the kind changes; the body stays complete, so the server knows the full length it
        // cuts short.
        reply.kind = Scripted_Reply::Kind::Close_Mid_Body;
        return reply;
    case Mode::Empty_Forecast: return Http_Reply::json(R"({"latitude":31.25,"longitude":121.5})");
    case Mode::Too_Many:
    case Mode::Unavailable: {
        const bool too_many = (search ? search_mode : forecast_mode) == Mode::Too_Many;
        Http_Reply refusal = too_many
            ? Http_Reply::json(R"({"error":true,"reason":"Minutely API request limit exceeded. )"
                               R"(Please try again in one minute."})", 429)
            : Http_Reply::json(R"({"error":true,"reason":"Service Unavailable"})", 503);
        if (!retry_after.isEmpty())
            refusal.headers.append(qMakePair(QByteArray("Retry-After"), retry_after));
        return refusal;
    }
    }
    // Each mode above returns, so this is reached only with a value outside the enum.
    return reply;
}

// search_override wins over places, and both win over the table of names.
Http_Reply Fake_Open_Meteo::search_reply(const Http_Request &request) const
{
    if (!search_override.isEmpty())
        return Http_Reply::json(search_override);
    if (places == Places::Beijing_Everywhere)
        return Http_Reply::json(open_meteo_fixture("search_beijing.json"));
    // Each name in either script gets the reply Open-Meteo gives in its
    // language; for 北京 that is two hamlets first and the capital after.
    static const QHash<QString, const char *> replies = {
        {QStringLiteral("shanghai"), "search_shanghai.json"},
        {QStringLiteral("上海"), "search_shanghai.json"},
        {QStringLiteral("beijing"), "search_beijing.json"},
        {QStringLiteral("北京"), "search_beijing.json"},
        {QStringLiteral("jining"), "search_jining.json"},
        {QStringLiteral("xian"), "search_xian.json"},
        {QStringLiteral("香港"), "search_hong_kong.json"},
        {QStringLiteral("hong kong"), "search_hong_kong_latin.json"},
        {QStringLiteral("paris"), "search_paris.json"},
        {QStringLiteral("springfield"), "search_springfield_en.json"},
    };
    // Case folding lets "Beijing" and "BEIJING" find the same entry, so keys in the table must be
    // written in folded form. A name not listed gets the empty result, not an error.
    const QString name = request.query_value(QStringLiteral("name")).toCaseFolded();
    return Http_Reply::json(open_meteo_fixture(replies.value(name, "search_none.json")));
}

// Places are told apart by the latitude's text alone: "31.2222" matches, "31.22220" does not, and
// the longitude is not looked at.
Http_Reply Fake_Open_Meteo::forecast_reply(const Http_Request &request) const
{
    if (!forecast_override.isEmpty())
        return Http_Reply::json(forecast_override);
    const QString latitude = request.query_value(QStringLiteral("latitude"));
    const QByteArray fixture = open_meteo_fixture(
        places != Places::Beijing_Everywhere && latitude == QLatin1String("31.2222")
            ? "forecast_shanghai.json"
            : "forecast_beijing.json");
    if (wall_clock) {
        // With a wall clock, zones decides which places exist, and a latitude missing there gets
        // the 400.
        const QByteArray zone = places == Places::Beijing_Everywhere ? QByteArray("Asia/Shanghai")
                                                                     : zones.value(latitude);
        if (zone.isEmpty())
            return Http_Reply::json(R"({"error":true,"reason":"Latitude must be in range"})", 400);
        // A forecast_days that is missing or no number leaves given false and yields 7 days; a 0
        // that was asked for stays 0.
        bool given = false;
        const int days = request.query_value(QStringLiteral("forecast_days")).toInt(&given);
        return Http_Reply::json(open_meteo_forecast_at(fixture, wall_clock(), zone, given ? days : 7));
    }
    // Without a wall clock zones is not consulted, so a place added there is still refused here.
    if (places == Places::Beijing_Everywhere || latitude == QLatin1String("31.2222")
        || latitude == QLatin1String("39.9075"))
        return Http_Reply::json(fixture);
    return Http_Reply::json(R"({"error":true,"reason":"Latitude must be in range"})", 400);
}
