// SPDX-License-Identifier: MIT
#include "server/http_request_parser.h"

#include <cctype>
#include <cstring>
#include <optional>

namespace {

bool is_ctl(char c)
{
    return uchar(c) < 0x20 || uchar(c) == 0x7f;
}

bool is_token(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (c == 0 || !std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

QByteArray trimmed_ows(const QByteArray &text)
{
    int from = 0;
    int to = text.size();
    while (from < to && (text.at(from) == ' ' || text.at(from) == '\t'))
        ++from;
    while (to > from && (text.at(to - 1) == ' ' || text.at(to - 1) == '\t'))
        --to;
    return text.mid(from, to - from);
}

// The path and query of a target in absolute form (http or https, with an
// authority), as the origin form would have sent them; an empty path is "/".
// Nothing when the target is not in that form; an empty QByteArray marks an
// absolute target without a host, which is invalid.
std::optional<QByteArray> origin_form_of(const QByteArray &target)
{
    const int colon = target.indexOf("://");
    if (colon < 0)
        return std::nullopt;
    const QByteArray scheme = target.left(colon).toLower();
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    const int authority = colon + 3;
    int end = authority;
    while (end < target.size() && target.at(end) != '/' && target.at(end) != '?')
        ++end;
    if (end == authority)
        return QByteArray();
    const QByteArray rest = target.mid(end);
    return rest.startsWith('/') ? rest : "/" + rest;
}

} // namespace

Head_Reading read_request_head(const QByteArray &received)
{
    Head_Reading result;
    const auto refuse = [&result](int status) {
        result.outcome = Head_Reading::Outcome::Refused;
        result.status = status;
        return result;
    };

    // Empty lines before the request line are tolerated.
    int start = 0;
    while (received.mid(start, 2) == "\r\n")
        start += 2;
    const int head_end = received.indexOf("\r\n\r\n", start);
    const int scan_end = head_end < 0 ? received.size() : head_end + 4;
    // Lines end in CRLF and nothing else: a bare LF or CR is refused as soon
    // as it arrives rather than left to wait for an end that never comes.
    for (int i = start; i < scan_end; ++i) {
        const char c = received.at(i);
        if (c == '\n' && (i == 0 || received.at(i - 1) != '\r'))
            return refuse(400);
        if (c == '\r' && i + 1 < received.size() && received.at(i + 1) != '\n')
            return refuse(400);
    }
    const int line_end = received.indexOf("\r\n", start);
    if (line_end < 0)
        return received.size() > max_request_head_bytes + 3 ? refuse(431) : result;
    const QList<QByteArray> parts = received.mid(start, line_end - start).split(' ');
    // A request line without a version is HTTP/0.9, which gets no wait either.
    if (parts.size() != 3 || !is_token(parts.at(0)) || parts.at(1).isEmpty())
        return refuse(400);
    for (char c : parts.at(1)) {
        if (is_ctl(c))
            return refuse(400);
    }
    const QByteArray &version = parts.at(2);
    if (version.size() != 8 || !version.startsWith("HTTP/") || !std::isdigit(uchar(version.at(5)))
        || version.at(6) != '.' || !std::isdigit(uchar(version.at(7))))
        return refuse(400);
    if (version.at(5) != '1')
        return refuse(505);

    if (head_end < 0)
        return received.size() > max_request_head_bytes + 3 ? refuse(431) : result;
    if (head_end > max_request_head_bytes)
        return refuse(431);

    Http_Request &request = result.request;
    request.method = parts.at(0);
    request.target = parts.at(1);
    // A server must take the absolute form too; its host is this server
    // whatever it says (only 127.0.0.1 reaches it), so only the path and
    // query count, and the Host field is still required but not read.
    const std::optional<QByteArray> absolute = origin_form_of(request.target);
    if (absolute && absolute->isEmpty())
        return refuse(400);
    const QByteArray &origin_form = absolute ? *absolute : request.target;
    const int q = origin_form.indexOf('?');
    request.path = q < 0 ? origin_form : origin_form.left(q);
    request.query = q < 0 ? QByteArray() : origin_form.mid(q + 1);

    int hosts = 0;
    std::optional<qint64> length;
    if (head_end > line_end) {
        const QByteArray fields = received.mid(line_end + 2, head_end - line_end - 2);
        for (const QByteArray &line : fields.split('\n')) {
            const QByteArray field = line.endsWith('\r') ? line.chopped(1) : line;
            if (field.startsWith(' ') || field.startsWith('\t'))
                return refuse(400); // obs-fold
            const int colon = field.indexOf(':');
            const QByteArray name = field.left(colon);
            if (colon <= 0 || !is_token(name)) // also whitespace before the colon
                return refuse(400);
            const QByteArray value = trimmed_ows(field.mid(colon + 1));
            for (char c : value) {
                if (is_ctl(c) && c != '\t')
                    return refuse(400);
            }
            if (name.compare("Host", Qt::CaseInsensitive) == 0)
                ++hosts;
            // No request body is read, so none may be framed by chunks.
            if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                return refuse(400);
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                for (const QByteArray &item : value.split(',')) {
                    const QByteArray digits = trimmed_ows(item);
                    if (digits.isEmpty() || digits.size() > 15)
                        return refuse(400);
                    for (char c : digits) {
                        if (!std::isdigit(uchar(c)))
                            return refuse(400);
                    }
                    const qint64 n = digits.toLongLong();
                    if (length && *length != n)
                        return refuse(400);
                    length = n;
                }
            }
            request.headers.append(qMakePair(name, value));
        }
    }
    if (hosts > 1 || (hosts == 0 && version != "HTTP/1.0"))
        return refuse(400);
    if (!is_clean_query(request.query))
        return refuse(400);
    // Which methods a path takes is the handler's business.
    if (request.method == "HEAD") {
        result.head_only = true;
        request.method = "GET";
    }
    result.outcome = Head_Reading::Outcome::Request;
    return result;
}
