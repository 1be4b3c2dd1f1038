// SPDX-License-Identifier: MIT
// The settings the program reads at start-up and the addresses it builds from
// them: pure checks, no server and no window.
#include "core/s6_interface.h"
#include "core/settings.h"
#include "util/metatypes.h"
#include "util/test_data.h"
#include "util/test_pki.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <optional>


namespace {

// The one accepted key, 32 lower-case hex digits. The malformed keys are cut or altered from it,
// so changing its length or case would change what those rows test.
const QString good_key = QStringLiteral("0123456789abcdef0123456789abcdef");

// An Env_Value without content removes the variable, while one holding an empty string is still
// passed to qputenv. That keeps the "unset" and "empty" rows distinct on Unix.
void set_or_unset(const char *name, const Env_Value &value)
{
    if (value)
        qputenv(name, value->toLocal8Bit());
    else
        qunsetenv(name);
}

} // namespace

class Test_Settings : public QObject
{
    Q_OBJECT

private slots:
    void api_base_data();
    void api_base();
    void origin_with_slash_data();
    void origin_with_slash();
    void key_data();
    void key();
    void from_environment_data();
    void from_environment();
    void ssl_cert_file_data();
    void ssl_cert_file();
    void cert_file_read_once();
    void request_address_data();
    void request_address();
};

// The accepted form is exactly https, a host and an optional port. Request addresses are made by
// appending "/s6/weather/..." to this text, so a trailing slash would give "//s6" and a "?x=1"
// would swallow the path into the query.
void Test_Settings::api_base_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("host") << "https://weather.example" << true;
    QTest::newRow("host and port") << "https://127.0.0.1:8443" << true;
    QTest::newRow("IPv6 literal") << "https://[::1]:8443" << true;

    QTest::newRow("empty") << "" << false;
    QTest::newRow("plain http") << "http://127.0.0.1:1" << false;
    // URL schemes ignore case in general, but this check wants the lower-case spelling.
    QTest::newRow("scheme in capitals") << "HTTPS://127.0.0.1:1" << false;
    QTest::newRow("trailing slash") << "https://127.0.0.1:1/" << false;
    QTest::newRow("path") << "https://127.0.0.1:1/s6" << false;
    QTest::newRow("query") << "https://127.0.0.1:1?x=1" << false;
    // Nothing follows the question mark, so a test for a non-empty query would miss this one.
    QTest::newRow("empty query") << "https://127.0.0.1:1?" << false;
    QTest::newRow("fragment") << "https://127.0.0.1:1#top" << false;
    QTest::newRow("user info") << "https://me:pw@127.0.0.1:1" << false;
    QTest::newRow("no host") << "https://" << false;
    QTest::newRow("port out of range") << "https://127.0.0.1:99999" << false;
    QTest::newRow("space in host") << "https://weather .example" << false;
    QTest::newRow("backslash") << "https://weather.example\\@evil" << false;
    QTest::newRow("newline") << "https://weather.example\n" << false;
    QTest::newRow("non-ASCII host") << "https://天气.example" << false;
}

void Test_Settings::api_base()
{
    QFETCH(QString, base);
    QFETCH(bool, accepted);
    QCOMPARE(is_valid_api_base(base), accepted);
}

// The gateway's upstream origins may end in "/"; the program's may not.
void Test_Settings::origin_with_slash_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<Trailing_Slash>("slash");
    QTest::addColumn<bool>("accepted");

    // The same text appears in two rows with opposite results, so only the Trailing_Slash argument
    // can account for the difference.
    QTest::newRow("slash refused") << "https://api.example/" << Trailing_Slash::Refused << false;
    QTest::newRow("slash allowed") << "https://api.example/" << Trailing_Slash::Allowed << true;
    QTest::newRow("none needed") << "https://api.example" << Trailing_Slash::Allowed << true;
    QTest::newRow("a path is still a path") << "https://api.example/v1" << Trailing_Slash::Allowed << false;
    // Allowed covers one closing slash; a second one already counts as a path.
    QTest::newRow("two slashes") << "https://api.example//" << Trailing_Slash::Allowed << false;
    QTest::newRow("http") << "http://api.example/" << Trailing_Slash::Allowed << false;
}

void Test_Settings::origin_with_slash()
{
    QFETCH(QString, origin);
    QFETCH(Trailing_Slash, slash);
    QFETCH(bool, accepted);
    QCOMPARE(is_https_origin(origin, slash), accepted);
}

void Test_Settings::key_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("32 hex digits") << good_key << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("upper case") << good_key.toUpper() << false;
    QTest::newRow("too short") << good_key.left(31) << false;
    QTest::newRow("too long") << good_key + QStringLiteral("0") << false;
    // Still 32 characters long, so only a check of the characters themselves can refuse it.
    QTest::newRow("not hex") << QStringLiteral("g") + good_key.mid(1) << false;
    // 24 digits plus the 8 characters of "&lang=en" make 32 again. A key accepted on length alone
    // would add a second parameter to the request address.
    QTest::newRow("adds a parameter") << good_key.left(24) + QStringLiteral("&lang=en") << false;
    QTest::newRow("ends in a newline") << good_key.left(31) + QStringLiteral("\n") << false;
}

void Test_Settings::key()
{
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    QCOMPARE(is_valid_key(key), accepted);
}

void Test_Settings::from_environment_data()
{
    QTest::addColumn<Env_Value>("base");
    QTest::addColumn<Env_Value>("key");
    QTest::addColumn<QString>("named"); // the setting the error names; empty when accepted

    const Env_Value base = QStringLiteral("https://127.0.0.1:8443");
    const Env_Value key = good_key;
    const Env_Value unset;
    QTest::newRow("both good") << base << key << "";
    QTest::newRow("base unset") << unset << key << "WEATHER_API_BASE is not set";
    // An empty value is reported in the same words as a missing one, not as malformed.
    QTest::newRow("base empty") << Env_Value(QString()) << key << "WEATHER_API_BASE is not set";
    QTest::newRow("base malformed") << Env_Value(QStringLiteral("https://127.0.0.1:1/")) << key
                                    << "WEATHER_API_BASE is malformed";
    // With both settings missing the error must start with the base, which fixes the order in
    // which they are reported.
    QTest::newRow("both bad: base first") << unset << unset << "WEATHER_API_BASE is not set";
    QTest::newRow("key unset") << base << unset << "MY_WEATHER_KEY is not set";
    QTest::newRow("key malformed") << base << Env_Value(good_key.toUpper()) << "MY_WEATHER_KEY is malformed";
}

// The error is one line that names the setting and never repeats the key.
void Test_Settings::from_environment()
{
    QFETCH(Env_Value, base);
    QFETCH(Env_Value, key);
    QFETCH(QString, named);

    set_or_unset("WEATHER_API_BASE", base);
    set_or_unset("MY_WEATHER_KEY", key);
    QString error;
    const auto settings = settings_from_environment(&error);
    // Cleared ahead of the checks, because a failing QVERIFY returns at once and would leave this
    // row's values set for whatever runs next.
    qunsetenv("WEATHER_API_BASE");
    qunsetenv("MY_WEATHER_KEY");

    if (named.isEmpty()) {
        QVERIFY(settings);
        // Only the "both good" row gets this far, and it supplies both values, so base and key can
        // be dereferenced.
        QCOMPARE(settings->api_base, *base);
        QCOMPARE(settings->key, *key);
        return;
    }
    QVERIFY(!settings);
    QVERIFY2(error.startsWith(named), qPrintable(error));
    QVERIFY(!error.contains(QLatin1Char('\n')));
    // The malformed key is good_key in capitals, so a case-sensitive search would miss it if the
    // message quoted it.
    QVERIFY2(!error.contains(good_key, Qt::CaseInsensitive), "the key was repeated");
}

namespace {

QString written(const QTemporaryDir &dir, const char *name, const QByteArray &contents)
{
    const QString path = dir.filePath(QLatin1String(name));
    return testsupport::write_file(path, contents) ? path : QString();
}

// Whether the system keeps its roots as hashed links where Qt's lookup finds
// them, beside its bundle; where it does not, the rows about it are left out.
const QString system_bundle = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
bool system_store_hashed()
{
    return QFile::exists(system_bundle) && !QDir(QStringLiteral("/etc/ssl/certs")).entryList({QStringLiteral("????????.0")}).isEmpty();
}

int trusted_count()
{
    return static_cast<int>(QSslConfiguration::defaultConfiguration().caCertificates().size());
}

} // namespace

void Test_Settings::ssl_cert_file_data()
{
    QTest::addColumn<Env_Value>("path");
    QTest::addColumn<bool>("looks_right"); // start-up's quick check
    QTest::addColumn<bool>("trusted");     // certificates actually read
    QTest::addColumn<int>("added");        // to the list of trusted CAs

    static QTemporaryDir dir;
    const QString fake_pem = written(dir, "marker-only.pem",
                                     "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    const QByteArray ours = testsupport::read_file(test_pki().stranger_ca) + testsupport::read_file(test_pki().upstream_ca)
        + testsupport::read_file(test_pki().ca_cert);

    QTest::newRow("unset") << Env_Value() << true << true << 0;
    QTest::newRow("a CA") << Env_Value(test_pki().ca_cert) << true << true << 1;
    QTest::newRow("three CAs of our own") << Env_Value(written(dir, "ours.pem", ours)) << true << true << 3;
    QTest::newRow("missing file") << Env_Value(QStringLiteral("/nonexistent/ca.pem")) << false << false << 0;
    QTest::newRow("no certificate")
        << Env_Value(testsupport::test_data_path(QStringLiteral("s6/now_beijing.json"))) << false << false << 0;
    // Start-up only looks for the marker: the window is not held up by parsing.
    QTest::newRow("marker without a certificate") << Env_Value(fake_pem) << true << false << 0;
    // What many machines set: the certificates the handshake finds in the
    // system store by name are not added, and not parsed.
    if (system_store_hashed()) {
        QTest::newRow("the system bundle") << Env_Value(system_bundle) << true << true << 0;
        QTest::newRow("the system bundle and our CAs")
            << Env_Value(written(dir, "system-and-ours.pem", testsupport::read_file(system_bundle) + ours)) << true << true
            << 3;
        QTest::newRow("the system bundle and a block that is no certificate")
            << Env_Value(written(dir, "system-and-junk.pem",
                                 testsupport::read_file(system_bundle) + testsupport::read_file(fake_pem)))
            << true << true << 0;
    }
}

void Test_Settings::ssl_cert_file()
{
    QFETCH(Env_Value, path);
    QFETCH(bool, looks_right);
    QFETCH(bool, trusted);
    QFETCH(int, added);
    QVERIFY(!path || !path->isEmpty());

    const QByteArray saved = qgetenv("SSL_CERT_FILE");
    set_or_unset("SSL_CERT_FILE", path);
    QString check_error;
    QString trust_error;
    const int before = trusted_count();
    const bool checked = check_ssl_cert_file(&check_error);
    const bool trusted_now = trust_ssl_cert_file(&trust_error);
    qputenv("SSL_CERT_FILE", saved);

    QCOMPARE(checked, looks_right);
    QCOMPARE(trusted_now, trusted);
    QCOMPARE(trusted_count() - before, added);
    for (const QString &error : {check_error, trust_error}) {
        if (!error.isEmpty()) {
            QVERIFY2(error.startsWith(QStringLiteral("SSL_CERT_FILE names ") + *path), qPrintable(error));
        }
    }
}

// The program reads SSL_CERT_FILE once, at start-up's check: what the TLS
// set-up trusts is what was read then, whatever the file holds later.
void Test_Settings::cert_file_read_once()
{
    QTemporaryDir dir;
    const QByteArray pem = testsupport::read_file(test_pki().self_signed_cert);
    const QString path = written(dir, "once.pem", pem);
    QVERIFY(!path.isEmpty());
    const QByteArray saved = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", QFile::encodeName(path));
    QString error;
    const bool checked = check_ssl_cert_file(&error);
    QVERIFY(QFile::remove(path));
    const int before = trusted_count();
    prepare_tls();
    qputenv("SSL_CERT_FILE", saved);

    QVERIFY2(checked, qPrintable(error));
    QCOMPARE(trusted_count() - before, 1);
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates().constLast(),
             QSslCertificate(pem, QSsl::Pem));
}

void Test_Settings::request_address_data()
{
    QTest::addColumn<QString>("city");
    QTest::addColumn<QString>("location");

    QTest::newRow("latin") << "beijing" << "beijing";
    // Each of the two characters is three bytes in UTF-8, and each byte becomes one escape, six in
    // all.
    QTest::newRow("chinese") << "北京" << "%E5%8C%97%E4%BA%AC";
    // A space must become %20 rather than "+", and "&" and "=" are escaped so that they stay part
    // of the city.
    QTest::newRow("ampersand, equals, space") << "a&b=c 北京" << "a%26b%3Dc%20%E5%8C%97%E4%BA%AC";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("unreserved kept") << "Az09-._~" << "Az09-._~";
    // The percent sign itself turns into %25, so a city typed as "%26" would not be decoded into
    // an ampersand at the other end.
    QTest::newRow("delimiters") << "+%#?/;key=x" << "%2B%25%23%3F%2F%3Bkey%3Dx";
    QTest::newRow("control characters") << "\t\n" << "%09%0A";
}

// Nothing typed as a city can add or change a parameter.
void Test_Settings::request_address()
{
    QFETCH(QString, city);
    QFETCH(QString, location);

    const QString base = QStringLiteral("https://127.0.0.1:8443");
    // The encoding is checked alone first, so a failure here points to encode_city and not to the
    // way the address is put together.
    QCOMPARE(encode_city(city), location);
    // The whole address is compared, which also fixes the parameter order: location, then key. For
    // the empty city the "location=" parameter stays, with nothing after it.
    QCOMPARE(s6::request_url(base, s6::now_path, city, good_key),
             base + QStringLiteral("/s6/weather/now?location=") + location + QStringLiteral("&key=") + good_key);
    QCOMPARE(s6::request_url(base, s6::forecast_path, city, good_key),
             base + QStringLiteral("/s6/weather/forecast?location=") + location + QStringLiteral("&key=") + good_key);
}

// Creates a QCoreApplication rather than a GUI one, so the tests run without a display.
QTEST_GUILESS_MAIN(Test_Settings)
#include "test_settings.moc"
