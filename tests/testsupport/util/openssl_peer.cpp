// SPDX-License-Identifier: MIT
#include "util/openssl_peer.h"

#include "local_ca.h"
#include "util/wait.h"

#include <QDir>
#include <QRegularExpression>

namespace {

// Limit for each single wait on the openssl command: to start, to finish or to print its port.
constexpr int peer_timeout_ms = 20000;

// Decides which option carries the suite, since openssl takes the TLS 1.3 suites in a list of
// their own.
bool is_tls13(Tls_Suite suite)
{
    return suite == Tls_Suite::Aes128_Gcm_Sha256 || suite == Tls_Suite::Aes256_Gcm_Sha384
        || suite == Tls_Suite::Chacha20_Poly1305_Sha256;
}

// These suites need a key given to both ends; openssl_handshake() and Openssl_Server::start() pass
// the same one.
bool is_psk(Tls_Suite suite)
{
    return suite == Tls_Suite::Psk_Aes128_Gcm || suite == Tls_Suite::Ecdhe_Psk_Chacha20;
}

// The peer offers exactly what a row names. The machine's own OpenSSL
// configuration can leave out whole key exchanges (some leave out DHE), so
// the peer reads none.
QProcessEnvironment peer_environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OPENSSL_CONF"), QStringLiteral("/dev/null"));
    return environment;
}

// Gives the first capture of the first matching line, so the pattern needs a group. Multiline mode
// lets ^ and $ match at each line; trimming drops a stray carriage return. No match gives an empty
// string.
QString line_value(const QByteArray &output, const QString &pattern)
{
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = re.match(QString::fromLatin1(output));
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

} // namespace

QString openssl_name(Tls_Version version)
{
    switch (version) {
    case Tls_Version::Tls1_0: return QStringLiteral("TLSv1");
    case Tls_Version::Tls1_1: return QStringLiteral("TLSv1.1");
    case Tls_Version::Tls1_2: return QStringLiteral("TLSv1.2");
    // Left to the return below, which also ends the function for a value outside the enum.
    case Tls_Version::Tls1_3: break;
    }
    return QStringLiteral("TLSv1.3");
}

QString openssl_name(Tls_Suite suite)
{
    switch (suite) {
    case Tls_Suite::Aes128_Gcm_Sha256: return QStringLiteral("TLS_AES_128_GCM_SHA256");
    case Tls_Suite::Aes256_Gcm_Sha384: return QStringLiteral("TLS_AES_256_GCM_SHA384");
    case Tls_Suite::Chacha20_Poly1305_Sha256: return QStringLiteral("TLS_CHACHA20_POLY1305_SHA256");
    case Tls_Suite::Ecdhe_Ecdsa_Aes128_Gcm: return QStringLiteral("ECDHE-ECDSA-AES128-GCM-SHA256");
    case Tls_Suite::Ecdhe_Ecdsa_Aes256_Gcm: return QStringLiteral("ECDHE-ECDSA-AES256-GCM-SHA384");
    case Tls_Suite::Ecdhe_Ecdsa_Chacha20: return QStringLiteral("ECDHE-ECDSA-CHACHA20-POLY1305");
    case Tls_Suite::Ecdhe_Rsa_Aes128_Gcm: return QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256");
    case Tls_Suite::Ecdhe_Ecdsa_Aes128_Cbc_Sha: return QStringLiteral("ECDHE-ECDSA-AES128-SHA");
    case Tls_Suite::Ecdhe_Ecdsa_Aes128_Cbc_Sha256: return QStringLiteral("ECDHE-ECDSA-AES128-SHA256");
    case Tls_Suite::Rsa_Aes128_Gcm: return QStringLiteral("AES128-GCM-SHA256");
    case Tls_Suite::Dhe_Rsa_Aes128_Gcm: return QStringLiteral("DHE-RSA-AES128-GCM-SHA256");
    case Tls_Suite::Psk_Aes128_Gcm: return QStringLiteral("PSK-AES128-GCM-SHA256");
    case Tls_Suite::Ecdhe_Psk_Chacha20: return QStringLiteral("ECDHE-PSK-CHACHA20-POLY1305");
    }
    return QString();
}

QStringList offer_arguments(Tls_Version version, Tls_Suite suite)
{
    // Indexed by the enum's value, so the order must follow Tls_Version: Tls1_2 is 2 and picks
    // "-tls1_2".
    static const char *const flags[] = {"-tls1", "-tls1_1", "-tls1_2", "-tls1_3"};
    QStringList arguments = {QLatin1String(flags[int(version)])};
    // Level 0 lets old versions, SHA-1 handshake signatures and small keys
    // through; each side's offer is then exactly the one suite. The TLS 1.3
    // list is set apart from the older one.
    if (is_tls13(suite)) {
        // The security level can only be set inside a -cipher string, so DEFAULT is there to carry
        // it.
        arguments << QStringLiteral("-ciphersuites") << openssl_name(suite)
                  << QStringLiteral("-cipher") << QStringLiteral("DEFAULT:@SECLEVEL=0");
    } else {
        arguments << QStringLiteral("-cipher") << openssl_name(suite) + QStringLiteral(":@SECLEVEL=0");
    }
    return arguments;
}

// Has "openssl ciphers" expand the suite and looks for its name in the colon-separated answer. A
// command that cannot start, runs too long or rejects the name counts as no.
bool openssl_offers(Tls_Suite suite)
{
    QStringList arguments = {QStringLiteral("ciphers")};
    if (is_tls13(suite))
        arguments << QStringLiteral("-ciphersuites") << openssl_name(suite);
    else
        arguments << openssl_name(suite) + QStringLiteral(":@SECLEVEL=0");
    QProcess ciphers;
    ciphers.setProcessEnvironment(peer_environment());
    ciphers.start(QStringLiteral("openssl"), arguments);
    if (!ciphers.waitForFinished(peer_timeout_ms) || ciphers.exitCode() != 0)
        return false;
    // Whole names are compared: "AES128-GCM-SHA256" is also the tail of
    // "ECDHE-RSA-AES128-GCM-SHA256". The list can hold TLS 1.3 suites nobody asked for, so output
    // alone proves nothing.
    return ciphers.readAllStandardOutput().trimmed().split(':').contains(openssl_name(suite).toLatin1());
}

Handshake_Report openssl_handshake(quint16 port, Tls_Version version, Tls_Suite suite,
                                   const QString &ca_file)
{
    // -brief prints the summary lines and -msg the handshake messages that are picked out of the
    // output below.
    QStringList arguments = {QStringLiteral("s_client"), QStringLiteral("-connect"),
                             QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-brief"),
                             QStringLiteral("-msg")};
    arguments += offer_arguments(version, suite);
    // By default s_client goes on after a failed verification; -verify_return_error makes it end
    // the handshake.
    if (!ca_file.isEmpty()) {
        arguments << QStringLiteral("-CAfile") << ca_file << QStringLiteral("-verify_return_error")
                  << QStringLiteral("-verify_ip") << QStringLiteral("127.0.0.1");
    }
    if (is_psk(suite)) {
        arguments << QStringLiteral("-psk_identity") << QStringLiteral("weather-test")
                  << QStringLiteral("-psk") << QStringLiteral("00112233445566778899aabbccddeeff");
    }

    Handshake_Report report;
    QProcess client;
    // Summary and messages need not come on the same stream, so both are read as one.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setProcessEnvironment(peer_environment());
    client.start(QStringLiteral("openssl"), arguments);
    if (!client.waitForStarted(peer_timeout_ms))
        return report;
    client.closeWriteChannel(); // nothing to send: it closes once the handshake is over
    // A client that hangs is killed. Its output is kept for the failure message, but ran stays
    // false and nothing is parsed.
    if (!client.waitForFinished(peer_timeout_ms)) {
        client.kill();
        client.waitForFinished(5000);
        report.output = client.readAll();
        return report;
    }
    // Says only that the process ended in time. A refused handshake gets here too, with finished
    // false.
    report.ran = true;
    report.output = client.readAll();
    for (const QByteArray &line : report.output.split('\n')) {
        // "<<<" marks what the client received and ">>>" what it sent, so only the server's
        // messages count.
        if (!line.startsWith("<<< "))
            continue;
        // The name ends the line, as in "<<< TLS 1.3, Handshake [length 007a], ServerHello". Once
        // seen, a flag stays true over later lines.
        report.server_hello = report.server_hello || line.endsWith(", ServerHello");
        report.certificate_request = report.certificate_request || line.endsWith(", CertificateRequest");
    }
    report.protocol = line_value(report.output, QStringLiteral("^Protocol version: (.+)$"));
    report.cipher = line_value(report.output, QStringLiteral("^Ciphersuite: (.+)$"));
    report.server_temp_key = line_value(report.output, QStringLiteral("^Server Temp Key: (.+)$"));
    // The line must stand alone, and a ServerHello must have been seen as well.
    report.finished = report.server_hello && report.output.contains("\nCONNECTION ESTABLISHED\n");
    return report;
}

// Content-Length must match the body, the two bytes "{}".
QByteArray Openssl_Server::ok_reply()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
           "Connection: close\r\n\r\n{}";
}

// Replies are driven by readyRead, so after start() the thread has to keep handling events for
// clients to be answered.
Openssl_Server::Openssl_Server(const QByteArray &reply) : reply(reply)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(peer_environment());
    QObject::connect(&process, &QProcess::readyRead, [this] { read_output(); });
}

Openssl_Server::~Openssl_Server()
{
    // Comes first, because waiting for the end can still deliver output, and the slot would then
    // write replies to a killed process.
    QObject::disconnect(&process, nullptr, nullptr, nullptr);
    process.kill();
    process.waitForFinished(5000);
}

// Launches s_server, waits for the line that names its port and keeps that port for port() and
// origin(). Setup's certificate and key are file paths handed to the command.
bool Openssl_Server::start(const Setup &setup)
{
    // Port 0 lets the system choose, so the number is known only from the ACCEPT line read below.
    QStringList arguments = {QStringLiteral("s_server"), QStringLiteral("-accept"),
                             QStringLiteral("127.0.0.1:0"), QStringLiteral("-cert"), setup.cert,
                             QStringLiteral("-key"), setup.key,
                             // No session tickets or cache: each client does a full handshake.
                             QStringLiteral("-no_ticket"), QStringLiteral("-no_cache")};
    arguments += offer_arguments(setup.version, setup.suite);
    if (!setup.dh_params.isEmpty())
        arguments << QStringLiteral("-dhparam") << setup.dh_params;
    if (is_psk(setup.suite))
        arguments << QStringLiteral("-psk") << QStringLiteral("00112233445566778899aabbccddeeff");
    // Standard input stays open: at its end s_server would stop.
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(peer_timeout_ms))
        return false;
    const QRegularExpression accept(QStringLiteral("^ACCEPT 127\\.0\\.0\\.1:(\\d+)$"),
                                    QRegularExpression::MultilineOption);
    // Reads the output itself on each check, and stops early when the process exits, so a bad
    // setup fails without the full wait.
    testsupport::wait_until([&] {
        read_output();
        return accept.match(QString::fromLatin1(printed)).hasMatch()
            || process.state() == QProcess::NotRunning;
    }, peer_timeout_ms);
    const QRegularExpressionMatch match = accept.match(QString::fromLatin1(printed));
    // A process that printed its port and then died is no server either.
    if (!match.hasMatch() || process.state() == QProcess::NotRunning)
        return false;
    listening_port = quint16(match.captured(1).toUInt());
    return listening_port != 0;
}

QString Openssl_Server::origin(const QString &host) const
{
    return QStringLiteral("https://%1:%2").arg(host).arg(listening_port);
}

void Openssl_Server::read_output()
{
    printed += process.readAll();
    // Each request head (a GET has no body) gets the reply once.
    const int heads = printed.count("\r\n\r\n");
    // The count runs over all the output so far, so a head split between two reads is still found.
    // With three heads seen and two answered, one reply is written.
    for (; answered < heads; ++answered) {
        process.write(reply);
    }
}

QByteArray Openssl_Server::output()
{
    // Takes in what has arrived since the last signal, which is why this method is not const.
    read_output();
    return printed;
}

bool Openssl_Server::saw_request()
{
    const QByteArray said = output();
    // Either mark is enough: the second also finds requests with a method other than GET.
    return said.contains("GET /") || said.contains("HTTP/1.1\r\n");
}

QString dh_params_file(const QString &dir, int bits)
{
    const QString path = QDir(dir).filePath(QStringLiteral("dh%1.pem").arg(bits));
    // The 1024-bit group has a name of its own; other sizes are built from the number, so 2048
    // gives "ffdhe2048". A size without such a group makes the command fail.
    const QString group = bits == 1024 ? QStringLiteral("dh_1024_160") : QStringLiteral("ffdhe%1").arg(bits);
    QString error;
    if (!run_openssl({QStringLiteral("genpkey"), QStringLiteral("-genparam"), QStringLiteral("-algorithm"),
                      QStringLiteral("DH"), QStringLiteral("-pkeyopt"), QStringLiteral("group:") + group,
                      QStringLiteral("-out"), path},
                     openssl_timeout_ms, &error))
        return QString();
    return path;
}
