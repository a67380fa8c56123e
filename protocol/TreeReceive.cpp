/*
 * Receives a folder tree from a peer and writes it below a download folder. One TreeReceiver reads
 * the head, opens the root, takes entries in the order they come until the end line, and sets the
 * folder times last. A folder is made at once; for a file it offers what is already here, then
 * reads the start, the body and the digest in that order. Folders below the download folder are
 * opened name by name from a descriptor, following no link. A refused entry is counted and the
 * loop goes on, while a line that breaks the protocol throws and ends the run.
 */
#include "protocol/TreeReceive.h"

#include "protocol/Connection.h"
#include "protocol/HashCache.h"
#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "protocol/TreeText.h"
#include "protocol/WireText.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::extension {

namespace {

const QString LinkOrSpecial = QStringLiteral("링크이거나 특수 파일");

// A descriptor closed with its holder.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    // The source is left with -1, so the descriptor is closed by one holder only.
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // The source is emptied before reset closes anything, so assigning an object to itself
        // keeps its descriptor.
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

QString errorText(int code)
{
    // Opening with O_NOFOLLOW and O_DIRECTORY fails with one of these two codes on a link or on
    // something that is no folder, so both get the same text.
    return code == ELOOP || code == ENOTDIR ? LinkOrSpecial : QString::fromLocal8Bit(std::strerror(code));
}

// The folder names inside base, each made when missing and opened without following a link; why it
// failed in why.
Fd openFolders(int base, const QStringList &names, QString &why)
{
    // A duplicate, so the caller owns the result even when names is empty, and base stays open.
    Fd at(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    for (const QString &name : names) {
        const QByteArray raw = QFile::encodeName(name);
        // EEXIST does not prove a folder, since a link or a file of that name gives it too; the
        // open below decides.
        if (::mkdirat(at.get(), raw.constData(), 0755) != 0 && errno != EEXIST) {
            why = errorText(errno);
            return Fd();
        }
        // O_NOFOLLOW guards only the last part of a path, which is why each name is opened by
        // itself from the folder before it.
        Fd next(::openat(at.get(), raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            why = errorText(errno);
            return Fd();
        }
        at = std::move(next);
    }
    return at;
}

timespec timeOf(qint64 ns)
{
    // 1500000000 ns gives 1 s and 500000000 ns. ns must not be negative, as the remainder would be
    // negative too; run turns such times away.
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// Sets the modification time of the file open at fd (its access time stays).
void setTime(int fd, qint64 ns)
{
    const timespec times[2] = {{0, UTIME_OMIT}, timeOf(ns)};
    ::futimens(fd, times);
}

// The time a received folder is to get once the whole tree is in; names leads to it from the root.
struct FolderTime
{
    QStringList names;
    qint64 modifiedNs = 0;
};

// The state of one tree's reception. Counts, accepted paths and folder times build up during run,
// so an object serves for a single run.
class TreeReceiver
{
public:
    TreeReceiver(Connection &connection, const QString &downFolder, TreeEvents &events)
        : m_connection(connection), m_downFolder(downFolder), m_events(events)
    {
    }

    TreeCounts run(QString *named)
    {
        // Both lines of the head are read before either is judged, so a refusal leaves no
        // half-read head on the connection.
        const QString name = wire::decode(m_connection.ReadLine());
        if (named)
            *named = name;
        const qint64 rootTime = parseTime(m_connection.ReadLine());
        m_events.log(treetext::receiving(name));
        QString why = checkTreeName(name);
        if (why.isEmpty() && rootTime < 0)
            why = QStringLiteral("잘못된 시각");
        if (why.isEmpty()) {
            // The download folder itself may be reached through a link, as O_NOFOLLOW is not given
            // here; openFolders follows none from there on.
            const Fd down(
                ::open(QFile::encodeName(m_downFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (down.get() < 0)
                why = errorText(errno);
            else
                m_root = openFolders(down.get(), {name}, why);
        }
        if (!why.isEmpty()) {
            // Nothing of the tree follows a refused head.
            m_events.log(treetext::refused(name, why));
            m_events.answer(reasonLine(CmdNotTaken, why), {});
            return m_counts;
        }
        // m_downFolder must end with a slash, since the name is joined straight to it: "/srv/in/"
        // and "photos" give "/srv/in/photos/".
        m_rootText = m_downFolder + name + QLatin1Char('/');
        m_events.answer(CmdTreeGo, {});
        for (;;) {
            const QByteArray command = nextLine([](const QByteArray &line) {
                return line == CmdTreeEnd || line == CmdTreeFolder || line == CmdTreeFile;
            });
            if (command == CmdTreeEnd)
                break;
            // nextLine also returns lines that nobody took care of, and those end the run here.
            if (command != CmdTreeFolder && command != CmdTreeFile)
                throw ProtocolError("'" + command.toStdString() + "' is no entry of a folder");
            // An entry's lines come in a fixed order: the path, the size for a file only, then the
            // time. All are read before the entry is judged, so a refused one leaves the next
            // command in place.
            const QString path = wire::decode(m_connection.ReadLine());
            qint64 size = 0;
            if (command == CmdTreeFile) {
                const QByteArray sizeLine = m_connection.ReadLine();
                size = wire::parseSize(sizeLine, MaxBodySize);
                if (size < 0)
                    throw ProtocolError("'" + sizeLine.toStdString() + "' is not a valid integer value");
            }
            const QByteArray timeLine = m_connection.ReadLine();
            const qint64 time = parseTime(timeLine);
            if (time < 0)
                throw ProtocolError("'" + timeLine.toStdString() + "' is no time");
            // Refused entries count too. Exactly MaxTreeEntries are let through, and the next one
            // throws.
            if (++m_entries > MaxTreeEntries) {
                // What a sender makes this side do is bounded: the rest of the tree is not read.
                m_events.log(treetext::tooMany(MaxTreeEntries));
                throw ProtocolError("too many entries in a folder");
            }
            if (command == CmdTreeFolder)
                folder(path, time);
            else
                file(path, size, time);
        }
        setFolderTimes(rootTime);
        m_events.answer(doneLine(m_counts), {});
        m_events.log(treetext::receivedAll(m_counts.done, m_counts.skipped, m_counts.failed));
        return m_counts;
    }

private:
    // The next line the tree has a place for (ours), past others that are taken care of elsewhere.
    QByteArray nextLine(const std::function<bool(const QByteArray &)> &ours)
    {
        for (;;) {
            QByteArray line = m_connection.ReadLine();
            if (ours(line) || !m_events.between(line))
                return line;
        }
    }

    // The entry's names when it may be taken, else why not (the caller tells it with a line; a file's
    // refusal goes to the sender too, which then sends nothing of it).
    std::optional<QStringList> check(const QString &path, QString &why)
    {
        TreePath checked = checkTreePath(path);
        why = checked.refusal;
        // An exact repeat of a path has the same key, so it is refused as well.
        if (why.isEmpty() && m_twins.contains(twinKey(path)))
            why = QStringLiteral("대소문자나 정규화만 다른 항목이 이미 있음");
        if (!why.isEmpty())
            return std::nullopt;
        // Recorded before anything is made on disk, so a path that fails later still blocks its
        // twins.
        m_twins.insert(twinKey(path));
        return checked.names;
    }

    // Ends an entry before an offer was made for it. fail does the same after the offer, with
    // another answer to the sender.
    void refuse(const QString &path, qint64 size, const QString &why, bool tellSender)
    {
        if (tellSender)
            m_events.answer(reasonLine(CmdNotTaken, why), {});
        m_events.log(treetext::refused(path, why));
        m_events.itemEnded(path, size, ItemOutcome::Failed, why);
        ++m_counts.failed;
    }

    void folder(const QString &path, qint64 time)
    {
        m_events.itemStarted(path, 0);
        QString why;
        const std::optional<QStringList> names = check(path, why);
        Fd made;
        // When check refused the path, made keeps -1, so both kinds of refusal meet in the test
        // below.
        if (names)
            made = openFolders(m_root.get(), *names, why);
        if (made.get() < 0) {
            refuse(path, 0, why, false);
            return;
        }
        // Setting the time now would be useless, as entries made inside the folder later change it
        // again.
        m_times.push_back(FolderTime{*names, time});
        m_events.log(treetext::folderMade(path));
        m_events.itemEnded(path, 0, ItemOutcome::Done, QString());
        ++m_counts.done;
    }

    void file(const QString &path, qint64 size, qint64 time)
    {
        m_events.itemStarted(path, size);
        QString why;
        std::optional<QStringList> names = check(path, why);
        if (!names) {
            refuse(path, size, why, true);
            return;
        }
        // Leaves only the parents in names: "a/b/c.txt" gives "c.txt" with a and b left. For a
        // file at the top the list is empty and openFolders returns a duplicate of the root.
        const QString name = names->takeLast();
        const Fd folder = openFolders(m_root.get(), *names, why);
        if (folder.get() < 0) {
            refuse(path, size, why, true);
            return;
        }
        const QByteArray raw = QFile::encodeName(name);
        struct stat st = {};
        // A link is looked at itself, not its target, so the test below refuses it.
        const bool exists = ::fstatat(folder.get(), raw.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            refuse(path, size, LinkOrSpecial, true);
            return;
        }
        // The file of that name here, when it may be the sender's already: its whole digest is offered.
        Fd whole;
        Offer offer;
        std::shared_ptr<ReceivedFile::Part> part;
        // Only a file of the same size can be the sender's already. One with further hard links is
        // left out, because setting its time would show under its other names too.
        if (exists && size > 0 && st.st_size == size && st.st_nlink == 1) {
            // O_NONBLOCK keeps the open from hanging should a FIFO have taken the name since the
            // fstatat.
            whole.reset(
                ::openat(folder.get(), raw.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened = {};
            Sha256 digest;
            // The device and inode must match the earlier look, so the file hashed is the one that
            // was checked, even if the name was given to another in between.
            if (whole.get() >= 0 && ::fstat(whole.get(), &opened) == 0 && opened.st_ino == st.st_ino &&
                opened.st_dev == st.st_dev && S_ISREG(opened.st_mode) &&
                prefixDigest(whole.get(), size, digest, m_events.bound())) {
                offer = Offer{size, digest.hex()};
                part = ReceivedFile::Part::claimAt(folder.get(), name);
            } else {
                whole.reset();
            }
        }
        if (!part) {
            part = ReceivedFile::Part::takeAt(folder.get(), name, size, m_events.bound());
            offer = part->offer();
        }
        const QString folderText =
            m_rootText + (names->isEmpty() ? QString() : names->join(QLatin1Char('/')) + QLatin1Char('/'));
        const auto silent = [](const QString &) {};
        // Room and a file of its own before the offer: refused then, nothing of it comes.
        std::optional<ReceivedFile::Reservation> room;
        std::optional<ReceivedFile> received;
        // Only a ProtocolError becomes a refusal of this one entry; other exceptions leave run.
        try {
            room.emplace(ReceivedFile::checkSpace(m_downFolder, size,
                                                  [this](const QString &line) { m_events.log(line); }));
            received.emplace(folderText, name, part);
        } catch (const ProtocolError &error) {
            refuse(path, size, QString::fromStdString(error.what()), true);
            return;
        }
        m_events.answer(offerLine(offer), hashTime(offer.offset));
        // The sender's reply is a line of digits only, and other lines are offered to between
        // first.
        const QByteArray startText = nextLine([](const QByteArray &line) {
            return !line.isEmpty() &&
                   std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
        });
        // The start must lie within the file, both ends included: 0 sends it all, size sends
        // nothing.
        const qint64 from = parseStart(startText, offer);
        if (from < 0 || from > size)
            throw ProtocolError("'" + startText.toStdString() + "' is not where the file goes on from");
        // The sender settled for the whole file here: no body follows, just its digest, which must
        // equal the one offered. It awaits no answer, so a mismatch is only logged and counted.
        if (whole.get() >= 0 && from == size) {
            const QByteArray told = m_connection.ReadLine();
            if (!isDigest(told))
                throw ProtocolError("'" + told.toStdString() + "' is not a SHA-256 digest");
            received->discard();
            if (told != offer.digest) {
                fail(path, size, QStringLiteral("SHA-256이 다릅니다"), false);
                return;
            }
            // The very file: only its time, when it differs.
            setTime(whole.get(), time);
            m_events.log(treetext::skipped(path));
            m_events.itemEnded(path, size, ItemOutcome::Skipped, QString());
            ++m_counts.skipped;
            return;
        }
        whole.reset();
        // A start at the end sends no bytes and hears nothing back: the sender takes it as skipped.
        const bool answerBack = !(size > 0 && from == size);
        // For a resumed file the hash goes on from the state the part holds, so bytes kept and
        // bytes received end in one digest to compare with the sender's.
        Sha256 digest = from > 0 ? part->held() : Sha256();
        // Should reading the body throw, the destructor stops and joins the hashing thread.
        Sha256Beside hashing(digest);
        if (from > 0) {
            // A part that can't be adopted ends the whole run, because the sender already goes on
            // from this start.
            try {
                received->adoptPart(from);
            } catch (const std::exception &) {
                received->abandon(silent);
                throw;
            }
        }
        received->readBody(m_connection, size, *room, silent, from, &hashing);
        const QByteArray told = m_connection.ReadLine();
        if (!isDigest(told))
            throw ProtocolError("'" + told.toStdString() + "' is not a SHA-256 digest");
        // Waits until all pieces are hashed. The state is kept, not just its text, because the
        // cache takes it below.
        const Sha256 arrived = hashing.state();
        if (told != arrived.hex()) {
            // Called before failing so that the partial file is handled as such and never settles
            // under its final name.
            received->keepPartial();
            fail(path, size, QStringLiteral("SHA-256이 다릅니다"), answerBack);
            return;
        }
        const int fd = received->file().handle();
        // The time goes on before the stamp is taken and before settle gives the file its name;
        // setting it later would change the file after its stamp.
        setTime(fd, time);
        const std::optional<FileStamp> stamp = stampOf(fd);
        const QString target = folderText + name;
        // Any result other than the wanted path counts as a failure, so a file is reported stored
        // only under the sender's name.
        if (received->settle() != target) {
            fail(path, size, QStringLiteral("이름을 줄 수 없음"), answerBack);
            return;
        }
        // Offered whole the next time without a hash.
        if (stamp)
            HashCache::shared().remember(*stamp, size, arrived);
        // An empty file starts at 0, which is also its end, and still gets this answer; only a
        // non-empty file started at its end goes without.
        if (answerBack)
            m_events.answer(CmdTreeStored, {});
        m_events.log(treetext::stored(path, size));
        m_events.itemEnded(path, size, ItemOutcome::Done, QString());
        ++m_counts.done;
    }

    // Ends a file whose offer was already sent. tellSender is false where the sender has finished
    // with the file and listens for nothing.
    void fail(const QString &path, qint64 size, const QString &why, bool tellSender)
    {
        if (tellSender)
            m_events.answer(reasonLine(CmdTreeFailed, why), {});
        m_events.log(treetext::failed(path, why));
        m_events.itemEnded(path, size, ItemOutcome::Failed, why);
        ++m_counts.failed;
    }

    // Folders get their times last, the deepest first: what was written into them changed them.
    void setFolderTimes(qint64 rootTime)
    {
        // A folder three names deep comes before one that is two deep; folders of equal depth keep
        // the order they arrived in.
        std::stable_sort(m_times.begin(), m_times.end(), [](const FolderTime &a, const FolderTime &b) {
            return a.names.size() > b.names.size();
        });
        for (const FolderTime &folder : m_times) {
            QStringList parents = folder.names;
            const QString name = parents.takeLast();
            QString why;
            // A parent that can't be opened costs only this folder its time; the counts stay as
            // they are.
            const Fd parent = openFolders(m_root.get(), parents, why);
            if (parent.get() < 0)
                continue;
            // The time is set by name from the parent, and a link found there would be changed
            // itself, never its target.
            const timespec times[2] = {{0, UTIME_OMIT}, timeOf(folder.modifiedNs)};
            ::utimensat(parent.get(), QFile::encodeName(name).constData(), times, AT_SYMLINK_NOFOLLOW);
        }
        // The root comes after all others, since reopening folders above may make a missing one in
        // it.
        setTime(m_root.get(), rootTime);
    }

    Connection &m_connection;
    const QString m_downFolder;
    TreeEvents &m_events;
    // Where every folder lookup starts; -1 until the head is accepted.
    Fd m_root;
    QString m_rootText;
    // Keys of the paths accepted so far, folders and files together, so a file can't be the twin
    // of a folder either.
    QSet<QString> m_twins;
    std::vector<FolderTime> m_times;
    int m_entries = 0;
    TreeCounts m_counts;
};

} // namespace

// name may be null; otherwise it is filled as soon as the head's first line is read, even if the
// head is then refused. An exception passes through, and the counts so far are lost with it.
TreeCounts receiveTree(Connection &connection, const QString &downFolder, TreeEvents &events, QString *name)
{
    return TreeReceiver(connection, downFolder, events).run(name);
}

} // namespace tolvane::extension
