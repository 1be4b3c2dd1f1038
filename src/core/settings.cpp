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

#include <QHash>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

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

// What start-up read of SSL_CERT_FILE, kept for prepare_tls() so that the
// file is read once. Written before the set-up thread exists.
struct Kept_File
{
    QString path;
    std::optional<QByteArray> pem;
};
std::optional<Kept_File> kept_file;

const QByteArray begin_marker = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
const QByteArray end_marker = QByteArrayLiteral("-----END CERTIFICATE-----");

// A certificate's PEM block, markers included, and its base64 text without
// white space: equal texts are the same certificate (the same one written
// otherwise merely fails to match, and is parsed).
struct Pem_Block
{
    QByteArray block;
    QByteArray body;
};

QList<Pem_Block> pem_blocks(const QByteArray &pem)
{
    QList<Pem_Block> blocks;
    int at = 0;
    while ((at = pem.indexOf(begin_marker, at)) >= 0) {
        const int body_start = at + begin_marker.size();
        const int end = pem.indexOf(end_marker, body_start);
        if (end < 0)
            break;
        // A bundle and the system's folder are half a megabyte between them:
        // copied through raw pointers, not a character at a time.
        QByteArray body(end - body_start, Qt::Uninitialized);
        char *out = body.data();
        for (const char *in = pem.constData() + body_start, *stop = pem.constData() + end; in != stop; ++in) {
            if (*in != ' ' && *in != '\t' && *in != '\r' && *in != '\n')
                *out++ = *in;
        }
        body.truncate(static_cast<int>(out - body.constData()));
        blocks.append({pem.mid(at, end + end_marker.size() - at) + '\n', body});
        at = end + end_marker.size();
    }
    return blocks;
}

// The one folder of hashed certificate links (<subject hash>.<n>) that Qt 5
// and Qt 6 both hand OpenSSL for looking roots up during a handshake, when
// the system has such links; other systems keep theirs elsewhere, and their
// certificates are simply all read.
constexpr char hashed_folder[] = "/etc/ssl/certs/";

// The hash and the number of a link named as OpenSSL names the links it
// opens, <8 hex digits>.<n>: lower case, n in decimal without a leading zero.
std::optional<std::pair<QByteArray, int>> hashed_link(const char *name)
{
    int i = 0;
    for (; i < 8; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f'))
            return std::nullopt;
    }
    if (name[i++] != '.')
        return std::nullopt;
    const int digits_from = i;
    int number = 0;
    for (; std::isdigit(static_cast<unsigned char>(name[i])) && i - digits_from < 9; ++i)
        number = number * 10 + (name[i] - '0');
    const int digits = i - digits_from;
    if (digits == 0 || name[i] != '\0' || (digits > 1 && name[digits_from] == '0'))
        return std::nullopt;
    return std::make_pair(QByteArray(name, 8), number);
}

// The certificates OpenSSL can find by the issuer's name in the hashed
// folder, as base64 text: a certificate among them needs no parsing to be
// trusted. Read without Qt's name filters, which are regular expressions.
QSet<QByteArray> looked_up_certificates()
{
    QHash<QByteArray, QMap<int, QList<QByteArray>>> links;
    DIR *folder = opendir(hashed_folder);
    if (!folder)
        return {};
    while (const dirent *entry = readdir(folder)) {
        const auto link = hashed_link(entry->d_name);
        if (!link)
            continue;
        QFile file(QString::fromLatin1(hashed_folder) + QString::fromLatin1(entry->d_name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QList<QByteArray> bodies;
        for (const Pem_Block &block : pem_blocks(file.readAll()))
            bodies.append(block.body);
        if (!bodies.isEmpty())
            links[link->first].insert(link->second, bodies);
    }
    closedir(folder);
    // OpenSSL opens <hash>.0, <hash>.1... and stops at the first link that is
    // missing or holds no certificate: one past such a gap is never read.
    QSet<QByteArray> found;
    for (const auto &numbered : links) {
        int next = 0;
        for (auto at = numbered.begin(); at != numbered.end() && at.key() == next; ++at, ++next) {
            for (const QByteArray &body : at.value())
                found.insert(body);
        }
    }
    return found;
}

// Whether connections made with tls still look roots up in the system's
// hashed certificate directories. Qt has no getter, but a copy with the same
// list set explicitly has the lookup off and compares equal only if tls does.
bool looks_up_system_roots(const QSslConfiguration &tls)
{
    QSslConfiguration explicit_list = tls;
    explicit_list.setCaCertificates(tls.caCertificates());
    return explicit_list != tls;
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Adds the certificates of pem (count blocks) to tls without turning the
// lookup in the system store off: only the by-name addCaCertificates() keeps
// it, so they are handed over as a file in memory, named by its descriptor
// (no pattern characters, a regular file). False, with tls unchanged, unless
// the list grew by exactly count and the lookup is still on.
bool add_keeping_lookup(QSslConfiguration *tls, const QByteArray &pem, int count)
{
    if (!looks_up_system_roots(*tls))
        return false;
    const int fd = memfd_create("ssl-cert-file", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    bool added = false;
    if (::write(fd, pem.constData(), static_cast<size_t>(pem.size())) == pem.size()) {
        const QString by_descriptor = QStringLiteral("/proc/self/fd/%1").arg(fd);
        QSslConfiguration grown = *tls;
        added = grown.addCaCertificates(by_descriptor, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)
            && grown.caCertificates().size() == tls->caCertificates().size() + count
            && looks_up_system_roots(grown);
        if (added)
            *tls = grown;
    }
    ::close(fd);
    return added;
}
#endif

// Trusts the certificates of pem, read from path, beside the system store.
bool trust_pem(const QString &path, const QByteArray &pem, QString *error)
{
    QList<Pem_Block> blocks = pem_blocks(pem);
    // Parsing costs OpenSSL 3.0 about a million instructions a certificate
    // (docs/tls.md); those the handshake finds in the system store by name
    // are left to it. For one or two the look through the store costs more.
    int found = 0;
    if (blocks.size() > 2 && looks_up_system_roots(QSslConfiguration::defaultConfiguration())) {
        const QSet<QByteArray> looked_up = looked_up_certificates();
        const auto from = std::remove_if(blocks.begin(), blocks.end(), [&](const Pem_Block &block) {
            return looked_up.contains(block.body);
        });
        found = static_cast<int>(blocks.end() - from);
        blocks.erase(from, blocks.end());
    }
    if (blocks.isEmpty() && found > 0)
        return true;
    QByteArray rest;
    for (const Pem_Block &block : blocks)
        rest += block.block;
    // Added to the process-wide defaults rather than set on each request: a
    // configuration with its own CA list turns off Qt's on-demand lookup in
    // the system store.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!add_keeping_lookup(&tls, rest, static_cast<int>(blocks.size()))) {
        const QList<QSslCertificate> certs = QSslCertificate::fromData(rest, QSsl::Pem);
        if (certs.isEmpty()) {
            if (found > 0)
                return true; // the rest is no certificate; the lookup has the others
            *error = no_certificate_error(path);
            return false;
        }
        // Otherwise the system store is read here beside the file's
        // certificates, all of them, as the lookup is off from now on (an
        // empty default list means Qt left it to the lookup): the same
        // trust, about 3 MB and 150 ms more.
        QList<QSslCertificate> trusted = tls.caCertificates();
        if (trusted.isEmpty())
            trusted = QSslConfiguration::systemCaCertificates();
        tls.setCaCertificates(trusted + (found > 0 ? QSslCertificate::fromData(pem, QSsl::Pem) : certs));
    }
    QSslConfiguration::setDefaultConfiguration(tls);
#else
    const QList<QSslCertificate> certs = QSslCertificate::fromData(rest, QSsl::Pem);
    if (certs.isEmpty() && found == 0) {
        *error = no_certificate_error(path);
        return false;
    }
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(certs);
    QT_WARNING_POP
#endif
    return true;
}

} // namespace

bool check_ssl_cert_file(QString *error)
{
    const QString path = QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"));
    kept_file = Kept_File{path, path.isEmpty() ? std::nullopt : read_ssl_cert_file(path)};
    if (path.isEmpty())
        return true;
    if (!kept_file->pem || !kept_file->pem->contains(begin_marker)) {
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
    if (!pem) {
        *error = no_certificate_error(path);
        return false;
    }
    return trust_pem(path, *pem, error);
}

void prepare_tls()
{
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        QSslSocket::supportsSsl(); // loads and initialises OpenSSL
        QString ignored; // start-up has reported a file without certificates
        if (kept_file && kept_file->path == QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"))) {
            if (kept_file->pem)
                trust_pem(kept_file->path, *kept_file->pem, &ignored);
            kept_file.reset();
        } else {
            trust_ssl_cert_file(&ignored);
        }
    });
}

void use_system_proxy_settings()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}
