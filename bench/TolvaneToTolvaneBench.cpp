// Workload 16: two Tolvanes over TLS, speaking their own protocol (named in the handshake), driven from
// outside: `Marlet serve --tls` in a scratch home, and one `Marlet connect --tls --send FILE` after the
// other, all on loopback.
//
//   transfers  a 3 GiB upload against a 1 GiB one (MiB/s each: the large one keeps the pace), and the
//              1 GiB upload against the same with --plain-protocol (no SHA-256 on either end); every
//              file must arrive byte for byte, and both ends' digest lines must be sha256sum's. Beside
//              them, in the same rounds, the floor: both files from folder to folder over a TLS
//              connection of OpenSSL alone, which shows what the size costs on this machine by itself
//   resume     a 1 GiB upload cut off once the server holds 60% of it (the sender killed), then sent
//              again through a counting relay of this driver's own: the bytes on the wire that time
//
// Name one of the two on the command line to run only that; without any, both run.

#include "BenchSupport.h"
#include "TlsFloor.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

// The lines a child prints, each with the time it came, read on a thread of its own until the child
// closes its output.
class Output
{
public:
    struct Line
    {
        std::string text;
        Clock::time_point at;
    };
    using Match = std::function<bool(std::string_view)>;

    explicit Output(int fd) : m_thread([this, fd] { read(fd); }) {}
    ~Output() { m_thread.join(); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }
    Line at(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.at(i);
    }
    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The index of the first line from index `from` on that matches, waiting up to timeoutSeconds for
    // it; -1 when none came.
    long find(size_t from, const Match &match, double timeoutSeconds) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeoutSeconds));
        for (size_t i = from;;) {
            for (; i < m_lines.size(); ++i)
                if (match(m_lines[i].text))
                    return long(i);
            if (m_ended || m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
                return -1;
        }
    }

private:
    void read(int fd)
    {
        std::FILE *in = ::fdopen(fd, "r");
        char *line = nullptr;
        size_t size = 0;
        for (ssize_t n; (n = ::getline(&line, &size, in)) > 0;) {
            std::string text(line, size_t(n));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back({std::move(text), Clock::now()});
            m_changed.notify_all();
        }
        std::free(line);
        std::fclose(in);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    // This mutex guards the lines and the end.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Line> m_lines;
    bool m_ended = false;
    std::thread m_thread;
};

Output::Match endsWith(std::string tail)
{
    return [tail = std::move(tail)](std::string_view line) { return line.ends_with(tail); };
}

const std::string DigestPrefix = ":SHA-256 - ";
const std::string ResumePrefix = ":이어서 - ";

// The hex of the first digest line among lines, empty when there is none.
std::string digestIn(const std::vector<Output::Line> &lines)
{
    for (const Output::Line &line : lines)
        if (const size_t at = line.text.find(DigestPrefix); at != std::string::npos)
            return line.text.substr(at + DigestPrefix.size());
    return {};
}

// Where the sender says it went on from (":이어서 - 1,234바이트부터"), -1 when it started from the beginning.
qint64 resumedFrom(const std::vector<Output::Line> &lines)
{
    for (const Output::Line &line : lines)
        if (line.text.starts_with(ResumePrefix)) {
            std::string digits;
            for (const char c : line.text.substr(ResumePrefix.size()))
                if (c >= '0' && c <= '9')
                    digits += c;
            return digits.empty() ? -1 : std::stoll(digits);
        }
    return -1;
}

std::string baseName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// sha256sum's digest of a file.
std::string sha256sum(const std::string &path)
{
    const Child child = spawn({"sha256sum", path}, false, true, false);
    const std::string line = readLine(child.stdoutFd);
    ::close(child.stdoutFd);
    if (waitChild(child.pid, 600) != 0 || line.size() < 64)
        throw std::runtime_error("sha256sum " + path + " failed");
    return line.substr(0, 64);
}

// What the largest temporary file a receiver is writing in folder holds, -1 when there is none. The
// receiver sizes the file up front to the whole body, so its length says nothing: the bytes written are
// the blocks it has (the body is written in order).
qint64 temporaryBytes(const std::string &folder)
{
    qint64 largest = -1;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return -1;
    while (const dirent *e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        struct stat st = {};
        if (name.starts_with(".tolvane-") && name.ends_with(".tmp") &&
            ::stat((folder + e->d_name).c_str(), &st) == 0)
            largest = std::max(largest, std::min(qint64(st.st_blocks) * 512, qint64(st.st_size)));
    }
    ::closedir(dir);
    return largest;
}

qint64 freeBytes(const std::string &folder)
{
    struct statvfs fs = {};
    return ::statvfs(folder.c_str(), &fs) == 0 ? qint64(fs.f_bavail) * qint64(fs.f_frsize) : 0;
}

// `Marlet serve --tls` on a port of its choosing, its output watched; stopped (SIGTERM) when it goes.
class Serve
{
public:
    Serve(const std::string &marlet, const std::string &down)
    {
        m_child = spawn({marlet, "serve", "--tls", "--bind", "127.0.0.1", "--port", "0", "--down", down},
                        true, true, false);
        m_output = std::make_unique<Output>(m_child.stdoutFd);
        // The first start makes the key.
        const std::string portLine = "listening on port ";
        const std::string fingerprintLine = "SHA256 지문 ";
        const long listening = m_output->find(
            0, [&](std::string_view l) { return l.starts_with(portLine); }, 60);
        const long fingerprint = m_output->find(
            0, [&](std::string_view l) { return l.find(fingerprintLine) != l.npos; }, 10);
        if (listening < 0 || fingerprint < 0) {
            stop();
            throw std::runtime_error("Marlet serve --tls did not start");
        }
        m_port = quint16(std::stoi(m_output->at(size_t(listening)).text.substr(portLine.size())));
        const std::string text = m_output->at(size_t(fingerprint)).text;
        m_fingerprint = text.substr(text.find(fingerprintLine) + fingerprintLine.size());
    }
    ~Serve() { stop(); }
    Serve(const Serve &) = delete;
    Serve &operator=(const Serve &) = delete;

    quint16 port() const { return m_port; }
    const std::string &fingerprint() const { return m_fingerprint; }
    const Output &output() const { return *m_output; }

private:
    void stop()
    {
        stopChild(m_child);
        m_output.reset();
    }

    Child m_child;
    std::unique_ptr<Output> m_output;
    quint16 m_port = 0;
    std::string m_fingerprint;
};

// A relay on loopback between one client and the server that counts the bytes going each way. It
// can hold the client's bytes once a number of them has gone to the server, as a network that stops.
class CountingRelay
{
public:
    explicit CountingRelay(quint16 server, qint64 holdAfter = std::numeric_limits<qint64>::max())
        : m_listener(listenLoopback(m_port, 1)), m_server(server), m_holdAfter(holdAfter),
          m_thread([this] { run(); })
    {
    }
    ~CountingRelay()
    {
        cut();
        m_thread.join();
        for (const int fd : {m_listener, m_clientFd, m_serverFd})
            if (fd >= 0)
                ::close(fd);
    }
    CountingRelay(const CountingRelay &) = delete;
    CountingRelay &operator=(const CountingRelay &) = delete;

    quint16 port() const { return m_port; }
    qint64 toServer() const { return m_toServer; }
    qint64 toClient() const { return m_toClient; }
    // Ends the connection both ways at once.
    void cut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cut = true;
        m_released.notify_all();
        for (const int fd : {m_listener, m_clientFd, m_serverFd})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
    }
    // Until both ways have ended by themselves (or timeoutSeconds).
    bool waitEnded(double timeoutSeconds) const
    {
        const auto start = Clock::now();
        while (m_ended < 2 && secondsSince(start) < timeoutSeconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_ended == 2;
    }

private:
    void run()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        int server = -1;
        try {
            server = connectLoopback(m_server);
        } catch (const std::exception &) {
            ::close(client);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clientFd = client;
            m_serverFd = server;
            if (m_cut)
                for (const int fd : {client, server})
                    ::shutdown(fd, SHUT_RDWR);
        }
        std::thread back([&] { pump(server, client, m_toClient, std::numeric_limits<qint64>::max()); });
        pump(client, server, m_toServer, m_holdAfter);
        back.join();
    }
    void pump(int from, int to, std::atomic<qint64> &count, qint64 limit)
    {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const qint64 room = limit - count;
            if (room <= 0) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_released.wait(lock, [&] { return m_cut; });
                break;
            }
            const ssize_t n =
                ::recv(from, buffer.data(), size_t(std::min<qint64>(qint64(buffer.size()), room)), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            try {
                sendAll(to, buffer.data(), size_t(n));
            } catch (const std::exception &) {
                break;
            }
            count += n;
        }
        ::shutdown(to, SHUT_WR);
        ++m_ended;
    }

    quint16 m_port = 0;
    int m_listener;
    quint16 m_server;
    qint64 m_holdAfter;
    std::atomic<qint64> m_toServer{0};
    std::atomic<qint64> m_toClient{0};
    std::atomic<int> m_ended{0};
    // This mutex guards the connection's descriptors and the cut.
    std::mutex m_mutex;
    std::condition_variable m_released;
    int m_clientFd = -1;
    int m_serverFd = -1;
    bool m_cut = false;
    std::thread m_thread;
};

// Everything the sends share.
struct Setup
{
    std::string marlet;
    std::string down;                           // the server's download folder, ending in "/"
    std::string clientDown;                     // the client's
    std::map<std::string, std::string> digests; // sha256sum's digest of each source, once
    const std::string &digestOf(const std::string &source)
    {
        std::string &digest = digests[source];
        if (digest.empty())
            digest = sha256sum(source);
        return digest;
    }
};

Child startSend(const Setup &setup, const Serve &server, quint16 port, const std::string &file, bool plain)
{
    std::vector<std::string> argv{setup.marlet, "connect", "127.0.0.1:" + std::to_string(port), "--tls"};
    argv.insert(argv.end(),
                {"--fingerprint", server.fingerprint(), "--down", setup.clientDown, "--send", file});
    if (plain)
        argv.push_back("--plain-protocol");
    return spawn(argv, false, true, false);
}

// One upload as the server saw it: from its first line to ":파일 받기 완료!".
struct Sent
{
    double seconds = 0;
    std::string senderDigest;
    std::string receiverDigest;
    qint64 resumedFrom = -1;
};

// Removes what an earlier send of file left in the server's folder: the file and its part.
std::string clearReceived(const Setup &setup, const std::string &file)
{
    const std::string received = setup.down + baseName(file);
    ::unlink(received.c_str());
    ::unlink((received + ".part").c_str());
    return received;
}

// Sends file to the server through port (the server's own or a relay's) and checks what arrived:
// byte for byte the same as the source (by sha256sum), and with the extension both ends' digest lines
// sha256sum's.
Sent send(Setup &setup, const Serve &server, quint16 port, const std::string &file, bool plain)
{
    const size_t from = server.output().count();
    const Child child = startSend(setup, server, port, file, plain);
    int status;
    std::vector<Output::Line> said;
    {
        const Output output(child.stdoutFd);
        status = waitChild(child.pid, 1800);
        said = output.lines();
    }
    if (status != 0)
        throw std::runtime_error("connect --send " + baseName(file) + " ended with status " +
                                 std::to_string(status) + (said.empty() ? "" : ": " + said.back().text));
    const long begun = server.output().find(from, endsWith(":파일 보내기"), 10);
    const long done = begun < 0 ? -1 : server.output().find(size_t(begun), endsWith(":파일 받기 완료!"), 60);
    if (done < 0)
        throw std::runtime_error("the server did not say it received " + baseName(file));
    const std::vector<Output::Line> heard = server.output().lines();
    Sent sent;
    sent.seconds = seconds(heard[size_t(done)].at - heard[size_t(begun)].at);
    sent.receiverDigest = digestIn({heard.begin() + begun, heard.begin() + done + 1});
    sent.senderDigest = digestIn(said);
    sent.resumedFrom = resumedFrom(said);

    const std::string received = setup.down + baseName(file);
    const std::string &want = setup.digestOf(file);
    if (sha256sum(received) != want)
        throw std::runtime_error(received + " is not the file sent");
    if (!plain && (sent.senderDigest != want || sent.receiverDigest != want))
        throw std::runtime_error("the digest lines (sender " + sent.senderDigest + ", receiver " +
                                 sent.receiverDigest + ") are not sha256sum's " + want);
    if (plain && !(sent.senderDigest.empty() && sent.receiverDigest.empty()))
        throw std::runtime_error("--plain-protocol printed a digest");
    ::unlink(received.c_str());
    return sent;
}

struct Figure
{
    std::vector<double> rounds;
    double median() const { return bench::median(rounds); }
    QString text(int decimals) const { return number(median(), decimals); }
    QString range(int decimals) const { return spread(rounds, decimals); }
};

// --- Transfers -------------------------------------------------------------------------------------

// The bare work of an upload, no program in it: file to file over one TLS connection of OpenSSL's
// alone, into the server's folder. Its copy is removed after the round, as the program's are.
double floorUpload(const Setup &setup, const std::string &file, qint64 size)
{
    static const Context server = floorServerContext(), client = floorClientContext();
    const std::string copy = setup.down + "floor-" + baseName(file);
    ::unlink(copy.c_str());
    const double rate = floorRound(server.get(), client.get(), size, file, copy);
    const bool whole = fileSize(copy) == size;
    ::unlink(copy.c_str());
    if (!whole)
        throw std::runtime_error("the floor's copy of " + baseName(file) + " is not whole");
    return rate;
}

void transfers(Setup &setup, const Serve &server, int rounds, qint64 large, qint64 base,
               const QString &scaled)
{
    const std::string work = workFolder();
    const std::string largeFile = work + "t2t-large.bin", baseFile = work + "t2t-base.bin";
    makeRandomFile(largeFile, large);
    makeRandomFile(baseFile, base);
    enum Kind { Large, Checked, Plain, FloorLarge, FloorBase, Kinds };
    static const char *const names[Kinds] = {"large", "checked", "plain-protocol", "floor large", "floor base"};
    std::array<Figure, Kinds> rate;
    for (int round = 0; round < rounds; ++round)
        // Who goes first changes every round, so a busy moment of the machine meets them all alike.
        for (int turn = 0; turn < Kinds; ++turn) {
            const Kind kind = Kind((turn + round) % Kinds);
            const bool isLarge = kind == Large || kind == FloorLarge;
            const std::string &file = isLarge ? largeFile : baseFile;
            const qint64 size = isLarge ? large : base;
            double seconds;
            if (kind == FloorLarge || kind == FloorBase) {
                rate[kind].rounds.push_back(floorUpload(setup, file, size));
                seconds = double(size) / MiB / rate[kind].rounds.back();
            } else {
                clearReceived(setup, file);
                seconds = send(setup, server, server.port(), file, kind == Plain).seconds;
                rate[kind].rounds.push_back(double(size) / MiB / seconds);
            }
            note(QStringLiteral("round %1 %2 %3 MiB in %4 s, %5 MiB/s")
                     .arg(round)
                     .arg(names[kind])
                     .arg(size / MiB)
                     .arg(seconds, 0, 'f', 3)
                     .arg(rate[kind].rounds.back(), 0, 'f', 0));
        }
    const QString of = QStringLiteral(", median of %1").arg(rounds);
    const QString sizes = QStringLiteral("%1 MiB vs %2 MiB").arg(large / MiB).arg(base / MiB);
    const double pace = rate[Large].median() / rate[Checked].median();
    const double floorPace = rate[FloorLarge].median() / rate[FloorBase].median();
    const std::vector<double> paces = ratios(rate[Large].rounds, rate[Checked].rounds);
    const std::vector<double> floorPaces = ratios(rate[FloorLarge].rounds, rate[FloorBase].rounds);
    printRow({QStringLiteral("16 Tolvane to Tolvane, large upload (%1 MiB)").arg(large / MiB),
              QStringLiteral("MiB/s, connect --tls to serve --tls, ") + sizes + of, rate[Large].text(0),
              rate[Checked].text(0), number(pace, 2), QStringLiteral(">= 0.90"), pace >= 0.9,
              QStringLiteral("byte for byte; both ends' digest lines are sha256sum's; the floor's own pace "
                             "%1 (next rows)")
                      .arg(floorPace, 0, 'f', 2) +
                  scaled,
              rate[Large].range(0), rate[Checked].range(0), spread(paces, 2)});
    // The machine's own cost of size, with no program in it; where the floor slows with the size too,
    // the program's pace is judged against the floor's.
    printRow({QStringLiteral("16 Tolvane to Tolvane, the floor (%1 MiB)").arg(large / MiB),
              QStringLiteral("MiB/s, OpenSSL alone file to file into the same folder, ") + sizes + of,
              rate[FloorLarge].text(0), rate[FloorBase].text(0), number(floorPace, 2), QString(), false,
              QStringLiteral("the same rounds as the uploads"), rate[FloorLarge].range(0),
              rate[FloorBase].range(0), spread(floorPaces, 2)});
    const double againstFloor = pace / floorPace;
    printRow({QStringLiteral("16 Tolvane to Tolvane, large upload against the floor (%1 MiB)").arg(large / MiB),
              QStringLiteral("pace (%1 MiB's MiB/s over %2 MiB's), the program's vs the floor's")
                      .arg(large / MiB)
                      .arg(base / MiB) +
                  of,
              number(pace, 2), number(floorPace, 2), number(againstFloor, 2), QStringLiteral(">= 0.90"),
              againstFloor >= 0.9, QStringLiteral("what the size costs the program beyond the machine's own cost"),
              spread(paces, 2), spread(floorPaces, 2), spread(ratios(paces, floorPaces), 2)});
    const double cost = rate[Checked].median() / rate[Plain].median();
    printRow({QStringLiteral("16 Tolvane to Tolvane, checking cost (%1 MiB)").arg(base / MiB),
              QStringLiteral("MiB/s, SHA-256 on both ends vs --plain-protocol") + of, rate[Checked].text(0),
              rate[Plain].text(0), number(cost, 2), QStringLiteral(">= 0.75"), cost >= 0.75, QString(),
              rate[Checked].range(0), rate[Plain].range(0),
              spread(ratios(rate[Checked].rounds, rate[Plain].rounds), 2)});
}

// --- Resume ----------------------------------------------------------------------------------------

struct ResumeRound
{
    qint64 held = 0;     // the part the server kept
    qint64 resumed = -1; // where the sender said it went on from
    qint64 wire = 0;     // bytes through the relay, both ways, the second time
    double seconds = 0;
};

ResumeRound resumeRound(Setup &setup, const Serve &server, const std::string &file, qint64 size)
{
    const std::string part = clearReceived(setup, file) + ".part";
    const qint64 cut = size * 6 / 10;
    ResumeRound r;
    {
        // The relay holds the sender back a little past the cut (TLS adds 22 bytes to each record of
        // up to 16 KiB); the sender goes once the server's file has the cut.
        CountingRelay relay(server.port(), cut + cut / 500 + 256 * 1024);
        const Child child = startSend(setup, server, relay.port(), file, false);
        const Output output(child.stdoutFd);
        const bool reached = waitUntil([&] { return temporaryBytes(setup.down) >= cut; }, 300, 1);
        const qint64 got = temporaryBytes(setup.down);
        killChild(child.pid);
        relay.cut();
        if (!reached)
            throw std::runtime_error("the server's temporary file stopped at " + std::to_string(got) +
                                     " of " + std::to_string(cut) + " bytes");
    }
    // The server keeps what it has as NAME.part once it sees the connection end.
    if (!waitUntil([&] { return fileSize(part) >= cut && temporaryBytes(setup.down) < 0; }, 30, 5))
        throw std::runtime_error("the server kept no part of " + std::to_string(cut) + " bytes or more");
    r.held = fileSize(part);
    CountingRelay relay(server.port());
    const Sent sent = send(setup, server, relay.port(), file, false);
    relay.waitEnded(10);
    r.wire = relay.toServer() + relay.toClient();
    r.resumed = sent.resumedFrom;
    r.seconds = sent.seconds;
    return r;
}

void resume(Setup &setup, const Serve &server, int rounds, const std::string &file, qint64 size)
{
    makeRandomFile(file, size);
    Figure wire, share, held, time;
    qint64 fewestResumed = size;
    for (int round = 0; round < rounds; ++round) {
        const ResumeRound r = resumeRound(setup, server, file, size);
        wire.rounds.push_back(double(r.wire) / MiB);
        share.rounds.push_back(double(r.wire) / double(size));
        held.rounds.push_back(100.0 * double(r.held) / double(size));
        time.rounds.push_back(r.seconds);
        fewestResumed = std::min(fewestResumed, r.resumed);
        note(QStringLiteral("round %1 resume: part of %2 bytes (%3%), sender went on from %4, %5 MiB on the "
                            "wire, %6 s")
                 .arg(round)
                 .arg(r.held)
                 .arg(held.rounds.back(), 0, 'f', 1)
                 .arg(r.resumed)
                 .arg(wire.rounds.back(), 0, 'f', 2)
                 .arg(r.seconds, 0, 'f', 3));
    }
    const double allowed = 0.4 * double(size) / MiB + 1;
    printRow({QStringLiteral("16 Tolvane to Tolvane, resume (%1 MiB, sender killed at 60%)").arg(size / MiB),
              QStringLiteral("MiB on the wire sending it again (both ways, against the file), median of %1")
                  .arg(rounds),
              wire.text(2), number(double(size) / MiB, 0), share.text(3),
              QStringLiteral("<= %1 MiB (40% + 1 MiB)").arg(allowed, 0, 'f', 1), wire.median() <= allowed,
              QStringLiteral("byte for byte; part held %1% (median); %2; second send %3 s (median)")
                  .arg(held.median(), 0, 'f', 1)
                  .arg(fewestResumed < 0 ? QStringLiteral("a round started again from 0")
                                         : QStringLiteral("resumed from the part every round"))
                  .arg(time.median(), 0, 'f', 3),
              wire.range(2), QString(), share.range(3)});
}

// A row that says a part could not be measured, and why.
void failedRow(const QString &what, const std::exception &e)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(what), e.what());
    printRow({QStringLiteral("16 Tolvane to Tolvane, ") + what, QStringLiteral("failed"), QStringLiteral("-"),
              QString(), QString(), QStringLiteral("-"), false, QString::fromStdString(e.what())});
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList chosen = app.arguments().mid(1);
    if (chosen.isEmpty())
        chosen = {QStringLiteral("transfers"), QStringLiteral("resume")};
    const int rounds = int(envNumber("BENCH_T2T_ROUNDS", 3));
    qint64 large = envNumber("BENCH_T2T_BYTES", 3 * GiB);
    const qint64 base = envNumber("BENCH_T2T_BASE_BYTES", GiB);
    const qint64 resumeSize = envNumber("BENCH_T2T_RESUME_BYTES", GiB);

    // The server makes its key in a home of its own; the client remembers it there; neither asks
    // anything of the network.
    const std::string work = workFolder();
    const std::string home = work + "t2t-home";
    Setup setup{QCoreApplication::applicationDirPath().toStdString() + "/../app/Marlet",
                work + "down-t2t/",
                work + "down-t2t-client/",
                {}};
    for (const std::string &folder : {setup.down, setup.clientDown})
        ::mkdir(folder.c_str(), 0700);
    useScratchHome(home);

    // Room for the sources and the large received copy at once (the sources of an earlier run count as
    // room: they are kept or made again in place).
    const qint64 margin = 256 * MiB;
    const qint64 room = freeBytes(work) + std::max<qint64>(0, fileSize(work + "t2t-large.bin")) +
                        std::max<qint64>(0, fileSize(work + "t2t-base.bin")) +
                        std::max<qint64>(0, fileSize(work + "t2t-resume.bin"));
    const qint64 others =
        base + (chosen.contains(QStringLiteral("resume")) && resumeSize != base ? resumeSize : 0);
    QString scaled;
    if (chosen.contains(QStringLiteral("transfers")) && room < 2 * large + others + margin) {
        const qint64 wanted = large;
        large = std::max<qint64>(0, (room - others - margin) / 2) / MiB * MiB;
        scaled = QStringLiteral("; scaled down from %1 MiB: %2 MiB free in %3")
                     .arg(wanted / MiB)
                     .arg(freeBytes(work) / MiB)
                     .arg(QString::fromStdString(work));
        if (large < base) {
            failedRow(QStringLiteral("large upload"), std::runtime_error(("no room in " + work).c_str()));
            large = 0;
        }
    }

    try {
        const Serve server(setup.marlet, setup.down);
        if (chosen.contains(QStringLiteral("transfers")) && large > 0) {
            try {
                transfers(setup, server, rounds, large, base, scaled);
            } catch (const std::exception &e) {
                failedRow(QStringLiteral("transfers"), e);
            }
        }
        if (chosen.contains(QStringLiteral("resume"))) {
            try {
                // The same file as the transfers' 1 GiB when it is that size.
                resume(setup, server, rounds, work + (resumeSize == base ? "t2t-base.bin" : "t2t-resume.bin"),
                       resumeSize);
            } catch (const std::exception &e) {
                failedRow(QStringLiteral("resume"), e);
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
