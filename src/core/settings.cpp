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
    // Qt 6 has no call that adds to the defaults and keeps that lookup, so
    // the system store is read here, the first time, beside the file's
    // certificates (an empty default list means it is still looked up).
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> trusted = tls.caCertificates();
    if (trusted.isEmpty())
        trusted = QSslConfiguration::systemCaCertificates();
    tls.setCaCertificates(trusted + certs);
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
