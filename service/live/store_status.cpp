// SPDX-License-Identifier: MIT
#include "live/store_status.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace {

// Joins SQLite's words for the code and the system's for errno, leaving out whichever is 0; with
// both set, SQLite's come first and a comma parts them.
QString system_text(const Store_Outcome &o)
{
    QString text;
    if (o.code)
        text = QStringLiteral("SQLite: %1").arg(QString::fromUtf8(sqlite3_errstr(o.code)));
    // strerror answers in the locale's encoding, and a later call may overwrite its buffer, so the
    // text is copied into a QString at once.
    if (o.error)
        text += (text.isEmpty() ? QString() : QStringLiteral(", "))
            + QString::fromLocal8Bit(std::strerror(o.error));
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

// Why a write failed, in a few words.
QString failure_text(const Store_Outcome &o)
{
    switch (o.status) {
    case Store_Status::Read_Only:
        return QStringLiteral("the folder or its file system is read-only");
    case Store_Status::Disk_Full:
        return QStringLiteral("the disk is full");
    case Store_Status::Busy:
        return QStringLiteral("another service holds the database's write lock");
    case Store_Status::Damaged:
        return QStringLiteral("the database is damaged (%1); nothing more is written this run, and the "
                              "next start sets it aside").arg(system_text(o));
    case Store_Status::Unknown_Schema:
        return QStringLiteral("another version of the program made it (%1); nothing more is written "
                              "this run").arg(o.detail);
    // Failed has no wording of its own, so the codes speak for it; a status without a case above
    // lands here too, and its detail is not shown.
    default:
        return system_text(o);
    }
}

QString load_line(const Store_Outcome &o)
{
    const QString memory = QStringLiteral("memory across runs: ") + o.path;
    const QString none = QStringLiteral("; the live source keeps no memory across runs");
    // For the two statuses that set the file aside, Not_A_File and Damaged: an empty detail means
    // that did not work, otherwise detail is the clause saying what was done.
    const QString afresh = o.detail.isEmpty()
        ? QStringLiteral("; it could not be set aside, and the live source keeps no memory across runs")
        : QStringLiteral("; %1, and the live source starts afresh").arg(o.detail);
    switch (o.status) {
    case Store_Status::Ok:
        break;
    case Store_Status::Read_Only:
        return memory + QStringLiteral(": read-only; the live source starts from it but keeps nothing new "
                                       "across runs");
    case Store_Status::Refused:
        // The path is left out here, so the line names the folder only if detail does.
        return QStringLiteral("memory across runs: ") + o.detail + none;
    case Store_Status::Old_Files:
        return memory + QStringLiteral(": removed the files an earlier version kept (%1); the memory is "
                                       "now one database").arg(o.detail);
    case Store_Status::Not_A_File:
        return memory + QStringLiteral(": not a regular file of this program's size (a link, FIFO, device, "
                                       "directory or an outsized file)") + afresh;
    case Store_Status::Damaged:
        return memory + QStringLiteral(": damaged (%1)").arg(system_text(o)) + afresh;
    case Store_Status::Unknown_Schema:
        return memory + QStringLiteral(": made by another version of the program (%1); left as it is")
            + none;
    default:
        return memory + QStringLiteral(": cannot be read (%1); the live source starts without what it "
                                       "kept").arg(system_text(o));
    }
    return memory;
}

} // namespace

// SQLite's code is judged first, and errno counts only when the code does not settle it. The
// answer is never Ok, not even for two zeros, so call this only after a failure.
Store_Status status_of(int code, int error)
{
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY.
    switch (code & 0xff) {
    case SQLITE_FULL:
        return Store_Status::Disk_Full;
    case SQLITE_READONLY:
        return Store_Status::Read_Only;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Store_Status::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return Store_Status::Damaged;
    // Code 0 passes through here as well, so a failure without SQLite is judged by errno alone.
    default:
        break;
    }
    // SQLite says an I/O error or a file it cannot open; the system says which.
    switch (error) {
    case EROFS:
        return Store_Status::Read_Only;
    // SQLITE_IOERR_WRITE with ENOSPC, for one, becomes Disk_Full here instead of Failed.
    case ENOSPC:
    case EDQUOT:
        return Store_Status::Disk_Full;
    default:
        return Store_Status::Failed;
    }
}

QString store_log_line(const Store_Outcome &o)
{
    if (o.action == Store_Action::Load)
        return load_line(o);
    const QString memory = QStringLiteral("memory across runs: ") + o.path;
    const bool at_exit = o.action == Store_Action::Exit;
    // Both success lines speak of earlier writes that failed, so they are true only of the first
    // success after a failure, not of an ordinary write.
    if (o.ok())
        return memory + (at_exit ? QStringLiteral(": written at exit, as the writes before it were not")
                                 : QStringLiteral(": writing works again; all the service remembers is written"));
    if (at_exit)
        return memory + QStringLiteral(" not written at exit: ") + failure_text(o)
            + QStringLiteral("; what the service learnt since its last write is lost");
    // For these two, failure_text already says that nothing more is written this run, so a promise
    // to try again would contradict it.
    const bool stops = o.status == Store_Status::Damaged || o.status == Store_Status::Unknown_Schema;
    return memory + QStringLiteral(" not written: ") + failure_text(o)
        + (stops ? QString() : QStringLiteral("; kept and tried again every second"));
}
