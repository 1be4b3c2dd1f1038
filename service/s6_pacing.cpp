// SPDX-License-Identifier: MIT
#include "s6_pacing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

// Holds back replies without weather and lets the others through. The wrapper from
// paced_refusals() gives the inner handler a callback in place of respond, and that callback asks
// gives_weather() whether to send now or start a timer.
bool gives_weather(const Http_Reply &reply)
{
    if (reply.kind != Http_Reply::Kind::Whole || reply.status != 200)
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    // A body that is not JSON, or lacks the array, gives empty or undefined values down this
    // chain, so the comparison fails and the reply counts as a refusal.
    const QJsonValue element = doc.object().value(QLatin1String("HeWeather6")).toArray().at(0);
    return element.toObject().value(QLatin1String("status")).toString() == QLatin1String("ok");
}

Https_Server::Handler paced_refusals(Https_Server::Handler handler, int delay_ms, QObject *context)
{
    QPointer<QObject> guard(context);
    return [handler = std::move(handler), delay_ms, guard](const Http_Request &request,
                                                           const Https_Server::Respond &respond) {
        // Captured by value, because the handler may answer after this call has returned.
        handler(request, [delay_ms, guard, respond](const Http_Reply &reply) {
            if (delay_ms <= 0 || !guard || gives_weather(reply))
                return respond(reply);
            // If context is destroyed during the pause, the timer goes with it and respond is not
            // called.
            QTimer::singleShot(delay_ms, guard.data(), [respond, reply] { respond(reply); });
        });
    };
}
