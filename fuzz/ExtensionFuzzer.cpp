// The lines two Tolvanes send each other about a transfer, from a hostile peer: every line through the
// pure parsers, then the input as the stream of uploads or deliveries received into a fresh folder,
// with or without the part file of an earlier try. Whatever the peer sends, the offers parse back,
// files appear only in the folder under the names the peer gave, and a file logged with a digest has it.
//
// Input: a mode byte (bit 0: deliveries, else uploads; bit 1: the first delivery goes with the part
// taken, and offered, for the first name sent; the first line of deliveries stands for their request),
// a byte n (0: no part file; else one of the next n - 1 bytes for the first name sent), then the lines.

#include "protocol/Connection.h"
#include "protocol/Extension.h"
#include "protocol/LogText.h"
#include "protocol/ReceivedFile.h"
#include "protocol/Sha256.h"
#include "protocol/VerifiedReceive.h"
#include "protocol/WireText.h"

#include <QFile>
#include <QStringList>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tolvane;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The lines of text as a reader of the wire takes them: up to each LF, without one CR before it.
std::vector<QByteArray> linesOf(QByteArrayView text)
{
    std::vector<QByteArray> lines;
    for (qsizetype from = 0, lf; (lf = text.indexOf('\n', from)) >= 0; from = lf + 1) {
        QByteArrayView line = text.sliced(from, lf - from);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.push_back(line.toByteArray());
    }
    return lines;
}

// A size line's value by another road.
qint64 sizeModel(QByteArrayView line, qint64 max)
{
    if (line.isEmpty())
        return -1;
    for (const char c : line)
        if (c < '0' || c > '9')
            return -1;
    qint64 value = 0;
    const std::from_chars_result read = std::from_chars(line.data(), line.data() + line.size(), value);
    return read.ec == std::errc() && value <= max ? value : -1;
}

void checkParsers(const std::vector<QByteArray> &lines)
{
    const QByteArray someDigest = Sha256().hex();
    extension::Offer parsed{0, someDigest};
    extension::Offer madeUp{1, someDigest}; // its offset: the last size line's
    for (const QByteArray &line : lines) {
        const qint64 size = wire::parseSize(line, extension::MaxBodySize);
        check(size == sizeModel(line, extension::MaxBodySize));
        check(wire::parseSize(line) == sizeModel(line, wire::MaxBodySize));
        // The protocol's own numbers are written without zeros in front.
        const qint64 number = line.size() > 1 && line.front() == '0' ? -1 : size;
        check(extension::parseId(line) == (number > 0 ? number : -1));
        for (const extension::Offer &offer : {parsed, madeUp})
            check(extension::parseStart(line, offer) ==
                  (number >= 0 && (number == 0 || number == offer.offset) ? number : -1));
        // The line as the digest of an offer, and as its offset.
        const QByteArray prefix = extension::CmdOffer + ' ';
        check(extension::parseOffer(prefix + "1 " + line).has_value() == extension::isDigest(line));
        check(extension::parseOffer(prefix + line + ' ' + someDigest).has_value() == (number >= 0));
        if (const std::optional<extension::Offer> offer = extension::parseOffer(line)) {
            check(offer->offset >= 0 && extension::isDigest(offer->digest));
            const QByteArray written = extension::offerLine(*offer);
            const std::optional<extension::Offer> again = extension::parseOffer(written);
            check(again && again->offset == offer->offset && again->digest == offer->digest);
            check(written == line);
            parsed = *offer;
        }
        if (size >= 0)
            madeUp.offset = size;
    }
}

// A download folder inside a root of its own, both gone with it.
struct Folder
{
    std::filesystem::path root;
    QString path; // ends in a separator

    Folder()
    {
        char name[] = "/tmp/tolvane-extension-XXXXXX";
        check(::mkdtemp(name) != nullptr);
        root = name;
        std::filesystem::create_directory(root / "Down");
        path = QFile::decodeName(name) + "/Down/";
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// Where receive logged the bytes to be: a file in the folder, with the digest it is logged with.
void checkLogged(const QStringList &log, qsizetype from, const QString &folder)
{
    const QString location = logtext::location(QString());
    const QString digest = logtext::digest(QString());
    for (qsizetype i = from; i < log.size(); ++i) {
        if (!log[i].startsWith(location))
            continue;
        const QString path = log[i].mid(location.size());
        check(path.startsWith(folder) && !path.mid(folder.size()).contains(QLatin1Char('/')));
        QFile file(path);
        check(file.open(QIODevice::ReadOnly));
        if (i + 1 < log.size() && log[i + 1].startsWith(digest))
            check(Sha256::hexOf(file.readAll()) == log[i + 1].mid(digest.size()).toLatin1());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Bodies are no longer than the input: the disk's own space is bound enough.
    ReceivedFile::setSpaceMargin(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool delivery = data[0] & 1;
    const QByteArrayView rest(data + 2, qsizetype(size - 2));
    std::optional<QByteArray> part;
    if (data[1] != 0)
        part = rest.first(std::min<qsizetype>(data[1] - 1, rest.size())).toByteArray();
    QByteArrayView stream = rest.sliced(part ? part->size() : 0);
    std::vector<QByteArray> lines = linesOf(stream);
    checkParsers(lines);

    bool withPart = false;
    if (delivery && !lines.empty()) {
        // The first line is this side's own: the request the deliveries answer.
        withPart = data[0] & 2;
        stream = stream.sliced(stream.indexOf('\n') + 1);
        lines.erase(lines.begin());
    }
    const QByteArray &command = delivery ? wire::CmdRecvFile : wire::CmdSendFile;

    // Every name the peer might have sent, as stored.
    std::set<QByteArray> names;
    for (const QByteArray &line : lines) {
        try {
            names.insert(QFile::encodeName(ReceivedFile::storedName(wire::decode(line))));
        } catch (const std::exception &) {
        }
    }
    // The part file of the first transfer, and what the receiver offers for it (an upload), or the part
    // taken when the offer went with the request (a delivery).
    Folder folder;
    std::optional<extension::Offer> firstAnswer;
    std::shared_ptr<ReceivedFile::Part> taken;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] != command)
            continue;
        QString stored;
        try {
            stored = ReceivedFile::storedName(wire::decode(lines[i + 1]));
        } catch (const std::exception &) {
            break;
        }
        const qint64 announced = wire::parseSize(lines[i + 2], extension::MaxBodySize);
        firstAnswer = extension::Offer{0, Sha256().hex()};
        if (part) {
            QFile file(folder.path + stored + ".part");
            check(file.open(QIODevice::WriteOnly) && file.write(*part) == part->size());
            file.close();
            if (!part->isEmpty() && part->size() <= announced)
                firstAnswer = extension::Offer{part->size(), Sha256::hexOf(*part)};
        }
        if (withPart) {
            taken = ReceivedFile::Part::take(folder.path, stored, announced);
            check(extension::offerLine(taken->offer()) == extension::offerLine(*firstAnswer));
        }
        break;
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    asio::ip::tcp::socket socket(ioContext());
    asio::error_code ec;
    socket.assign(asio::ip::tcp::v4(), pair[0], ec);
    check(!ec);
    // The peer writes from a thread of its own, so that neither end waits on the other; it stops when
    // the receiving end closes.
    std::thread peer([fd = pair[1], stream] {
        for (qsizetype sent = 0; sent < stream.size();) {
            const ssize_t n = ::send(fd, stream.data() + sent, size_t(stream.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::shutdown(fd, SHUT_WR);
    });
    {
        Connection connection(std::move(socket));
        QStringList log;
        const auto logged = [&log](const QString &line) { log.append(line); };
        bool first = true;
        for (bool inStep = true; inStep;) {
            try {
                if (connection.ReadLine() != command)
                    continue;
            } catch (const std::exception &) {
                break;
            }
            // An upload's offer goes back as its line, which must parse back to it.
            const auto answer = [&first, &firstAnswer](const extension::Offer &made) {
                const QByteArray line = extension::offerLine(made);
                const std::optional<extension::Offer> offer = extension::parseOffer(line);
                check(offer && extension::offerLine(*offer) == line);
                check(!first || !firstAnswer || line == extension::offerLine(*firstAnswer));
            };
            const qsizetype before = log.size();
            try {
                if (!delivery)
                    extension::receiveUpload(connection, folder.path, logged, answer);
                else
                    extension::receiveDelivery(connection, folder.path, logged,
                                               first ? std::exchange(taken, nullptr) : nullptr);
            } catch (const std::exception &) {
                inStep = false;
            }
            checkLogged(log, before, folder.path);
            first = false;
        }
    }
    peer.join();
    ::close(pair[1]);

    // Nothing beside the folder, and in it only files of the names sent and their parts.
    for (const auto &entry : std::filesystem::directory_iterator(folder.root))
        check(entry.path().filename() == "Down");
    for (const auto &entry : std::filesystem::directory_iterator(folder.root / "Down")) {
        check(entry.is_regular_file() && !entry.is_symlink());
        QByteArray name = QByteArray::fromStdString(entry.path().filename().string());
        check(names.count(name) || (name.endsWith(".part") && names.count(name.chopped(5))));
    }
    return 0;
}
