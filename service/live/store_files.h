// SPDX-License-Identifier: MIT
// The live source's memory folder on disk: made private, files read within a
// bound without following links or waiting on FIFOs, the folder's advisory
// lock tried without waiting, and files replaced whole (temporary file,
// fsync, rename, fsync of the folder). Knows nothing of what the files hold.
// Why each step: docs/gateway-memory.md.
#pragma once

#include "live/store_status.h"

#include <QByteArray>
#include <QString>

// Which version of a file was seen (by the store's last read or write).
struct File_Identity
{
    quint64 device = 0, inode = 0;
    qint64 size = -1, mtime_ns = -1;
    bool operator==(const File_Identity &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
    }
    bool operator!=(const File_Identity &o) const { return !(*this == o); }
};

class Store_Folder
{
public:
    explicit Store_Folder(const QString &path);
    ~Store_Folder();
    Store_Folder(const Store_Folder &) = delete;
    Store_Folder &operator=(const Store_Folder &) = delete;

    QString path() const { return dir_path; }
    QString file_path(const char *name) const;

    // Creates the folder and any missing parent 0700, tightens one of ours
    // that is open to others, and refuses a link, a file or another user's.
    // Opened once; later calls say the same.
    Store_Outcome open();

    struct Read
    {
        Store_Status status = Store_Status::Ok; // Ok, None_Yet, Refused or Failed
        Refusal refusal = Refusal::None;
        int error = 0;
        QByteArray bytes;
        File_Identity identity;
    };
    // At most bound + 1 bytes of the regular file name in the folder.
    Read read(const char *name, qint64 bound) const;

    // The file name as it is now (a default identity when it is not a
    // regular file or not there).
    File_Identity identity(const char *name) const;

    // The folder's lock, tried once: held until this is destroyed.
    class Lock
    {
    public:
        explicit Lock(int dir_fd);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        Store_Status status() const { return held; } // Ok, Lock_Held, or why the lock file failed
        int error() const { return err; }

    private:
        int fd = -1;
        Store_Status held = Store_Status::Failed;
        int err = 0;
    };
    // Only after open() succeeded.
    int descriptor() const { return dir_fd; }

    struct Written
    {
        Store_Status status = Store_Status::Ok;
        Refusal refusal = Refusal::None;
        int error = 0;
        File_Identity identity; // of the file written
    };
    // Under the lock: replaces name with bytes, or leaves the old file.
    Written replace(const char *name, const QByteArray &bytes) const;

    // Under the lock: removes what a writer that died left (every temporary
    // file is made and renamed under the lock, so one met under it is no one's).
    void remove_stale_temps(const char *name) const;

private:
    QString dir_path;
    int dir_fd = -1;
    Store_Outcome opened; // what open() found
    bool tried = false;
};
