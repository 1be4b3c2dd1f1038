// SPDX-License-Identifier: MIT
// libFuzzer target: raw bytes through the request-head reader, as a
// connection hands it what has arrived so far, with what must hold of any
// answer it gives.
#include "server/http_request_parser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0; // a connection stops at the head limit long before
    const QByteArray received(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const Head_Reading reading = read_request_head(received);
    switch (reading.outcome) {
    case Head_Reading::Outcome::Incomplete:
        // Waiting is only allowed within the limit.
        if (received.size() > max_request_head_bytes + 3 || reading.status != 0)
            __builtin_trap();
        break;
    case Head_Reading::Outcome::Refused:
        if (reading.status != 400 && reading.status != 431 && reading.status != 505)
            __builtin_trap();
        break;
    case Head_Reading::Outcome::Request: {
        const Http_Request &request = reading.request;
        if (request.method.isEmpty() || !is_clean_query(request.query))
            __builtin_trap();
        if (reading.head_only && request.method != "GET")
            __builtin_trap();
        for (const auto &field : request.headers) {
            if (field.first.isEmpty() || field.first.contains(' ') || field.first.contains('\t'))
                __builtin_trap();
        }
        // The head ends at its empty line: what follows changes nothing.
        const Head_Reading again = read_request_head(received + "\r\nX\n\r");
        if (again.outcome != reading.outcome || again.request.path != request.path
            || again.request.query != request.query || again.request.headers != request.headers)
            __builtin_trap();
        request.query_value(QStringLiteral("location"));
        break;
    }
    }
    return 0;
}
