// SPDX-License-Identifier: MIT
#include "util/json_edit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace testsupport {

namespace {

// Qt's JSON containers are values, so each level edits its own copy and returns it for its parent
// to put back. The index at must be below steps.size().
QJsonValue edited(const QJsonValue &node, const QStringList &steps, int at, const QJsonValue &value)
{
    const QString &step = steps.at(at);
    const bool last = at + 1 == steps.size();
    bool is_index = false;
    const int index = step.toInt(&is_index);
    // A number is an index only inside an array; in an object "2" is a plain key. The index must
    // exist, as replace() does not extend the array.
    if (is_index && node.isArray()) {
        QJsonArray array = node.toArray();
        if (last && value.isUndefined())
            array.removeAt(index);
        else if (last)
            array.replace(index, value);
        else
            array.replace(index, edited(array.at(index), steps, at + 1, value));
        return array;
    }
    // A missing or scalar node becomes an empty object, so absent steps are created: "a.b" on {}
    // gives {"a":{"b":value}}.
    QJsonObject object = node.toObject();
    if (last && value.isUndefined())
        object.remove(step);
    else if (last)
        object.insert(step, value);
    else
        object.insert(step, edited(object.value(step), steps, at + 1, value));
    return object;
}

} // namespace

QByteArray edit_json(const QByteArray &document, const QString &path, const QJsonValue &value)
{
    const QJsonDocument doc = QJsonDocument::fromJson(document);
    const QJsonValue root = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    const QJsonValue result = edited(root, path.split(QLatin1Char('.')), 0, value);
    const QJsonDocument out = result.isArray() ? QJsonDocument(result.toArray())
                                               : QJsonDocument(result.toObject());
    return out.toJson(QJsonDocument::Compact);
}

} // namespace testsupport
