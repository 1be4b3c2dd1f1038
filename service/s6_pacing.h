// SPDX-License-Identifier: MIT
// Pacing of the service's refusals. The program asks again at once after
// every failed update, so a reply that gives no weather, sent at once, makes
// the two spin against each other for as long as the window is open. Sent
// after a pause instead, it costs next to nothing while still coming well
// within the program's 15 s deadline.
#pragma once

#include "https_server.h"

#include <QObject>

// True for a reply that gives weather: HTTP 200 with an s6 body whose first
// element's status is "ok". Every other reply is a refusal.
bool gives_weather(const Http_Reply &reply);

// Wraps handler so that each refusal it makes is handed to respond delay_ms
// later, from a timer on context's thread; replies with weather go out at once.
// The event loop is never blocked. A client that has gone in the meantime
// leaves only the pending timer, which then does nothing. delay_ms 0 sends
// everything at once.
Https_Server::Handler paced_refusals(Https_Server::Handler handler, int delay_ms, QObject *context);
