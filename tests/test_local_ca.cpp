// SPDX-License-Identifier: MIT
// The service's local CA (ensure_local_ca): a set made once, then damaged in
// each way it can be, and what the next start makes again; and what a failed
// or stuck openssl leaves behind. Each set made is checked by serving TLS
// with it to a client that trusts only its CA.
#include "server/https_server.h"
#include "server/pem_files.h"
#include "local_ca.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using testsupport::read_file;
using testsupport::wait_until;

namespace {

// What a damaged certificate set must lead to at the next start.
enum class Renewal { Nothing, Server, Both };
// One value for each fault that certificates_renew() can put into a sound set; its switch does the
// damage, and the data table says what has to be made again.
enum class Damage {
    None,
    Server_Expired,
    Server_Nearly_Expired,
    Server_Key_Mismatched,
    Server_Wrong_Name,
    Server_Truncated,
    Server_Key_Truncated,
    Server_From_Other_Ca,
    Ca_Expired,
    Ca_Nearly_Expired,
    Ca_Key_Mismatched,
    Ca_Truncated,
    Ca_Without_Constraints,
    Server_Key_Open_To_Others,
    Ca_Open_To_Others,
};
// Fails exits at once with a message on stderr; Hangs outlives the time limit that the test passes
// in.
enum class Broken_Openssl { Fails, Hangs };
// What the folder holds before its mode is changed: nothing at all, a whole set, or a set whose
// server certificate has to be made again.
enum class Before { Nothing, Sound_Set, Server_Cut_Short };

// What the CA's folder holds once a set is in place (and nothing else: no
// temporary left over).
const QStringList set_and_lock = {QStringLiteral("ca.key"), QStringLiteral("ca.pem"), QStringLiteral("lock"),
                                  QStringLiteral("server.key"), QStringLiteral("server.pem")};

// The names and uses of a sound server certificate, so that one issued with them and a past end
// date is wrong in its date alone.
const QString server_extensions = QStringLiteral(
    "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
    "extendedKeyUsage=serverAuth");
const QString ca_extensions = QStringLiteral(
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost");

// QFile::copy() does not overwrite, so the target has to go first. If the removal fails, the copy
// fails too and the caller sees false.
bool replace_file(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The content is read before the file is opened, because opening it with WriteOnly empties it. A
// file of fewer than two bytes gives false, as half of it is nothing to write.
bool truncate_file(const QString &path)
{
    const QByteArray whole = read_file(path);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(whole.left(whole.size() / 2)) > 0;
}

} // namespace

Q_DECLARE_METATYPE(Renewal)
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Broken_Openssl)
Q_DECLARE_METATYPE(Before)
Q_DECLARE_METATYPE(Private_Status)

class Test_Local_Ca : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { test_pki(); }
    void certificates_renew_data();
    void certificates_renew();
    void folder_decides_data();
    void folder_decides();
    void openssl_failure_is_an_error_data();
    void openssl_failure_is_an_error();
};

// A fault in the CA always asks for Both, because the server certificate is signed by the CA and
// is worth nothing once that is replaced. A fault in the server's files leaves the CA alone, so
// clients that trust it need no change.
void Test_Local_Ca::certificates_renew_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<Renewal>("renewal");
    QTest::newRow("sound") << Damage::None << Renewal::Nothing;
    QTest::newRow("server expired") << Damage::Server_Expired << Renewal::Server;
    // Still valid at this point: renewal has to come ahead of the expiry, not after it.
    QTest::newRow("server 10 days from expiry") << Damage::Server_Nearly_Expired << Renewal::Server;
    QTest::newRow("server key of another") << Damage::Server_Key_Mismatched << Renewal::Server;
    QTest::newRow("server for another name") << Damage::Server_Wrong_Name << Renewal::Server;
    QTest::newRow("server certificate cut short") << Damage::Server_Truncated << Renewal::Server;
    QTest::newRow("server key cut short") << Damage::Server_Key_Truncated << Renewal::Server;
    // In order by itself, with the right names and dates, but a client that trusts only this
    // folder's CA would turn it down.
    QTest::newRow("server signed by another CA") << Damage::Server_From_Other_Ca << Renewal::Server;
    QTest::newRow("CA expired") << Damage::Ca_Expired << Renewal::Both;
    QTest::newRow("CA 100 days from expiry") << Damage::Ca_Nearly_Expired << Renewal::Both;
    // Without its own key the CA certificate cannot sign a new server certificate, so the CA has
    // to be replaced even though the certificate itself is intact.
    QTest::newRow("CA key of another") << Damage::Ca_Key_Mismatched << Renewal::Both;
    QTest::newRow("CA certificate cut short") << Damage::Ca_Truncated << Renewal::Both;
    QTest::newRow("CA without name constraints") << Damage::Ca_Without_Constraints << Renewal::Both;
    // Anyone could have swapped these: never trusted, made again.
    QTest::newRow("server key writable by others") << Damage::Server_Key_Open_To_Others << Renewal::Server;
    QTest::newRow("CA certificate writable by the group") << Damage::Ca_Open_To_Others << Renewal::Both;
}

// A set made at one start, damaged, then the next start: it finds what is
// wrong, makes again what must be made, and the result serves 127.0.0.1 and
// localhost to a client that trusts the CA.
void Test_Local_Ca::certificates_renew()
{
    QFETCH(Damage, damage);
    QFETCH(Renewal, renewal);
    QTemporaryDir temp;
    // The folder does not exist yet, so the first call has to make it. The test's own files go
    // into its parent and do not show up in the listing of the folder.
    const QString dir = temp.filePath(QStringLiteral("ca"));
    const QString work = temp.path();
    Tls_Files files;
    QString error;
    // The first call makes the sound set and fills in the paths in files, which the damage below
    // is aimed at.
    Local_Ca_Outcome made = ensure_local_ca(dir, &files);
    QVERIFY2(made.ready, qPrintable(made.line));
    QCOMPARE(made.folder.status, Private_Status::Ok);
    const QString ca_key = QDir(dir).filePath(QStringLiteral("ca.key"));
    const QStringList loopback = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")};
    const auto from = [&work](const char *name) { return QDir(work).filePath(QLatin1String(name)); };

    switch (damage) {
    case Damage::None:
        break;
    case Damage::Server_Expired:
        // A lifetime of -1 days puts the end in the past; the real CA signs it, so nothing but the
        // date is wrong.
        QVERIFY(issue_certificate(work, QStringLiteral("old"), QStringLiteral("/CN=127.0.0.1"), server_extensions, -1,
                      files.ca_cert, ca_key));
        QVERIFY(replace_file(from("old.pem"), files.server_cert));
        QVERIFY(replace_file(from("old.key"), files.server_key));
        break;
    case Damage::Server_Nearly_Expired:
        // Written straight over the server's files, with the right names and the right CA, so that
        // only the 10 days left can call for renewal.
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key, loopback,
                                        10, &error));
        break;
    case Damage::Server_Key_Mismatched:
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, from("x.pem"), from("x.key"), loopback, 800,
                                        &error));
        // Only the key is replaced; the certificate stays, and the two no longer belong together.
        QVERIFY(replace_file(from("x.key"), files.server_key));
        break;
    case Damage::Server_Wrong_Name:
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key,
                                        {QStringLiteral("DNS:weather.invalid")}, 800, &error));
        break;
    case Damage::Server_Truncated:
        QVERIFY(truncate_file(files.server_cert));
        break;
    case Damage::Server_Key_Truncated:
        QVERIFY(truncate_file(files.server_key));
        break;
    case Damage::Server_From_Other_Ca:
        QVERIFY(make_ca(from("other-ca.pem"), from("other-ca.key"), QStringLiteral("Other"), &error));
        QVERIFY(make_server_certificate(from("other-ca.pem"), from("other-ca.key"), files.server_cert,
                                        files.server_key, loopback, 800, &error));
        break;
    case Damage::Ca_Expired:
    case Damage::Ca_Nearly_Expired:
        // The new CA takes the place of the old one with its key, and a server certificate is then
        // issued under it. The set fits together again and only the CA's age is wrong.
        QVERIFY(issue_certificate(work, QStringLiteral("ca"), QStringLiteral("/CN=Old CA"), ca_extensions,
                      damage == Damage::Ca_Expired ? -1 : 100));
        QVERIFY(replace_file(from("ca.pem"), files.ca_cert));
        QVERIFY(replace_file(from("ca.key"), ca_key));
        // 50 days is less than the 100 that the nearly expired CA has left.
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key, loopback,
                                        50, &error));
        break;
    case Damage::Ca_Key_Mismatched:
        QVERIFY(make_ca(from("x-ca.pem"), from("x-ca.key"), QStringLiteral("X"), &error));
        // The certificate stays and gets the key of a CA that has nothing to do with it.
        QVERIFY(replace_file(from("x-ca.key"), ca_key));
        break;
    case Damage::Ca_Truncated:
        QVERIFY(truncate_file(files.ca_cert));
        break;
    case Damage::Ca_Without_Constraints:
        // What earlier versions of the service made.
        QVERIFY(make_ca(files.ca_cert, ca_key, QStringLiteral("Zorvane weather local CA"), &error));
        // Issued again under the new CA, so that the missing constraints are the only fault left
        // to find.
        QVERIFY(make_server_certificate(files.ca_cert, ca_key, files.server_cert, files.server_key, loopback,
                                        825, &error));
        break;
    case Damage::Server_Key_Open_To_Others:
        // The content does not change, only the mode: a key that others could write to has to be
        // replaced even if it still fits.
        QVERIFY(QFile::setPermissions(files.server_key, QFile::permissions(files.server_key)
                                                            | QFileDevice::WriteOther));
        break;
    case Damage::Ca_Open_To_Others:
        QVERIFY(QFile::setPermissions(files.ca_cert, QFile::permissions(files.ca_cert)
                                                         | QFileDevice::WriteGroup));
        break;
    }
    // Read after the damage, so that the comparisons below show what the second start changed and
    // not what the test did.
    const QByteArray ca_before = read_file(files.ca_cert);
    const QByteArray server_before = read_file(files.server_cert);
    const QByteArray key_before = read_file(files.server_key);

    made = ensure_local_ca(dir, &files);
    QVERIFY2(made.ready, qPrintable(made.line));
    // A renewal that works has nothing to report; the line is for trouble.
    QVERIFY(made.line.isEmpty());
    QCOMPARE(read_file(files.ca_cert) != ca_before, renewal == Renewal::Both);
    // Not Nothing covers Server and Both, since a new CA always brings a new server certificate.
    QCOMPARE(read_file(files.server_cert) != server_before, renewal != Renewal::Nothing);
    // A renewed certificate gets a new key as well; the old one is not used again.
    QCOMPARE(read_file(files.server_key) != key_before, renewal != Renewal::Nothing);
    // Keys and certificates alike are the owner's alone.
    for (const QString &file : {ca_key, files.server_key, files.ca_cert, files.server_cert})
        QCOMPARE(QFile::permissions(file) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // entryList() sorts by name, so set_and_lock has to be kept in that order.
    QCOMPARE(QDir(dir).entryList(QDir::Files), set_and_lock);

    // No request is ever sent, so the handler is there only because the server needs one; the
    // handshake is what tests the files.
    Https_Server server(load_certificate(files.server_cert), load_private_key(files.server_key),
                        [](const Http_Request &, const Https_Server::Respond &respond) {
                            respond(Http_Reply::json("{}"));
                        });
    QVERIFY(server.listen_loopback());
    // The address is checked against the certificate's IP entry and the name against its DNS
    // entry, so each needs a handshake of its own.
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        QSslSocket client;
        QSslConfiguration trust = client.sslConfiguration();
        // Replaces the default list, so that a handshake succeeds only through the CA file in the
        // folder.
        trust.setCaCertificates(QSslCertificate::fromPath(files.ca_cert));
        client.setSslConfiguration(trust);
        // Set when the certificate is turned down, so that the wait ends at once and not after the
        // full 10 s.
        bool failed = false;
        connect(&client, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                [&] { failed = true; });
        client.connectToHostEncrypted(host, server.serverPort());
        QVERIFY(wait_until([&] { return client.isEncrypted() || failed; }, 10000));
        QVERIFY2(client.isEncrypted(), qPrintable(host));
    }
}

void Test_Local_Ca::folder_decides_data()
{
    QTest::addColumn<Before>("before");
    // Octal, as for chmod: 0500 takes the owner's right to write, 0770 and 0777 give it to others,
    // and 0755 lets others read only.
    QTest::addColumn<int>("mode"); // the folder's, set after the set is made
    QTest::addColumn<Private_Status>("status");
    QTest::addColumn<bool>("ready");

    // Ready although the folder cannot be written to, since nothing has to be made; the next two
    // rows differ only in that something must be.
    QTest::newRow("read-only, sound set: used as it is") << Before::Sound_Set << 0500 << Private_Status::Read_Only
                                                          << true;
    QTest::newRow("read-only, set to make again") << Before::Server_Cut_Short << 0500 << Private_Status::Read_Only
                                                  << false;
    QTest::newRow("read-only and empty") << Before::Nothing << 0500 << Private_Status::Read_Only << false;
    QTest::newRow("writable by others") << Before::Sound_Set << 0777 << Private_Status::Refused_Writable_By_Others
                                        << false;
    QTest::newRow("writable by the group") << Before::Sound_Set << 0770 << Private_Status::Refused_Writable_By_Others
                                           << false;
    // Others may look but not write, so the files cannot have been swapped by them: the set is
    // used and the status is Ok.
    QTest::newRow("readable by others: closed") << Before::Sound_Set << 0755 << Private_Status::Ok << true;
}

// What the folder's owner set is obeyed: a read-only folder is never
// written to, whatever it holds; one others may write to is not used at all.
void Test_Local_Ca::folder_decides()
{
    QFETCH(Before, before);
    QFETCH(int, mode);
    QFETCH(Private_Status, status);
    QFETCH(bool, ready);
    QTemporaryDir temp;
    const QString dir = temp.filePath(QStringLiteral("ca"));
    Tls_Files files;
    // The folder has to exist here, or there would be nothing to set the mode on and the service
    // would be free to make its own.
    if (before == Before::Nothing)
        QVERIFY(QDir().mkpath(dir));
    else
        QVERIFY(ensure_local_ca(dir, &files).ready);
    if (before == Before::Server_Cut_Short)
        QVERIFY(truncate_file(files.server_cert));
    // Name, time of change and content of each file, hidden ones too. The time catches a file that
    // was written again with the same bytes, and the content catches a change within one tick of
    // the clock.
    const auto snapshot = [&dir] {
        QStringList seen;
        for (const QFileInfo &file : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden))
            seen << file.fileName() + QLatin1Char(' ') + QString::number(file.lastModified().toMSecsSinceEpoch())
                    + QLatin1Char(' ') + QString::fromLatin1(read_file(file.filePath()).toHex());
        return seen;
    };
    const QStringList was = snapshot();
    // Comes last, because the set could not be made or cut short in a folder already closed to
    // writing or refused.
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), static_cast<mode_t>(mode)) == 0);

    // The mode is put back right after this call and before any check, as a failed check returns
    // at once and would leave a folder that QTemporaryDir cannot empty.
    const Local_Ca_Outcome outcome = ensure_local_ca(dir, &files);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    QCOMPARE(outcome.folder.status, status);
    QCOMPARE(outcome.ready, ready);
    // A sound set in a read-only folder is ready and yet comes with a message, so ready alone does
    // not mean an empty line.
    QCOMPARE(outcome.line.isEmpty(), ready && status == Private_Status::Ok);
    QVERIFY2(!outcome.line.contains(QLatin1Char('\n')), qPrintable(outcome.line));
    // With status Ok the service may write to the folder, so only the other rows ask for it to be
    // untouched.
    if (status != Private_Status::Ok)
        QCOMPARE(snapshot(), was);
}

void Test_Local_Ca::openssl_failure_is_an_error_data()
{
    QTest::addColumn<Broken_Openssl>("broken");
    QTest::newRow("openssl fails") << Broken_Openssl::Fails;
    QTest::newRow("openssl hangs") << Broken_Openssl::Hangs;
}

// A failed or stuck openssl is an error with a message; nothing half-made is
// left behind, and a sound set already in place stays as it was. (The
// service exiting on it is test_service_hardening's
// service_exits_when_openssl_fails.)
void Test_Local_Ca::openssl_failure_is_an_error()
{
    QFETCH(Broken_Openssl, broken);
    QTemporaryDir temp;
    const QString dir = temp.filePath(QStringLiteral("ca"));
    Tls_Files files;
    // Made with the real openssl, before PATH is changed.
    QVERIFY(ensure_local_ca(dir, &files).ready);
    QVERIFY(truncate_file(files.server_cert)); // so that the next start must make one
    const QByteArray ca_before = read_file(files.ca_cert);
    const QByteArray server_before = read_file(files.server_cert);

    const QString bin = temp.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QFile fake(QDir(bin).filePath(QStringLiteral("openssl")));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    // The sleep of 30 s is far beyond the limit of 1000 ms passed below. With exec it takes the
    // place of the shell, so stopping the process stops the sleep too and leaves no child behind.
    fake.write(broken == Broken_Openssl::Fails ? "#!/bin/sh\necho 'no entropy today' >&2\nexit 1\n"
                                                 : "#!/bin/sh\nexec sleep 30\n");
    fake.close();
    // Set once the file is closed, since a file still open for writing cannot be run. The shell
    // also has to read the script, hence ReadOwner.
    fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // In front of the old value, so this openssl is found first while sleep is still found in the
    // usual folders.
    qputenv("PATH", QFile::encodeName(bin) + ':' + path);

    QElapsedTimer clock;
    clock.start();
    const Local_Ca_Outcome made = ensure_local_ca(dir, &files, 1000);
    // A second folder without a set, where the very first step, making the CA, is what fails.
    const QString fresh_dir = temp.filePath(QStringLiteral("fresh"));
    Tls_Files fresh;
    const Local_Ca_Outcome made_fresh = ensure_local_ca(fresh_dir, &fresh, 1000);

    // Restored before the first check, because a failed QVERIFY returns from the function and the
    // tests after it would run with the fake openssl.
    qputenv("PATH", path);

    QVERIFY(!made.ready);
    QVERIFY(!made_fresh.ready);
    const QString error = made.line;
    qInfo("%s", qPrintable(error));
    // The two cases need messages of their own, so that a reader can tell an openssl that gave up
    // from one that never came back.
    QVERIFY2(error.contains(broken == Broken_Openssl::Fails ? QStringLiteral("failed")
                                                             : QStringLiteral("did not finish")),
             qPrintable(error));
    QCOMPARE(read_file(files.ca_cert), ca_before);
    // The server certificate is still the one cut short: a failed renewal must not remove or
    // overwrite a file before it has a new one to put there.
    QCOMPARE(read_file(files.server_cert), server_before);
    QCOMPARE(QDir(dir).entryList(QDir::Files), set_and_lock);
    // The lock is taken before openssl runs and its file stays; no key or certificate may be left
    // beside it.
    QCOMPARE(QDir(fresh_dir).entryList(QDir::Files), QStringList{QStringLiteral("lock")});
}

QTEST_GUILESS_MAIN(Test_Local_Ca)
#include "test_local_ca.moc"
