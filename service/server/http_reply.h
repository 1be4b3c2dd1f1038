// SPDX-License-Identifier: MIT
// A reply as the server sends it: status, headers and body, and its bytes on
// the wire.
#pragma once

#include "server/http_request.h"

#include <QByteArray>

#include <optional>

struct Http_Reply
{
    int status = 200;
    QByteArray body;
    Header_List headers; // sent as well as Content-Length and Connection

    static Http_Reply json(const QByteArray &body, int status = 200);
};

QByteArray reason_phrase(int status);

// The status line and headers, with Content-Length when a length is given
// and Connection: close, up to the empty line.
QByteArray reply_head(const Http_Reply &reply, std::optional<qint64> length);

// The whole reply as sent: the head, then the body unless the request was a
// HEAD.
QByteArray reply_bytes(const Http_Reply &reply, bool head_only);

// The server's own refusal when its owner sets none: the reason as plain text.
Http_Reply plain_refusal(int status);
