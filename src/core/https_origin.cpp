// SPDX-License-Identifier: MIT
#include "core/https_origin.h"

#include <QUrl>

// Rejects spaces, control characters, non-ASCII and backslashes in the raw text before QUrl parses
// it strictly, then checks each part. A bare "?" or "#" is refused too, since hasQuery() and
// hasFragment() count empty ones.
bool is_https_origin(const QString &text, Trailing_Slash slash)
{
    for (QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char('\\'))
            return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    const bool path_ok = url.path().isEmpty()
        || (slash == Trailing_Slash::Allowed && url.path() == QLatin1String("/"));
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
        && url.userInfo().isEmpty() && path_ok && !url.hasQuery() && !url.hasFragment();
}
