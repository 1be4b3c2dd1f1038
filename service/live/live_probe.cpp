// SPDX-License-Identifier: MIT
#include "live/live_probe.h"

#include "core/handover.h"
#include "core/json_guard.h"
#include "live/open_meteo_urls.h"
#include "live/upstream.h"

#include <memory>

// Starts one search and one forecast request and turns their two results into a single verdict.
// Each result is judged on its own, in a fixed order: a timeout, a status outside 2xx, no status
// at all, and last whether the body parses as JSON. The two callbacks share a countdown and a
// decided flag, so the caller hears one verdict whichever reply comes first.
Probe_Verdict probe_verdict(const Https_Get::Result &result)
{
    using Outcome = Https_Get::Outcome;
    const auto verdict = [](int exit_code, const QString &text) {
        return Probe_Verdict{exit_code, QLatin1String(handover::verdict_prefix) + text};
    };
    if (result.outcome == Outcome::Timed_Out)
        return Probe_Verdict{handover::Probe_No_Answer, handover::no_answer_verdict()};
    const bool status_2xx = result.http_status >= 200 && result.http_status < 300;
    // A status line other than 2xx is an answer, whatever followed it.
    if (result.outcome != Outcome::Too_Big && result.http_status != 0 && !status_2xx)
        return verdict(handover::Probe_Http_Error,
                       QStringLiteral("answered with HTTP status %1").arg(result.http_status));
    if (result.http_status == 0) {
        // Qt's words for the error, kept to one line.
        QString why = result.error_text.simplified();
        // 157 characters and three dots make exactly 160, so a text of 160 stays whole and one of
        // 161 is cut.
        if (why.size() > 160)
            why = why.left(157) + QStringLiteral("...");
        return verdict(handover::Probe_No_Answer, QStringLiteral("could not be reached: %1").arg(why));
    }
    if (result.success() && parse_guarded(result.body))
        return Probe_Verdict{handover::Probe_Ok, QString()};
    // Too big, cut short, or not JSON.
    return verdict(handover::Probe_Not_Json, QStringLiteral("sent a reply that is not JSON"));
}

void probe_live_source(Upstream &upstream, const Open_Meteo_Urls &urls,
                       const std::function<void(const Probe_Verdict &)> &done)
{
    // The first failure decides; both must answer for a pass.
    auto left = std::make_shared<int>(2);
    auto decided = std::make_shared<bool>(false);
    const auto one_done = [left, decided, done](const Https_Get::Result &result) {
        --*left;
        if (*decided)
            return;
        const Probe_Verdict verdict = probe_verdict(result);
        // A pass while the other request is still open decides nothing; the second pass brings
        // left to 0 and reports. After a failure, decided keeps the later result from calling done
        // again.
        if (verdict.exit_code != 0 || *left == 0) {
            *decided = true;
            done(verdict);
        }
    };
    upstream.fetch(urls.search(QStringLiteral("beijing")), one_done);
    Gateway_Place beijing;
    beijing.name = QStringLiteral("北京");
    beijing.latitude = 39.9075;
    beijing.longitude = 116.39723;
    upstream.fetch(urls.forecast(beijing), one_done);
}
