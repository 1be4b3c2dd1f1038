// SPDX-License-Identifier: MIT
// A request as the server hands it on, and the decoding of its query.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

using Header_List = QList<QPair<QByteArray, QByteArray>>;

struct Http_Request
{
    QByteArray method;
    QByteArray target; // as sent: path and raw query (origin form)
    QByteArray path;
    QByteArray query;  // raw, without the '?'
    Header_List headers;

    QByteArray header(const QByteArray &name) const;
    // The percent-decoded value of the first query parameter of that name.
    // The server lets through only queries whose names and values decode to
    // valid UTF-8 without NUL, so the value is never cut short.
    QString query_value(const QString &name) const;
};

// Whether every name and value in a raw query is well percent-encoded and
// decodes to valid UTF-8 without NUL.
bool is_clean_query(const QByteArray &query);
