// SPDX-License-Identifier: MIT
// What the launcher decides before it starts anything: which weather source to
// use, which arguments go on to the program, and the lines it tells the user.
// Pure functions, so that they can be tested without starting a process.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

enum class Source_Choice { Auto, Live, Sample };

struct Launch_Options
{
    Source_Choice source = Source_Choice::Auto;
    bool help = false;
    QStringList program_args; // everything the launcher does not read itself
};

// Reads --source auto|open-meteo|sample (or --source=...), --live, --sample and
// --help from args, WEATHER_SOURCE's value from env_source (an option wins).
// Without the sample source (the installed launcher), only auto and
// open-meteo are accepted. On a bad choice returns nothing and sets *error to
// one line.
std::optional<Launch_Options> read_launch_options(const QStringList &args, const QString &env_source,
                                                  bool sample_available, QString *error);

// Why the live source is not used, from the failed probe's stderr: its
// verdict (handover::probe_verdict), else its last non-empty line (a refusal
// of its options), or the classic reason when it printed none.
QString probe_failure_reason(const QByteArray &stderr_text);

// The last non-empty line of a child's stderr, trimmed; empty if none.
QString last_line(const QByteArray &text);

// The line that says which source the window shows. chosen says whether the
// user asked for it (then "as asked") or the probe decided.
QString live_message(Source_Choice chosen, const QString &origin, bool sample_available);
QString sample_message(Source_Choice chosen, const QString &reason, const QString &origin);

// A fresh access key: 32 lowercase hexadecimal characters from the system's
// random source.
QString fresh_key();
