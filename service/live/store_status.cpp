// SPDX-License-Identifier: MIT
#include "live/store_status.h"

#include <cerrno>
#include <cstring>

namespace {

QString refusal_text(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        break;
    case Refusal::Empty:
        return QStringLiteral("empty");
    case Refusal::Not_Json:
        return QStringLiteral("not JSON it can read (cut short, damaged, or a member repeated)");
    case Refusal::Foreign:
        return QStringLiteral("not a file of this program's memory");
    case Refusal::No_Version:
        return QStringLiteral("no version number it understands");
    case Refusal::Newer_Version:
        return QStringLiteral("from a newer version of the program");
    case Refusal::No_Entries:
        return QStringLiteral("no object of entries");
    case Refusal::Too_Large:
        return QStringLiteral("larger than its bound");
    case Refusal::Not_A_File:
        return QStringLiteral("not a regular file (a link, FIFO, device, socket or directory)");
    case Refusal::Directory_There:
        return QStringLiteral("a directory that is not empty stands in its place");
    case Refusal::Not_A_Folder:
        return QStringLiteral("not a folder");
    case Refusal::Other_Owner:
        return QStringLiteral("belongs to another user");
    case Refusal::Open_To_Others:
        return QStringLiteral("open to others' writing");
    case Refusal::Foreign_Link:
        return QStringLiteral("a symbolic link of another user's");
    }
    return QStringLiteral("refused");
}

QString system_text(int error)
{
    return error ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("unknown error");
}

// Why a write failed, in a few words.
QString failure_text(const Store_Outcome &o)
{
    switch (o.status) {
    case Store_Status::Read_Only:
        return QStringLiteral("the folder or its file system is read-only");
    case Store_Status::Disk_Full:
        return QStringLiteral("the disk is full (%1)").arg(system_text(o.error));
    case Store_Status::Lock_Held:
        return QStringLiteral("another service holds the folder's lock");
    case Store_Status::Refused:
        return refusal_text(o.refusal);
    default:
        return system_text(o.error);
    }
}

QString what_of(Store_Part part)
{
    return part == Store_Part::Places ? QStringLiteral("places") : QStringLiteral("forecasts");
}

} // namespace

Store_Status status_of_errno(int error)
{
    switch (error) {
    case EROFS:
        return Store_Status::Read_Only;
    case ENOSPC:
    case EDQUOT:
        return Store_Status::Disk_Full;
    default:
        return Store_Status::Failed;
    }
}

QString store_log_line(const Store_Outcome &o)
{
    const QString memory = QStringLiteral("memory across runs: ") + o.path;
    if (o.action == Store_Action::Load) {
        if (o.part == Store_Part::Folder && o.status == Store_Status::Read_Only)
            return memory + QStringLiteral(": read-only; the live source starts from it but keeps "
                                           "nothing new across runs");
        if (o.part == Store_Part::Folder)
            return memory + QStringLiteral(": ")
                + (o.status == Store_Status::Refused ? refusal_text(o.refusal) : system_text(o.error))
                + QStringLiteral("; the live source keeps no memory across runs");
        const QString without
            = QStringLiteral("; the live source starts without its memory of %1").arg(what_of(o.part));
        switch (o.status) {
        case Store_Status::Ok:
            return memory + QStringLiteral(": %1 entries dropped (invalid, or beyond the bounds)").arg(o.dropped);
        case Store_Status::None_Yet:
            return memory + QStringLiteral(": none yet");
        case Store_Status::Refused:
            return memory + QStringLiteral(" refused: ") + refusal_text(o.refusal) + without;
        default:
            return memory + QStringLiteral(" cannot be read: ") + system_text(o.error) + without;
        }
    }
    const bool at_exit = o.action == Store_Action::Exit;
    if (o.ok())
        return memory + (at_exit ? QStringLiteral(": written at exit, as the writes before it were not")
                                 : QStringLiteral(": writing works again; all the service remembers is written"));
    if (at_exit)
        return memory + QStringLiteral(" not written at exit: ") + failure_text(o)
            + QStringLiteral("; what the service learnt since its last write is lost");
    const QString then = o.status == Store_Status::Lock_Held
        ? QStringLiteral("; tried again every second")
        : QStringLiteral("; kept in memory and tried again");
    return memory + QStringLiteral(" not written: ") + failure_text(o) + then;
}
