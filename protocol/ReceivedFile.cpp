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
#include <sys/stat.h>
#include <sys/statvfs.h>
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

extension::Offer ReceivedFile::offerFor(const QString &folder, const QString &name, qint64 size, Sha256 &held)
{
    return extension::offerFrom(folder + name + PartSuffix, size, held);
}

QByteArray ReceivedFile::receive(Connection &connection, const QString &folder,
                                 const std::function<void(const QString &)> &log, Verified *verified)
{
    const QString name = wire::decode(connection.ReadLine());
    log(logtext::fileName(name));
    const QByteArray sizeLine = connection.ReadLine();
    const qint64 size = wire::parseSize(sizeLine, verified ? extension::MaxBodySize : wire::MaxBodySize);
    if (size < 0)
        throw ProtocolError("'" + sizeLine.toStdString() + "' is not a valid integer value");
    log(logtext::fileSize(size));
    QString stored;
    try {
        stored = storedName(name);
    } catch (const ProtocolError &) {
        log(logtext::nameRefused());
        throw;
    }
    // What the part file of an earlier try holds, offered to the sender (an upload) or offered with the
    // request (a delivery).
    extension::Offer offer;
    Sha256 digest;
    if (verified && verified->answer) {
        offer = offerFor(folder, stored, size, digest);
        verified->answer(extension::offerLine(offer));
    } else if (verified && verified->offered) {
        offer = *verified->offered;
        digest = verified->held;
    } else if (verified) {
        offer = extension::Offer{0, digest.hex()};
    }
    qint64 from = 0;
    if (verified) {
        const QByteArray startLine = connection.ReadLine();
        from = extension::parseStart(startLine, offer);
        if (from < 0 || from > size)
            throw ProtocolError("'" + startLine.toStdString() + "' is not where the file goes on from");
        if (from == 0)
            digest = Sha256();
    }
    Reservation room = checkSpace(folder, size - from, log);
    ReceivedFile received(folder, stored);
    // Hashed beside the transfer, going on from what the part held.
    std::optional<Sha256Beside> hashing;
    if (verified)
        hashing.emplace(digest);
    try {
        if (from > 0) {
            received.adoptPart(from);
            log(logtext::resumedFrom(from));
        }
        connection.ReadBody(
            received.file(), size, [&room, from](qint64 bytes) { room.written(bytes - from); }, from,
            hashing ? &*hashing : nullptr);
    } catch (const std::exception &) {
        log(logtext::location(received.keepPartial()));
        log(logtext::received());
        throw;
    }
    QByteArray arrived;
    if (verified) {
        const QByteArray told = connection.ReadLine();
        if (!extension::isDigest(told))
            throw ProtocolError("'" + told.toStdString() + "' is not a SHA-256 digest");
        arrived = hashing->hex();
        if (told != arrived) {
            // The bytes are not the sender's file: kept as a part, never under the file's name.
            log(logtext::digestMismatch(QString::fromLatin1(arrived), QString::fromLatin1(told)));
            log(logtext::location(received.keepPartial()));
            return QByteArray();
        }
    }
    QString location;
    try {
        location = received.commit();
    } catch (const ProtocolError &) {
        // The whole body arrived but can't take the target's place (a folder of that name, say): keep
        // it as any transfer that did not complete. The stream itself is still in step.
        location = received.keepPartial();
    }
    log(logtext::location(location));
    if (verified)
        log(logtext::digest(QString::fromLatin1(arrived)));
    log(logtext::received());
    return arrived;
}

void ReceivedFile::adoptPart(qint64 offset)
{
    const QString part = m_target + PartSuffix;
    m_file.close();
    // The part replaces the empty file made for this transfer, in one step; then it is opened again,
    // never through a link, and must still be what was offered.
    const bool moved = ::rename(QFile::encodeName(part).constData(), QFile::encodeName(m_temporary).constData()) == 0;
    const int fd = ::open(QFile::encodeName(m_temporary).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st = {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != offset)) {
        ::close(fd);
        throw ProtocolError("The part file \"" + part.toStdString() + "\" changed");
    }
    if (!moved || fd < 0 || !m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        throw ProtocolError("Cannot go on with \"" + part.toStdString() + "\"");
    }
}

ReceivedFile::ReceivedFile(const QString &folder, const QString &name) : m_target(folder + name)
{
    // A fresh hidden name, created exclusively: never an existing file and never through a link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate = folder + QStringLiteral(".tolvane-%1.tmp")
                                               .arg(QRandomGenerator::global()->generate64(), 16, 16,
                                                    QLatin1Char('0'));
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\". " + std::strerror(errno));
        }
        m_temporary = candidate;
        // Unbuffered: the body comes in chunks already, and a second copy through a buffer costs time.
        if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            ::unlink(QFile::encodeName(candidate).constData());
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

bool ReceivedFile::finish(const QString &path)
{
    m_finished = true;
    m_file.close();
    // rename() replaces an existing file (or a link) of that name in one step, never following it.
    return ::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

QString ReceivedFile::commit()
{
    if (!finish(m_target)) {
        const int code = errno;
        m_finished = false; // still to be kept
        throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\". " + std::strerror(code));
    }
    return m_target;
}

QString ReceivedFile::keepPartial()
{
    const QString part = m_target + PartSuffix;
    // When even the ".part" name is taken by something that can't be replaced, the bytes stay under
    // their temporary name.
    return finish(part) ? part : m_temporary;
}

} // namespace tolvane
