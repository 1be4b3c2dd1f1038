// SPDX-License-Identifier: MIT
// The live source's line to its upstreams (Open-Meteo, MET Norway): every
// upstream request goes through here. One network manager at a time,
// replaced after so many requests (Qt and OpenSSL keep what each connection
// made until the manager goes), connections opened ahead of requests, and a
// host that refuses for too many requests left alone for the time it states
// (docs/gateway-upstream.md). Knows nothing of places, caches or s6.
#pragma once

#include "core/https_get.h"
#include "live/clocks.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>

#include <functional>
#include <optional>

struct Upstream_Settings
{
    // When not empty, the upstream is trusted only if it chains to one of
    // these; otherwise the system's store decides.
    QList<QSslCertificate> ca;
    // Per upstream request, like the program's own.
    Fetch_Limits limits;
    // Both clocks for refusal spells (their age, live/clocks.h), the wall
    // clock for Retry-After dates; by default the system's.
    Clocks clocks;
};

// One HTTP-date in any of its three forms, as milliseconds since the epoch:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994". Nothing when it is none of them.
std::optional<qint64> http_date_ms(const QByteArray &value);

// How long a Retry-After value asks a client to wait, in milliseconds: a
// number of seconds, or an HTTP-date (IMF-fixdate, RFC 850 or asctime form)
// read against wall_now_ms, the clock's milliseconds since the epoch; a
// date already past waits 0. Nothing when the value is empty or unreadable.
std::optional<qint64> retry_after_ms(const QByteArray &value, qint64 wall_now_ms);

class Upstream : public QObject
{
    Q_OBJECT

public:
    // Upstream requests one manager makes before it is replaced at the next
    // moment none is in flight (twice as many: at once), which frees what
    // Qt and OpenSSL keep per connection made (peer certificates, sessions).
    static constexpr int requests_per_manager = 64;
    // A host that refuses for too many requests (HTTP 429, or 503 with
    // Retry-After) is asked nothing for the time it states, held within
    // these bounds; without one, for a minute, doubling with each refusal
    // in a row, up to an hour.
    static constexpr qint64 refusal_first_wait_ms = 60 * 1000;
    static constexpr qint64 refusal_max_wait_ms = 60 * 60 * 1000;
    static constexpr qint64 stated_wait_min_ms = 1000;
    static constexpr qint64 stated_wait_max_ms = 24 * 60 * 60 * 1000;

    using Done = std::function<void(const Https_Get::Result &)>;

    explicit Upstream(Upstream_Settings settings, QObject *parent = nullptr);
    // Requests still in flight end here, before the manager they use, and
    // never call back.
    ~Upstream() override;

    // One GET; done is called once, with however it ended.
    void fetch(const QUrl &url, const Done &done);

    // What one request adds to the rest: its own headers (one named like a
    // default replaces it), and whether a 403 is that host's refusal too, as
    // MET Norway answers a client it throttles.
    struct Extras
    {
        QList<QPair<QByteArray, QByteArray>> headers;
        bool forbidden_refuses = false;
    };
    void fetch(const QUrl &url, const Extras &extras, const Done &done);

    // The host of base refused for too many requests, and its time is not
    // up yet: ask it nothing.
    bool refusing(const QUrl &base) const;

    // Opens a TLS connection to each https host of bases now, with no
    // request on it, and again whenever the manager is replaced, so that a
    // user's first request pays only for itself.
    void keep_lines_warm(const QList<QUrl> &bases);

signals:
    // Each request as it leaves, and how it ended.
    void requested(const QUrl &url);
    void finished(const QUrl &url, bool ok);
    // A host refused for too many requests and is asked nothing until then
    // (UTC); once per spell of refusals.
    void refused(const QString &host, int http_status, const QDateTime &until);

private:
    // A host that refused: asked nothing for wait_ms from since, by age_ms
    // (a sleep counts); spells counts those in a row, with no other answer
    // from it between, for the wait that doubles.
    struct Host_Refusal
    {
        Instant since;
        qint64 wait_ms = 0;
        int spells = 0;
        bool over(const Instant &t) const { return age_ms(since, t) >= wait_ms; }
    };

    void note_refusal(const QUrl &url, const Https_Get::Result &result, bool forbidden_refuses);
    void request_ended(QNetworkAccessManager *manager);
    void renew_manager();
    void open_lines();

    Upstream_Settings settings;
    Https_Get::Options options; // the same for every request
    QNetworkAccessManager *nam = nullptr; // the current one, a child of this
    int nam_requests = 0;                  // requests made through it
    QHash<QNetworkAccessManager *, int> in_flight; // requests, by manager
    QList<QUrl> warm_bases;                // keep_lines_warm()'s
    QHash<QString, Host_Refusal> refusals; // host:port
};
