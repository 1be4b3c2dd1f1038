// SPDX-License-Identifier: MIT
// What a source of weather gives the service's s6 endpoint, and how it is
// asked: the one interface between the endpoint and the sample data or the
// live source.
#pragma once

#include "core/s6_interface.h"

#include <QByteArray>
#include <QString>

#include <functional>

// What a source answers: weather (Ok and the whole s6 body), or another
// status, whose body the endpoint writes. The endpoint never reads a body.
struct S6_Answer
{
    s6::Status status = s6::Status::Ok;
    QByteArray body; // only with Ok

    static S6_Answer weather(const QByteArray &body) { return {s6::Status::Ok, body}; }
    static S6_Answer refusal(s6::Status status) { return {status, QByteArray()}; }
};

// Where the weather comes from.
class S6_Source
{
public:
    using Answer = std::function<void(const S6_Answer &)>;

    virtual ~S6_Source() = default;
    // Answers one request through answer, now or later, exactly once. The
    // location is trimmed, not empty and at most
    // S6_Endpoint::max_location_length characters.
    virtual void answer(s6::Query query, const QString &location, const Answer &answer) = 0;
};
