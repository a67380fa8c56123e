#include "client/ClientTransfers.h"

#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/Sha256.h"
#include "protocol/TextFormat.h"
#include "protocol/TreeText.h"
#include "protocol/VerifiedReceive.h"
#include "protocol/WaitText.h"
#include "protocol/WireText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait for the server's acknowledgement looks at the socket: the system signals no event
// when the last byte is acknowledged.
constexpr std::chrono::milliseconds AcknowledgementLook{5};

// The server refused what was asked before any of it went: the stream is still in step.
class Refused : public ProtocolError
{
public:
    using ProtocolError::ProtocolError;
};

} // namespace

qint64 ClientTransfers::unacknowledgedBytes(int fd)
{
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

ClientTransfers::ClientTransfers(Connection &connection, const QString &downPath,
                                 std::chrono::milliseconds timeLimit, Events &events,
                                 const std::atomic<bool> &cancelled)
    : m_connection(connection), m_downPath(downPath), m_timeLimit(timeLimit),
      m_extension(connection.speaksExtension()), m_events(events), m_cancelled(cancelled)
{
}

void ClientTransfers::connectionEnded(const QString &reason)
{
    std::shared_ptr<OneShot<OfferAnswer>> awaited;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_ended || m_endReason.isEmpty())
            m_endReason = reason;
        m_ended = true;
        awaited = std::move(m_awaitedOffer);
        m_changed.notify_all();
    }
    if (awaited)
        awaited->close();
}

QString ClientTransfers::closedText() const
{
    if (!m_ended)
        return QString();
    return m_endReason.isEmpty() ? QString::fromUtf8(errors::ConnectionClosedGracefully) : m_endReason;
}

void ClientTransfers::lineTaken()
{
    m_lines.fetch_add(1);
    // Pairs with settleUpload: it turns m_settling on before it reads m_lines, so one of the two sees
    // the other, and the wake is taken under the lock it waits with.
    if (m_settling.load()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }
}

void ClientTransfers::receiveDelivery()
{
    m_events.deliveryStarted();
    // What the delivery was and where it went, from the steps it logs: the file has its name once the
    // place it was stored is the download folder's entry of that name (not a part).
    QString name;
    bool named = false;
    const QString namePrefix = logtext::fileName(QString());
    const auto log = [&](const QString &line) {
        if (name.isNull() && line.startsWith(namePrefix)) {
            name = line.mid(namePrefix.size());
        } else if (!name.isNull() && line.startsWith(logtext::location(QString()))) {
            try {
                named = line == logtext::location(m_downPath + ReceivedFile::storedName(name));
            } catch (const ProtocolError &) {
                named = false;
            }
        }
        m_events.log(line);
    };
    if (!m_extension) {
        ReceivedFile::receive(m_connection, m_downPath, log);
        m_events.deliveryFinished(name, named);
        return;
    }
    // Delivered in the order asked for: the first offer not yet answered is this one's.
    std::shared_ptr<ReceivedFile::Part> part;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_deliveryParts.empty()) {
            part = std::move(m_deliveryParts.front());
            m_deliveryParts.pop_front();
            m_deliveryNames.pop_front();
        }
    }
    const QByteArray digest = extension::receiveDelivery(m_connection, m_downPath, log, std::move(part));
    if (!digest.isEmpty())
        m_events.digestChecked(QString::fromLatin1(digest));
    // A digest that differs leaves only the part: no digest comes back then.
    m_events.deliveryFinished(name, named && !digest.isEmpty());
}

void ClientTransfers::takeExtensionLine(QByteArrayView line)
{
    if (line == extension::CmdPushFolder) {
        // A folder the server pushes: fetched at once, as a folder asked for.
        const qint64 id = extension::parseId(m_connection.ReadLine());
        const QString name = wire::decode(m_connection.ReadLine());
        if (id < 0)
            throw ProtocolError("not a push of a folder");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_fetchesQueued + qsizetype(m_deliveryParts.size()) >= MaxPendingFetches)
                return;
            ++m_fetchesQueued;
        }
        if (!m_events.queueWrite([this, id, name](Connection &) { fetchTree(id, name); })) {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_fetchesQueued;
        }
        return;
    }
    if (line != extension::CmdPush) {
        // Taken only while an upload waits for one: any other is a server out of step, and ignored.
        // One that can't be read is no offer, and the upload that waits for it fails.
        std::shared_ptr<OneShot<OfferAnswer>> awaited;
        QString refusedName;
        bool refusedRequest = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            awaited = std::move(m_awaitedOffer);
            // A refusal that no upload waits for comes instead of the delivery asked for first.
            if (!awaited && !m_treeWaiting && extension::parseReason(line, extension::CmdRefused) &&
                !m_deliveryParts.empty()) {
                refusedRequest = true;
                refusedName = m_deliveryNames.front();
                m_deliveryParts.pop_front();
                m_deliveryNames.pop_front();
            }
        }
        // A refusal, or no such folder, that comes instead of a tree asked for.
        std::unique_lock<std::mutex> treeLock(m_mutex);
        if (!awaited && m_treeWaiting && !m_treeBegun) {
            const auto refused = extension::parseReason(line, extension::CmdRefused);
            const auto notTaken = extension::parseReason(line, extension::CmdNotTaken);
            if (refused || notTaken) {
                m_treeError = treetext::refusedBy(refused ? *refused : *notTaken);
                m_treeOver = true;
                m_changed.notify_all();
                return;
            }
        }
        treeLock.unlock();
        if (refusedRequest) {
            m_events.log(treetext::refusedBy(*extension::parseReason(line, extension::CmdRefused)));
            m_events.deliveryFinished(refusedName, false);
            return;
        }
        if (!awaited)
            return;
        OfferAnswer answer;
        answer.line = line.toByteArray();
        answer.offer = extension::parseOffer(line);
        if (const auto refused = extension::parseReason(line, extension::CmdRefused))
            answer.error = treetext::refusedBy(*refused);
        else if (const auto notTaken = extension::parseReason(line, extension::CmdNotTaken))
            answer.error = treetext::refusedBy(*notTaken);
        else if (!answer.offer)
            answer.error = waittext::notAnOffer(wire::decode(line.toByteArray()));
        awaited->give(std::move(answer));
        return;
    }
    // A file the server pushes: fetched at once, with what the part file of an earlier try holds.
    const extension::Push push = extension::readPush(m_connection);
    {
        // A server that announces more than it delivers gets no more fetches: what a push costs here
        // (a job, an offer held for its delivery) stays bounded whatever the server sends. The push
        // stays the server's, and ends with the connection.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fetchesQueued + qsizetype(m_deliveryParts.size()) >= MaxPendingFetches)
            return;
        ++m_fetchesQueued;
    }
    const bool queued = m_events.queueWrite([this, push](Connection &writing) {
        const auto lock = writing.writeLock();
        try {
            // Its offer is held from here on, in the fetch's place.
            const extension::Offer offer = offerFor(push.name, push.size);
            {
                std::lock_guard<std::mutex> counting(m_mutex);
                --m_fetchesQueued;
            }
            writing.WriteLines(extension::fetchLines(push.id, offer));
        } catch (const std::exception &e) {
            // As for a chat line.
            m_events.failed(e, waittext::writeTimedOut);
        }
    });
    if (!queued) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_fetchesQueued;
    }
}

extension::Offer ClientTransfers::offerFor(const QString &name, qint64 size)
{
    std::shared_ptr<ReceivedFile::Part> part;
    extension::Offer offer = extension::emptyOffer();
    try {
        part = ReceivedFile::Part::take(
            m_downPath, ReceivedFile::storedName(name), size,
            {[this] { return m_cancelled.load(); }, false,
             [this](qint64 done, qint64 total) { m_events.hashProgress(done, total); }});
        offer = part->offer();
    } catch (const ProtocolError &) {
        // A name this side won't store: nothing held; the delivery is refused when it comes.
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveryParts.push_back(std::move(part));
    m_deliveryNames.push_back(name);
    return offer;
}

void ClientTransfers::sendUpload(QFile &file, const QString &name, qint64 size)
{
    QString error;
    {
        const auto lock = m_connection.writeLock();
        try {
            // Between two Tolvanes the server's offer is the next of its lines to come for it.
            std::shared_ptr<OneShot<OfferAnswer>> answer;
            if (m_extension) {
                answer = std::make_shared<OneShot<OfferAnswer>>();
                std::lock_guard<std::mutex> waiting(m_mutex);
                if (m_ended)
                    answer->close();
                else
                    m_awaitedOffer = answer;
            }
            m_connection.WriteLine(wire::CmdSendFile);
            m_events.log(logtext::sendFile());
            m_connection.WriteLine(wire::encode(name));
            m_events.log(logtext::fileName(name));
            m_connection.WriteLine(QByteArray::number(size));
            m_events.log(logtext::fileSize(size));
            if (answer)
                sendVerifiedBody(file, size, *answer);
            else
                m_connection.WriteBody(file, size);
        } catch (const Refused &refused) {
            error = QString::fromStdString(refused.what());
            m_events.log(error);
        } catch (const std::exception &e) {
            {
                std::lock_guard<std::mutex> waiting(m_mutex);
                m_awaitedOffer.reset();
            }
            error = m_events.failed(e, waittext::writeTimedOut);
            // Part of the message may be on the wire: whatever followed would be read as the rest of it.
            m_connection.Disconnect();
        }
    }
    file.close();
    if (error.isEmpty())
        error = settleUpload(size);
    m_events.log(logtext::sent());
    m_events.uploadFinished(error);
}

void ClientTransfers::sendVerifiedBody(QFile &file, qint64 size, OneShot<OfferAnswer> &slot)
{
    // The server says what it holds of the file already; the body goes on from there when this file
    // begins with those bytes, and the digest of the whole file follows it.
    OfferAnswer answer;
    const auto outcome =
        m_timeLimit.count() > 0 ? slot.take(answer, Clock::now() + m_timeLimit) : slot.take(answer);
    if (outcome == OneShot<OfferAnswer>::Outcome::TimedOut)
        throw ProtocolError(m_events.timedOut(waittext::offerTimedOut(m_timeLimit)).toStdString());
    if (outcome == OneShot<OfferAnswer>::Outcome::Closed)
        throw ProtocolError(errors::ConnectionClosedGracefully);
    if (!answer.offer && extension::parseReason(answer.line, extension::CmdRefused))
        throw Refused(answer.error.toStdString());
    if (!answer.offer)
        throw ProtocolError(answer.error.toStdString());
    const extension::Offer &offer = *answer.offer;
    // This side's own file: its hash takes none of the turns the peers' hashing shares. An offer of
    // more than the file holds is no beginning of it.
    const std::optional<extension::FileStamp> stamp = extension::stampOf(file.handle());
    extension::Bound bound = extension::forPeer(m_connection, false);
    bound.progress = [this](qint64 done, qint64 total) { m_events.hashProgress(done, total); };
    const extension::Resume resume =
        offer.offset <= size ? extension::resumeFor(file.handle(), offer, bound) : extension::Resume{};
    if (resume.start > 0)
        m_events.log(logtext::resumedFrom(resume.start));
    m_connection.WriteLine(extension::startLine(resume.start));
    // Hashed beside the sending, going on from the bytes the server has.
    Sha256Beside hashing(resume.held);
    m_connection.WriteBody(file, size, resume.start, &hashing);
    const Sha256 whole = hashing.state();
    const QByteArray hex = whole.hex();
    // Sent again unchanged, the file is not hashed again.
    extension::rememberDigest(file.handle(), stamp, size, whole);
    m_connection.WriteLine(hex);
    m_events.log(logtext::digest(QString::fromLatin1(hex)));
    m_events.digestChecked(QString::fromLatin1(hex));
}

QString ClientTransfers::settleUpload(qint64 size)
{
    // The last byte in this end's socket is not yet the server's: a reset would throw away what is still
    // on the way, and a server that refused the file closes as soon as it has read its name. So the
    // upload is done once the server's end has acknowledged every byte and then either talks on (a line
    // arrives) or leaves the connection open for a short while.
    const int fd = m_connection.nativeHandle();
    std::unique_lock<std::mutex> lock(m_mutex);
    // The server's end must go on acknowledging: one that takes nothing for the time limit has gone.
    // The connection's end wakes this wait at once.
    qint64 unacknowledged = -1;
    auto movedAt = Clock::now();
    for (;;) {
        if (const QString error = closedText(); !error.isEmpty())
            return error;
        const qint64 now = unacknowledgedBytes(fd);
        if (now == 0)
            break;
        if (now != unacknowledged) {
            unacknowledged = now;
            movedAt = Clock::now();
        } else if (m_timeLimit.count() > 0 && Clock::now() - movedAt >= m_timeLimit) {
            lock.unlock();
            // Told before the close, which the reader reports.
            const QString line = m_events.timedOut(waittext::writeTimedOut(m_timeLimit));
            m_connection.Disconnect();
            return line;
        }
        m_changed.wait_for(lock, AcknowledgementLook);
    }
    // A server's end acknowledges no more than its receive buffer holds unless the server reads: the whole
    // of a larger body acknowledged means the server took it, so only a smaller one needs the wait. It
    // ends at the first line the server sends, the connection's end, or the grace's end.
    if (size > GraceBodyLimit)
        return closedText();
    m_settling = true;
    const quint64 lines = m_lines.load();
    m_changed.wait_for(lock, std::chrono::milliseconds(UploadGraceMs),
                       [&] { return m_ended || m_lines.load() != lines; });
    m_settling = false;
    return closedText();
}

} // namespace tolvane

namespace tolvane {

QByteArray ClientTransfers::ask(const std::function<void()> &write)
{
    auto slot = std::make_shared<OneShot<OfferAnswer>>();
    {
        std::lock_guard<std::mutex> waiting(m_mutex);
        if (m_ended)
            slot->close();
        else
            m_awaitedOffer = slot;
    }
    try {
        write();
    } catch (...) {
        std::lock_guard<std::mutex> waiting(m_mutex);
        m_awaitedOffer.reset();
        throw;
    }
    OfferAnswer answer;
    const auto outcome =
        m_timeLimit.count() > 0 ? slot->take(answer, Clock::now() + m_timeLimit) : slot->take(answer);
    if (outcome == OneShot<OfferAnswer>::Outcome::TimedOut)
        throw ProtocolError(m_events.timedOut(waittext::offerTimedOut(m_timeLimit)).toStdString());
    if (outcome == OneShot<OfferAnswer>::Outcome::Closed)
        throw ProtocolError(errors::ConnectionClosedGracefully);
    return answer.line;
}

void ClientTransfers::sendFolder(const extension::LocalTree &tree)
{
    using namespace extension;
    QString error;
    std::optional<TreeCounts> theirs;
    qint64 failedHere = tree.left.size();
    TreeCounts mine;
    {
        const auto lock = m_connection.writeLock();
        try {
            m_events.log(treetext::sending(tree.name));
            for (const QString &left : tree.left)
                m_events.log(treetext::left(left));
            const QByteArray head = ask([&] {
                m_connection.WriteLines({CmdSendFolder, wire::encode(tree.name), timeText(tree.modifiedNs)});
            });
            if (head != CmdTreeGo) {
                const auto refused = parseReason(head, CmdRefused);
                const auto notTaken = parseReason(head, CmdNotTaken);
                if (refused || notTaken)
                    throw Refused(treetext::refusedBy(refused ? *refused : *notTaken).toStdString());
                throw ProtocolError(waittext::notAnOffer(wire::decode(head)).toStdString());
            }
            for (const LocalEntry &entry : tree.entries) {
                if (!entry.folder) {
                    sendTreeFile(tree, entry, failedHere);
                    continue;
                }
                m_events.itemStarted(entry.path, 0);
                m_connection.WriteLines(
                    {CmdTreeFolder, wire::encode(entry.path), timeText(entry.modifiedNs)});
                m_events.itemEnded(entry.path, 0, ItemOutcome::Done, QString());
            }
            theirs = parseDone(ask([&] { m_connection.WriteLine(CmdTreeEnd); }));
            if (!theirs)
                throw ProtocolError("the server did not end the folder");
        } catch (const Refused &refused) {
            error = QString::fromStdString(refused.what());
            m_events.log(error);
        } catch (const std::exception &e) {
            {
                std::lock_guard<std::mutex> waiting(m_mutex);
                m_awaitedOffer.reset();
            }
            error = m_events.failed(e, waittext::writeTimedOut);
            // Part of an entry may be on the wire: whatever followed would be read as the rest of it.
            m_connection.Disconnect();
        }
    }
    if (theirs) {
        mine = *theirs;
        mine.failed += failedHere;
        if (mine.failed > 0)
            error = QStringLiteral("폴더 항목 %1개를 보내지 못했습니다").arg(mine.failed);
        m_events.log(treetext::sentAll(mine.done, mine.skipped, mine.failed));
    }
    m_events.uploadFinished(error);
}

void ClientTransfers::sendTreeFile(const extension::LocalTree &tree, const extension::LocalEntry &entry,
                                   qint64 &failedHere)
{
    using namespace extension;
    m_events.itemStarted(entry.path, entry.size);
    // Opened once, never through a link at its own name; what is sent is what this descriptor shows.
    const int fd = ::open(QFile::encodeName(tree.root + QLatin1Char('/') + entry.path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const QString why =
            fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("링크이거나 특수 파일");
        if (fd >= 0)
            ::close(fd);
        m_events.log(treetext::failed(entry.path, why));
        m_events.itemEnded(entry.path, entry.size, ItemOutcome::Failed, why);
        ++failedHere;
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    const qint64 size = st.st_size;
    const qint64 time = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const std::optional<FileStamp> stamp = stampOf(fd);
    const QByteArray answer = ask([&] {
        m_connection.WriteLines(
            {CmdTreeFile, wire::encode(entry.path), QByteArray::number(size), timeText(time)});
    });
    if (const auto notTaken = parseReason(answer, CmdNotTaken)) {
        m_events.log(treetext::refused(entry.path, *notTaken));
        m_events.itemEnded(entry.path, size, ItemOutcome::Failed, *notTaken);
        return;
    }
    const std::optional<Offer> offer = parseOffer(answer);
    if (!offer)
        throw ProtocolError(waittext::notAnOffer(wire::decode(answer)).toStdString());
    Bound bound = forPeer(m_connection, false);
    bound.progress = [this](qint64 done, qint64 total) { m_events.hashProgress(done, total); };
    const Resume resume = offer->offset <= size ? resumeFor(fd, *offer, bound) : Resume{};
    if (size > 0 && resume.start == size) {
        // The server holds these very bytes: nothing of them goes, and it answers nothing.
        m_connection.WriteLines({startLine(size), resume.held.hex()});
        m_events.log(treetext::skipped(entry.path));
        m_events.itemEnded(entry.path, size, ItemOutcome::Skipped, QString());
        return;
    }
    m_connection.WriteLine(startLine(resume.start));
    Sha256Beside hashing(resume.held);
    m_connection.WriteBody(file, size, resume.start, &hashing);
    const Sha256 whole = hashing.state();
    rememberDigest(fd, stamp, size, whole);
    const QByteArray outcome = ask([&] { m_connection.WriteLine(whole.hex()); });
    if (outcome == CmdTreeStored) {
        m_events.log(treetext::sent(entry.path, size));
        m_events.itemEnded(entry.path, size, ItemOutcome::Done, QString());
        return;
    }
    const auto failed = parseReason(outcome, CmdTreeFailed);
    if (!failed)
        throw ProtocolError(waittext::notAnOffer(wire::decode(outcome)).toStdString());
    m_events.log(treetext::failed(entry.path, *failed));
    m_events.itemEnded(entry.path, size, ItemOutcome::Failed, *failed);
}

} // namespace tolvane

#include "protocol/TreeReceive.h"

namespace tolvane {

namespace {

// A tree's receive on the reader: its answers go to the writer, which waits for them.
class ReaderTree final : public extension::TreeEvents
{
public:
    ReaderTree(ClientTransfers::Events &events, std::function<void(const QByteArray &)> answer,
               extension::Bound bound)
        : m_events(events), m_answer(std::move(answer)), m_bound(std::move(bound))
    {
    }
    void log(const QString &line) override { m_events.log(line); }
    void itemStarted(const QString &path, qint64 size) override { m_events.itemStarted(path, size); }
    void itemEnded(const QString &path, qint64 size, extension::ItemOutcome outcome,
                   const QString &reason) override
    {
        m_events.itemEnded(path, size, outcome, reason);
    }
    void answer(const QByteArray &line, std::chrono::milliseconds) override { m_answer(line); }
    extension::Bound bound() override { return m_bound; }
    bool between(const QByteArray &line) override { return m_between(line); }
    std::function<bool(const QByteArray &)> m_between;

private:
    ClientTransfers::Events &m_events;
    std::function<void(const QByteArray &)> m_answer;
    extension::Bound m_bound;
};

} // namespace

void ClientTransfers::requestTree(const QString &path)
{
    const QString error = serveTree({extension::CmdRecvFolder, wire::encode(path)});
    // A tree that was received tells its own end from the reader.
    if (!error.isEmpty())
        m_events.folderFinished(path, error);
}

void ClientTransfers::fetchTree(qint64 id, const QString &name)
{
    {
        std::lock_guard<std::mutex> counting(m_mutex);
        --m_fetchesQueued;
    }
    const QString error = serveTree({extension::CmdFetchFolder, QByteArray::number(id)});
    if (!error.isEmpty())
        m_events.folderFinished(name, error);
}

QString ClientTransfers::serveTree(const QList<QByteArray> &lines)
{
    QString error;
    {
        const auto lock = m_connection.writeLock();
        {
            std::lock_guard<std::mutex> waiting(m_mutex);
            m_treeWaiting = true;
            m_treeBegun = m_treeOver = false;
            m_treeError.clear();
            m_treeLines.clear();
        }
        try {
            m_connection.WriteLines(lines);
            const auto deadline = Clock::now() + m_timeLimit;
            std::unique_lock<std::mutex> waiting(m_mutex);
            for (;;) {
                const auto ready = [&] { return m_ended || m_treeOver || !m_treeLines.empty(); };
                // Its beginning within the time limit; then as long as the reader receives it.
                if (!m_treeBegun && m_timeLimit.count() > 0) {
                    if (!m_changed.wait_until(waiting, deadline, ready) && !m_treeBegun) {
                        waiting.unlock();
                        error = m_events.timedOut(waittext::offerTimedOut(m_timeLimit));
                        m_connection.Disconnect();
                        waiting.lock();
                        break;
                    }
                } else {
                    m_changed.wait(waiting, ready);
                }
                if (!m_treeLines.empty()) {
                    const QByteArray line = std::move(m_treeLines.front());
                    m_treeLines.pop_front();
                    waiting.unlock();
                    m_connection.WriteLine(line);
                    waiting.lock();
                    continue;
                }
                if (m_treeOver || m_ended) {
                    error = m_treeError;
                    if (error.isEmpty() && !m_treeOver)
                        error = closedText();
                    break;
                }
            }
            m_treeWaiting = false;
        } catch (const std::exception &e) {
            {
                std::lock_guard<std::mutex> waiting(m_mutex);
                m_treeWaiting = false;
            }
            error = m_events.failed(e, waittext::writeTimedOut);
            m_connection.Disconnect();
        }
    }
    return error;
}

void ClientTransfers::receiveTree()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_treeWaiting || m_treeBegun)
            throw ProtocolError("a folder that was not asked for");
        m_treeBegun = true;
    }
    const auto over = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_treeOver = true;
        m_changed.notify_all();
    };
    extension::Bound bound{[this] { return m_cancelled.load(); }, false,
                           [this](qint64 done, qint64 total) { m_events.hashProgress(done, total); }};
    ReaderTree events(
        m_events,
        [this](const QByteArray &line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_treeLines.push_back(line);
            m_changed.notify_all();
        },
        bound);
    // What the server writes between the tree's messages (chat it relays, pushes it tells) is what it
    // always is; a delivery or a tree has no place inside another.
    events.m_between = [this](const QByteArray &line) {
        if (line == extension::CmdPush || line == extension::CmdPushFolder || extension::isAnswerLine(line)) {
            takeExtensionLine(line);
            return true;
        }
        if (line == wire::CmdRecvFile || line == extension::CmdSendFolder)
            return false;
        m_events.chatLine(line);
        return true;
    };
    QString name;
    extension::TreeCounts counts;
    try {
        counts = extension::receiveTree(m_connection, m_downPath, events, &name);
    } catch (const std::exception &e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_treeError = QString::fromUtf8(e.what());
        }
        over();
        throw;
    }
    over();
    m_events.folderFinished(name, counts.failed > 0
                                      ? QStringLiteral("폴더 항목 %1개를 받지 못했습니다").arg(counts.failed)
                                      : QString());
}

} // namespace tolvane
