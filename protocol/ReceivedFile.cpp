#include "protocol/ReceivedFile.h"

#include "protocol/Connection.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"

#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace tolvane {

namespace {

const QString PartSuffix = QStringLiteral(".part");
std::atomic<qint64> spaceMargin{ReceivedFile::DefaultSpaceMargin};

// What the bodies under way still hold on each disk, by device: the server's uploads and the client's
// deliveries alike, since they may share a disk.
struct Promised
{
    // This mutex makes each check and the promise it gives one step.
    std::mutex mutex;
    std::unordered_map<dev_t, std::shared_ptr<std::atomic<qint64>>> held;
};

Promised &promised()
{
    static Promised ledger;
    return ledger;
}

// The part files transfers have taken, by folder (its device and inode) and name. Renames into a
// folder are made under this lock too, so a name is never taken between the check and the rename.
struct PartsInUse
{
    // This mutex guards the set, and makes each check of it and the rename it allows one step.
    std::mutex mutex;
    std::set<std::tuple<quint64, quint64, QString>> names;
};

PartsInUse &partsInUse()
{
    static PartsInUse registry;
    return registry;
}

bool sameFile(const struct stat &a, quint64 device, quint64 inode)
{
    return quint64(a.st_dev) == device && quint64(a.st_ino) == inode;
}

} // namespace

void ReceivedFile::setSpaceMargin(qint64 bytes)
{
    spaceMargin = bytes;
}

ReceivedFile::Reservation::Reservation(std::shared_ptr<std::atomic<qint64>> held, qint64 size)
    : m_held(std::move(held)), m_size(size), m_left(size)
{
}

ReceivedFile::Reservation::Reservation(Reservation &&other) noexcept
    : m_held(std::move(other.m_held)), m_size(other.m_size), m_left(std::exchange(other.m_left, 0))
{
}

ReceivedFile::Reservation::~Reservation()
{
    if (m_held)
        m_held->fetch_sub(m_left);
}

void ReceivedFile::Reservation::written(qint64 stored)
{
    const qint64 left = m_size - qBound<qint64>(0, stored, m_size);
    if (m_held && left < m_left) {
        m_held->fetch_sub(m_left - left);
        m_left = left;
    }
}

ReceivedFile::Reservation ReceivedFile::checkSpace(const QString &folder, qint64 size,
                                                   const std::function<void(const QString &)> &log)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat where = {};
    struct statvfs disk = {};
    // An empty file costs nothing; a folder whose disk can't be asked is left to the writes to find out.
    if (size == 0 || ::stat(path.constData(), &where) != 0)
        return {};
    qint64 available = 0;
    {
        Promised &ledger = promised();
        std::lock_guard<std::mutex> lock(ledger.mutex);
        std::shared_ptr<std::atomic<qint64>> &held = ledger.held[where.st_dev];
        if (!held)
            held = std::make_shared<std::atomic<qint64>>(0);
        // Read before the disk is asked: a byte written in between is counted twice, never not at all.
        const qint64 others = held->load();
        if (::statvfs(path.constData(), &disk) != 0)
            return {};
        available = qint64(disk.f_bavail) * qint64(disk.f_frsize) - others;
        if (size <= available - spaceMargin.load()) {
            held->fetch_add(size);
            return Reservation(held, size);
        }
    }
    log(logtext::noSpace(size, available));
    throw ProtocolError("Not enough space for the file: " + std::to_string(size) + " bytes, " +
                        std::to_string(available) + " available");
}

QString ReceivedFile::storedName(const QString &peerName)
{
    const QString name = namePart(peerName);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw ProtocolError("Refused file name: " + peerName.toStdString());
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            throw ProtocolError("Refused file name: control character");
    }
    if ((name + PartSuffix).toUtf8().size() > NAME_MAX)
        throw ProtocolError("Refused file name: too long");
    return name;
}

std::shared_ptr<ReceivedFile::Part> ReceivedFile::Part::claim(const QString &folder, const QString &name)
{
    return claimIn(::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC), name);
}

std::shared_ptr<ReceivedFile::Part> ReceivedFile::Part::claimAt(int folderFd, const QString &name)
{
    return claimIn(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0), name);
}

std::shared_ptr<ReceivedFile::Part> ReceivedFile::Part::takeAt(int folderFd, const QString &name, qint64 size,
                                                               const extension::Bound &bound)
{
    std::shared_ptr<Part> part = claimAt(folderFd, name);
    part->open(size, bound);
    return part;
}

std::shared_ptr<ReceivedFile::Part> ReceivedFile::Part::claimIn(int folder, const QString &name)
{
    std::shared_ptr<Part> part(new Part);
    part->m_name = name;
    part->m_offer = extension::emptyOffer();
    part->m_folder = folder;
    struct stat where = {};
    if (part->m_folder < 0 || ::fstat(part->m_folder, &where) != 0) {
        part->m_folderError = errno;
        return part;
    }
    part->m_folderDevice = quint64(where.st_dev);
    part->m_folderInode = quint64(where.st_ino);
    PartsInUse &registry = partsInUse();
    std::lock_guard<std::mutex> lock(registry.mutex);
    part->m_claimed =
        registry.names.emplace(part->m_folderDevice, part->m_folderInode, part->partName()).second;
    return part;
}

std::shared_ptr<ReceivedFile::Part> ReceivedFile::Part::take(const QString &folder, const QString &name,
                                                             qint64 size, const extension::Bound &bound)
{
    std::shared_ptr<Part> part = claim(folder, name);
    part->open(size, bound);
    return part;
}

void ReceivedFile::Part::open(qint64 size, const extension::Bound &bound)
{
    if (!m_claimed)
        return;
    // Non-blocking only so that a FIFO in its place can't hang the open.
    const int fd = ::openat(m_folder, QFile::encodeName(partName()).constData(),
                            O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st = {};
    Sha256 held;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        quint64(st.st_dev) != m_folderDevice || st.st_size <= 0 || st.st_size > size ||
        !extension::prefixDigest(fd, st.st_size, held, bound)) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    m_offer = extension::Offer{qint64(st.st_size), held.hex()};
    m_held = held;
}

ReceivedFile::Part::~Part()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_claimed) {
        PartsInUse &registry = partsInUse();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.names.erase({m_folderDevice, m_folderInode, partName()});
    }
    if (m_folder >= 0)
        ::close(m_folder);
}

QString ReceivedFile::Part::partName() const
{
    return m_name + PartSuffix;
}

ReceivedFile::Head ReceivedFile::readHead(Connection &connection, qint64 largest, const Log &log)
{
    const QString name = wire::decode(connection.ReadLine());
    log(logtext::fileName(name));
    const QByteArray sizeLine = connection.ReadLine();
    const qint64 size = wire::parseSize(sizeLine, largest);
    if (size < 0)
        throw ProtocolError("'" + sizeLine.toStdString() + "' is not a valid integer value");
    log(logtext::fileSize(size));
    try {
        return Head{storedName(name), size};
    } catch (const ProtocolError &) {
        log(logtext::nameRefused());
        throw;
    }
}

void ReceivedFile::readBody(Connection &connection, qint64 size, Reservation &room, const Log &log,
                            qint64 from, DigestFeed *hashing)
{
    try {
        connection.ReadBody(
            m_file, size, [&room, from](qint64 bytes) { room.written(bytes - from); }, from, hashing);
    } catch (const std::exception &) {
        abandon(log);
        throw;
    }
}

void ReceivedFile::abandon(const Log &log)
{
    log(logtext::location(keepPartial()));
    log(logtext::received());
}

QString ReceivedFile::settle()
{
    try {
        return commit();
    } catch (const ProtocolError &) {
        // The bytes are still there: the stream itself is still in step.
        return keepPartial();
    }
}

void ReceivedFile::receive(Connection &connection, const QString &folder, const Log &log)
{
    const Head head = readHead(connection, wire::MaxBodySize, log);
    Reservation room = checkSpace(folder, head.size, log);
    ReceivedFile received(folder, head.name);
    received.readBody(connection, head.size, room, log);
    log(logtext::location(received.settle()));
    log(logtext::received());
}

void ReceivedFile::adoptPart(qint64 offset)
{
    const QString part = m_folderPath + m_part->partName();
    const auto changed = [&part] {
        return ProtocolError("The part file \"" + part.toStdString() + "\" changed");
    };
    struct stat st = {};
    if (m_part->m_fd < 0 || m_part->m_offer.offset != offset || ::fstat(m_part->m_fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != offset)
        throw changed();
    const quint64 device = quint64(st.st_dev), inode = quint64(st.st_ino);
    {
        // The part's name must still be the file hashed; then it replaces the empty file made for this
        // transfer, in one step.
        PartsInUse &registry = partsInUse();
        std::lock_guard<std::mutex> lock(registry.mutex);
        struct stat named = {};
        if (::fstatat(m_part->m_folder, QFile::encodeName(m_part->partName()).constData(), &named,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(named, device, inode))
            throw changed();
        if (::renameat(m_part->m_folder, QFile::encodeName(m_part->partName()).constData(), m_part->m_folder,
                       QFile::encodeName(m_temporary).constData()) != 0)
            throw ProtocolError("Cannot go on with \"" + part.toStdString() + "\". " + std::strerror(errno));
        // From here on the temporary name is the part: should what follows fail, it is what is kept.
        m_device = device;
        m_inode = inode;
    }
    const int fd = ::dup(m_part->m_fd);
    if (fd < 0)
        throw ProtocolError("Cannot go on with \"" + part.toStdString() + "\". " + std::strerror(errno));
    m_file.close();
    if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw ProtocolError("Cannot go on with \"" + part.toStdString() + "\"");
    }
}

ReceivedFile::ReceivedFile(const QString &folder, const QString &name, std::shared_ptr<Part> part)
    : m_part(part ? std::move(part) : Part::claim(folder, name)), m_folderPath(folder),
      m_target(folder + name)
{
    if (m_part->m_folder < 0)
        throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\". " +
                            std::strerror(m_part->m_folderError));
    // A fresh hidden name, created exclusively: never an existing file and never through a link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate =
            QStringLiteral(".tolvane-%1.tmp")
                .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        const int fd = ::openat(m_part->m_folder, QFile::encodeName(candidate).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\". " +
                                std::strerror(errno));
        }
        m_temporary = candidate;
        struct stat st = {};
        ::fstat(fd, &st);
        m_device = quint64(st.st_dev);
        m_inode = quint64(st.st_ino);
        // Unbuffered: the body comes in chunks already, and a second copy through a buffer costs time.
        if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            ::unlinkat(m_part->m_folder, QFile::encodeName(candidate).constData(), 0);
            throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\".");
        }
        return;
    }
    throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\".");
}

ReceivedFile::~ReceivedFile()
{
    if (!m_finished)
        keepPartial();
}

bool ReceivedFile::finish(const QString &name)
{
    m_finished = true;
    m_file.close();
    PartsInUse &registry = partsInUse();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const bool ours = m_part->m_claimed && name == m_part->partName();
    if (!ours && registry.names.count({m_part->m_folderDevice, m_part->m_folderInode, name})) {
        errno = EBUSY;
        return false;
    }
    // What goes under the name is the file written here, nothing put in its place since.
    struct stat st = {};
    if (::fstatat(m_part->m_folder, QFile::encodeName(m_temporary).constData(), &st, AT_SYMLINK_NOFOLLOW) !=
        0)
        return false;
    if (!sameFile(st, m_device, m_inode)) {
        errno = ESTALE;
        return false;
    }
    // renameat() replaces an existing file (or a link) of that name in one step, never following it.
    return ::renameat(m_part->m_folder, QFile::encodeName(m_temporary).constData(), m_part->m_folder,
                      QFile::encodeName(name).constData()) == 0;
}

QString ReceivedFile::commit()
{
    if (!finish(m_target.mid(m_folderPath.size()))) {
        const int code = errno;
        m_finished = false; // still to be kept
        throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\". " + std::strerror(code));
    }
    return m_target;
}

void ReceivedFile::discard()
{
    m_finished = true;
    m_file.close();
    struct stat st = {};
    if (::fstatat(m_part->m_folder, QFile::encodeName(m_temporary).constData(), &st, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        sameFile(st, m_device, m_inode))
        ::unlinkat(m_part->m_folder, QFile::encodeName(m_temporary).constData(), 0);
}

QString ReceivedFile::keepPartial()
{
    // When even the ".part" name is taken by something that can't be replaced, or by another transfer,
    // the bytes stay under their temporary name.
    return finish(m_part->partName()) ? m_target + PartSuffix : m_folderPath + m_temporary;
}

} // namespace tolvane
