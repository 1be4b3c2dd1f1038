// SPDX-License-Identifier: MIT
// What TLS the service program offers: openssl s_client offering exactly one
// protocol version and one suite, verifying the service's certificate for
// 127.0.0.1 against the service's own CA.
#include "util/openssl_peer.h"
#include "child/service_child.h"

#include <QTest>

namespace {

// What the service does with a client's offer.
enum class Answer {
    Handshake, // chooses it, and the handshake completes
    Refuses,   // sends no ServerHello: nothing was chosen
};

} // namespace

Q_DECLARE_METATYPE(Answer)

class Test_Tls_Service : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void offers_data();
    void offers();

private:
    // One service process answers all the rows, so its state carries over from one row to the
    // next.
    Service_Child child;
};

void Test_Tls_Service::initTestCase()
{
    QVERIFY(child.start());
}

void Test_Tls_Service::offers_data()
{
    QTest::addColumn<Tls_Version>("version");
    QTest::addColumn<Tls_Suite>("suite");
    QTest::addColumn<Answer>("answer");

    using V = Tls_Version;
    using S = Tls_Suite;

    QTest::newRow("TLS 1.3 AES-128-GCM") << V::Tls1_3 << S::Aes128_Gcm_Sha256 << Answer::Handshake;
    QTest::newRow("TLS 1.3 AES-256-GCM") << V::Tls1_3 << S::Aes256_Gcm_Sha384 << Answer::Handshake;
    QTest::newRow("TLS 1.3 ChaCha20-Poly1305") << V::Tls1_3 << S::Chacha20_Poly1305_Sha256 << Answer::Handshake;
    QTest::newRow("TLS 1.2 ECDHE-ECDSA AES-128-GCM") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes128_Gcm << Answer::Handshake;
    QTest::newRow("TLS 1.2 ECDHE-ECDSA AES-256-GCM") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes256_Gcm << Answer::Handshake;
    QTest::newRow("TLS 1.2 ECDHE-ECDSA ChaCha20-Poly1305") << V::Tls1_2 << S::Ecdhe_Ecdsa_Chacha20 << Answer::Handshake;

    QTest::newRow("TLS 1.2 ECDHE-ECDSA CBC, SHA-256") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha256 << Answer::Refuses;
    QTest::newRow("TLS 1.2 ECDHE-ECDSA CBC, SHA-1") << V::Tls1_2 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha << Answer::Refuses;
    // Version, key exchange and cipher would do here, but this suite signs with RSA, while the TLS
    // 1.2 handshakes above authenticate with an EC key.
    QTest::newRow("TLS 1.2 ECDHE-RSA AES-128-GCM") << V::Tls1_2 << S::Ecdhe_Rsa_Aes128_Gcm << Answer::Refuses;
    QTest::newRow("TLS 1.2 RSA key exchange") << V::Tls1_2 << S::Rsa_Aes128_Gcm << Answer::Refuses;
    QTest::newRow("TLS 1.2 DHE-RSA") << V::Tls1_2 << S::Dhe_Rsa_Aes128_Gcm << Answer::Refuses;
    QTest::newRow("TLS 1.2 PSK only") << V::Tls1_2 << S::Psk_Aes128_Gcm << Answer::Refuses;
    // Has an ephemeral key exchange and an AEAD cipher, and is refused all the same because it
    // identifies the peers by a shared key.
    QTest::newRow("TLS 1.2 ECDHE-PSK only") << V::Tls1_2 << S::Ecdhe_Psk_Chacha20 << Answer::Refuses;
    QTest::newRow("TLS 1.1") << V::Tls1_1 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha << Answer::Refuses;
    QTest::newRow("TLS 1.0") << V::Tls1_0 << S::Ecdhe_Ecdsa_Aes128_Cbc_Sha << Answer::Refuses;
}

void Test_Tls_Service::offers()
{
    QFETCH(Tls_Version, version);
    QFETCH(Tls_Suite, suite);
    QFETCH(Answer, answer);

    // A client that cannot offer the suite would be "refused" without a word
    // from the service.
    if (!openssl_offers(suite))
        QSKIP("this machine's OpenSSL cannot offer the row's suite");
    const Handshake_Report report = openssl_handshake(child.port, version, suite, child.ca);
    QVERIFY2(report.ran, report.output.constData());
    // Clients are never asked for a certificate, in any handshake.
    QVERIFY2(!report.certificate_request, report.output.constData());
    if (answer == Answer::Handshake) {
        QVERIFY2(report.finished, report.output.constData());
        QCOMPARE(report.protocol, openssl_name(version));
        QCOMPARE(report.cipher, openssl_name(suite));
    } else {
        QVERIFY2(!report.server_hello, report.output.constData());
        QVERIFY(!report.finished);
    }
    QCOMPARE(child.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(Test_Tls_Service)
#include "test_tls_service.moc"
