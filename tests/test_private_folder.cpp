// SPDX-License-Identifier: MIT
// Private_Folder on real folders: the walk (owners, modes, sticky folders,
// links) on trees built for each row, bounded reads, the atomic replace
// seen from a reader at each of its steps and on a full file system, and a
// lock that is tried. Rows with another user's files need root (chown) and
// skip without it; the full file system is a real tmpfs, also root's.
#include "files/private_folder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(Private_Status)

namespace {

// A uid no one on a test machine has: "another user".
constexpr uid_t other_uid = 1234;

bool is_root()
{
    return ::geteuid() == 0;
}

mode_t mode_of(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Builds a tree from lines, each relative to base:
//   d NAME MODE [UID]     a folder
//   l NAME TARGET [UID]   a symbolic link
//   f NAME MODE [UID]     a file holding "x"
//   p NAME                a FIFO
// Modes are octal. False when something could not be made.
bool build_tree(const QString &base, const QStringList &lines)
{
    for (const QString &line : lines) {
        const QStringList word = line.split(QLatin1Char(' '));
        const QByteArray path = QFile::encodeName(QDir(base).filePath(word.value(1)));
        const char kind = word.value(0).at(0).toLatin1();
        bool ok = true;
        const mode_t mode = static_cast<mode_t>(word.value(2).toUInt(&ok, 8));
        if (kind == 'd')
            ok = ::mkdir(path.constData(), 0700) == 0 && ::chmod(path.constData(), mode) == 0;
        else if (kind == 'l')
            ok = ::symlink(QFile::encodeName(word.value(2)).constData(), path.constData()) == 0;
        else if (kind == 'p')
            ok = ::mkfifo(path.constData(), 0600) == 0;
        else if (kind == 'f') {
            QFile file(QFile::decodeName(path));
            ok = file.open(QIODevice::WriteOnly) && file.write("x") == 1;
            file.close();
            ok = ok && ::chmod(path.constData(), mode) == 0;
        }
        if (!ok)
            return false;
        if (word.size() > 3 && ::lchown(path.constData(), word.value(3).toUInt(), static_cast<gid_t>(-1)) != 0)
            return false;
    }
    return true;
}

bool needs_root(const QStringList &lines)
{
    for (const QString &line : lines) {
        if (line.split(QLatin1Char(' ')).size() > 3)
            return true;
    }
    return false;
}

// Sets the umask for the life of this.
class Umask
{
public:
    explicit Umask(mode_t mask) : before(::umask(mask)) {}
    ~Umask() { ::umask(before); }

private:
    mode_t before;
};

} // namespace

class Test_Private_Folder : public QObject
{
    Q_OBJECT

private slots:
    void walk_data();
    void walk();
    void read_data();
    void read();
    void read_stops_past_the_bound();
    void replace_is_whole_to_readers();
    void replace_on_a_full_file_system();
    void temporaries();
    void lock_is_tried();
};

void Test_Private_Folder::walk_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<int>("umask");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<Private_Status>("status");
    QTest::addColumn<QString>("at"); // the component the outcome names

    using S = Private_Status;
    const auto row = [](const char *name, const QStringList &tree, const char *folder, S status, const char *at,
                        int umask = 0) {
        QTest::newRow(name) << tree << umask << folder << status << at;
    };
    row("made with its parents, umask 000", {}, "a/b/c", S::Ok, "a/b/c");
    row("made with its parents, umask 277", {}, "a/b", S::Ok, "a/b", 0277);
    row("ours, readable by others: closed", {"d a 0755"}, "a", S::Ok, "a");
    row("ours, writable by others", {"d a 0777"}, "a", S::Refused_Writable_By_Others, "a");
    row("a parent writable by its group", {"d a 0770", "d a/b 0700"}, "a/b", S::Refused_Writable_By_Others, "a");
    row("a sticky parent open to all, our entry", {"d a 1777", "d a/b 0700"}, "a/b", S::Ok, "a/b");
    row("a sticky parent open to all, another's entry", {"d a 1777", "d a/b 0700 1234"}, "a/b",
        S::Refused_Owner, "a/b");
    row("the folder itself sticky and open to all", {"d a 1777"}, "a", S::Refused_Writable_By_Others, "a");
    row("another's folder", {"d a 0700 1234"}, "a", S::Refused_Owner, "a");
    row("another's parent", {"d a 0755 1234", "d a/b 0700"}, "a/b", S::Refused_Owner, "a");
    row("another's folder made inside ours", {"d a 0700", "d a/b 0755 1234"}, "a/b/c", S::Refused_Owner, "a/b");
    row("our link", {"d real 0700", "l a real"}, "a", S::Ok, "a");
    row("our relative link with ..", {"d x 0700", "d real 0700", "l x/a ../real"}, "x/a", S::Ok, "x/a");
    row("our link to another's folder", {"d real 0700 1234", "l a real"}, "a", S::Refused_Owner, "real");
    row("another's link", {"d real 0700", "l a real 1234"}, "a", S::Refused_Foreign_Link, "a");
    row("another's link on the way", {"d real 0700", "l a real 1234"}, "a/b", S::Refused_Foreign_Link, "a");
    row("a link loop", {"l a b", "l b a"}, "a", S::Failed, "");
    row("a file in the way", {"f a 0600"}, "a/b", S::Not_A_Folder, "a");
    row("a FIFO where the folder is", {"p a"}, "a", S::Not_A_Folder, "a");
    row("read-only folder: left as it is", {"d a 0500"}, "a", S::Read_Only, "a");
    row("read-only parent, folder to make", {"d a 0500"}, "a/b", S::Read_Only, "a");
}

// The outcome names the component at fault; what is refused is neither
// made nor changed, and what is made is 0700 whatever the umask.
void Test_Private_Folder::walk()
{
    QFETCH(QStringList, tree);
    QFETCH(int, umask);
    QFETCH(QString, folder);
    QFETCH(Private_Status, status);
    QFETCH(QString, at);
    if (needs_root(tree) && !is_root())
        QSKIP("another user's files need root");
    QTemporaryDir temp;
    const QString base = temp.path();
    QVERIFY(build_tree(base, tree));
    const QString path = QDir(base).filePath(folder);
    const bool existed = QFileInfo::exists(path);
    const mode_t mode_before = mode_of(path);

    Private_Folder opened;
    Private_Outcome outcome;
    {
        const Umask mask(static_cast<mode_t>(umask));
        outcome = opened.open(path);
    }
    QCOMPARE(outcome.status, status);
    if (!at.isEmpty())
        QCOMPARE(outcome.path, QDir(base).filePath(at));
    QVERIFY(outcome_line(outcome).startsWith(outcome.path + QStringLiteral(": ")));
    QVERIFY(!outcome_line(outcome).contains(QLatin1Char('\n')));
    QCOMPARE(opened.is_open(), status == Private_Status::Ok || (status == Private_Status::Read_Only && existed));
    QCOMPARE(opened.writable(), status == Private_Status::Ok);
    if (status == Private_Status::Ok) {
        QCOMPARE(mode_of(QFileInfo(path).canonicalFilePath()), mode_t(0700));
        if (tree.isEmpty()) {
            // Every folder the walk made, parents included.
            for (QString made = path; made != base; made = QFileInfo(made).path())
                QCOMPARE(mode_of(made), mode_t(0700));
        }
    } else {
        QCOMPARE(QFileInfo::exists(path), existed);
        QCOMPARE(mode_of(path), mode_before);
    }
    ::chmod(QFile::encodeName(QDir(base).filePath(QStringLiteral("a"))).constData(), 0700);
}

void Test_Private_Folder::read_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QByteArray>("content"); // of "f", when the tree has none
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<Private_Status>("status");

    using S = Private_Status;
    QTest::newRow("within the bound") << QStringList{} << QByteArray("hello") << qint64(10) << S::Ok;
    QTest::newRow("exactly the bound") << QStringList{} << QByteArray("hello") << qint64(5) << S::Ok;
    QTest::newRow("empty") << QStringList{} << QByteArray() << qint64(5) << S::Ok;
    QTest::newRow("one byte over") << QStringList{} << QByteArray("hello!") << qint64(5) << S::Too_Large;
    QTest::newRow("missing") << QStringList{QStringLiteral("d g 0700")} << QByteArray() << qint64(5) << S::Missing;
    QTest::newRow("a FIFO: not waited on") << QStringList{QStringLiteral("p f")} << QByteArray() << qint64(5)
                                           << S::Not_A_File;
    QTest::newRow("a link") << QStringList{QStringLiteral("f g 0600"), QStringLiteral("l f g")} << QByteArray()
                            << qint64(5) << S::Not_A_File;
    QTest::newRow("a folder") << QStringList{QStringLiteral("d f 0700")} << QByteArray() << qint64(5)
                              << S::Not_A_File;
    QTest::newRow("writable by others") << QStringList{QStringLiteral("f f 0646")} << QByteArray() << qint64(5)
                                        << S::Refused_Writable_By_Others;
    QTest::newRow("writable by the group") << QStringList{QStringLiteral("f f 0620")} << QByteArray()
                                           << qint64(5) << S::Refused_Writable_By_Others;
    QTest::newRow("another's") << QStringList{QStringLiteral("f f 0644 1234")} << QByteArray() << qint64(5)
                               << S::Refused_Owner;
}

// Only a regular file of the user's own, closed to others, within its bound.
void Test_Private_Folder::read()
{
    QFETCH(QStringList, tree);
    QFETCH(QByteArray, content);
    QFETCH(qint64, bound);
    QFETCH(Private_Status, status);
    if (needs_root(tree) && !is_root())
        QSKIP("another user's files need root");
    QTemporaryDir temp;
    QVERIFY(build_tree(temp.path(), tree));
    Private_Folder folder;
    QCOMPARE(folder.open(temp.path()).status, Private_Status::Ok);
    if (tree.isEmpty())
        QVERIFY(folder.replace(QStringLiteral("f"), content).ok());
    QElapsedTimer clock;
    clock.start();
    const Private_Folder::Read_Result read = folder.read(QStringLiteral("f"), bound);
    QVERIFY(clock.elapsed() < 5000); // a FIFO would hold a blocking open forever
    QCOMPARE(read.outcome.status, status);
    QCOMPARE(read.outcome.path, QDir(temp.path()).filePath(QStringLiteral("f")));
    QCOMPARE(read.bytes, status == Private_Status::Ok ? content : QByteArray());
}

// A file far larger than its bound costs no more than the bound to refuse:
// a sparse 1 GiB file, measured by what the process read.
void Test_Private_Folder::read_stops_past_the_bound()
{
    QTemporaryDir temp;
    const QString path = QDir(temp.path()).filePath(QStringLiteral("huge"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    QVERIFY(::ftruncate(fd, qint64(1) << 30) == 0);
    ::close(fd);
    Private_Folder folder;
    QVERIFY(folder.open(temp.path()).ok());
    const auto read_so_far = [] {
        QFile io(QStringLiteral("/proc/self/io"));
        if (!io.open(QIODevice::ReadOnly))
            return qint64(-1);
        const QByteArray text = io.readAll();
        const int at = text.indexOf("rchar: ");
        return text.mid(at + 7, text.indexOf('\n', at) - at - 7).toLongLong();
    };
    const qint64 before = read_so_far();
    QCOMPARE(folder.read(QStringLiteral("huge"), 1000).outcome.status, Private_Status::Too_Large);
    const qint64 read = read_so_far() - before;
    QVERIFY2(read < 64 * 1024, qPrintable(QString::number(read)));
}

// Readers beside a writer that replaces a file again and again see the old
// or the new bytes whole, never a mix or a part; the file is 0600 under
// umask 000 and no temporary is left.
void Test_Private_Folder::replace_is_whole_to_readers()
{
    QTemporaryDir temp;
    Private_Folder folder;
    QVERIFY(folder.open(temp.path()).ok());
    const QByteArray old_bytes(300 * 1024, 'o');
    const QByteArray new_bytes(200 * 1024, 'n');
    QVERIFY(folder.replace(QStringLiteral("memory"), old_bytes).ok());
    std::atomic<bool> done{false};
    QList<Private_Outcome> failed;
    int torn = 0;
    {
        const Umask mask(0);
        std::thread writer([&] {
            for (int i = 0; i < 60; ++i) {
                const Private_Outcome outcome = folder.replace(
                    QStringLiteral("memory"), i % 2 ? new_bytes : old_bytes);
                if (!outcome.ok())
                    failed << outcome;
            }
            done = true;
        });
        // At least one read, however soon the writer is done.
        do {
            const QByteArray seen = folder.read(QStringLiteral("memory"), 1024 * 1024).bytes;
            if (seen != old_bytes && seen != new_bytes)
                ++torn;
        } while (!done);
        writer.join();
    }
    QVERIFY2(failed.isEmpty(), qPrintable(outcome_line(failed.value(0))));
    QCOMPARE(torn, 0);
    const Private_Folder::Read_Result after = folder.read(QStringLiteral("memory"), 1024 * 1024);
    QCOMPARE(after.bytes, new_bytes);
    QCOMPARE(mode_of(folder.file_path(QStringLiteral("memory"))), mode_t(0600));
    QCOMPARE(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("memory")});
}

// On a real full file system the write says so, the old file stays as it
// was, and its temporary is gone.
void Test_Private_Folder::replace_on_a_full_file_system()
{
    if (!is_root())
        QSKIP("mounting a tmpfs needs root");
    QTemporaryDir temp;
    const QByteArray mount_point = QFile::encodeName(temp.path());
    if (::mount("tmpfs", mount_point.constData(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        QSKIP("cannot mount a tmpfs here");
    Private_Folder folder;
    const Private_Outcome opened = folder.open(temp.path());
    const Private_Outcome first = folder.replace(QStringLiteral("memory"), QByteArray(1000, 'o'));
    const Private_Outcome full = folder.replace(QStringLiteral("memory"), QByteArray(256 * 1024, 'n'));
    const Private_Folder::Read_Result after = folder.read(QStringLiteral("memory"), 10000);
    const QStringList left = QDir(temp.path()).entryList(QDir::Files | QDir::Hidden);
    folder = Private_Folder();
    ::umount2(mount_point.constData(), MNT_DETACH);
    QVERIFY(opened.ok());
    QVERIFY(first.ok());
    QCOMPARE(full.status, Private_Status::Disk_Full);
    QCOMPARE(full.error, ENOSPC);
    QCOMPARE(after.bytes, QByteArray(1000, 'o'));
    QCOMPARE(left, QStringList{QStringLiteral("memory")});
}

// Temporaries are private and removed by base name, others' left alone; a
// read-only folder gets none.
void Test_Private_Folder::temporaries()
{
    QTemporaryDir temp;
    Private_Folder folder;
    QVERIFY(folder.open(temp.path()).ok());
    QString a, b;
    {
        const Umask mask(0);
        QVERIFY(folder.create_temporary(QStringLiteral("a"), &a).ok());
        QVERIFY(folder.create_temporary(QStringLiteral("b"), &b).ok());
    }
    QVERIFY(a != b);
    QCOMPARE(mode_of(folder.file_path(a)), mode_t(0600));
    folder.remove_temporaries(QStringLiteral("a"));
    QCOMPARE(QDir(temp.path()).entryList(QDir::Files), QStringList{b});

    QVERIFY(::chmod(QFile::encodeName(temp.path()).constData(), 0500) == 0);
    Private_Folder read_only;
    QCOMPARE(read_only.open(temp.path()).status, Private_Status::Read_Only);
    QString c;
    QCOMPARE(read_only.create_temporary(QStringLiteral("c"), &c).status, Private_Status::Read_Only);
    QCOMPARE(read_only.replace(QStringLiteral("c"), "x").status, Private_Status::Read_Only);
    QCOMPARE(read_only.remove(b).status, Private_Status::Read_Only);
    read_only.remove_temporaries(QStringLiteral("b"));
    QCOMPARE(QDir(temp.path()).entryList(QDir::Files), QStringList{b});
    ::chmod(QFile::encodeName(temp.path()).constData(), 0700);
}

// Tried without waiting, it says at once that the lock is held; with a
// wait it gives up after about that long; once let go it is taken. A FIFO
// planted as the lock file is replaced.
void Test_Private_Folder::lock_is_tried()
{
    QTemporaryDir temp;
    QVERIFY(build_tree(temp.path(), {QStringLiteral("p lock")}));
    Private_Folder folder;
    QVERIFY(folder.open(temp.path()).ok());
    Folder_Lock first = folder.lock(QStringLiteral("lock"), 0);
    QVERIFY2(first.held(), qPrintable(outcome_line(first.outcome())));
    QVERIFY(QFileInfo(folder.file_path(QStringLiteral("lock"))).isFile());

    QElapsedTimer clock;
    clock.start();
    const Folder_Lock tried = folder.lock(QStringLiteral("lock"), 0);
    const qint64 tried_ms = clock.restart();
    const Folder_Lock waited = folder.lock(QStringLiteral("lock"), 300);
    const qint64 waited_ms = clock.elapsed();
    QCOMPARE(tried.outcome().status, Private_Status::Lock_Held);
    QVERIFY(!tried.held());
    QVERIFY2(tried_ms < 200, qPrintable(QString::number(tried_ms)));
    QCOMPARE(waited.outcome().status, Private_Status::Lock_Held);
    QVERIFY2(waited_ms >= 300 && waited_ms < 5000, qPrintable(QString::number(waited_ms)));

    first = Folder_Lock();
    QCOMPARE(folder.lock(QStringLiteral("lock"), 0).outcome().status, Private_Status::Ok);
    QCOMPARE(mode_of(folder.file_path(QStringLiteral("lock"))), mode_t(0600));
}

QTEST_GUILESS_MAIN(Test_Private_Folder)
#include "test_private_folder.moc"
