// SPDX-License-Identifier: MIT
#include "core/handover.h"

#include <QFile>
#include <QList>

namespace handover {

namespace {

// The value of the first whole line "<word> <value>".
QByteArray value_of(const QByteArray &text, const char *word)
{
    const QByteArray prefix = QByteArray(word) + ' ';
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // not ended by a newline yet (or empty)
    for (const QByteArray &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return QByteArray();
}

} // namespace

QByteArray listening_lines(const QString &origin, const QString &ca_file)
{
    return QByteArray(origin_word) + ' ' + origin.toUtf8() + '\n' + QByteArray(ca_word) + ' '
        + QFile::encodeName(ca_file) + '\n';
}

std::optional<Listening> read_listening(const QByteArray &stdout_text)
{
    const QByteArray origin = value_of(stdout_text, origin_word);
    const QByteArray ca = value_of(stdout_text, ca_word);
    // Callers must pass all the text read so far, not just the newest piece, or a line split
    // between two reads is lost.
    if (origin.isEmpty() || ca.isEmpty())
        return std::nullopt;
    return Listening{QString::fromUtf8(origin), QFile::decodeName(ca)};
}

QString no_answer_verdict()
{
    return QLatin1String(verdict_prefix)
        + QStringLiteral("did not answer within %1 s").arg(probe_deadline_ms / 1000.0);
}

QString probe_verdict(const QByteArray &stderr_text)
{
    const QList<QByteArray> lines = stderr_text.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        // Trimming comes before the test, so a line with nothing after the prefix loses its final
        // space and does not match. Unlike in value_of(), a last line without a newline counts.
        const QByteArray line = it->trimmed();
        if (line.startsWith(verdict_prefix))
            return QString::fromUtf8(line);
    }
    return QString();
}

} // namespace handover
