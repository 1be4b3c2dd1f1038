// SPDX-License-Identifier: MIT
// A folder only its owner can touch, for the files the service keeps: the
// local CA's keys and certificates (read and replaced here), the live
// source's memory (its database, which SQLite reads and writes). Opening walks
// the folder's whole path with openat and O_NOFOLLOW, so what was checked is
// what is used; reads are bounded, writes replace a file whole, and a lock
// can be tried without waiting. The walk's rules: docs/private-files.md.
#pragma once

#include <QByteArray>
#include <QString>

// What happened, as QSettings::Status says it: the caller decides what it
// means, and outcome_line() says it to a person.
enum class Private_Status {
    Ok,
    Missing,                    // read: no such file
    Read_Only,                  // the folder's owner made it read-only, or its file system is
    Refused_Owner,              // a folder or file on the way belongs to another user
    Refused_Writable_By_Others, // a folder or file on the way others may write to
    Refused_Foreign_Link,       // a symbolic link owned by another user
    Not_A_Folder,               // something else stands where a folder should be
    Not_A_File,                 // read: a folder, FIFO, device or link where a file should be
    Too_Large,                  // read: more than the bound
    Disk_Full,                  // write: no space or quota left
    Lock_Held,                  // lock: another process holds it
    Failed,                     // anything else: see error
};

struct Private_Outcome
{
    Private_Status status = Private_Status::Ok;
    int error = 0; // the errno behind it, 0 when the modes or owners decided
    QString path;  // what it is about: the folder, the component at fault or the file
    bool ok() const { return status == Private_Status::Ok; }
};

// One line for a log: "<path>: <reason>", without a trailing newline.
QString outcome_line(const Private_Outcome &outcome);

// A lock on a lock file in a folder (flock): held until this is destroyed.
class Folder_Lock
{
public:
    Folder_Lock() = default;
    ~Folder_Lock();
    Folder_Lock(Folder_Lock &&other) noexcept;
    Folder_Lock &operator=(Folder_Lock &&other) noexcept;
    Folder_Lock(const Folder_Lock &) = delete;
    Folder_Lock &operator=(const Folder_Lock &) = delete;

    bool held() const { return fd >= 0; }
    // Ok when held; Lock_Held when another held it for the whole wait.
    const Private_Outcome &outcome() const { return result; }

private:
    friend class Private_Folder;
    int fd = -1;
    Private_Outcome result;
};

class Private_Folder
{
public:
    Private_Folder() = default;
    ~Private_Folder();
    Private_Folder(Private_Folder &&other) noexcept;
    Private_Folder &operator=(Private_Folder &&other) noexcept;
    Private_Folder(const Private_Folder &) = delete;
    Private_Folder &operator=(const Private_Folder &) = delete;

    // Walks path from / and opens it, making what is missing 0700 whatever
    // the umask. Every folder on the way must belong to this user or root,
    // and none may be open to others' writing unless it is sticky and its
    // entry on the way belongs to this user or root; a link is followed only
    // when it belongs to this user or root. The folder itself must be this
    // user's and closed to others' writing; read or search bits others have
    // on it are taken away.
    //   Ok         open for reading and writing
    //   Read_Only  its owner took away write permission (or the file system
    //              is read-only): open for reading, nothing is written; when
    //              it did not exist and could not be made, not open at all
    //   anything else: refused, not open; path names the component at fault
    Private_Outcome open(const QString &path);

    bool is_open() const { return dir_fd >= 0; }
    bool writable() const { return is_open() && !read_only; }
    QString path() const { return dir_path; }
    QString file_path(const QString &name) const;
    // The open folder, for what this class does not offer (fstatat, readdir).
    int fd() const { return dir_fd; }

    struct Read_Result
    {
        Private_Outcome outcome; // Ok, Missing, Not_A_File, Too_Large, Refused_*, Failed
        QByteArray bytes;        // the whole file when Ok
    };
    // Reads a regular file of this user's that others cannot write to,
    // reading at most bound + 1 bytes and never waiting on a FIFO; a link
    // is not followed.
    Read_Result read(const QString &name, qint64 bound) const;

    // Replaces name with bytes at once: a temporary file (0600) beside it,
    // written, synced, renamed over name, and the folder synced. On failure
    // the old file is left as it was and the temporary removed.
    //   Ok, Read_Only, Disk_Full, Failed
    Private_Outcome replace(const QString &name, const QByteArray &bytes) const;

    // An empty file of this user's, 0600, under a temporary name of base's
    // that no one else uses, for a program that writes to a path (openssl).
    // Ok with *name set, or Read_Only, Disk_Full, Failed.
    Private_Outcome create_temporary(const QString &base, QString *name) const;

    // Removes name (a file); a missing one is Ok.
    Private_Outcome remove(const QString &name) const;

    // Removes the temporaries of base (replace's and create_temporary's)
    // that a process which died left behind. Only under the folder's lock,
    // when every writer takes it: otherwise another's may be in use.
    void remove_temporaries(const QString &base) const;

    // Takes the lock on the lock file name (made 0600 when missing; anything
    // else there is replaced), trying for up to wait_ms (0: once, without
    // waiting). Ok, Lock_Held, Read_Only, Disk_Full, Failed.
    Folder_Lock lock(const QString &name, int wait_ms) const;

private:
    void close();
    Private_Outcome outcome_for(const QString &name, Private_Status status, int error) const;

    int dir_fd = -1;
    bool read_only = false;
    QString dir_path;
};
