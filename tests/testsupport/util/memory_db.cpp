// SPDX-License-Identifier: MIT
#include "util/memory_db.h"

#include "live/gateway_store.h"

#include <QFile>

#include <sqlite3.h>

namespace testsupport {

namespace {

// The first column of the first row sql gives on db.
QVariant first_value(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    QVariant found;
    // Integers come back as qint64 and other types as bytes. An SQL NULL gives an empty array in a
    // valid QVariant, unlike a missing row.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        found = sqlite3_column_type(stmt, 0) == SQLITE_INTEGER
            ? QVariant(qint64(sqlite3_column_int64(stmt, 0)))
            : QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, 0)),
                                  sqlite3_column_bytes(stmt, 0)));
    // Does nothing on the null statement a failed prepare leaves.
    sqlite3_finalize(stmt);
    return found;
}

} // namespace

Other_Writer::Other_Writer(const QString &path)
{
    // After a failed open held() stays false, and the destructor closes whatever handle SQLite
    // left.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return;
    // IMMEDIATE takes the write lock now, not at the first write. With no busy timeout set, it
    // fails at once if another connection has the lock.
    holding = sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Other_Writer::~Other_Writer()
{
    // Closing rolls back a transaction still open, and a null handle after release() is ignored.
    sqlite3_close_v2(db);
}

QVariant Other_Writer::value(const char *sql) const
{
    return first_value(db, sql);
}

void Other_Writer::release()
{
    // A second call finds holding false and db null, and changes nothing. value() needs the
    // connection, so it must come before release().
    if (holding)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    holding = false;
    sqlite3_close_v2(db);
    db = nullptr;
}

QVariant memory_value(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    QVariant found;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        found = first_value(db, sql);
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close_v2(db);
    return found;
}

bool memory_exec(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    const bool ran = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK
        && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ran;
}

bool write_damaged_database(const QString &folder)
{
    QString path;
    {
        // The scope ends the store's life before its file is overwritten.
        Gateway_Store store(folder);
        store.load();
        // Fifty bodies of 3000 bytes, 150000 in all, fill far more than the three pages asked for
        // below.
        for (int i = 0; i < 50; ++i)
            store.put_forecast(QStringLiteral("p%1").arg(i),
                               Remembered_Forecast{QByteArray(3000, char('a' + i % 26)), QStringLiteral("open-meteo"), i});
        store.flush();
        path = store.database_path();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.size() < 3 * 4096)
        return false;
    // The first 4096 bytes stay as they are: of a 40960-byte file, 36864 are overwritten.
    file.seek(4096);
    return file.write(QByteArray(int(file.size()) - 4096, '\x5a')) == file.size() - 4096;
}

} // namespace testsupport
