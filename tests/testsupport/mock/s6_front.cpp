// SPDX-License-Identifier: MIT
#include "mock/s6_front.h"

#include "server/pem_files.h"
#include "util/test_pki.h"

// Wires the endpoint's handler into the server, so the endpoint must be built first, as the member
// order ensures.
S6_Front::S6_Front(S6_Source &source, int refusal_delay_ms)
    : endpoint(test_key(), source, refusal_delay_ms),
      server(load_certificate(test_pki().server_cert), load_private_key(test_pki().server_key),
             endpoint.handler())
{
    server.set_refusal_reply(s6_protocol_refusal);
}
