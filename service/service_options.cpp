// SPDX-License-Identifier: MIT
#include "service_options.h"

#include "core/handover.h"
#include "core/https_origin.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace {

bool is_port(const QString &text)
{
    // The length limit runs before toUInt(), so at most five digits are converted and the number
    // cannot overflow: 99999 still parses and then fails the 65535 bound. Comparing with '0' to
    // '9' leaves out signs, spaces and non-ASCII digits. Leading zeros pass, so 00080 is port 80.
    return !text.isEmpty() && text.size() <= 5
        && std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); })
        && text.toUInt() <= 65535;
}

} // namespace

QString default_service_folder(const QString &xdg_cache_home, const QString &home,
                               const QString &password_home)
{
    // A relative path counts as no path at all, so the search goes on to the next candidate: with
    // "cache" and "/home/u" the result is /home/u/.cache/zorvane-weather.
    const auto usable = [](const QString &path) {
        return !path.isEmpty() && QDir::isAbsolutePath(path);
    };
    QString cache;
    if (usable(xdg_cache_home))
        cache = xdg_cache_home;
    else if (usable(home))
        cache = QDir(home).filePath(QStringLiteral(".cache"));
    else if (usable(password_home))
        cache = QDir(password_home).filePath(QStringLiteral(".cache"));
    else
        return QString();
    // cleanPath() works on the text alone: /var/cache// gives /var/cache/zorvane-weather, whether
    // or not that folder exists.
    return QDir::cleanPath(QDir(cache).filePath(QStringLiteral("zorvane-weather")));
}

QString password_home()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd *found = nullptr;
    // ERANGE means the entry did not fit; any other result ends the loop. From 16384, the size
    // used when sysconf() has no figure, six doublings reach 1 MiB. The call is made once more at
    // that size, and a further ERANGE is then final.
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    // found is null both when the user has no entry and when the lookup fails, so both give an
    // empty home. pw_dir points into buffer, so it must become a QString before buffer is freed.
    return found && found->pw_dir ? QFile::decodeName(found->pw_dir) : QString();
}

QString service_folder(const Service_Options &options)
{
    if (!options.state_dir.isEmpty())
        return options.state_dir;
    const QString xdg_cache_home = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    const QString home = QFile::decodeName(qgetenv("HOME"));
    // The database is asked only when the environment has no answer.
    const QString from_environment = default_service_folder(xdg_cache_home, home, QString());
    // The second call repeats the two environment values, which have just proved unusable, so only
    // the password database's home can decide its result.
    return from_environment.isEmpty() ? default_service_folder(xdg_cache_home, home, password_home())
                                      : from_environment;
}

QString ca_folder(const QString &service_folder)
{
    // An empty service_folder would give a path relative to the working directory, so callers must
    // deal with an empty result of service_folder() before they come here. The same holds for
    // memory_folder().
    return QDir(service_folder).filePath(QStringLiteral("local-ca"));
}

QString memory_folder(const QString &service_folder)
{
    return QDir(service_folder).filePath(QStringLiteral("open-meteo"));
}

std::optional<Service_Options> parse_service_options(const QStringList &args, bool live_only,
                                                     QString *error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("s6 weather service on 127.0.0.1"));
    const QCommandLineOption help_option = parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on (0: any free one)."),
                                         QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption dir_option(QStringLiteral("state-dir"),
                                        QStringLiteral("The service's folder: the local CA in its local-ca/, the live "
                       "source's memory in its open-meteo/ (default: "
                       "~/.cache/zorvane-weather)."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption log_option(
        QStringLiteral("log"),
        QStringLiteral("Log each request (path only) and each upstream request on stderr."));
    const QCommandLineOption source_option(
        QStringLiteral("source"),
        QStringLiteral("Where the weather comes from: sample (built-in replies) or open-meteo "
                       "(live)."),
        QStringLiteral("SOURCE"), QStringLiteral("sample"));
    const Gateway_Settings defaults;
    const QCommandLineOption geocoding_option(
        QStringLiteral("geocoding-base"), QStringLiteral("Origin of the live place search."),
        QStringLiteral("URL"), defaults.geocoding_base.toString());
    const QCommandLineOption forecast_option(
        QStringLiteral("forecast-base"), QStringLiteral("Origin of the live forecast."),
        QStringLiteral("URL"), defaults.forecast_base.toString());
    const QCommandLineOption met_option(
        QStringLiteral("met-base"),
        QStringLiteral("Origin of MET Norway's API, for the forecast of a known place while "
                       "Open-Meteo fails (default: %1).")
            .arg(QLatin1String(default_met_base)),
        QStringLiteral("URL"), QString::fromLatin1(default_met_base));
    const QCommandLineOption contact_option(
        QStringLiteral("contact"),
        QStringLiteral("The contact MET Norway's requests name in their User-Agent, an "
                       "address or a web page (default: %1).")
            .arg(defaults.contact),
        QStringLiteral("TEXT"), defaults.contact);
    const QCommandLineOption upstream_ca_option(
        QStringLiteral("upstream-ca"),
        QStringLiteral("Trust only the CA certificates in this PEM file for the live source "
                       "(default: the system's store)."),
        QStringLiteral("FILE"));
    const QCommandLineOption probe_option(
        QStringLiteral("probe"),
        QStringLiteral("Ask the live source once; exit 0 if it answered well within %1 s.")
            .arg(handover::probe_deadline_ms / 1000.0));
    const QCommandLineOption refusal_delay_option(
        QStringLiteral("refusal-delay"),
        QStringLiteral("Send replies that give no weather after this many milliseconds, "
                       "0 to 10000 (default 5000)."),
        QStringLiteral("MS"), QStringLiteral("5000"));
    parser.addOptions({port_option, dir_option, log_option, source_option, geocoding_option,
                       forecast_option, met_option, contact_option, upstream_ca_option,
                       probe_option, refusal_delay_option});

    // Lets a check fail in a single return statement: the nullopt becomes the empty result. error
    // is written without a test, so callers must pass a valid pointer.
    const auto refuse = [error](const QString &message) {
        *error = message;
        return std::nullopt;
    };
    // The parser skips the first argument as the program's name.
    if (!parser.parse(QStringList{QString()} + args))
        return refuse(parser.errorText());
    Service_Options options;
    // Help is answered before any value is checked, so --help --port x still gives the help text.
    // An unknown option has already failed in parse(), which, unlike process(), reports back
    // instead of ending the program.
    if (parser.isSet(help_option)) {
        options.help = true;
        options.help_text = parser.helpText();
        return options;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument: ")
                      + parser.positionalArguments().constFirst());
    // value() would quietly take the last of several. An option left out passes: values() then
    // holds its single default, or nothing for --state-dir and --upstream-ca. --log and --probe
    // are not listed because they carry no value, and repeating one changes nothing.
    for (const QCommandLineOption *option : {&port_option, &dir_option, &source_option,
                                             &geocoding_option, &forecast_option,
                                             &met_option, &contact_option,
                                             &upstream_ca_option, &refusal_delay_option}) {
        if (parser.values(*option).size() > 1)
            return refuse(QStringLiteral("--%1 is given more than once")
                              .arg(option->names().constFirst()));
    }
    if (!is_port(parser.value(port_option)))
        return refuse(QStringLiteral("--port must be a number from 0 to 65535 (0: any free port)"));
    options.port = static_cast<quint16>(parser.value(port_option).toUInt());
    // An empty state_dir means the default folder to service_folder(), so --state-dir= with
    // nothing after it would silently select that default. isSet() tells the two cases apart.
    if (parser.isSet(dir_option) && parser.value(dir_option).isEmpty())
        return refuse(QStringLiteral("--state-dir must name a directory"));
    options.state_dir = parser.value(dir_option);
    bool delay_ok = false;
    options.refusal_delay_ms = parser.value(refusal_delay_option).toInt(&delay_ok);
    // toInt() returns 0 for text it cannot read or that overflows, and 0 is a valid delay, so
    // delay_ok is what separates abc from 0.
    if (!delay_ok || options.refusal_delay_ms < 0 || options.refusal_delay_ms > 10000)
        return refuse(QStringLiteral(
            "--refusal-delay must be a whole number of milliseconds from 0 to 10000"));

    const QString source = parser.value(source_option);
    options.probe = parser.isSet(probe_option);
    options.log = parser.isSet(log_option);
    if (live_only) {
        // The installed build carries no sample data: live weather is all it has.
        options.live = true;
        // source reads sample when --source is absent, so testing the value alone would refuse a
        // plain start.
        if (parser.isSet(source_option) && source != QLatin1String("open-meteo"))
            return refuse(
                QStringLiteral("--source must be open-meteo: this service has no sample data"));
    } else {
        // A probe asks the live source, so --probe selects it even though --source defaults to
        // sample.
        options.live = options.probe || source == QLatin1String("open-meteo");
        if (!options.live && source != QLatin1String("sample"))
            return refuse(QStringLiteral("--source must be sample or open-meteo"));
    }
    // This runs for the sample source too, so a malformed origin is refused even when nothing will
    // use it.
    for (const QCommandLineOption *option : {&geocoding_option, &forecast_option, &met_option}) {
        if (!is_https_origin(parser.value(*option), Trailing_Slash::Allowed))
            return refuse(QStringLiteral("--%1 must be https:// and a host with an optional port")
                              .arg(option->names().constFirst()));
    }
    // MET's terms: never a request without a User-Agent that names a contact.
    if (!met_user_agent(parser.value(contact_option)))
        return refuse(QStringLiteral("--contact must be an address or a web page in printable "
                                     "ASCII, up to 200 characters, without ( ) or \\"));
    if (options.live) {
        options.upstream.geocoding_base = QUrl(parser.value(geocoding_option));
        // What was typed decides about met_base, not the values: --forecast-base alone leaves it
        // untouched, and --forecast-base with --met-base sets it. Typing the default forecast
        // address still counts as giving one.
        options.upstream.forecast_base = QUrl(parser.value(forecast_option));
        // A service pointed at another Open-Meteo (a mirror, a test's
        // stand-in) asks MET Norway only where it is told to.
        if (parser.isSet(met_option)
            || (!parser.isSet(geocoding_option) && !parser.isSet(forecast_option)))
            options.upstream.met_base = QUrl(parser.value(met_option));
        options.upstream.contact = parser.value(contact_option).trimmed();
        if (parser.isSet(upstream_ca_option)) {
            // FixedString keeps characters such as * and [ in the file's name literal instead of
            // making it a pattern. fromPath() returns an empty list for a missing file as well as
            // for one without certificates, so the test below covers both.
            options.upstream.upstream_ca = QSslCertificate::fromPath(
                parser.value(upstream_ca_option), QSsl::Pem,
                QSslCertificate::PatternSyntax::FixedString);
            if (options.upstream.upstream_ca.isEmpty())
                return refuse(
                    QStringLiteral("--upstream-ca names no readable PEM certificate"));
        }
    }
    return options;
}
