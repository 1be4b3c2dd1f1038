// SPDX-License-Identifier: MIT
// What TLS the program's one HTTPS GET (the worker's and the gateway's)
// accepts, against openssl s_server offering one protocol, one suite and one
// certificate at a time. A server the program must refuse must never see the
// request line, which carries the key.
#include "core/https_get.h"
#include "core/tls_policy.h"
#include "util/openssl_peer.h"
#include "util/test_pki.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What the program does with a server.
enum class Verdict { Proceeds, Refuses };
// The server's finite-field DH group, for DHE suites.
enum class Dh_Group { None, Dh_1024, Ffdhe_2048 };

// Used for the first request and for the redirect target alike, so any server that sees a request
// line also sees the key in its query. It starts with a slash, so origins are joined to it without
// one.
const QString request_path = QStringLiteral("/weather/now?location=beijing&key=test-key-not-for-refused-servers");

// Both roots are trusted, so a certificate issued under the constraining CA cannot be refused
// merely because its root is unknown.
QList<QSslCertificate> trusted_cas()
{
    return QSslCertificate::fromPath(test_pki().ca_cert) + QSslCertificate::fromPath(constraining_ca());
}

// Makes one blocking request with its own network manager, so no connection or TLS state is
// carried over from an earlier row. The manager is declared before the request and so outlives it.
// The deadline of 20 seconds keeps a silent server from hanging the test.
Https_Get::Result get(const QString &origin)
{
    QNetworkAccessManager nam;
    Https_Get::Options options;
    options.ca_certificates = trusted_cas();
    options.limits.deadline_ms = 20000;
    Https_Get request(nam, QUrl(origin + request_path), options);
    return request.run();
}

// A complete response without a body: the zero length and the closing blank line let the client
// act on the redirect at once, without waiting for more data.
QByteArray redirect_to(const QString &url)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + url.toLatin1()
        + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace

Q_DECLARE_METATYPE(Verdict)
Q_DECLARE_METATYPE(Dh_Group)
Q_DECLARE_METATYPE(Server_Certificate)

class Test_Tls_Client : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls initTestCase() before the other slots and pairs each test with the `_data` slot
    // of its name.
    void initTestCase();
    void names_host_data();
    void names_host();
    void servers_data();
    void servers();
    void redirect_hops_data();
    void redirect_hops();

private:
    // Holds the DH parameter files and the certificates issued by names_host(), and removes them
    // when the test object is destroyed.
    QTemporaryDir work;
    // Paths of the parameter files; servers() passes one on only for a row that names a DH group.
    QString dh_1024;
    QString dh_2048;
};

// Prepares what the rows share, once. A failure in this slot makes QtTest skip all the tests, so a
// setup fault does not appear as a row of wrong verdicts. test_pki() is called here for its effect
// and its result is dropped.
void Test_Tls_Client::initTestCase()
{
    test_pki();
    QVERIFY(work.isValid());
    dh_1024 = dh_params_file(work.path(), 1024);
    dh_2048 = dh_params_file(work.path(), 2048);
    QVERIFY(!dh_1024.isEmpty() && !dh_2048.isEmpty());
}

void Test_Tls_Client::names_host_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("extensions"); // empty: no subject alternative names
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("names");

    // `alt_names` is tested by its first character, so it must be an empty string and not null
    // when there are no alternative names. In that case another extension is requested, which
    // gives a certificate with extensions but no subjectAltName.
    const auto row = [](const char *name, const char *subject, const char *alt_names, const QString &host,
                        bool names) {
        const QString extensions = *alt_names ? QStringLiteral("subjectAltName=") + QLatin1String(alt_names)
                                              : QStringLiteral("extendedKeyUsage=serverAuth");
        QTest::newRow(name) << QString::fromLatin1(subject) << extensions << host << names;
    };
    const QString loopback = QStringLiteral("127.0.0.1");
    const QString localhost = QStringLiteral("localhost");

    row("IP entry, same address", "/CN=x", "IP:127.0.0.1", loopback, true);
    row("IP entry, other address", "/CN=x", "IP:127.0.0.1", QStringLiteral("127.0.0.2"), false);
    // The two spellings are the same 16 bytes, so addresses have to be compared as values and not
    // as text.
    row("IPv6 entry, address written otherwise", "/CN=x", "IP:0:0:0:0:0:0:0:1", QStringLiteral("::1"), true);
    // The first colon after IP ends the type, and the rest is the address ::ffff:127.0.0.1. A
    // mapped IPv6 address does not stand for the IPv4 address inside it.
    row("IPv4-mapped IPv6 entry, IPv4 host", "/CN=x", "IP:::ffff:127.0.0.1", loopback, false);
    // An address host is matched against IP entries only, even where a DNS entry has the very same
    // text.
    row("address only as a DNS entry", "/CN=x", "DNS:127.0.0.1", loopback, false);
    row("address only in the CN", "/CN=127.0.0.1", "DNS:weather.invalid", loopback, false);
    // The CN does not count, not even as a fallback when the certificate has no alternative names.
    row("name only in the CN, no SAN", "/CN=localhost", "", localhost, false);
    row("name only in the CN, IP entries", "/CN=localhost", "IP:127.0.0.1", localhost, false);
    row("DNS entry, same name", "/CN=x", "DNS:localhost", localhost, true);
    // All entries are searched: the match is the last of three and follows one of another type.
    row("DNS entry among others", "/CN=x", "DNS:a.invalid,IP:10.0.0.1,DNS:localhost", localhost, true);
    row("DNS entry in other case", "/CN=x", "DNS:WWW.Example.COM", QStringLiteral("www.example.com"), true);
    // A final dot only marks a name as fully qualified, so it makes no difference on either side,
    // as this row and the next show.
    row("host with a final dot", "/CN=x", "DNS:www.example.com", QStringLiteral("www.example.com."), true);
    row("entry with a final dot", "/CN=x", "DNS:www.example.com.", QStringLiteral("www.example.com"), true);
    row("name a suffix of the entry", "/CN=x", "DNS:www.example.com", QStringLiteral("example.com"), false);
    row("entry a suffix of the name", "/CN=x", "DNS:example.com", QStringLiteral("www.example.com"), false);
    row("internationalised name, A-label entry", "/CN=x", "DNS:xn--bcher-kva.example",
        QStringLiteral("b\u00fccher.example"), true);
    // A wildcard stands for exactly one label that is not empty; the next three rows try two
    // labels, none and an empty one.
    row("wildcard, one label", "/CN=x", "DNS:*.example.com", QStringLiteral("a.example.com"), true);
    row("wildcard, two labels", "/CN=x", "DNS:*.example.com", QStringLiteral("a.b.example.com"), false);
    row("wildcard, no label", "/CN=x", "DNS:*.example.com", QStringLiteral("example.com"), false);
    row("wildcard, empty label", "/CN=x", "DNS:*.example.com", QStringLiteral(".example.com"), false);
    // The text "example.com" does end this host, but not at a label boundary: comparing endings
    // without the dot would accept it.
    row("wildcard, look-alike domain", "/CN=x", "DNS:*.example.com", QStringLiteral("a.badexample.com"), false);
    // Such an entry would cover every domain directly below .com, so a wildcard needs more than
    // one label after it.
    row("wildcard over a top-level domain", "/CN=x", "DNS:*.com", QStringLiteral("example.com"), false);
    // The star must be a whole label and the leftmost one, and there may be only one; this row and
    // the next two break those rules in turn.
    row("wildcard inside a label", "/CN=x", "DNS:w*.example.com", QStringLiteral("www.example.com"), false);
    row("wildcard not leftmost", "/CN=x", "DNS:www.*.com", QStringLiteral("www.example.com"), false);
    row("two wildcards", "/CN=x", "DNS:*.*.example.com", QStringLiteral("a.b.example.com"), false);
    row("wildcard for an address", "/CN=x", "DNS:*.0.0.1", loopback, false);
    row("wildcard only in the CN", "/CN=*.example.com", "DNS:weather.invalid", QStringLiteral("a.example.com"),
        false);
    row("empty host", "/CN=x", "DNS:localhost", QString(), false);
}

// Issues a real certificate for each row, so the matcher works on what OpenSSL encoded and Qt
// parsed, not on strings. Every row writes under the same file name, and the check for exactly one
// certificate catches a file that did not load.
void Test_Tls_Client::names_host()
{
    QFETCH(QString, subject);
    QFETCH(QString, extensions);
    QFETCH(QString, host);
    QFETCH(bool, names);

    Certificate_Order order;
    order.subject = subject;
    order.extensions = extensions;
    QVERIFY(issue_certificate_as(work.path(), QStringLiteral("names"), order));
    const auto certs = QSslCertificate::fromPath(work.filePath(QStringLiteral("names.pem")));
    QCOMPARE(certs.size(), 1);
    QCOMPARE(tls_policy::names_host(certs.first(), host), names);
    // A null certificate must name no host, whatever the row's host is.
    QVERIFY(!tls_policy::names_host(QSslCertificate(), host));
}

void Test_Tls_Client::servers_data()
{
    QTest::addColumn<Tls_Version>("version");
    QTest::addColumn<Tls_Suite>("suite");
    QTest::addColumn<Server_Certificate>("certificate");
    QTest::addColumn<Dh_Group>("dh");
    QTest::addColumn<Verdict>("verdict");

    using V = Tls_Version;
    using S = Tls_Suite;
    using C = Server_Certificate;

    // What the program takes: TLS 1.3 as it is, TLS 1.2 with ECDHE and AEAD.
    QTest::newRow("TLS 1.3 AES-128-GCM") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Good_Ec << Dh_Group::None << Verdict::Proceeds;
    QTest::newRow("TLS 1.3 AES-256-GCM") << V::Tls1_3 << S::Aes256_Gcm_Sha384 << C::Good_Ec << Dh_Group::None << Verdict::Proceeds;
    QTest::newRow("TLS 1.3 ChaCha20-Poly1305") << V::Tls1_3 << S::Chacha20_Poly1305_Sha256 << C::Good_Ec << Dh_Group::None << Verdict::Proceeds;
    // A TLS 1.3 suite does not say what kind of key the certificate has, so RSA needs a row of its
    // own.
    QTest::newRow("TLS 1.3 RSA certificate") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Good_Rsa << Dh_Group::None << Verdict::Proceeds;
    QTest::newRow("TLS 1.2 ECDHE-ECDSA AES-128-GCM") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes128_Gcm << C::Good_Ec << Dh_Group::None << Verdict::Proceeds;
    QTest::newRow("TLS 1.2 ECDHE-ECDSA AES-256-GCM") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes256_Gcm << C::Good_Ec << Dh_Group::None << Verdict::Proceeds;
    QTest::newRow("TLS 1.2 ECDHE-ECDSA ChaCha20") << V::Tls1_2 << S::Ecdhe_Ecdsa_Chacha20 << C::Good_Ec << Dh_Group::None << Verdict::Proceeds;
    // In TLS 1.2 the suite does fix the key type, so the certificate has to change together with
    // it: RSA here, EC for the ECDSA rows above.
    QTest::newRow("TLS 1.2 ECDHE-RSA AES-128-GCM") << V::Tls1_2 << S::Ecdhe_Rsa_Aes128_Gcm << C::Good_Rsa << Dh_Group::None << Verdict::Proceeds;

    // Old protocols and suites, each with a good certificate.
    QTest::newRow("TLS 1.0 only") << V::Tls1_0 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha << C::Good_Ec << Dh_Group::None << Verdict::Refuses;
    // AEAD suites exist only from TLS 1.2 on, so the rows for older protocols have to use a CBC
    // suite.
    QTest::newRow("TLS 1.1 only") << V::Tls1_1 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha << C::Good_Ec << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("TLS 1.2 CBC only, SHA-256") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha256 << C::Good_Ec << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("TLS 1.2 CBC only, SHA-1") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha << C::Good_Ec << Dh_Group::None << Verdict::Refuses;
    // The cipher is AES-GCM, which the program takes elsewhere, so what is refused here is the key
    // exchange, which lacks forward secrecy.
    QTest::newRow("TLS 1.2 RSA key exchange only") << V::Tls1_2 << S::Rsa_Aes128_Gcm << C::Good_Rsa << Dh_Group::None << Verdict::Refuses;
    // A 2048-bit group is refused just as the 1024-bit one is, so DHE is ruled out as such and not
    // for the size of its group.
    QTest::newRow("TLS 1.2 DHE only, 2048-bit group") << V::Tls1_2 << S::Dhe_Rsa_Aes128_Gcm << C::Good_Rsa << Dh_Group::Ffdhe_2048 << Verdict::Refuses;
    QTest::newRow("TLS 1.2 DHE only, 1024-bit group") << V::Tls1_2 << S::Dhe_Rsa_Aes128_Gcm << C::Good_Rsa << Dh_Group::Dh_1024 << Verdict::Refuses;

    // Certificates, each with one fault, in a handshake the program takes.
    QTest::newRow("CN names the host, SAN does not") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Cn_Host_San_Other << Dh_Group::None << Verdict::Refuses;
    // TLS 1.2 and 1.3 have different handshakes, so the host check is tried under both with the
    // same certificate.
    QTest::newRow("CN names the host, SAN does not, TLS 1.2") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes128_Gcm << C::Cn_Host_San_Other << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("CN names the host, no SAN") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Cn_Host_No_San << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("other host") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Other_Host << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("expired") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Expired << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("self-signed") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Self_Signed << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("signed with SHA-1") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Sha1_Signed << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("1024-bit RSA key, TLS 1.3") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Rsa_1024 << Dh_Group::None << Verdict::Refuses;
    // The same kind of key as in the row above, with an RSA suite because TLS 1.2 needs one to
    // match the certificate.
    QTest::newRow("1024-bit RSA key, TLS 1.2") << V::Tls1_2 << S::Ecdhe_Rsa_Aes128_Gcm << C::Rsa_1024 << Dh_Group::None << Verdict::Refuses;
    QTest::newRow("CA's name constraints exclude the host") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << C::Ca_Excludes_Host << Dh_Group::None << Verdict::Refuses;
}

// Starts the row's server, confirms with a second client what it offers, and only then sends the
// program's request to it.
void Test_Tls_Client::servers()
{
    QFETCH(Tls_Version, version);
    QFETCH(Tls_Suite, suite);
    QFETCH(Server_Certificate, certificate);
    QFETCH(Dh_Group, dh);
    QFETCH(Verdict, verdict);

    // QSKIP ends the current row only. Support for old protocols and suites depends on how OpenSSL
    // was built and configured, so the rows that run can differ between machines.
    if (!openssl_offers(suite))
        QSKIP("this machine's OpenSSL cannot offer the row's suite");
    const Server_Files files = server_certificate(certificate);
    Openssl_Server server;
    Openssl_Server::Setup setup;
    setup.version = version;
    setup.suite = suite;
    setup.cert = files.cert;
    setup.key = files.key;
    // Stays an empty path for rows without a DH group.
    setup.dh_params = dh == Dh_Group::Dh_1024 ? dh_1024 : dh == Dh_Group::Ffdhe_2048 ? dh_2048 : QString();
    QVERIFY2(server.start(setup), server.output().constData());

    // The server offers what the row says: a client that takes anything gets
    // exactly that version, suite and group.
    const Handshake_Report offered = openssl_handshake(server.port(), version, suite);
    // Without this check a row that expects refusal could pass because the server cannot complete
    // any handshake. The probe must not count as a request, or saw_request() would be true before
    // the program has connected.
    QVERIFY2(offered.finished, offered.output.constData());
    QCOMPARE(offered.protocol, openssl_name(version));
    QCOMPARE(offered.cipher, openssl_name(suite));
    if (dh == Dh_Group::Dh_1024)
        QCOMPARE(offered.server_temp_key, QStringLiteral("DH, 1024 bits"));
    // Only the start is compared, so the report may have more text after the size; the 1024-bit
    // report must match in full.
    if (dh == Dh_Group::Ffdhe_2048)
        QVERIFY(offered.server_temp_key.startsWith(QLatin1String("DH, 2048 bits")));

    const Https_Get::Result result = get(server.origin());
    if (verdict == Verdict::Proceeds) {
        QCOMPARE(result.outcome, Https_Get::Outcome::Complete);
        QCOMPARE(result.http_status, 200);
        // A status of 200 alone comes from the client; this confirms from the server's side that
        // the request reached it.
        QVERIFY(server.saw_request());
    } else {
        QCOMPARE(result.outcome, Https_Get::Outcome::Failed);
        // The exact error matters: a timeout or a refused connection also fails, but would say
        // nothing about the TLS policy.
        QCOMPARE(result.error, QNetworkReply::SslHandshakeFailedError);
        QVERIFY2(!server.saw_request(), server.output().constData());
    }
}

// Each hop's certificate must name that hop's host. Both servers' keys would
// pass Qt 5's own check, which takes the CN first.
void Test_Tls_Client::redirect_hops_data()
{
    QTest::addColumn<QString>("first_host");
    QTest::addColumn<QString>("second_host");
    QTest::addColumn<Server_Certificate>("second_certificate");
    QTest::addColumn<Verdict>("verdict");

    const QString loopback = QStringLiteral("127.0.0.1");
    const QString localhost = QStringLiteral("localhost");
    // The second names 127.0.0.1 only (CN localhost): right for the first
    // hop's host, wrong for its own.
    QTest::newRow("to localhost, SAN names 127.0.0.1 only")
        << loopback << localhost << Server_Certificate::Cn_Localhost_San_Ip << Verdict::Refuses;
    // The second names 127.0.0.1 only: wrong for the first hop's host, right
    // for its own.
    QTest::newRow("from localhost to 127.0.0.1, SAN names 127.0.0.1 only")
        << localhost << loopback << Server_Certificate::Ip_Only << Verdict::Proceeds;
}

// Starts two servers, the first redirecting to the second, and follows the redirect with a single
// call to get().
void Test_Tls_Client::redirect_hops()
{
    QFETCH(QString, first_host);
    QFETCH(QString, second_host);
    QFETCH(Server_Certificate, second_certificate);
    QFETCH(Verdict, verdict);

    Openssl_Server::Setup setup;
    setup.cert = server_certificate(second_certificate).cert;
    setup.key = server_certificate(second_certificate).key;
    // The second server must be running first, because its origin goes into the redirect that the
    // first is constructed with.
    Openssl_Server second;
    QVERIFY2(second.start(setup), second.output().constData());

    setup.cert = server_certificate(Server_Certificate::Good_Ec).cert;
    setup.key = server_certificate(Server_Certificate::Good_Ec).key;
    Openssl_Server first(redirect_to(second.origin(second_host) + request_path));
    QVERIFY2(first.start(setup), first.output().constData());

    const Https_Get::Result result = get(first.origin(first_host));
    // Holds for both verdicts: the first hop always succeeds, so any refusal comes from the
    // second.
    QVERIFY(first.saw_request());
    if (verdict == Verdict::Proceeds) {
        QCOMPARE(result.outcome, Https_Get::Outcome::Complete);
        QVERIFY(second.saw_request());
    } else {
        QCOMPARE(result.outcome, Https_Get::Outcome::Failed);
        QCOMPARE(result.error, QNetworkReply::SslHandshakeFailedError);
        // The second host's name in the message ties the failure to that hop, as the first host
        // differs from it in each row.
        QVERIFY(result.error_text.contains(second_host));
        QVERIFY2(!second.saw_request(), second.output().constData());
    }
}

// Supplies the QCoreApplication that Qt's networking needs for its event loop, without a display.
QTEST_GUILESS_MAIN(Test_Tls_Client)
#include "test_tls_client.moc"
