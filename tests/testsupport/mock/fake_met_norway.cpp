// SPDX-License-Identifier: MIT
#include "mock/fake_met_norway.h"

#include "live/upstream.h"
#include "server/pem_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

namespace {

// Answers forecast requests over HTTPS on loopback from settings a test can change between
// requests. The server's handler records each request, shows it to the optional hook, then sends
// what reply_to returns. reply_to checks the request itself first, then the mode, then
// If-Modified-Since, and builds a forecast only when all of these let it through. For that,
// met_series lays out the time steps and asks the weather function for each one, and
// met_compact_body turns the steps into JSON.
QJsonObject period(const QString &symbol, const QJsonObject &details)
{
    return QJsonObject{{QStringLiteral("summary"), QJsonObject{{QStringLiteral("symbol_code"), symbol}}},
                       {QStringLiteral("details"), details}};
}

// The hour is read from the time as given, which is UTC when met_series calls this: 00:00 gives 20
// degrees, 23:00 gives -3. max_6h and min_6h stay unset, so the default replies carry no six-hour
// extremes.
Met_Step default_weather(const QDateTime &time)
{
    Met_Step step;
    step.time = time;
    step.temperature = 20 - time.time().hour();
    step.wind_speed = 4.0;
    step.wind_from = 200;
    step.symbol_1h = QStringLiteral("lightrain");
    step.symbol_6h = QStringLiteral("rain");
    return step;
}

} // namespace

QByteArray met_compact_body(const QVector<Met_Step> &steps, const QDateTime &updated_at)
{
    QJsonArray series;
    for (const Met_Step &step : steps) {
        QJsonObject data{
            {QStringLiteral("instant"),
             QJsonObject{{QStringLiteral("details"),
                          QJsonObject{{QStringLiteral("air_pressure_at_sea_level"), 1013.2},
                                      {QStringLiteral("air_temperature"), step.temperature},
                                      {QStringLiteral("cloud_area_fraction"), 75.0},
                                      {QStringLiteral("relative_humidity"), 80.1},
                                      {QStringLiteral("wind_from_direction"), step.wind_from},
                                      {QStringLiteral("wind_speed"), step.wind_speed}}}}}};
        // An empty symbol leaves out the whole member, so a client meets a missing period and not
        // one with an empty code.
        if (!step.symbol_1h.isEmpty())
            data.insert(QStringLiteral("next_1_hours"),
                        period(step.symbol_1h, {{QStringLiteral("precipitation_amount"), 0.3}}));
        // symbol_6h decides for the 12-hour period too. A max_6h or min_6h set on a step without
        // this symbol is not sent.
        if (!step.symbol_6h.isEmpty()) {
            QJsonObject details{{QStringLiteral("precipitation_amount"), 1.2}};
            if (step.max_6h)
                details.insert(QStringLiteral("air_temperature_max"), *step.max_6h);
            if (step.min_6h)
                details.insert(QStringLiteral("air_temperature_min"), *step.min_6h);
            data.insert(QStringLiteral("next_6_hours"), period(step.symbol_6h, details));
            // The 12-hour period reuses the 6-hour symbol and has an empty details object.
            data.insert(QStringLiteral("next_12_hours"), period(step.symbol_6h, {}));
        }
        // The Z in the pattern is plain text and converts nothing, so toUTC() has to come first or
        // a local time would be labelled as UTC.
        series.append(QJsonObject{
            {QStringLiteral("time"), step.time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))},
            {QStringLiteral("data"), data}});
    }
    const QJsonObject units{{QStringLiteral("air_pressure_at_sea_level"), QStringLiteral("hPa")},
                            {QStringLiteral("air_temperature"), QStringLiteral("celsius")},
                            {QStringLiteral("air_temperature_max"), QStringLiteral("celsius")},
                            {QStringLiteral("air_temperature_min"), QStringLiteral("celsius")},
                            {QStringLiteral("cloud_area_fraction"), QStringLiteral("%")},
                            {QStringLiteral("precipitation_amount"), QStringLiteral("mm")},
                            {QStringLiteral("relative_humidity"), QStringLiteral("%")},
                            {QStringLiteral("wind_from_direction"), QStringLiteral("degrees")},
                            {QStringLiteral("wind_speed"), QStringLiteral("m/s")}};
    // The point is fixed, longitude before latitude as GeoJSON orders them; it does not follow the
    // place a request asked for.
    const QJsonObject reply{
        {QStringLiteral("type"), QStringLiteral("Feature")},
        {QStringLiteral("geometry"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("Point")},
                     {QStringLiteral("coordinates"), QJsonArray{116.3972, 39.9075, 44}}}},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("meta"),
                      QJsonObject{{QStringLiteral("updated_at"),
                                   updated_at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))},
                                  {QStringLiteral("units"), units}}},
                     {QStringLiteral("timeseries"), series}}}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// At 09:20 on day 0 the steps start at 09:00 and run hourly until day 2 at 21:00. From there they
// go to day 3 at 00:00 and on by six hours; the end is day 9 at 09:00, so the last step is day 9
// at 06:00.
QVector<Met_Step> met_series(const QDateTime &now_utc,
                             const std::function<Met_Step(const QDateTime &)> &weather)
{
    QDateTime at = now_utc.toUTC();
    // Dropping the minutes puts each step on a full hour, which the jump to a multiple of six
    // below relies on.
    at.setTime(QTime(at.time().hour(), 0));
    const QDateTime hourly_until = at.addSecs(60 * 3600);
    const QDateTime end = at.addDays(9);
    QVector<Met_Step> steps;
    while (at <= end) {
        Met_Step step = weather(at);
        // Overwrites whatever time the weather function set, so that function may leave it empty.
        step.time = at;
        const bool hourly = at < hourly_until;
        if (!hourly)
            step.symbol_1h.clear(); // MET's 6-hourly part has no next hour
        // A six-hour period that would run past the end is left out: with the end at 09:00, the
        // step at 00:00 keeps its symbol and the one at 06:00 loses it.
        if (at.addSecs(6 * 3600) > end)
            step.symbol_6h.clear();
        steps.append(step);
        // Outside the hourly part the step goes to the next multiple of six: 21:00 moves 3 hours
        // to 00:00, and 00:00 moves a full 6. It is never zero, so the loop ends.
        if (hourly)
            at = at.addSecs(3600);
        else
            at = at.addSecs(3600 * (6 - at.time().hour() % 6));
    }
    return steps;
}

// The C locale keeps day and month names English on any system. GMT is quoted text, so the time
// must be made in UTC; milliseconds are dropped.
QByteArray http_date(qint64 ms_since_epoch)
{
    return QLocale::c()
        .toString(QDateTime::fromMSecsSinceEpoch(ms_since_epoch, Qt::UTC),
                  QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
        .toLatin1();
}

// The handler uses members that are set up after the base class. This works because it runs only
// for requests, and listening starts last, in the body.
Fake_Met_Norway::Fake_Met_Norway(const Server_Files &files, std::function<qint64()> wall_in)
    : Scripted_Server(load_certificate(files.cert), load_private_key(files.key),
                      [this](const Http_Request &request, const Respond &respond) {
                          // Recorded before the hook runs, so the hook already finds this request
                          // in received.
                          received.append(request);
                          if (on_request)
                              on_request(request);
                          respond(reply_to(request));
                      })
    , weather(default_weather)
    , wall(std::move(wall_in))
{
    listen_loopback();
}

Server_Files Fake_Met_Norway::upstream_files()
{
    return Server_Files{test_pki().upstream_cert, test_pki().upstream_key};
}

namespace {

// Counts digits in the text, not in the value: "39.9075" has 7 - 2 - 1 = 4 and passes, "39.90750"
// has 5 and fails. Text that is no number, empty text included, fails too.
bool four_decimals_at_most(const QString &value)
{
    const int point = value.indexOf(QLatin1Char('.'));
    bool ok = false;
    value.toDouble(&ok);
    return ok && (point < 0 || value.size() - point - 1 <= 4);
}

} // namespace

// The path, User-Agent and decimals are checked before the mode, so a malformed request gets its
// own error even while the mode is Stall. The clock is read once, so the headers and the series
// agree on the time.
Scripted_Reply Fake_Met_Norway::reply_to(const Http_Request &request)
{
    const qint64 now = wall();
    // Taking off the remainder of an hour in milliseconds turns 09:20 into 09:00.
    const qint64 modified = modified_at ? *modified_at : now - now % (3600 * 1000);
    Scripted_Reply reply;
    if (request.path != "/weatherapi/locationforecast/2.0/compact")
        return Http_Reply::json(R"({"error":"Not Found"})", 404);
    if (request.header("User-Agent").trimmed().isEmpty())
        return Http_Reply::json(R"({"error":"Forbidden: identify yourself in User-Agent"})", 403);
    if (!four_decimals_at_most(request.query_value(QStringLiteral("lat")))
        || !four_decimals_at_most(request.query_value(QStringLiteral("lon"))))
        return Http_Reply::json(R"({"error":"Bad Request: at most 4 decimals"})", 400);
    // Healthy and Deprecated go on to the forecast; the other modes answer here.
    switch (mode) {
    case Mode::Healthy:
    case Mode::Deprecated: break;
    case Mode::Too_Many: return Http_Reply::json(R"({"error":"Too Many Requests"})", 429);
    case Mode::Forbidden: return Http_Reply::json(R"({"error":"Forbidden"})", 403);
    case Mode::Failing: return Http_Reply::json(R"({"error":"Internal Server Error"})", 500);
    case Mode::Stall: reply.kind = Scripted_Reply::Kind::Stall; return reply;
    }
    const Header_List validators = {
        {"Date", http_date(now)},
        {"Expires", http_date(now + expires_in_ms)},
        {"Last-Modified", http_date(modified)},
    };
    const std::optional<qint64> since = http_date_ms(request.header("If-Modified-Since"));
    // With the default, a forecast fetched at 09:20 has Last-Modified 09:00. Sent back at 09:50 it
    // gets a 304; at 10:05 modified is 10:00 and the answer is a full one. Without a usable date
    // the answer is full as well.
    if (since && *since >= modified) {
        ++not_modified;
        reply.status = 304;
        reply.headers = validators;
        return reply;
    }
    reply = Http_Reply::json(met_compact_body(
        met_series(QDateTime::fromMSecsSinceEpoch(now, Qt::UTC), weather),
        QDateTime::fromMSecsSinceEpoch(modified, Qt::UTC)));
    reply.headers += validators;
    // Only a full forecast becomes a 203; a 304 has already been returned above.
    if (mode == Mode::Deprecated)
        reply.status = 203;
    return reply;
}
