// SPDX-License-Identifier: MIT
#include "core/settings.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>
#include <mutex>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QFileInfo>
#endif

bool is_valid_api_base(const QString &base)
{
    return base.startsWith(QLatin1String("https://")) && is_https_origin(base);
}

bool is_valid_key(const QString &key)
{
    return key.size() == 32 && std::all_of(key.begin(), key.end(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                   || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
           });
}

std::optional<Service_Settings> settings_from_environment(QString *error)
{
    Service_Settings settings;
    settings.api_base = QString::fromLocal8Bit(qgetenv("WEATHER_API_BASE"));
    settings.key = QString::fromLocal8Bit(qgetenv("MY_WEATHER_KEY"));
    if (!is_valid_api_base(settings.api_base)) {
        *error = settings.api_base.isEmpty()
            ? QStringLiteral("WEATHER_API_BASE is not set: it must be the weather service's "
                             "origin, https:// and a host with an optional port, "
                             "e.g. https://127.0.0.1:8443")
            : QStringLiteral("WEATHER_API_BASE is malformed: it must be https:// and a host "
                             "with an optional port, with no path, query, fragment, user "
                             "name or trailing slash");
        return std::nullopt;
    }
    if (!is_valid_key(settings.key)) {
        // The value itself is never echoed: it may be a real key with a typo.
        *error = settings.key.isEmpty()
            ? QStringLiteral("MY_WEATHER_KEY is not set: it must be the service's access key, "
                             "32 lowercase hexadecimal characters")
            : QStringLiteral("MY_WEATHER_KEY is malformed: it must be 32 lowercase "
                             "hexadecimal characters");
        return std::nullopt;
    }
    return settings;
}

namespace {

QString no_certificate_error(const QString &path)
{
    return QStringLiteral("SSL_CERT_FILE names %1, which holds no PEM certificate: "
                          "unset it or name a readable PEM file")
        .arg(path);
}

// The file's contents, or nothing when it cannot be read.
std::optional<QByteArray> read_ssl_cert_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Whether connections made with tls still look roots up in the system's
// hashed certificate directories. Qt has no getter, but a copy with the same
// list set explicitly has the lookup off and compares equal only if tls does.
bool looks_up_system_roots(const QSslConfiguration &tls)
{
    QSslConfiguration explicit_list = tls;
    explicit_list.setCaCertificates(tls.caCertificates());
    return explicit_list != tls;
}

// Adds certs, just read from the file at path, to tls without turning the
// lookup in the system store off: only the by-name addCaCertificates() keeps
// it. Qt reads the file again through a descriptor of ours, a name without
// pattern characters that stays a regular file. False, with tls unchanged,
// unless the list grew by exactly certs and the lookup is still on.
bool add_keeping_lookup(QSslConfiguration *tls, const QString &path,
                        const QList<QSslCertificate> &certs)
{
    QFile file(path);
    if (!looks_up_system_roots(*tls) || !file.open(QIODevice::ReadOnly))
        return false;
    const QString by_descriptor = QStringLiteral("/proc/self/fd/%1").arg(file.handle());
    // Not a regular file, Qt would search the folder for names matching it.
    if (!QFileInfo(by_descriptor).isFile())
        return false;
    QSslConfiguration grown = *tls;
    if (!grown.addCaCertificates(by_descriptor, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)
        || grown.caCertificates() != tls->caCertificates() + certs || !looks_up_system_roots(grown))
        return false;
    *tls = grown;
    return true;
}
#endif

} // namespace

bool check_ssl_cert_file(QString *error)
{
    const QString path = QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"));
    if (path.isEmpty())
        return true;
    const auto pem = read_ssl_cert_file(path);
    if (!pem || !pem->contains("-----BEGIN CERTIFICATE-----")) {
        *error = no_certificate_error(path);
        return false;
    }
    return true;
}

bool trust_ssl_cert_file(QString *error)
{
    const QString path = QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"));
    if (path.isEmpty())
        return true;
    const auto pem = read_ssl_cert_file(path);
    const QList<QSslCertificate> certs =
        pem ? QSslCertificate::fromData(*pem, QSsl::Pem) : QList<QSslCertificate>();
    if (certs.isEmpty()) {
        *error = no_certificate_error(path);
        return false;
    }
    // Added to the process-wide defaults rather than set on each request: a
    // configuration with its own CA list turns off Qt's on-demand lookup in
    // the system store.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 keeps that lookup only through the by-name addCaCertificates()
    // (add_keeping_lookup). Should that fail, the system store is read here
    // beside the file's certificates (an empty default list means Qt left it
    // to the lookup): the same trust, about 3 MB and 150 ms more.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!add_keeping_lookup(&tls, path, certs)) {
        QList<QSslCertificate> trusted = tls.caCertificates();
        if (trusted.isEmpty())
            trusted = QSslConfiguration::systemCaCertificates();
        tls.setCaCertificates(trusted + certs);
    }
    QSslConfiguration::setDefaultConfiguration(tls);
#else
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(certs);
    QT_WARNING_POP
#endif
    return true;
}

void prepare_tls()
{
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        QSslSocket::supportsSsl(); // loads and initialises OpenSSL
        QString ignored; // start-up has reported a file without certificates
        trust_ssl_cert_file(&ignored);
    });
}

void use_system_proxy_settings()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}
