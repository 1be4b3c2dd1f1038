// SPDX-License-Identifier: MIT
// The live source's memory database from the outside, as another service
// or a damaged disk would leave it: a connection holding its write lock,
// a look at its rows, and files it cannot use.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

struct sqlite3;

namespace testsupport {

// Another connection to the database at path, as a second service's
// writer: holds the write lock (BEGIN IMMEDIATE) from construction until
// release() or destruction. held() says whether it got it.
class Other_Writer
{
public:
    explicit Other_Writer(const QString &path);
    ~Other_Writer();
    Other_Writer(const Other_Writer &) = delete;
    Other_Writer &operator=(const Other_Writer &) = delete;

    bool held() const { return holding; }
    // A value read inside the held transaction (it sees only what was
    // committed before it began).
    QVariant value(const char *sql) const;
    void release();

private:
    sqlite3 *db = nullptr;
    bool holding = false;
};

// The first column of the first row sql gives on the database at path,
// read-only; an invalid QVariant when there is none or it fails.
QVariant memory_value(const QString &path, const char *sql);

// Runs sql on the database at path (made if missing); true when it all ran.
bool memory_exec(const QString &path, const char *sql);

// The memory's database in folder, written by the store with 50 forecasts,
// then its pages after the first overwritten: its schema reads, its rows do
// not (SQLITE_CORRUPT).
bool write_damaged_database(const QString &folder);

} // namespace testsupport
