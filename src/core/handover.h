// SPDX-License-Identifier: MIT
// The hand-over between the service and whoever starts it: the launcher,
// the tests, and scripts/lib.sh (which reads the same lines in shell, by the
// same rules). The service writes these; everyone else reads them with the
// functions here.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace handover {

// Once the service listens it writes two lines on stdout, in this order:
//   origin https://127.0.0.1:<port>
//   ca <path of its CA certificate>
// A line counts once its newline has arrived; its value is the rest of the
// line after the word and one space. The first line with a word wins.
inline constexpr char origin_word[] = "origin";
inline constexpr char ca_word[] = "ca";

struct Listening
{
    QString origin;
    QString ca_file;
};

// The two lines, ready to write.
QByteArray listening_lines(const QString &origin, const QString &ca_file);
// Both values from what the service has written so far; nothing until both
// lines are whole and not empty.
std::optional<Listening> read_listening(const QByteArray &stdout_text);

// --probe asks the live source once and exits with one of these. Every
// code but Ok comes with a verdict on stderr: one line that begins with
// verdict_prefix and completes "Showing SAMPLE data (...)".
enum Probe_Exit : int {
    Probe_Ok = 0,
    Probe_No_Answer = 3,  // no connection, or no answer within the deadline
    Probe_Http_Error = 4, // an HTTP status other than 2xx
    Probe_Not_Json = 5,   // too big, cut short, or not JSON
};
inline constexpr char verdict_prefix[] = "Open-Meteo ";
// Each of the probe's requests must answer within this; what the service and
// the launcher say about the probe names it.
inline constexpr int probe_deadline_ms = 3000;
// The verdict when nothing answered within probe_deadline_ms.
QString no_answer_verdict();

// The probe's verdict: the last line of its stderr that begins with
// verdict_prefix (Qt's warnings or a sanitizer's report may follow it),
// trimmed; empty when there is none.
QString probe_verdict(const QByteArray &stderr_text);

} // namespace handover
