// SPDX-License-Identifier: MIT
#include "files/private_folder.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Linux's own limit on links followed in one path.
constexpr int max_links = 40;
// What the temporary names of a file carry after its name.
const QByteArray temporary_infix = QByteArrayLiteral(".part-");

// Owns one file descriptor, or none when the value is -1. It can be moved but not copied, so each
// descriptor is closed once, on early returns as well.
class Fd
{
public:
    explicit Fd(int fd = -1) : value(fd) {}
    ~Fd()
    {
        if (value >= 0)
            ::close(value);
    }
    Fd(Fd &&other) noexcept : value(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // Without this test, moving an Fd onto itself would close the descriptor it is meant to
        // keep.
        if (this != &other) {
            if (value >= 0)
                ::close(value);
            value = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return value; }
    // Hands the descriptor over without closing it; from here on the caller has to.
    int release()
    {
        const int fd = value;
        value = -1;
        return fd;
    }

private:
    int value;
};

bool ours_or_roots(uid_t owner)
{
    // Root counts as an acceptable owner because it can change this user's files anyway.
    return owner == ::geteuid() || owner == 0;
}

bool open_to_others_writing(mode_t mode)
{
    // Only writing matters here: 0755 passes, 0775 and 0757 do not.
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Errors of a write: which of them the caller may want to tell apart.
Private_Status write_status(int error)
{
    // A used-up quota counts as a full disk. Everything else, EACCES included, is Failed, and the
    // errno kept beside it tells the cause.
    switch (error) {
    case EROFS:
        return Private_Status::Read_Only;
    case ENOSPC:
    case EDQUOT:
        return Private_Status::Disk_Full;
    default:
        return Private_Status::Failed;
    }
}

// A single entry of the folder: no separator, nothing that leads out.
bool plain_name(const QByteArray &name)
{
    // The names go to the *at() calls relative to the folder, where a slash or ".." would lead
    // elsewhere. A NUL would cut the C string short, so that "a\0b" would mean "a".
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/')
        && !name.contains('\0');
}

// Repeats until all is written, since write() may take only a part. On false, errno holds the
// reason for the caller; a size of 0 succeeds without a write.
bool write_all(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A return of 0 sets no errno, so one is set here lest the caller report a stale one.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

QByteArray temporary_name(const QByteArray &base)
{
    // The process id keeps processes apart and the atomic counter keeps calls and threads within
    // one apart: "data" becomes "data.part-4711-0", then "data.part-4711-1".
    static std::atomic<unsigned> counter{0};
    return base + temporary_infix + QByteArray::number(static_cast<qint64>(::getpid())) + '-'
        + QByteArray::number(counter.fetch_add(1));
}

QString joined(const QString &folder, const QByteArray &name)
{
    // The root folder already ends in a slash; a second one would give "//etc".
    return folder.endsWith(QLatin1Char('/')) ? folder + QFile::decodeName(name)
                                             : folder + QLatin1Char('/') + QFile::decodeName(name);
}

// One folder reached by the walk, open with O_PATH: enough to look and go on.
struct Step
{
    Fd fd;
    QString path;
    // Taken with fstat from fd itself, so it describes the entry that was opened even if the name
    // has come to mean another since.
    struct stat st;
};

} // namespace

QString outcome_line(const Private_Outcome &outcome)
{
    QString reason;
    switch (outcome.status) {
    case Private_Status::Ok:
        reason = QStringLiteral("in order");
        break;
    case Private_Status::Missing:
        reason = QStringLiteral("not there");
        break;
    case Private_Status::Read_Only:
        // Read_Only has two causes, told apart by the error: open() sets EROFS for the file system
        // and 0 for the folder's mode.
        reason = outcome.error == EROFS
            ? QStringLiteral("on a read-only file system; nothing is written there")
            : QStringLiteral("read-only, as its owner set it; nothing is written there");
        break;
    case Private_Status::Refused_Owner:
        reason = QStringLiteral("belongs to another user; refused");
        break;
    case Private_Status::Refused_Writable_By_Others:
        reason = QStringLiteral("others may write to it; refused");
        break;
    case Private_Status::Refused_Foreign_Link:
        reason = QStringLiteral("a link owned by another user; not followed");
        break;
    case Private_Status::Not_A_Folder:
        reason = QStringLiteral("not a folder; refused");
        break;
    case Private_Status::Not_A_File:
        reason = QStringLiteral("not a regular file; refused");
        break;
    case Private_Status::Too_Large:
        reason = QStringLiteral("larger than its bound; refused");
        break;
    case Private_Status::Disk_Full:
        reason = QStringLiteral("cannot be written: ") + QString::fromLocal8Bit(std::strerror(outcome.error));
        break;
    case Private_Status::Lock_Held:
        reason = QStringLiteral("locked by another process");
        break;
    case Private_Status::Failed:
        // Some outcomes carry no errno, and strerror(0) would speak of success; EIO stands in.
        reason = QString::fromLocal8Bit(std::strerror(outcome.error ? outcome.error : EIO));
        break;
    }
    return outcome.path + QStringLiteral(": ") + reason;
}

Folder_Lock::~Folder_Lock()
{
    if (fd >= 0)
        ::close(fd); // closing drops the lock
}

Folder_Lock::Folder_Lock(Folder_Lock &&other) noexcept : fd(other.fd), result(std::move(other.result))
{
    // The source must forget the descriptor, or its destructor would drop the lock that has just
    // moved here.
    other.fd = -1;
}

Folder_Lock &Folder_Lock::operator=(Folder_Lock &&other) noexcept
{
    if (this != &other) {
        // A lock already held here is let go before the other is taken over.
        if (fd >= 0)
            ::close(fd);
        fd = other.fd;
        result = std::move(other.result);
        other.fd = -1;
    }
    return *this;
}

Private_Folder::~Private_Folder()
{
    close();
}

Private_Folder::Private_Folder(Private_Folder &&other) noexcept
    : dir_fd(other.dir_fd), read_only(other.read_only), dir_path(std::move(other.dir_path))
{
    // -1 marks the source as holding no folder, so that its destructor leaves the descriptor
    // alone.
    other.dir_fd = -1;
}

Private_Folder &Private_Folder::operator=(Private_Folder &&other) noexcept
{
    if (this != &other) {
        close();
        dir_fd = other.dir_fd;
        read_only = other.read_only;
        dir_path = std::move(other.dir_path);
        other.dir_fd = -1;
    }
    return *this;
}

void Private_Folder::close()
{
    // May be called again at no cost. dir_path stays, so outcomes can still name the folder
    // afterwards.
    if (dir_fd >= 0)
        ::close(dir_fd);
    dir_fd = -1;
    read_only = false;
}

QString Private_Folder::file_path(const QString &name) const
{
    return joined(dir_path, QFile::encodeName(name));
}

Private_Outcome Private_Folder::outcome_for(const QString &name, Private_Status status,
                                            int error) const
{
    // An empty name stands for the folder itself.
    return Private_Outcome{status, error, name.isEmpty() ? dir_path : file_path(name)};
}

// Walks from "/" one name at a time, opening each relative to its parent's descriptor, so that a
// folder already checked cannot be exchanged for another by renaming. Missing folders are made
// with mode 0700, and links are followed by hand so that their owner can be checked. Read_Only may
// come with the folder open for reading, or with nothing open when a missing folder could not be
// made.
Private_Outcome Private_Folder::open(const QString &path)
{
    close();
    // Makes the path absolute, as the walk begins at the root, and folds ".." by text before any
    // link is looked at: "/a/b/../c" becomes "/a/c".
    dir_path = QDir::cleanPath(QDir(path).absolutePath());
    const auto refuse = [](Private_Status status, const QString &at, int error = 0) {
        return Private_Outcome{status, error, at};
    };

    std::vector<Step> walked;
    {
        // O_PATH needs no read permission on the folder, so the walk can pass folders this user
        // may only search.
        Step root{Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), QStringLiteral("/"), {}};
        if (root.fd.get() < 0 || ::fstat(root.fd.get(), &root.st) != 0)
            return refuse(Private_Status::Failed, root.path, errno);
        walked.push_back(std::move(root));
    }
    // Every folder passed must be trusted before its entries are: its owner
    // is this user or root, and others may write to it only when it is
    // sticky, so that they cannot rename or remove the entry that leads on.
    const auto check_folder = [&](const Step &step) -> Private_Outcome {
        if (!ours_or_roots(step.st.st_uid))
            return refuse(Private_Status::Refused_Owner, step.path);
        if (open_to_others_writing(step.st.st_mode) && !(step.st.st_mode & S_ISVTX))
            return refuse(Private_Status::Refused_Writable_By_Others, step.path);
        return {};
    };
    if (const Private_Outcome root = check_folder(walked.back()); !root.ok())
        return root;

    // "/srv/w" splits into "", "srv" and "w"; the loop skips the empty piece. Link targets are put
    // in front of this list later.
    QList<QByteArray> todo = QFile::encodeName(dir_path).split('/');
    int links = 0;
    while (!todo.isEmpty()) {
        const QByteArray name = todo.takeFirst();
        if (name.isEmpty() || name == ".")
            continue;
        // A link's target can bring in new ".." parts. Dropping the last step returns to the
        // folder really passed before it; at the root, ".." stays there, as in the kernel.
        if (name == "..") {
            if (walked.size() > 1)
                walked.pop_back();
            continue;
        }
        // This refers into walked, so it must not be used once walked has been changed further
        // down.
        const Step &parent = walked.back();
        const QString here = joined(parent.path, name);
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, which lets the code
        // below check its owner and read its target.
        Fd fd(::openat(parent.fd.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT) {
            // Made here: a folder of this user's whose owner took away its
            // write permission says no even to root.
            if (parent.st.st_uid == ::geteuid() && !(parent.st.st_mode & S_IWUSR))
                return refuse(Private_Status::Read_Only, parent.path);
            // EEXIST means another process made the entry in the meantime. That is no error: it is
            // opened below and checked like any other.
            if (::mkdirat(parent.fd.get(), name.constData(), 0700) == 0) {
                // The umask may have taken more than group and others' bits.
                // No one else can swap the entry: its folder was checked.
                ::fchmodat(parent.fd.get(), name.constData(), 0700, 0);
            } else if (errno != EEXIST) {
                // Kept at once, since later calls may change errno.
                const int error = errno;
                const Private_Status status = write_status(error);
                // On a read-only file system the outcome names the folder that exists, otherwise
                // the one that could not be made.
                return refuse(status, status == Private_Status::Read_Only ? parent.path : here, error);
            }
            // Opened again even when just made, so that a new folder goes through the same checks
            // as an old one.
            fd = Fd(::openat(parent.fd.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (fd.get() < 0)
            return refuse(Private_Status::Failed, here, errno);
        Step step{std::move(fd), here, {}};
        if (::fstat(step.fd.get(), &step.st) != 0)
            return refuse(Private_Status::Failed, here, errno);
        if (S_ISLNK(step.st.st_mode)) {
            // In a sticky folder such as /tmp anyone may place a link, so its own owner decides
            // whether it is followed.
            if (!ours_or_roots(step.st.st_uid))
                return refuse(Private_Status::Refused_Foreign_Link, here);
            // Counts over the whole walk, so links that point at each other end with ELOOP at the
            // 41st.
            if (++links > max_links)
                return refuse(Private_Status::Failed, here, ELOOP);
            QByteArray target(PATH_MAX, '\0');
            // An empty path reads the link behind the descriptor, the same one whose owner was
            // checked, and not whatever bears its name now.
            const ssize_t n = ::readlinkat(step.fd.get(), "", target.data(), static_cast<size_t>(target.size()));
            if (n < 0)
                return refuse(Private_Status::Failed, here, errno);
            // readlinkat() cuts long targets without an error, so a full buffer may hold only a
            // part and is refused.
            if (n >= target.size())
                return refuse(Private_Status::Failed, here, ENAMETOOLONG);
            target.truncate(static_cast<int>(n));
            // An absolute target starts again from the root, which stays as the first step. A
            // relative one goes on from the folder holding the link, because the link itself was
            // never added to walked.
            if (target.startsWith('/'))
                walked.erase(walked.begin() + 1, walked.end());
            // The target's parts come before what was left: in /a, a link to "../c" with "x" still
            // to go gives "..", "c", "x", and so /c/x.
            todo = target.split('/') + todo;
            continue;
        }
        if (!S_ISDIR(step.st.st_mode))
            return refuse(Private_Status::Not_A_Folder, here);
        if (const Private_Outcome checked = check_folder(step); !checked.ok())
            return checked;
        walked.push_back(std::move(step));
    }

    // The folder itself: this user's, and closed to others.
    const Step &last = walked.back();
    // Stricter than on the way: root's folders may be passed but not used, and the sticky bit no
    // longer excuses writing by others. /tmp can lead to the folder but cannot be it.
    if (last.st.st_uid != ::geteuid())
        return refuse(Private_Status::Refused_Owner, dir_path);
    if (open_to_others_writing(last.st.st_mode))
        return refuse(Private_Status::Refused_Writable_By_Others, dir_path);
    // An O_PATH descriptor cannot be listed, synced or given a new mode. Opening "." from it gives
    // a full one for the same folder without looking up its name again.
    Fd dir(::openat(last.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return refuse(Private_Status::Failed, dir_path, errno);
    struct statvfs fs;
    // When fstatvfs() fails, the file system is taken as writable and a later write reports the
    // error.
    const bool fs_read_only = ::fstatvfs(dir.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY);
    Private_Outcome outcome{Private_Status::Ok, 0, dir_path};
    // A read-only folder is still opened, for read() and for locks already there. In a writable
    // one, leftover access for others is removed: 0755 becomes 0700.
    if (fs_read_only || !(last.st.st_mode & S_IWUSR)) {
        read_only = true;
        outcome = Private_Outcome{Private_Status::Read_Only, fs_read_only ? EROFS : 0, dir_path};
    } else if ((last.st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
        return refuse(Private_Status::Failed, dir_path, errno);
    }
    // Only here does the object take the folder; every refusal above leaves it closed.
    dir_fd = dir.release();
    return outcome;
}

// Checks type, owner and mode on the opened descriptor, then reads at most one byte beyond bound.
// bytes is filled only when the outcome is Ok.
Private_Folder::Read_Result Private_Folder::read(const QString &name, qint64 bound) const
{
    Read_Result result;
    const QByteArray encoded = QFile::encodeName(name);
    if (!is_open() || !plain_name(encoded)) {
        // EBADF says that no folder is open, EINVAL that the name is not a single plain entry.
        result.outcome = outcome_for(name, Private_Status::Failed, is_open() ? EINVAL : EBADF);
        return result;
    }
    // Non-blocking: a FIFO put in the file's place opens at once and is
    // then refused as not a file.
    Fd fd(::openat(dir_fd, encoded.constData(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        // O_NOFOLLOW answers a link with ELOOP, and opening a socket gives ENXIO; both mean that
        // something other than a file is there.
        result.outcome = outcome_for(name,
                                     error == ENOENT              ? Private_Status::Missing
                                         : error == ELOOP || error == ENXIO ? Private_Status::Not_A_File
                                                                 : Private_Status::Failed,
                                     error);
        return result;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        result.outcome = outcome_for(name, Private_Status::Failed, errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.outcome = outcome_for(name, Private_Status::Not_A_File, 0);
        return result;
    }
    // Unlike folders on the way, a file of root's is refused too.
    if (st.st_uid != ::geteuid()) {
        result.outcome = outcome_for(name, Private_Status::Refused_Owner, 0);
        return result;
    }
    if (open_to_others_writing(st.st_mode)) {
        result.outcome = outcome_for(name, Private_Status::Refused_Writable_By_Others, 0);
        return result;
    }
    // The extra byte shows that a file is too large: with a bound of 100, reading stops at 101
    // bytes and the test below refuses them.
    const qint64 limit = std::max<qint64>(bound, 0) + 1;
    QByteArray bytes;
    // One byte more than the file's size leaves room for the read that finds the end. A file of 10
    // bytes gets a buffer of 11: the first read can fill 10, the next returns 0.
    bytes.resize(static_cast<int>(std::min<qint64>(limit, std::max<qint64>(st.st_size, 0) + 1)));
    qint64 got = 0;
    for (;;) {
        // A full buffer means the file is longer than fstat said. It grows up to limit: from 11
        // bytes with a bound of 100, to 101 rather than 4118.
        if (got == bytes.size()) {
            if (got >= limit)
                break;
            bytes.resize(static_cast<int>(std::min<qint64>(limit, got * 2 + 4096)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.outcome = outcome_for(name, Private_Status::Failed, errno);
            return result;
        }
        if (n == 0)
            break;
        got += n;
    }
    if (got > bound) {
        result.outcome = outcome_for(name, Private_Status::Too_Large, EFBIG);
        return result;
    }
    // The buffer is usually longer than what was read; its unused end must not reach the caller.
    bytes.truncate(static_cast<int>(got));
    result.bytes = bytes;
    result.outcome = outcome_for(name, Private_Status::Ok, 0);
    return result;
}

// Writes a temporary file beside the target, syncs it and renames it over the name, so that a
// reader finds either the old content or the new one whole.
Private_Outcome Private_Folder::replace(const QString &name, const QByteArray &bytes) const
{
    const QByteArray encoded = QFile::encodeName(name);
    if (!is_open() || !plain_name(encoded))
        return outcome_for(name, Private_Status::Failed, is_open() ? EINVAL : EBADF);
    // The empty name makes the outcome speak of the folder, which is what is read-only.
    if (read_only)
        return outcome_for(QString(), Private_Status::Read_Only, 0);
    const QByteArray temp = temporary_name(encoded);
    // O_EXCL refuses a name that already exists, so the bytes go only into a file made by this
    // call.
    Fd fd(::openat(dir_fd, temp.constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0) {
        const int error = errno;
        return outcome_for(name, write_status(error), error);
    }
    // The callers pass errno by value, so it is read before unlinkat() can change it.
    const auto fail = [&](int error) {
        ::unlinkat(dir_fd, temp.constData(), 0);
        return outcome_for(name, write_status(error), error);
    };
    // The umask may have taken the owner's bits too.
    if (::fchmod(fd.get(), 0600) != 0)
        return fail(errno);
    if (!write_all(fd.get(), bytes.constData(), bytes.size()))
        return fail(errno);
    // The content must be on disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    // Closed by hand because close() can report a late write error, which the destructor would
    // drop; release() keeps the Fd from closing it a second time.
    if (::close(fd.release()) != 0)
        return fail(errno);
    // Both names are in the same folder, so the change happens in one step. A link at the target's
    // place is replaced, not followed.
    if (::renameat(dir_fd, temp.constData(), dir_fd, encoded.constData()) != 0)
        return fail(errno);
    // The rename itself reaches the disk with the folder.
    if (::fsync(dir_fd) != 0) {
        // The temporary name is gone by now, so there is nothing for fail() to remove. The new
        // content is already in place although an error is returned.
        const int error = errno;
        return outcome_for(name, write_status(error), error);
    }
    return outcome_for(name, Private_Status::Ok, 0);
}

// Leaves an empty file of mode 0600, closed again on return, and sets *name only on success. It is
// named as replace() names its own, so remove_temporaries(base) finds it too.
Private_Outcome Private_Folder::create_temporary(const QString &base, QString *name) const
{
    const QByteArray encoded = QFile::encodeName(base);
    if (!is_open() || !plain_name(encoded))
        return outcome_for(base, Private_Status::Failed, is_open() ? EINVAL : EBADF);
    if (read_only)
        return outcome_for(QString(), Private_Status::Read_Only, 0);
    const QByteArray temp = temporary_name(encoded);
    Fd fd(::openat(dir_fd, temp.constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0) {
        const int error = errno;
        // When only fchmod() failed the file exists already and has to go.
        if (fd.get() >= 0)
            ::unlinkat(dir_fd, temp.constData(), 0);
        return outcome_for(base, write_status(error), error);
    }
    *name = QFile::decodeName(temp);
    return outcome_for(*name, Private_Status::Ok, 0);
}

Private_Outcome Private_Folder::remove(const QString &name) const
{
    const QByteArray encoded = QFile::encodeName(name);
    if (!is_open() || !plain_name(encoded))
        return outcome_for(name, Private_Status::Failed, is_open() ? EINVAL : EBADF);
    if (read_only)
        return outcome_for(QString(), Private_Status::Read_Only, 0);
    // A file that is not there counts as removed. A link is removed itself, not what it points to,
    // and a folder is an error.
    if (::unlinkat(dir_fd, encoded.constData(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        return outcome_for(name, write_status(error), error);
    }
    return outcome_for(name, Private_Status::Ok, 0);
}

void Private_Folder::remove_temporaries(const QString &base) const
{
    // Nothing is reported from here on: a leftover that cannot be removed simply stays.
    if (!writable())
        return;
    // A descriptor of its own, because closedir() closes the one it was given and dir_fd must stay
    // open.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // Matches the temporary files of every process, so a call made while another one is writing
    // takes that one's file away.
    const QByteArray prefix = QFile::encodeName(base) + temporary_infix;
    // Names are collected first, since removing entries during readdir() leaves open which ones it
    // still returns.
    std::vector<QByteArray> stale;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray entry_name(entry->d_name);
        if (entry_name.startsWith(prefix))
            stale.push_back(entry_name);
    }
    ::closedir(dir);
    for (const QByteArray &entry_name : stale)
        ::unlinkat(dir_fd, entry_name.constData(), 0);
}

// Holds an exclusive flock() on a file in the folder for as long as the returned Folder_Lock
// lives. It binds only those who ask for it as well; the result says whether it was obtained.
Folder_Lock Private_Folder::lock(const QString &name, int wait_ms) const
{
    Folder_Lock lock;
    const QByteArray encoded = QFile::encodeName(name);
    if (!is_open() || !plain_name(encoded)) {
        lock.result = outcome_for(name, Private_Status::Failed, is_open() ? EINVAL : EBADF);
        return lock;
    }
    Fd fd;
    // A read-only folder's lock is taken only when it is already there.
    const int flags = read_only ? O_RDONLY : O_RDWR | O_CREAT;
    // The first attempt may find something else under the name and clear it; the second then
    // creates the file.
    for (int attempt = 0; attempt < 2 && fd.get() < 0; ++attempt) {
        fd = Fd(::openat(dir_fd, encoded.constData(),
                         flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
        // Saved before fstat() can overwrite it; it has a meaning only when openat() failed.
        const int error = errno;
        struct stat st;
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Narrows a lock file left with a wider mode, as O_CREAT sets the mode only on files
            // it makes.
            if (!read_only && (st.st_mode & 07777) != 0600)
                ::fchmod(fd.get(), 0600);
            break;
        }
        // Nothing may be created or cleared in a read-only folder, so a missing or odd entry ends
        // here.
        if (read_only) {
            lock.result = outcome_for(QString(), Private_Status::Read_Only, 0);
            return lock;
        }
        // ELOOP, ENXIO and EISDIR tell of a link, a socket or a folder in the file's place. Other
        // errors, such as a full disk, would not go away by clearing the entry.
        if (fd.get() < 0 && error != ELOOP && error != ENXIO && error != EISDIR) {
            lock.result = outcome_for(name, write_status(error), error);
            return lock;
        }
        // Something else in its place (a link, a FIFO, a folder) is ours to
        // clear: the folder is this user's alone.
        fd = Fd();
        // A folder needs AT_REMOVEDIR and goes only when empty. Whether either call worked shows
        // in the next attempt or in the test after the loop.
        if (::unlinkat(dir_fd, encoded.constData(), 0) != 0)
            ::unlinkat(dir_fd, encoded.constData(), AT_REMOVEDIR);
    }
    if (fd.get() < 0) {
        lock.result = outcome_for(name, Private_Status::Not_A_File, 0);
        return lock;
    }
    // Tries first and waits after, so a wait_ms of 0 still makes one attempt. With 25 it tries at
    // about 0, 10, 20 and 30 ms before giving up.
    for (int waited = 0;; waited += 10) {
        // The lock belongs to this opening of the file, so a second lock() in the same process
        // finds it held as well.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // The descriptor must outlive this call, since closing it would drop the lock.
            lock.fd = fd.release();
            lock.result = outcome_for(name, Private_Status::Ok, 0);
            return lock;
        }
        // A signal during the call is treated like a lock held by another: wait and try again.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            lock.result = outcome_for(name, Private_Status::Failed, errno);
            return lock;
        }
        if (waited >= wait_ms) {
            lock.result = outcome_for(name, Private_Status::Lock_Held, EWOULDBLOCK);
            return lock;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
