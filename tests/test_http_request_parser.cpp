// SPDX-License-Identifier: MIT
// The request-head reader on raw bytes, as a connection hands them to it:
// request-line forms, methods and versions, field syntax, message framing,
// line endings, size limits and the query's decoding (RFC 9112).
#include "server/http_request_parser.h"

#include <QTest>

using Outcome = Head_Reading::Outcome;
// The data table keeps its cells by meta type, so Outcome has to be declared to Qt before it can
// be a column.
Q_DECLARE_METATYPE(Head_Reading::Outcome)

namespace {

const QByteArray key = "0123456789abcdef0123456789abcdef";
const QByteArray now_path = "/s6/weather/now";

// The city goes into the target as it is, without escaping, so that a row can pass ready-made
// escapes, broken ones or raw bytes.
QByteArray now_target(const QByteArray &city = "beijing")
{
    return now_path + "?location=" + city + "&key=" + key;
}

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

} // namespace

// Qt Test calls a _data slot first and then runs the slot of the same name once for each row.
// heads() compares the whole reading of a head, while query_values() starts from a bare query and
// looks only at how one name is found and decoded.
class Test_Http_Request_Parser : public QObject
{
    Q_OBJECT

private slots:
    void heads_data();
    void heads();
    void query_values_data();
    void query_values();
};

// The three lambdas below stream their cells in the order of these columns, so a column that is
// added or moved must be changed in all three.
void Test_Http_Request_Parser::heads_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("status");        // when refused
    QTest::addColumn<QByteArray>("method"); // when a request: as handed on
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("head_only");

    const QByteArray target = now_target();
    // What follows the question mark, still escaped; for the default target it begins with
    // location=beijing.
    const QByteArray query = target.mid(target.indexOf('?') + 1);
    const QByteArray line = "GET " + target + " HTTP/1.1\r\n";
    const QByteArray host = "Host: 127.0.0.1\r\n";
    // Fills the columns that heads() does not compare, since it returns early unless a request is
    // expected.
    const QByteArray no;
    // A null q stands for the usual query, while "" is empty but not null and means that an empty
    // query is expected. That is why the row without a query passes "", and the HEAD row passes
    // QByteArray() just to reach head_only.
    const auto request = [&](const char *name, const QByteArray &bytes, const QByteArray &method = "GET",
                             const QByteArray &path = now_path, const QByteArray &q = QByteArray(),
                             bool head_only = false) {
        QTest::newRow(name) << bytes << Outcome::Request << 0 << method << path
                            << (q.isNull() ? query : q) << head_only;
    };
    const auto refused = [&](const char *name, const QByteArray &bytes, int status) {
        QTest::newRow(name) << bytes << Outcome::Refused << status << no << no << no << false;
    };
    // The status is compared here too: a head that may still become valid must carry 0, not an
    // error.
    const auto incomplete = [&](const char *name, const QByteArray &bytes) {
        QTest::newRow(name) << bytes << Outcome::Incomplete << 0 << no << no << no << false;
    };

    // Request-line forms and methods.
    request("well formed", get(target));
    request("origin form without a query", get(now_path), "GET", now_path, "");
    // Scheme, host and port are dropped from an absolute target, so path and query come out as
    // they do for the origin form.
    request("absolute form", "GET https://127.0.0.1:8443" + target + " HTTP/1.1\r\n" + host + "\r\n");
    request("absolute form, scheme in capitals", "GET HTTPS://127.0.0.1" + target + " HTTP/1.1\r\n" + host + "\r\n");
    request("absolute form, Host of another",
            "GET https://127.0.0.1:8443" + target + " HTTP/1.1\r\nHost: example.invalid\r\n\r\n");
    request("absolute form without a path", "GET http://127.0.0.1:8443 HTTP/1.1\r\n" + host + "\r\n", "GET", "/", "");
    request("absolute form, query without a path",
            "GET http://127.0.0.1:8443?" + query + " HTTP/1.1\r\n" + host + "\r\n", "GET", "/");
    refused("absolute form without a host", "GET https://" + target + " HTTP/1.1\r\n" + host + "\r\n", 400);
    refused("absolute form without Host", "GET https://127.0.0.1:8443" + target + " HTTP/1.1\r\n\r\n", 400);
    // A target with ftp is not taken apart: it is handed on whole as the path, though it does not
    // begin with a slash.
    request("another scheme is a path", "GET ftp://127.0.0.1/x HTTP/1.1\r\n" + host + "\r\n", "GET",
            "ftp://127.0.0.1/x", "");
    request("asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", "OPTIONS", "*", "");
    request("HEAD is handed on as GET", "HEAD " + target + " HTTP/1.1\r\n" + host + "\r\n", "GET", now_path,
            QByteArray(), true);
    request("POST is the handler's to refuse", "POST " + target + " HTTP/1.1\r\n" + host + "\r\n", "POST");
    request("DELETE is the handler's to refuse", "DELETE " + target + " HTTP/1.1\r\n" + host + "\r\n", "DELETE");
    request("method in lower case is another method", "get " + target + " HTTP/1.1\r\n" + host + "\r\n", "get");
    refused("method not a token", "GE(T " + target + " HTTP/1.1\r\n" + host + "\r\n", 400);
    refused("two spaces", "GET  " + target + " HTTP/1.1\r\n" + host + "\r\n", 400);
    refused("space after the version", "GET " + target + " HTTP/1.1 \r\n" + host + "\r\n", 400);
    refused("escape byte in the target", get("/s6/weather/now\x1b[2J"), 400);
    // Refused rather than incomplete, although no empty line has come: the request line has ended
    // without a version, and later bytes cannot mend that.
    refused("HTTP/0.9", "GET " + target + "\r\n", 400);

    // Versions.
    request("HTTP/1.0 without Host", "GET " + target + " HTTP/1.0\r\n\r\n");
    refused("version with junk", "GET " + target + " HTTP/1.1junk\r\n" + host + "\r\n", 400);
    refused("version in lower case", "GET " + target + " http/1.1\r\n" + host + "\r\n", 400);
    // A well-formed version that is not supported gets 505; the malformed ones above get 400.
    refused("HTTP/2.0 in text", "GET " + target + " HTTP/2.0\r\n" + host + "\r\n", 505);
    refused("HTTP/0.9 as a version", "GET " + target + " HTTP/0.9\r\n" + host + "\r\n", 505);
    refused("HTTP/2.0 before the head ends", "GET " + target + " HTTP/2.0\r\n", 505);

    // Fields.
    refused("no Host", line + "\r\n", 400);
    refused("two Host fields", line + host + host + "\r\n", 400);
    refused("two Host fields, names in other cases", line + host + "host: 127.0.0.1\r\n\r\n", 400);
    request("Host in lower case", line + "host: 127.0.0.1\r\n\r\n");
    refused("obs-fold", line + host + "X-Long: a\r\n  b\r\n\r\n", 400);
    refused("obs-fold with a tab", line + host + "X-Long: a\r\n\tb\r\n\r\n", 400);
    refused("space before the colon", line + "Host : 127.0.0.1\r\n\r\n", 400);
    refused("field without a colon", line + host + "X-Nothing\r\n\r\n", 400);
    refused("empty field name", line + host + ": value\r\n\r\n", 400);
    refused("field name not a token", line + host + "X(A): 1\r\n\r\n", 400);
    // The literal is split because a hexadecimal escape takes in all the hex digits after it, so
    // the 2 would become part of the escape.
    refused("DEL in a value", line + host + "X-A: 1\x7f" "2\r\n\r\n", 400);
    // The length is passed because a conversion from a C string would stop at the NUL. The split
    // keeps \0 and 2 from being read as the one octal escape \02.
    refused("NUL in a value", line + host + QByteArray("X-A: 1\0" "2\r\n\r\n", 13), 400);
    request("tab inside a value", line + host + "X-A: 1\t2\r\n\r\n");

    // Framing: no body is read, so none may be announced ambiguously.
    request("same length twice", line + host + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n");
    request("same length as a list", line + host + "Content-Length: 0, 0\r\n\r\n");
    refused("conflicting Content-Length", line + host + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n", 400);
    refused("Content-Length list that conflicts", line + host + "Content-Length: 0, 5\r\n\r\n", 400);
    refused("negative Content-Length", line + host + "Content-Length: -1\r\n\r\n", 400);
    refused("Content-Length not a number", line + host + "Content-Length: 1e3\r\n\r\n", 400);
    refused("Content-Length empty", line + host + "Content-Length: \r\n\r\n", 400);
    refused("Content-Length of 16 digits", line + host + "Content-Length: 1000000000000000\r\n\r\n", 400);
    // A complete, empty chunked body follows the head, so it is the field itself that is refused,
    // not a faulty body.
    refused("Transfer-Encoding", line + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400);
    refused("Transfer-Encoding identity", line + host + "Transfer-Encoding: identity\r\n\r\n", 400);

    // Line endings: CRLF and nothing else, refused as soon as seen.
    request("empty line before the request", "\r\n" + get(target));
    refused("CR inside a field", line + host + "X-A: 1\r2\r\n\r\n", 400);
    refused("bare LF throughout", QByteArray(get(target)).replace("\r\n", "\n"), 400);
    refused("bare LF, request unfinished", "GET " + target + " HTTP/1.1\n", 400);
    refused("bare LF ending the head", line + host + "\n", 400);
    refused("bare CR in the request line", "GET " + target + "\rHTTP/1.1\r\n", 400);
    incomplete("nothing yet", "");
    incomplete("half a request line", "GET /s6/weather/no");
    // A CR as the last byte may still get its LF, so it cannot be judged yet; in the row with a
    // bare CR the next byte is already there and is an H.
    incomplete("CR at the very end", "GET " + target + " HTTP/1.1\r");
    incomplete("request line without the end of the head", line + host);

    // The query is decoded byte for byte: what cannot be, is refused.
    request("Chinese city, well encoded", get(now_target("%E5%8C%97%E4%BA%AC")), "GET", now_path,
            now_target("%E5%8C%97%E4%BA%AC").mid(now_path.size() + 1));
    // The query is handed on still escaped, yet a bad escape in it must already fail the head. A
    // handler thus never gets a query that cannot be decoded.
    refused("NUL after the key", get(now_target() + "%00anything"), 400);
    refused("NUL in the city", get(now_target("beijing%00zz")), 400);
    refused("NUL in a name", get("/s6/weather/now?location%00x=beijing&key=" + key), 400);
    refused("not UTF-8", get(now_target("%FF%FE")), 400);
    // C0 AF would spell a slash in two bytes where UTF-8 allows only one; ED A0 80 in the next row
    // would be U+D800, half of a surrogate pair.
    refused("overlong UTF-8", get(now_target("%C0%AF")), 400);
    refused("UTF-16 surrogate", get(now_target("%ED%A0%80")), 400);
    refused("raw bytes, not UTF-8", get(now_target("\xff")), 400);
    // The key follows the city, so the parser sees %4& here: a percent sign with just one
    // hexadecimal digit.
    refused("escape cut short", get(now_target("beijing%4")), 400);
    refused("escape not hexadecimal", get(now_target("beijing%zz")), 400);

    // Size: the head limit is exact; the request line alone may not exceed it.
    const QByteArray filler = "X-Pad: ";
    // The final CRLF CRLF does not count towards the limit. Line, Host and filler take 84 + 17 + 7
    // = 108 bytes; with a limit of 8192, room is 8192 - 110 + 2 = 8084, and 108 + 8084 is the
    // limit exactly.
    const int room = max_request_head_bytes - (line + host + filler + "\r\n").size() + 2;
    request("head of exactly 8 KiB", line + host + filler + QByteArray(room, 'p') + "\r\n\r\n");
    refused("head one byte over", line + host + filler + QByteArray(room + 1, 'p') + "\r\n\r\n", 431);
    // No line end ever comes, so the size has to be checked on unfinished input as well, or a
    // client could make the buffer grow without end.
    refused("endless request line", "GET /" + QByteArray(max_request_head_bytes + 4, 'a'), 431);
    refused("endless fields", line + host + filler + QByteArray(max_request_head_bytes, 'p'), 431);
    // These bytes fill the limit exactly, and the end of the head, which is not counted, may still
    // follow.
    incomplete("long but within the limit", line + host + filler + QByteArray(room, 'p'));
}

void Test_Http_Request_Parser::heads()
{
    QFETCH(QByteArray, received);
    QFETCH(Outcome, outcome);
    QFETCH(int, status);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, query);
    QFETCH(bool, head_only);

    const Head_Reading reading = read_request_head(received);
    QCOMPARE(reading.outcome, outcome);
    QCOMPARE(reading.status, status);
    // For the other two outcomes the remaining cells are fillers and say nothing about the
    // reading.
    if (outcome != Outcome::Request)
        return;
    QCOMPARE(reading.request.method, method);
    QCOMPARE(reading.request.path, path);
    QCOMPARE(reading.request.query, query);
    QCOMPARE(reading.head_only, head_only);
    // Header names are looked up without regard to case. The newline in the pattern ties it to the
    // start of a field line, and the HTTP/1.0 row is the one request that has no Host.
    QCOMPARE(reading.request.header("HOST").isEmpty(), !received.toLower().contains("\nhost:"));
}

void Test_Http_Request_Parser::query_values_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");

    QTest::newRow("plain") << QByteArray("location=beijing&key=k") << QStringLiteral("location")
                           << QStringLiteral("beijing");
    QTest::newRow("plus is a space") << QByteArray("location=new+york") << QStringLiteral("location")
                                     << QStringLiteral("new york");
    QTest::newRow("escaped UTF-8") << QByteArray("location=%E5%8C%97%E4%BA%AC") << QStringLiteral("location")
                                   << QStringLiteral("北京");
    // %61 is the letter a, so names must be decoded before they are compared.
    QTest::newRow("escaped name") << QByteArray("loc%61tion=x") << QStringLiteral("location") << QStringLiteral("x");
    QTest::newRow("the first of two") << QByteArray("key=a&key=b") << QStringLiteral("key") << QStringLiteral("a");
    // QString compares null and empty as equal, so this row and the next ask for an empty value
    // without telling the two apart.
    QTest::newRow("name without a value") << QByteArray("key&location=x") << QStringLiteral("key") << QString();
    QTest::newRow("absent") << QByteArray("location=x") << QStringLiteral("key") << QString();
}

void Test_Http_Request_Parser::query_values()
{
    QFETCH(QByteArray, query);
    QFETCH(QString, name);
    QFETCH(QString, value);
    // The values are read only from queries that pass the check on clean queries, as those of an
    // accepted head do.
    QVERIFY(is_clean_query(query));
    Http_Request request;
    request.query = query;
    QCOMPARE(request.query_value(name), value);
}

QTEST_GUILESS_MAIN(Test_Http_Request_Parser)
#include "test_http_request_parser.moc"
