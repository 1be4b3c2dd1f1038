// SPDX-License-Identifier: MIT
#include "launch_options.h"

#include "core/handover.h"

#include <QRandomGenerator>

namespace {

// Matches exactly and by case, so "Sample", "live" and an empty name all give nothing.
std::optional<Source_Choice> source_named(const QString &name)
{
    if (name == QLatin1String("auto"))
        return Source_Choice::Auto;
    if (name == QLatin1String("open-meteo"))
        return Source_Choice::Live;
    if (name == QLatin1String("sample"))
        return Source_Choice::Sample;
    return std::nullopt;
}

} // namespace

// Each option overwrites the name the one before it left, and only the last name is checked, after
// the loop. With env_source "sample" and the argument --live the result is Live; "--source x
// --sample" gives Sample and no error.
std::optional<Launch_Options> read_launch_options(const QStringList &args, const QString &env_source,
                                                  bool sample_available, QString *error)
{
    Launch_Options options;
    QString named = env_source.isEmpty() ? QStringLiteral("auto") : env_source;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--source")) {
            // Checked before ++i, which would otherwise read past the end of args.
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("--source needs a value: auto, open-meteo or sample");
                return std::nullopt;
            }
            // The value is taken whatever it looks like and is not passed on to the program:
            // "--source --live" names "--live", which is then refused as unknown.
            named = args.at(++i);
        } else if (arg.startsWith(QLatin1String("--source="))) {
            // 9 is the length of "--source=". An empty rest is refused below, while an empty
            // env_source means auto.
            named = arg.mid(9);
        } else if (arg == QLatin1String("--live")) {
            named = QStringLiteral("open-meteo");
        } else if (arg == QLatin1String("--sample")) {
            named = QStringLiteral("sample");
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // Reading goes on, so a bad source is still an error beside --help.
            options.help = true;
        } else {
            // The order is kept. A bare "--" lands here too and does not end the launcher's own
            // options.
            options.program_args.append(arg);
        }
    }
    const std::optional<Source_Choice> source = source_named(named);
    if (!source) {
        *error = QStringLiteral("Unknown source '%1': use auto, open-meteo or sample.").arg(named);
        return std::nullopt;
    }
    // Only an explicit wish for sample data fails here; auto passes, and launch() then settles on
    // the live source.
    if (*source == Source_Choice::Sample && !sample_available) {
        *error = QStringLiteral("This installation shows live weather only: the sample data comes "
                                "with the source repository's scripts/run.sh.");
        return std::nullopt;
    }
    options.source = *source;
    return options;
}

QString last_line(const QByteArray &text)
{
    // Output that ends in a newline yields an empty last piece, so the walk goes backwards past
    // blanks: "a\nb\n\n" gives "b".
    const QList<QByteArray> lines = text.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray line = it->trimmed();
        if (!line.isEmpty())
            return QString::fromLocal8Bit(line);
    }
    return QString();
}

QString probe_failure_reason(const QByteArray &stderr_text)
{
    QString line = handover::probe_verdict(stderr_text);
    // A probe that refused its options says so in a line of its own.
    if (line.isEmpty())
        line = last_line(stderr_text);
    // A probe that hung and had to be killed says nothing.
    if (line.isEmpty())
        return handover::no_answer_verdict();
    return line;
}

QString live_message(Source_Choice chosen, const QString &origin, bool sample_available)
{
    // Dividing by 1000.0 keeps fractions of a second: 2500 ms would read 2.5.
    QString text = QStringLiteral("Showing LIVE weather (%1): the window talks to the local gateway "
                                  "at %2, which asks Open-Meteo. Weather data by Open-Meteo.com "
                                  "(CC BY 4.0), free for non-commercial use.")
                       .arg(chosen == Source_Choice::Auto
                                ? QStringLiteral("it answered within %1 s").arg(handover::probe_deadline_ms / 1000.0)
                                                          : QStringLiteral("as asked"),
                            origin);
    if (sample_available)
        text += QStringLiteral(" Force the sample data with --sample or WEATHER_SOURCE=sample.");
    return text;
}

QString sample_message(Source_Choice chosen, const QString &reason, const QString &origin)
{
    // Both texts go in with one arg() call, so a "%2" inside reason stays as it is. reason is used
    // only when the probe decided.
    return QStringLiteral("Showing SAMPLE data (%1): the window talks to the sample service at %2 "
                          "(cities: beijing, shanghai, guangzhou). Force live data with --live or "
                          "WEATHER_SOURCE=open-meteo.")
        .arg(chosen == Source_Choice::Auto ? reason : QStringLiteral("as asked"), origin);
}

QString fresh_key()
{
    // Four words of 32 bits are 16 bytes, which toHex() turns into 32 characters.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}
