// SPDX-License-Identifier: MIT
// What reading or writing the live source's memory came to, as values the
// caller compares (like QSettings::Status), and the one function that words
// them for the log.
#pragma once

#include <QMetaType>
#include <QString>

enum class Store_Status {
    Ok,        // read or written (a read may still have dropped entries)
    None_Yet,  // read: no file there yet, a first start
    Refused,   // the file or folder is not one the store reads or replaces; see Refusal
    Read_Only, // write: the folder or its file system is read-only
    Disk_Full, // write: no space or quota left (ENOSPC, EDQUOT)
    Lock_Held, // write: another service holds the folder's lock; tried again later
    Failed,    // anything else; see error
};

// Why a file or the folder was refused.
enum class Refusal {
    None,
    // From the bytes (store_format.h).
    Empty,
    Not_Json,      // cut short, damaged, or a member repeated
    Foreign,       // JSON, but not this kind of file
    No_Version,
    Newer_Version, // written by a newer version of the program
    No_Entries,    // no object of entries where it belongs
    // From the file system (files/private_folder.h decides).
    Too_Large,       // beyond the file's bound
    Not_A_File,      // a link, FIFO, device, socket or directory where the file belongs
    Directory_There, // writing: a directory that is not empty stands in the file's place
    Not_A_Folder,    // something else stands where the folder belongs
    Other_Owner,     // the folder, a folder on its way or the file belongs to another user
    Open_To_Others,  // the folder, a folder on its way or the file is open to others' writing
    Foreign_Link,    // a symbolic link of another user's on the way
};

enum class Store_Part { Folder, Places, Forecasts };
// When: the read at start, a write while running, the last write at exit.
enum class Store_Action { Load, Write, Exit };

struct Store_Outcome
{
    Store_Action action = Store_Action::Load;
    Store_Part part = Store_Part::Folder;
    Store_Status status = Store_Status::Ok;
    Refusal refusal = Refusal::None;
    int dropped = 0;  // entries left out of a file read (invalid, or beyond the bounds)
    int error = 0;    // errno, when the system said why
    QString path;     // the file or folder, for the log line

    bool ok() const { return status == Store_Status::Ok; }
    // A failure of a write, or anything but a whole read or a first start.
    bool worth_saying() const
    {
        return !(status == Store_Status::Ok && dropped == 0) && status != Store_Status::None_Yet;
    }
    // The same failure, whatever file or moment it was met in.
    bool same_kind(const Store_Outcome &o) const
    {
        return status == o.status && refusal == o.refusal && error == o.error;
    }
};

Q_DECLARE_METATYPE(Store_Outcome)

// The status a write failure with this errno reports.
Store_Status status_of_errno(int error);

// One line for the log, naming the file and what it means for the service.
// The only place an outcome becomes text.
QString store_log_line(const Store_Outcome &outcome);
