// SPDX-License-Identifier: MIT
#include "server/http_reply.h"

// Builds replies and turns them into HTTP/1.1 bytes. json and plain_refusal fill in an Http_Reply,
// and reply_bytes puts the head from reply_head before its body. Every head announces that the
// connection closes, so one connection carries one reply.
Http_Reply Http_Reply::json(const QByteArray &body, int status)
{
    Http_Reply reply;
    reply.status = status;
    reply.body = body;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    return reply;
}

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray reply_head(const Http_Reply &reply, std::optional<qint64> length)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + reason_phrase(reply.status) + "\r\n";
    for (const auto &pair : reply.headers)
        head += pair.first + ": " + pair.second + "\r\n";
    // Without a length, the closing of the connection is what marks the end of the body.
    if (length)
        head += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

QByteArray reply_bytes(const Http_Reply &reply, bool head_only)
{
    // The length is that of the body even when head_only drops it, as HTTP allows for HEAD.
    const QByteArray head = reply_head(reply, reply.body.size());
    return head_only ? head : head + reply.body;
}

Http_Reply plain_refusal(int status)
{
    Http_Reply reply;
    reply.status = status;
    // For 404 the body is "Not Found" and a newline, 10 bytes.
    reply.body = reason_phrase(status) + '\n';
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain; charset=utf-8")));
    return reply;
}
