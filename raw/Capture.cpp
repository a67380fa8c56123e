#include "raw/Capture.h"

#include <QFile>

#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

// Each stream is written as the TCP connection a capture on the wire would have shown, made up from
// its addresses and the bytes: raw IP records (no link layer), IPv4 or IPv6 by the stream's addresses,
// a handshake when it opens, data segments of at most MaxSegmentPayload bytes that acknowledge all the
// other side has sent, and FIN from both sides when it closes. Nothing is retransmitted or lost, so a
// reader that follows the stream gets exactly the bytes.

namespace tolvane::raw {

namespace {

constexpr int SnapLength = 262144;
constexpr quint8 Fin = 0x01, Syn = 0x02, Psh = 0x08, Ack = 0x10;
constexpr quint8 TcpProtocol = 6;
constexpr int TcpHeaderBytes = 20;

struct Address
{
    bool v6 = false;
    std::array<quint8, 16> bytes{}; // IPv4 in the first four
};

// A numeric address as the engine gives it (IPv4 dotted, IPv6 text, maybe with a zone); an
// IPv4-mapped IPv6 address is the IPv4 one, as the logs show it.
Address addressOf(const QString &text)
{
    QString plain = text.trimmed();
    if (plain.startsWith(QLatin1Char('[')) && plain.endsWith(QLatin1Char(']')))
        plain = plain.mid(1, plain.size() - 2);
    if (const qsizetype zone = plain.indexOf(QLatin1Char('%')); zone >= 0)
        plain.truncate(zone);
    const QByteArray ascii = plain.toLatin1();
    Address address;
    if (inet_pton(AF_INET, ascii.constData(), address.bytes.data()) == 1)
        return address;
    if (inet_pton(AF_INET6, ascii.constData(), address.bytes.data()) == 1) {
        static constexpr quint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(address.bytes.data(), mapped, 12) == 0) {
            std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
            std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
            return address;
        }
        address.v6 = true;
        return address;
    }
    return Address{}; // 0.0.0.0: an address the engine didn't know
}

// Both ends in one family: an IPv4 end beside an IPv6 one is written as its IPv4-mapped form.
void sameFamily(Address &a, Address &b)
{
    for (Address *address : {&a, &b}) {
        if (address->v6 || !(a.v6 || b.v6))
            continue;
        std::array<quint8, 16> mapped{};
        mapped[10] = mapped[11] = 0xff;
        std::memcpy(mapped.data() + 12, address->bytes.data(), 4);
        address->bytes = mapped;
        address->v6 = true;
    }
}

void put16(quint8 *at, quint16 value)
{
    at[0] = quint8(value >> 8);
    at[1] = quint8(value);
}

void put32(quint8 *at, quint32 value)
{
    at[0] = quint8(value >> 24);
    at[1] = quint8(value >> 16);
    at[2] = quint8(value >> 8);
    at[3] = quint8(value);
}

// The Internet checksum's running sum (RFC 1071) over bytes taken as big-endian 16-bit words; an odd
// length ends with its last byte as the high half of a word.
quint64 sum(const quint8 *bytes, qsizetype size, quint64 total = 0)
{
    qsizetype i = 0;
    for (; i + 1 < size; i += 2)
        total += quint32(bytes[i]) << 8 | bytes[i + 1];
    if (i < size)
        total += quint32(bytes[i]) << 8;
    return total;
}

quint16 fold(quint64 total)
{
    while (total >> 16)
        total = (total & 0xffff) + (total >> 16);
    return quint16(~total);
}

struct Connection
{
    Address local, peer;
    quint16 localPort = 0, peerPort = 0;
    quint32 localNext = 0, peerNext = 0; // the sequence number of each side's next byte
    quint16 ipId = 0;
};

} // namespace

struct Capture::State
{
    // This mutex guards everything below: streams are written from the engine's threads at once.
    std::mutex mutex;
    pcap_t *dead = nullptr;
    pcap_dumper_t *dumper = nullptr;
    std::unordered_map<quint64, Connection> streams;
    std::vector<quint8> packet;
    Capture::Opener opener = Capture::Opener::Unknown;

    // One segment from one side of the connection (mutex held); its sequence number is that side's
    // next, it acknowledges all the other side sent.
    void segment(Connection &c, bool fromLocal, quint8 flags, QByteArrayView payload)
    {
        const Address &src = fromLocal ? c.local : c.peer;
        const Address &dst = fromLocal ? c.peer : c.local;
        const int ipBytes = src.v6 ? 40 : 20;
        const qsizetype tcpBytes = TcpHeaderBytes + payload.size();
        packet.assign(size_t(ipBytes + tcpBytes), 0);
        quint8 *ip = packet.data();
        quint8 *tcp = ip + ipBytes;

        put16(tcp, fromLocal ? c.localPort : c.peerPort);
        put16(tcp + 2, fromLocal ? c.peerPort : c.localPort);
        put32(tcp + 4, fromLocal ? c.localNext : c.peerNext);
        put32(tcp + 8, (flags & Ack) ? (fromLocal ? c.peerNext : c.localNext) : 0);
        tcp[12] = quint8((TcpHeaderBytes / 4) << 4);
        tcp[13] = flags;
        put16(tcp + 14, 65535);
        if (!payload.isEmpty())
            std::memcpy(tcp + TcpHeaderBytes, payload.data(), size_t(payload.size()));

        quint64 pseudo = 0;
        if (src.v6) {
            put32(ip, 0x60000000);
            put16(ip + 4, quint16(tcpBytes));
            ip[6] = TcpProtocol;
            ip[7] = 64;
            std::memcpy(ip + 8, src.bytes.data(), 16);
            std::memcpy(ip + 24, dst.bytes.data(), 16);
            pseudo = sum(ip + 8, 32);
            pseudo += quint64(tcpBytes >> 16) + quint64(tcpBytes & 0xffff) + TcpProtocol;
        } else {
            ip[0] = 0x45;
            put16(ip + 2, quint16(ipBytes + tcpBytes));
            put16(ip + 4, c.ipId++);
            put16(ip + 6, 0x4000); // don't fragment
            ip[8] = 64;
            ip[9] = TcpProtocol;
            std::memcpy(ip + 12, src.bytes.data(), 4);
            std::memcpy(ip + 16, dst.bytes.data(), 4);
            put16(ip + 10, fold(sum(ip, 20)));
            pseudo = sum(ip + 12, 8) + TcpProtocol + quint64(tcpBytes);
        }
        put16(tcp + 16, fold(sum(tcp, tcpBytes, pseudo)));

        timeval now{};
        gettimeofday(&now, nullptr);
        pcap_pkthdr header{};
        header.ts = now;
        header.caplen = header.len = bpf_u_int32(packet.size());
        pcap_dump(reinterpret_cast<u_char *>(dumper), &header, packet.data());
        // A reader opens the file as far as it goes while it is still written.
        pcap_dump_flush(dumper);

        quint32 &next = fromLocal ? c.localNext : c.peerNext;
        next += quint32(payload.size()) + ((flags & (Syn | Fin)) ? 1 : 0);
    }

    void finish(Connection &c)
    {
        segment(c, true, Fin | Ack, {});
        segment(c, false, Fin | Ack, {});
        segment(c, true, Ack, {});
    }
};

std::unique_ptr<Capture> Capture::open(const QString &path, QString *error)
{
    auto state = std::make_unique<State>();
    state->dead = pcap_open_dead(DLT_RAW, SnapLength);
    if (!state->dead) {
        if (error)
            *error = QStringLiteral("기록 파일을 만들 수 없습니다: %1").arg(path);
        return nullptr;
    }
    state->dumper = pcap_dump_open(state->dead, QFile::encodeName(path).constData());
    if (!state->dumper) {
        if (error)
            *error = QStringLiteral("기록 파일을 만들 수 없습니다: %1 (%2)")
                         .arg(path, QString::fromLocal8Bit(pcap_geterr(state->dead)));
        pcap_close(state->dead);
        return nullptr;
    }
    pcap_dump_flush(state->dumper);
    return std::unique_ptr<Capture>(new Capture(std::move(state)));
}

Capture::Capture(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Capture::~Capture()
{
    close();
}

void Capture::setOpener(Opener opener)
{
    std::lock_guard lock(m_state->mutex);
    m_state->opener = opener;
}

void Capture::opened(const traffic::Stream &stream)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->dumper)
        return;
    Connection c;
    c.local = addressOf(stream.localIp);
    c.peer = addressOf(stream.peerIp);
    sameFamily(c.local, c.peer);
    c.localPort = stream.localPort;
    c.peerPort = stream.peerPort;
    // Any initial sequence numbers do; these differ between streams and sides.
    c.localNext = quint32(stream.id * 2654435761u) ^ 0x1000;
    c.peerNext = quint32(stream.id * 40503u) ^ 0x7f000000;
    const bool localConnected =
        m_state->opener == Opener::Unknown ? c.localPort > c.peerPort : m_state->opener == Opener::Local;
    m_state->segment(c, localConnected, Syn, {});
    m_state->segment(c, !localConnected, Syn | Ack, {});
    m_state->segment(c, localConnected, Ack, {});
    m_state->streams[stream.id] = c;
}

void Capture::bytes(quint64 stream, traffic::Direction direction, QByteArrayView bytes)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->dumper)
        return;
    const auto found = m_state->streams.find(stream);
    if (found == m_state->streams.end())
        return;
    const bool fromLocal = direction == traffic::Direction::Out;
    for (qsizetype at = 0; at < bytes.size(); at += MaxSegmentPayload)
        m_state->segment(found->second, fromLocal, Psh | Ack,
                         bytes.sliced(at, std::min(MaxSegmentPayload, bytes.size() - at)));
}

void Capture::closed(quint64 stream)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->dumper)
        return;
    const auto found = m_state->streams.find(stream);
    if (found == m_state->streams.end())
        return;
    m_state->finish(found->second);
    m_state->streams.erase(found);
}

void Capture::close()
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->dumper)
        return;
    for (auto &[id, c] : m_state->streams)
        m_state->finish(c);
    m_state->streams.clear();
    pcap_dump_close(m_state->dumper);
    m_state->dumper = nullptr;
    pcap_close(m_state->dead);
    m_state->dead = nullptr;
}

} // namespace tolvane::raw
