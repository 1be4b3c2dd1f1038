// SPDX-License-Identifier: MIT
// What opening, reading or writing the live source's memory came to, as
// values the caller compares (like QSettings::Status), the one mapping from
// SQLite's result codes and errno onto them, and the one function that words
// them for the log.
#pragma once

#include <QMetaType>
#include <QString>

enum class Store_Status {
    Ok,
    Read_Only,      // the folder, its file system or the database is read-only
    Disk_Full,      // no space or quota left
    Busy,           // another service is writing the database: tried again later
    Damaged,        // not a database SQLite can read: set aside at start
    Not_A_File,     // a link, FIFO, device, directory or an outsized file at the database's name: set aside
    Unknown_Schema, // written by another version of the program: left as it is
    Refused,        // the walk refused the folder (detail says why)
    Old_Files,      // an earlier version's JSON files, removed
    Failed,         // anything else: see code and error
};

// When: opening at start, a write while running, the last write at exit.
enum class Store_Action { Load, Write, Exit };

struct Store_Outcome
{
    Store_Action action = Store_Action::Load;
    Store_Status status = Store_Status::Ok;
    int code = 0;   // SQLite's extended result code, when SQLite said it
    int error = 0;  // errno, when the system said it
    QString path;   // the folder or the database
    QString detail; // what the folder walk said, a name set aside, a schema version

    bool ok() const { return status == Store_Status::Ok; }
};

Q_DECLARE_METATYPE(Store_Outcome)

// The status of a failure SQLite reported as code (extended or primary,
// 0 when SQLite was not involved) with the system's errno.
Store_Status status_of(int code, int error);

// One line for the log, naming the file and what it means for the service.
// The only place an outcome becomes text.
QString store_log_line(const Store_Outcome &outcome);
