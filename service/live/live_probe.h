// SPDX-License-Identifier: MIT
// The live source's probe: whether Open-Meteo answers at all, decided at
// start-up by the launcher through the service's --probe. The verdict's
// words and exit codes are the hand-over's (core/handover.h).
#pragma once

#include "core/https_get.h"

#include <QString>

#include <functional>

class Upstream;
struct Open_Meteo_Urls;

// What a probe found: handover::Probe_Ok when both upstream services
// answered well-formed JSON in time; otherwise another handover::Probe_Exit,
// with the reason as one line that begins with handover::verdict_prefix.
struct Probe_Verdict
{
    int exit_code = 0;
    QString reason;
};

// The verdict on one upstream request of a probe.
Probe_Verdict probe_verdict(const Https_Get::Result &result);

// One search and one forecast (Beijing's), each of which must answer
// well-formed JSON within handover::probe_deadline_ms, whatever values it
// holds; the upstream's deadline must be that. done is called once, at the
// first failure or when both have passed.
void probe_live_source(Upstream &upstream, const Open_Meteo_Urls &urls,
                       const std::function<void(const Probe_Verdict &)> &done);
