// SPDX-License-Identifier: MIT
#include "live/met_upstream.h"

#include "live/met_norway.h"
#include "live/upstream.h"

#include <QTimer>

#include <algorithm>
#include <utility>

// Asks MET for forecasts within its terms and hands back a new reply or the kept one. A fetch
// passes its checks in order: without a User-Agent it answers empty, an unexpired reply is
// returned without a request, a refusal spell answers empty, and a full rate window puts it off on
// a timer. Only then is a request counted and sent. The result goes to Met_Terms before the caller
// is answered, because a 304 takes its body from there. The forecast URL is the key throughout.
const char met_default_contact[] = "maintainers@zorvane.invalid";

std::optional<QByteArray> met_user_agent(const QString &contact)
{
    const QString text = contact.trimmed();
    if (text.isEmpty() || text.size() > 200)
        return std::nullopt;
    // The contact is placed inside parentheses, so a bracket or backslash of its own would upset
    // the comment's bounds. Limiting it to printable ASCII also makes toLatin1 below lossless.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('(')
            || c == QLatin1Char(')') || c == QLatin1Char('\\'))
            return std::nullopt;
    }
    return QByteArray("zorvane-weather/" WEATHER_VERSION " (") + text.toLatin1() + ')';
}

// ------------------------------------------------------------------ terms

qint64 Met_Terms::lifetime_of(const Https_Get::Result &result, qint64 wall_now)
{
    // As an HTTP cache reckons it: Expires less the server's own Date, so
    // that a clock of ours off from MET's changes nothing.
    const std::optional<qint64> expires = http_date_ms(result.header("Expires"));
    if (!expires)
        return 0;
    const std::optional<qint64> date = http_date_ms(result.header("Date"));
    // With Expires at 12:30 and Date at 12:00 the lifetime is 30 minutes, whatever our clock says.
    // An Expires before Date gives 0: the reply is kept for a 304 but does not hold off the next
    // request.
    return qBound<qint64>(0, *expires - (date ? *date : wall_now), max_expiry_ms);
}

bool Met_Terms::holds(const QString &key, const Instant &now) const
{
    const auto found = replies.constFind(key);
    return found != replies.constEnd() && age_ms(found->received, now) < found->lifetime_ms;
}

qint64 Met_Terms::rate_wait_ms(const Instant &now) const
{
    if (recent.size() < max_requests_per_second)
        return 0;
    // The list holds at most the last 20 sends, so its first entry is the one that must leave the
    // one-second window. If that was sent at 5000 and it is now 5400, the wait is 600 ms.
    return std::max<qint64>(0, recent.constFirst() + 1000 - now.steady_ms);
}

QByteArray Met_Terms::if_modified_since(const QString &key) const
{
    return replies.value(key).last_modified;
}

std::optional<QByteArray> Met_Terms::kept(const QString &key) const
{
    const auto found = replies.constFind(key);
    if (found == replies.constEnd())
        return std::nullopt;
    return found->body;
}

void Met_Terms::sent(const Instant &now)
{
    recent.append(now.steady_ms);
    while (recent.size() > max_requests_per_second)
        recent.removeFirst();
}

void Met_Terms::answered(const QString &key, const Https_Get::Result &result, const Instant &now)
{
    if (!result.complete())
        return;
    if (result.http_status == 304) {
        const auto found = replies.find(key);
        if (found == replies.end())
            return;
        // The body stays and its age starts again from now, with the lifetime taken from the 304's
        // own headers.
        found->received = now;
        found->lifetime_ms = lifetime_of(result, now.wall_ms);
        const QByteArray last_modified = result.header("Last-Modified");
        if (!last_modified.isEmpty())
            found->last_modified = last_modified;
        return;
    }
    if (!result.success())
        return;
    // Room is made only for a new key; a fresh reply for a known place replaces its old one and
    // pushes nothing out.
    if (!replies.contains(key) && replies.size() >= max_kept) {
        auto oldest = replies.begin();
        for (auto it = replies.begin(); it != replies.end(); ++it) {
            if (it->received.steady_ms < oldest->received.steady_ms)
                oldest = it;
        }
        replies.erase(oldest);
    }
    replies.insert(key, Kept{result.body, result.header("Last-Modified"), now,
                             lifetime_of(result, now.wall_ms)});
}

// --------------------------------------------------------------- upstream

Met_Upstream::Met_Upstream(Upstream &upstream, Met_Settings settings_in, QObject *parent)
    : QObject(parent), upstream(upstream), settings(std::move(settings_in)),
      user_agent(met_user_agent(settings.contact))
{
    settings.clocks = settings.clocks.with_defaults();
}

void Met_Upstream::fetch(const Gateway_Place &place, const Done &done)
{
    if (!user_agent)
        return done(Answer{});
    const QUrl url = met_forecast_url(settings.base, place);
    const QString key = url.toString();
    const Instant now = settings.clocks.now();
    if (terms.holds(key, now))
        return done(Answer{terms.kept(key), false});
    if (upstream.refusing(settings.base))
        return done(Answer{});
    const qint64 wait = terms.rate_wait_ms(now);
    if (wait > 0) {
        // Asked again then, since another request may have taken the slot
        // or brought this place's reply meanwhile.
        QTimer::singleShot(int(wait), this, [this, place, done] { fetch(place, done); });
        return;
    }
    send(key, url, done);
}

void Met_Upstream::send(const QString &key, const QUrl &url, const Done &done)
{
    terms.sent(settings.clocks.now());
    Upstream::Extras extras;
    // The dereference relies on fetch having turned back when there is no User-Agent.
    extras.headers.append(qMakePair(QByteArray("User-Agent"), *user_agent));
    const QByteArray since = terms.if_modified_since(key);
    if (!since.isEmpty())
        extras.headers.append(qMakePair(QByteArray("If-Modified-Since"), since));
    extras.forbidden_refuses = true;
    upstream.fetch(url, extras, [this, key, done](const Https_Get::Result &result) {
        terms.answered(key, result, settings.clocks.now());
        if (result.complete() && result.http_status == 203 && !deprecation_said) {
            deprecation_said = true;
            emit deprecated();
        }
        Answer answer;
        answer.asked = true;
        // The kept reply may have been dropped while the request was under way; the body is then
        // empty although asked is true.
        if (result.complete() && result.http_status == 304)
            answer.body = terms.kept(key);
        else if (result.success())
            answer.body = result.body;
        done(answer);
    });
}
