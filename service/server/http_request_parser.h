// SPDX-License-Identifier: MIT
// Reading a request head, strictly (RFC 9112), from the bytes received so
// far. Pure: no sockets, no Qt network.
#pragma once

#include "server/http_request.h"

#include <QByteArray>

// The longest head a client may send, the request line and fields together.
constexpr int max_request_head_bytes = 8 * 1024;

// What has arrived so far is either not yet a whole head, a request, or
// refused with a status. A HEAD request is handed on as the GET it mirrors;
// the server drops the body from the reply.
struct Head_Reading
{
    enum class Outcome { Incomplete, Request, Refused };
    Outcome outcome = Outcome::Incomplete;
    int status = 0;         // when refused: 400, 431 or 505
    bool head_only = false; // the client asked with HEAD
    Http_Request request;
};
Head_Reading read_request_head(const QByteArray &received);
