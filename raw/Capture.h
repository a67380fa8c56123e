#pragma once

#include "protocol/Traffic.h"

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace tolvane::raw {

// A capture file written as the traffic happens: pcap (libpcap's own writer: pcap_open_dead,
// pcap_dump_open, pcap_dump, pcap_dump_flush after every record), link type raw IP; each stream a TCP
// connection between its real addresses and ports (IPv4 or IPv6 headers made for the bytes, checksums
// right), opened with SYN / SYN-ACK / ACK, each piece of bytes as data segments (at most 65,000 bytes
// of payload each) with sequence and acknowledgement numbers that carry on, closed with FIN both ways.
// So `tshark -r FILE -qz follow,tcp,raw,N` prints exactly the bytes that went each way. Thread-safe.
// Out is local → peer, In is peer → local.
class Capture
{
public:
    static constexpr qsizetype MaxSegmentPayload = 65000;
    static std::unique_ptr<Capture> open(const QString &path, QString *error);
    ~Capture(); // close()
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Who opened the connections (sent the SYN): a server's are opened by its peers, a client's by
    // itself. Unknown (the default): the end with the higher port, as an ephemeral port usually is.
    enum class Opener { Unknown, Local, Peer };
    void setOpener(Opener opener); // for the streams opened after it

    void opened(const traffic::Stream &stream);
    void bytes(quint64 stream, traffic::Direction direction, QByteArrayView bytes);
    void closed(quint64 stream);
    void close(); // FIN for every open stream, then the file is closed

    struct State;

private:
    explicit Capture(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace tolvane::raw
