// SPDX-License-Identifier: MIT
#include "util/fetch.h"

// Runs one Https_Get over the caller's manager to its end and keeps only the body from its result.
std::optional<QByteArray> fetch_body(QNetworkAccessManager &nam, const QUrl &url,
                                     const Fetch_Limits &limits)
{
    Https_Get::Options options;
    options.limits = limits;
    Https_Get get(nam, url, options);
    const Https_Get::Result result = get.run();
    if (!result.complete())
        return std::nullopt;
    return result.body;
}
