// SPDX-License-Identifier: MIT
#include "live/store_files.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Keeps named files in one private folder. open() creates and checks the folder once and holds a
// descriptor to it; the file operations then resolve names against that descriptor instead of the
// path, so they stay in the folder that was checked even if its path later changes. A caller opens
// first, builds a Lock from descriptor(), and holds it around remove_stale_temps and replace,
// which writes a temporary file beside the target and renames it over. Failures come back as a
// status with an errno or a refusal.
const char lock_name[] = "lock";
const char temp_infix[] = ".tmp.";

// Closes its descriptor on leaving scope, which covers the many early returns below. It cannot be
// copied, since two owners would close the same number twice.
class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

File_Identity identity_of(const struct stat &st)
{
    File_Identity id;
    id.device = static_cast<quint64>(st.st_dev);
    id.inode = static_cast<quint64>(st.st_ino);
    id.size = static_cast<qint64>(st.st_size);
    // Fits easily: 1700000000 seconds become 1.7e18 nanoseconds, and a qint64 holds about 9.2e18.
    id.mtime_ns = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

// write may take fewer bytes than asked, so the rest is offered again until nothing is left. On
// false, errno says why; a return of 0 sets none, hence the EIO.
bool write_all(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

Store_Folder::Written failed(int error)
{
    Store_Folder::Written written;
    written.status = status_of_errno(error);
    written.error = error;
    return written;
}

} // namespace

Store_Folder::Store_Folder(const QString &path) : dir_path(path) {}

Store_Folder::~Store_Folder()
{
    if (dir_fd >= 0)
        ::close(dir_fd);
}

QString Store_Folder::file_path(const char *name) const
{
    return QDir(dir_path).filePath(QLatin1String(name));
}

Store_Outcome Store_Folder::open()
{
    // The first result stands, failure included: a later call does not try again.
    if (tried)
        return opened;
    tried = true;
    opened.part = Store_Part::Folder;
    opened.path = dir_path;
    // The state directory and any missing parent are made private too.
    QString prefix;
    // For "/a/b" this makes "/a" and then "/a/b". The results are ignored because most often the
    // folder is already there; a real failure shows when the folder is opened below.
    for (const QString &part : QDir(dir_path).absolutePath().split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix += QLatin1Char('/') + part;
        ::mkdir(QFile::encodeName(prefix).constData(), 0700);
    }
    Fd fd(::open(QFile::encodeName(dir_path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0) {
        opened.error = errno;
        opened.status = Store_Status::Refused;
        // These two errors come from O_NOFOLLOW and O_DIRECTORY meeting a link or a file. Others,
        // such as a lack of permission, become Failed a line further on.
        opened.refusal = errno == ELOOP || errno == ENOTDIR ? Refusal::Not_A_Folder : Refusal::None;
        if (opened.refusal == Refusal::None)
            opened.status = Store_Status::Failed;
    } else if (::fstat(fd.get(), &st) != 0) {
        opened.error = errno;
        opened.status = Store_Status::Failed;
    } else if (st.st_uid != ::geteuid()) {
        opened.status = Store_Status::Refused;
        opened.refusal = Refusal::Other_Owner;
    } else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        // Ours but open to others (made by hand, or an older umask): tightened.
        opened.error = errno;
        opened.status = Store_Status::Refused;
        opened.refusal = Refusal::Not_Private;
    } else {
        // Set only once the checks have passed. Until then dir_fd is -1, and operations relative
        // to it fail.
        dir_fd = fd.release();
    }
    return opened;
}

Store_Folder::Read Store_Folder::read(const char *name, qint64 bound) const
{
    Read result;
    const auto refuse = [&result](Refusal why) {
        result.status = Store_Status::Refused;
        result.refusal = why;
        return result;
    };
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; the type check after
    // fstat then refuses it.
    Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            result.status = Store_Status::None_Yet;
            return result;
        }
        if (errno == ELOOP)
            return refuse(Refusal::Symbolic_Link);
        result.error = errno;
        result.status = Store_Status::Failed;
        return result;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        result.error = errno;
        result.status = Store_Status::Failed;
        return result;
    }
    if (!S_ISREG(st.st_mode))
        return refuse(Refusal::Not_Regular);
    // Taken before reading, so a file refused as Too_Large still carries its identity.
    result.identity = identity_of(st);
    QByteArray bytes;
    const qint64 limit = bound + 1;
    // One byte more than the file's size lets end of file show without growing the buffer: 100
    // bytes get a buffer of 101. One byte over bound is enough to tell that a file is too large.
    bytes.resize(static_cast<int>(std::min<qint64>(limit, std::max<qint64>(st.st_size, 0) + 1)));
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got >= limit)
                break;
            // Reached when the file has grown since fstat: a full buffer of 101 bytes becomes
            // 4298, or limit if that is less.
            bytes.resize(static_cast<int>(std::min<qint64>(limit, got * 2 + 4096)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.error = errno;
            result.status = Store_Status::Failed;
            return result;
        }
        if (n == 0)
            break;
        got += n;
    }
    bytes.truncate(static_cast<int>(got));
    if (got > bound)
        return refuse(Refusal::Too_Large);
    result.bytes = bytes;
    return result;
}

File_Identity Store_Folder::identity(const char *name) const
{
    struct stat st;
    // A link is looked at itself and is not a regular file, so it yields the default identity,
    // whose size of -1 no real file has.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return {};
    return identity_of(st);
}

Store_Folder::Lock::Lock(int dir_fd)
{
    // A lock file that is not a regular file (a link, a FIFO, a directory)
    // is replaced, never followed.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::openat(dir_fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                      0600);
        err = fd < 0 ? errno : 0;
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            break;
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (err == EROFS || err == ENOSPC || err == EDQUOT)
            break; // nothing to replace it with
        // A plain unlink does not remove a directory, so the second call tries that, and it
        // succeeds only on an empty one. The next attempt then creates a fresh lock file.
        if (::unlinkat(dir_fd, lock_name, 0) != 0)
            ::unlinkat(dir_fd, lock_name, AT_REMOVEDIR);
    }
    if (fd < 0) {
        // err is 0 when the last open worked but gave something other than a regular file; EIO
        // then stands for the failure.
        held = status_of_errno(err ? err : EIO);
        return;
    }
    for (;;) {
        // The lock belongs to this opening of the file, so a second Lock in the same process is
        // turned away like one in another process.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held = Store_Status::Ok;
            return;
        }
        if (errno == EINTR)
            continue;
        err = errno;
        held = errno == EWOULDBLOCK ? Store_Status::Lock_Held : status_of_errno(errno);
        return;
    }
}

Store_Folder::Lock::~Lock()
{
    if (fd >= 0)
        ::close(fd); // closing drops the lock
}

Store_Folder::Written Store_Folder::replace(const char *name, const QByteArray &bytes) const
{
    // rename cannot put a file over a directory, so an empty one is removed first. A symbolic link
    // needs no such step: the rename replaces the link, not its target.
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
        && ::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        // A directory in its place that is not empty is left to its owner.
        Written written;
        written.status = Store_Status::Refused;
        written.refusal = Refusal::Directory_There;
        return written;
    }
    // For a file "x" and process 4211 this is "x.tmp.4211". O_EXCL refuses a name that already
    // exists, so a leftover is never written into.
    const QByteArray temp = QByteArray(name) + temp_infix + QByteArray::number(::getpid());
    Fd fd(::openat(dir_fd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                   0600));
    if (fd.get() < 0)
        return failed(errno);
    struct stat written_st;
    // The order carries the guarantee: data is synced before the rename, so the name does not come
    // to point at contents that have not reached the disk. fstat comes after the last write, and
    // the rename keeps inode, size and mtime, so the identity returned matches what identity()
    // sees later.
    if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), bytes.constData(), bytes.size())
        || ::fsync(fd.get()) != 0 || ::fstat(fd.get(), &written_st) != 0 || ::close(fd.release()) != 0
        || ::renameat(dir_fd, temp.constData(), dir_fd, name) != 0) {
        // Saved first, because unlinkat may overwrite errno.
        const int error = errno;
        ::unlinkat(dir_fd, temp.constData(), 0);
        return failed(error);
    }
    // The rename itself reaches the disk with the folder.
    if (::fsync(dir_fd) != 0)
        return failed(errno);
    Written written;
    written.identity = identity_of(written_st);
    return written;
}

void Store_Folder::remove_stale_temps(const char *name) const
{
    // A second descriptor, because closedir closes the one given to fdopendir and dir_fd has to
    // stay open.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // Names are gathered first and removed after the scan, since deleting entries while readdir
    // runs may or may not affect what it returns. The prefix leaves out the process number, so
    // leftovers of any process match.
    std::vector<QByteArray> stale;
    const QByteArray prefix = QByteArray(name) + temp_infix;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray entry_name(entry->d_name);
        if (entry_name.startsWith(prefix))
            stale.push_back(entry_name);
    }
    ::closedir(dir);
    for (const QByteArray &stale_name : stale)
        ::unlinkat(dir_fd, stale_name.constData(), 0);
}
