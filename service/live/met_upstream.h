// SPDX-License-Identifier: MIT
// The live source's line to MET Norway, under MET's terms: a User-Agent that
// names this program, its version and a contact, or no request at all; no
// request for a place before the Expires of its last reply, and after it
// If-Modified-Since with that reply's Last-Modified (a 304 gives back what
// was kept); at most 20 requests a second; a 429 or 403 starts Upstream's
// refusal spell. Met_Terms is the rule alone, pure and handed the time;
// Met_Upstream makes the requests (docs/gateway-upstream.md).
#pragma once

#include "core/https_get.h"
#include "live/clocks.h"
#include "live/place.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <optional>

class Upstream;

// The contact the User-Agent names unless --contact says otherwise.
extern const char met_default_contact[];

// "zorvane-weather/1.0.0 (contact)". Nothing when the contact is empty or
// holds what a header comment cannot (a control character, "(", ")", "\\",
// anything beyond printable ASCII), or is over 200 characters.
std::optional<QByteArray> met_user_agent(const QString &contact);

class Met_Terms
{
public:
    static constexpr int max_requests_per_second = 20;
    // An Expires beyond this is taken as this: a broken date must not keep a
    // place's forecast from being asked for ever.
    static constexpr qint64 max_expiry_ms = 24 * 60 * 60 * 1000;
    // Places whose last reply is kept for a 304; beyond, the one kept
    // longest is dropped and its next request asks without If-Modified-Since.
    static constexpr int max_kept = 64;

    // The last reply for key still holds: no request before its Expires.
    bool holds(const QString &key, const Instant &now) const;
    // How long a request at now must wait to keep within the rate; 0: none.
    qint64 rate_wait_ms(const Instant &now) const;
    // The If-Modified-Since to send for key: the Last-Modified of the reply
    // kept for it, or empty.
    QByteArray if_modified_since(const QString &key) const;
    // The body kept for key, if any.
    std::optional<QByteArray> kept(const QString &key) const;

    // A request left at now.
    void sent(const Instant &now);
    // Its answer came at now: a 200 is kept with its validators, a 304
    // renews the kept one's Expires; nothing else changes what is kept.
    void answered(const QString &key, const Https_Get::Result &result, const Instant &now);

private:
    struct Kept
    {
        QByteArray body;
        QByteArray last_modified;
        Instant received;
        qint64 lifetime_ms = 0; // from received until its Expires
    };
    static qint64 lifetime_of(const Https_Get::Result &result, qint64 wall_now);

    QHash<QString, Kept> replies;
    QVector<qint64> recent; // steady times of the last requests sent, oldest first
};

struct Met_Settings
{
    // MET's API root: https and a host; requests go to
    // /weatherapi/locationforecast/2.0/compact.
    QUrl base{QStringLiteral("https://api.met.no")};
    QString contact = QString::fromLatin1(met_default_contact);
    Clocks clocks;
};

class Met_Upstream : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        // MET's body for the place: new, or the one kept (a 304, or a
        // request its Expires forbids). Empty: none to be had now.
        std::optional<QByteArray> body;
        // A request went out for it.
        bool asked = false;
    };
    using Done = std::function<void(const Answer &)>;

    Met_Upstream(Upstream &upstream, Met_Settings settings, QObject *parent = nullptr);

    // The place's forecast; done is called once, possibly at once.
    void fetch(const Gateway_Place &place, const Done &done);

    // Nothing is ever asked without the User-Agent: false when the contact
    // makes none.
    bool usable() const { return user_agent.has_value(); }
    const QUrl &base() const { return settings.base; }

signals:
    // MET answered 203: this version of its API is deprecated and will end
    // (its terms ask that this be logged). Once per run.
    void deprecated();

private:
    void send(const QString &key, const QUrl &url, const Done &done);

    Upstream &upstream;
    Met_Settings settings;
    std::optional<QByteArray> user_agent;
    Met_Terms terms;
    bool deprecation_said = false;
};
