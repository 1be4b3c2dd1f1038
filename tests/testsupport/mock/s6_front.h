// SPDX-License-Identifier: MIT
// The service's s6 front, put together as the service program does: the s6
// endpoint with the fakes' test key over a source, on the service's HTTPS
// server with the test PKI's certificate, refusals in s6 shape.
#pragma once

#include "server/https_server.h"
#include "s6_endpoint.h"

class S6_Front
{
public:
    // source must outlive the front; listen with server.listen_loopback().
    explicit S6_Front(S6_Source &source, int refusal_delay_ms = 0);

    S6_Endpoint endpoint;
    Https_Server server; // after endpoint: it goes first, with its handler
};
