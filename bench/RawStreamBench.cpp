// Workload 18: a raw byte stream through the program's command line, against socat doing the same, each
// round of one beside a round of the other:
//
//   connect   stdin (a file) → `Marlet connect --raw` → a socat echo server → back → connect's stdout
//             (/dev/null), against `socat - TCP:…` through the same echo server
//   serve in  a socat client sends the file to `Marlet serve --raw`, whose stdout (the raw bytes) goes
//             to /dev/null, against a `socat -u TCP-LISTEN:… STDOUT`
//   serve out `Marlet serve --raw` sends what comes on its stdin (the file, from this driver) to a socat
//             client, against a `socat -u STDIN TCP-LISTEN:…`
//
// Each is timed from the connection (the program's "connected" line; socat's "starting data transfer
// loop" notice; a listed peer) until the receiving process has written every byte to its stdout, read
// from its write count (/proc/PID/io wchar, less what it wrote to its stderr, which this driver reads).
// Before the rounds, a smaller run of each path writes to files instead, whose size and SHA-256 must be
// the source's.
//
// Standard input is read as lines in raw mode, each sent with the line ending after it: the stream is
// random bytes where a line feed is as likely as any byte (lines of 256 bytes on average), with no
// carriage return (one before a line feed would go as a line ending) and no "/" at the start of a line
// (an operator's command for serve), ending in a line feed. So what goes out is exactly the file.

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QString>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace bench;

namespace {

constexpr double RoundTimeout = 300;

// --- The stream -------------------------------------------------------------------------------------

// size bytes as the header says; kept when it is already there with that size. With lineBytes, a line
// feed ends every lineBytes bytes and comes nowhere else.
void makeStreamFile(const std::string &path, qint64 size, qint64 lineBytes)
{
    if (fileSize(path) == size)
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    std::vector<unsigned char> block(MiB);
    quint64 state = 0x5EED0F7011A4E5ULL;
    unsigned char previous = '\n';
    qint64 at = 0;
    for (qint64 written = 0; written < size;) {
        for (size_t i = 0; i < block.size(); i += 8) {
            quint64 z = (state += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            z ^= z >> 31;
            for (int k = 0; k < 8; ++k, z >>= 8, ++at) {
                unsigned char b = (unsigned char)(z);
                if (lineBytes > 0)
                    b = at % lineBytes == lineBytes - 1 ? '\n' : b == '\n' ? '.' : b;
                if (b == '\r')
                    b = 0x0E;
                else if (b == '/' && previous == '\n')
                    b = '.';
                block[i + size_t(k)] = previous = b;
            }
        }
        const size_t n = size_t(std::min<qint64>(MiB, size - written));
        if (written + qint64(n) == size)
            block[n - 1] = '\n';
        if (::write(fd, block.data(), n) != ssize_t(n))
            throw std::runtime_error("cannot write " + path);
        written += qint64(n);
    }
    ::close(fd);
}

// The file's SHA-256 (OpenSSL), in hex.
std::string sha256Of(const std::string &path)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(MiB);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        EVP_DigestUpdate(context, buffer.data(), size_t(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// --- Processes ----------------------------------------------------------------------------------------

// What a process's write count says it wrote, and when (-1: it has gone).
qint64 written(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    qint64 value = 0;
    while (in >> key >> value)
        if (key == "wchar:")
            return value;
    return -1;
}

// True once a TCP connection to 127.0.0.1:port is established (/proc/net/tcp).
bool establishedTo(quint16 port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned localPort = 0, remotePort = 0, state = 0;
        if (std::sscanf(line.c_str(), "%*s %*x:%x %*x:%x %x", &localPort, &remotePort, &state) == 3 &&
            state == 0x01 && (localPort == port || remotePort == port))
            return true;
    }
    return false;
}

// A child with its stdin from a file, from a pipe this driver writes (stdinPath empty) or from nothing
// (a pipe that stays empty), its stdout to a file (or /dev/null), and its stderr read on a thread of this
// driver: the bytes counted, the time of the first line holding a marker taken, the lines holding each
// of the count markers (at most four) counted.
class Process
{
public:
    Process(const std::vector<std::string> &argv, const std::string &stdinPath, const std::string &stdoutPath,
            std::string marker, std::vector<std::string> countMarkers = {})
        : m_marker(std::move(marker)), m_countMarkers(std::move(countMarkers))
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1}, err[2] = {-1, -1};
        if (stdinPath.empty()) {
            if (::pipe2(in, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (in[0] >= 0)
            ::close(in[0]);
        m_stdin = in[1];
        ::close(err[1]);
        if (rc != 0) {
            ::close(err[0]);
            if (m_stdin >= 0)
                ::close(m_stdin);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        m_reader = std::thread([this, fd = err[0]] { readStderr(fd); });
    }
    ~Process()
    {
        stop();
        if (m_reader.joinable())
            m_reader.join();
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return m_pid; }
    int stdinFd() const { return m_stdin; }
    void closeStdin()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }
    // When the marker's line came (a default time point until then).
    Clock::time_point markedAt() const { return Clock::time_point(Clock::duration(m_markedAt.load())); }
    bool marked() const { return m_markedAt.load() != 0; }
    // Lines holding the count marker index so far.
    int counted(size_t index = 0) const { return m_counted[index]; }
    // Bytes written to stdout: the write count less what came on stderr; -1 once the process has gone.
    qint64 stdoutBytes() const
    {
        const qint64 all = written(m_pid);
        return all < 0 ? -1 : all - m_stderrBytes;
    }
    // True once it has ended (it stays a zombie until wait reaps it, its write count still readable).
    bool ended() const
    {
        if (m_pid <= 0)
            return true;
        siginfo_t info{};
        return ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid;
    }
    std::string stderrText() const
    {
        std::lock_guard lock(m_mutex);
        return m_stderr;
    }
    // Waits for its end; its exit status, or -1 when it had to be killed after timeoutSeconds.
    int wait(double timeoutSeconds)
    {
        if (m_pid <= 0)
            return m_status;
        m_status = waitChild(m_pid, timeoutSeconds);
        m_pid = -1;
        return m_status;
    }
    void stop()
    {
        closeStdin();
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            wait(30);
        }
    }

private:
    void readStderr(int fd)
    {
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            m_stderrBytes += n;
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\n')) != pending.npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!m_marker.empty() && m_markedAt == 0 && line.find(m_marker) != line.npos)
                    m_markedAt = Clock::now().time_since_epoch().count();
                for (size_t i = 0; i < m_countMarkers.size() && i < 4; ++i)
                    if (line.find(m_countMarkers[i]) != line.npos)
                        ++m_counted[i];
                std::lock_guard lock(m_mutex);
                if (m_stderr.size() < 4096)
                    m_stderr += line + "\n";
            }
        }
        ::close(fd);
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_status = -1;
    std::string m_marker;
    std::vector<std::string> m_countMarkers;
    std::thread m_reader;
    std::atomic<qint64> m_markedAt{0};
    std::atomic<qint64> m_stderrBytes{0};
    std::atomic<int> m_counted[4] = {};
    mutable std::mutex m_mutex;
    std::string m_stderr;
};

// Copies the file into fd (a child's stdin) on a thread of its own, with splice where it can.
class Feeder
{
public:
    Feeder(const std::string &path, int fd)
    {
        m_thread = std::thread([this, path, fd] {
            const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                m_failed = true;
                return;
            }
            std::vector<char> buffer(MiB);
            for (;;) {
                ssize_t n = ::splice(in, nullptr, fd, nullptr, MiB, SPLICE_F_MOVE);
                if (n < 0 && errno == EINVAL) {
                    n = ::read(in, buffer.data(), buffer.size());
                    if (n > 0) {
                        try {
                            sendAllTo(fd, buffer.data(), size_t(n));
                        } catch (...) {
                            m_failed = true;
                            break;
                        }
                    }
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    m_failed = n < 0;
                    break;
                }
            }
            ::close(in);
        });
    }
    ~Feeder() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool failed() const { return m_failed; }

private:
    static void sendAllTo(int fd, const char *data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("write");
            data += n;
            size -= size_t(n);
        }
    }
    std::thread m_thread;
    std::atomic<bool> m_failed{false};
};

// Waits until the process has written size bytes more than base to its stdout; the time then. Throws
// after the timeout, or when it ended short.
Clock::time_point waitWritten(const Process &process, qint64 base, qint64 size, const char *what,
                              qint64 *seen = nullptr)
{
    const auto start = Clock::now();
    for (;;) {
        const bool ended = process.ended();
        const qint64 now = process.stdoutBytes();
        if (seen && now >= 0)
            *seen = now - base;
        if (now >= 0 && now - base >= size)
            return Clock::now();
        if (now < 0 || ended)
            throw std::runtime_error(std::string(what) + ": ended before writing everything");
        if (secondsSince(start) > RoundTimeout)
            throw std::runtime_error(std::string(what) + ": " + std::to_string(now - base) + " of " +
                                     std::to_string(size) + " bytes written after " +
                                     std::to_string(int(RoundTimeout)) + " s");
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

bool waitFor(const std::function<bool()> &done, double timeoutSeconds)
{
    const auto start = Clock::now();
    while (!done()) {
        if (secondsSince(start) > timeoutSeconds)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return true;
}

// --- The paths ----------------------------------------------------------------------------------------

struct Setup
{
    std::string marlet;
    std::string down;
    std::string work;
    quint16 echoPort = 0;
};

const char *const Connected = "연결 되었습니다.";
const char *const Listed = "연결됨";
const char *const QueueFull = "Send queue full";
const char *const SocatStarted = "starting data transfer loop";

std::vector<std::string> serveArgv(const Setup &setup, quint16 port)
{
    return {setup.marlet,         "serve",  "--raw",   "--bind", "127.0.0.1", "--port",
            std::to_string(port), "--down", setup.down};
}

// A FIFO that a thread of this driver drains, counting what comes, and the time the count reached
// size. The write count of /proc/PID/io can't tell a client's stdout from its socket: socat writes both
// with write(2), which that count sees, and Marlet sends on its socket with send(2), which it doesn't.
struct Drain
{
    Drain(const std::string &path, qint64 expected) : fifo(path), size(expected)
    {
        ::unlink(fifo.c_str());
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + fifo);
        thread = std::thread([this] {
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += n;
                if (got.load() >= size && !done) {
                    doneAt = Clock::now();
                    done = true;
                }
            }
            ::close(fd);
            ended = true;
        });
    }
    ~Drain()
    {
        if (thread.joinable())
            thread.join();
        ::unlink(fifo.c_str());
    }
    const std::string fifo;
    const qint64 size;
    std::atomic<qint64> got{0};
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    Clock::time_point doneAt{};
    std::thread thread;
};

// Seconds from connected to every byte back at the client's stdout (out: where it goes; /dev/null is
// a FIFO this driver drains and counts instead).
double connectRound(const Setup &setup, bool tolvane, const std::string &source, const std::string &out)
{
    const qint64 size = fileSize(source);
    if (out == "/dev/null") {
        const std::string target = "127.0.0.1:" + std::to_string(setup.echoPort);
        Drain drain(setup.work + "/connect-out.fifo", size);
        Process client =
            tolvane ? Process({setup.marlet, "connect", "--raw", target}, source, drain.fifo, Connected)
                    : Process({"socat", "-d", "-d", "-b", "65536", "-t", "30", "-", "TCP:" + target}, source,
                              drain.fifo, SocatStarted);
        const char *what = tolvane ? "Marlet connect --raw" : "socat - TCP";
        if (!waitFor([&] { return client.marked(); }, 30))
            throw std::runtime_error(std::string(what) + " did not connect: " + client.stderrText());
        if (!waitFor([&] { return drain.done.load() || drain.ended.load(); }, RoundTimeout))
            throw std::runtime_error(std::string(what) + ": not everything came back in time");
        if (!drain.done)
            throw std::runtime_error(std::string(what) + ": ended before writing everything");
        const int status = client.wait(60);
        if (status != 0)
            throw std::runtime_error(std::string(what) + " exited with " + std::to_string(status) + ": " +
                                     client.stderrText());
        return seconds(drain.doneAt - client.markedAt());
    }
    const std::string target = "127.0.0.1:" + std::to_string(setup.echoPort);
    Process client = tolvane ? Process({setup.marlet, "connect", "--raw", target}, source, out, Connected)
                             : Process({"socat", "-d", "-d", "-b", "65536", "-t", "30", "-", "TCP:" + target},
                                       source, out, SocatStarted);
    const char *what = tolvane ? "Marlet connect --raw" : "socat - TCP";
    if (!waitFor([&] { return client.marked(); }, 30))
        throw std::runtime_error(std::string(what) + " did not connect: " + client.stderrText());
    const auto end = waitWritten(client, 0, size, what);
    const int status = client.wait(60);
    if (status != 0)
        throw std::runtime_error(std::string(what) + " exited with " + std::to_string(status) + ": " +
                                 client.stderrText());
    return seconds(end - client.markedAt());
}

// `Marlet serve --raw` on a free port, going on from round to round, its stdin a pipe of this driver.
struct Serve
{
    Serve(const Setup &setup, const std::string &out)
        : port(freePort()),
          process(serveArgv(setup, port), std::string(), out, std::string(), {Listed, QueueFull})
    {
        if (!waitListening(port, 30))
            throw std::runtime_error("Marlet serve --raw did not listen: " + process.stderrText());
    }
    quint16 port;
    Process process;
};

// Seconds from the sender's start to every byte at the receiving server's stdout: Tolvane's server (it
// goes on from round to round), or a socat listening for this round (server null; out: where it writes).
double serveInRound(Serve *server, const std::string &source, const std::string &out)
{
    const qint64 size = fileSize(source);
    std::unique_ptr<Process> listener;
    quint16 port = 0;
    if (server) {
        port = server->port;
    } else {
        port = freePort();
        listener = std::make_unique<Process>(
            std::vector<std::string>{"socat", "-b", "65536", "-u",
                                     "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                     "STDOUT"},
            std::string(), out, std::string());
        if (!waitListening(port, 30))
            throw std::runtime_error("socat TCP-LISTEN did not listen: " + listener->stderrText());
    }
    const Process &receiver = server ? server->process : *listener;
    const char *what = server ? "Marlet serve --raw" : "socat -u TCP-LISTEN STDOUT";
    const qint64 base = receiver.stdoutBytes();
    const auto start = Clock::now();
    Process sender({"socat", "-b", "65536", "-u", "STDIN", "TCP:127.0.0.1:" + std::to_string(port)}, source,
                   "/dev/null", std::string());
    const auto end = waitWritten(receiver, base, size, what);
    if (sender.wait(60) != 0)
        throw std::runtime_error("the socat sender failed: " + sender.stderrText());
    if (listener && listener->wait(60) != 0)
        throw std::runtime_error(std::string(what) + " failed: " + listener->stderrText());
    return seconds(end - start);
}

// Seconds from the receiving client connected (and listed by Tolvane's server) to every byte at its
// stdout (out), the source fed to the sending server's stdin by this driver: Tolvane's server, or a
// socat listening for this round (server null). When the server dropped the client before the end, the
// bytes that came and the server's reason instead.
struct OutRound
{
    double seconds = 0;
    bool dropped = false;
    qint64 arrived = 0;
    std::string why;
};

OutRound serveOutRound(Serve *server, const std::string &source, const std::string &out)
{
    const qint64 size = fileSize(source);
    std::unique_ptr<Process> listener;
    quint16 port = 0;
    int listed = 0;
    if (server) {
        port = server->port;
        listed = server->process.counted();
    } else {
        port = freePort();
        listener = std::make_unique<Process>(
            std::vector<std::string>{"socat", "-b", "65536", "-u", "STDIN",
                                     "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"},
            std::string(), "/dev/null", std::string());
        if (!waitListening(port, 30))
            throw std::runtime_error("socat TCP-LISTEN did not listen: " + listener->stderrText());
    }
    const char *what = server ? "Marlet serve --raw" : "socat -u STDIN TCP-LISTEN";
    Process receiver({"socat", "-b", "65536", "-u", "TCP:127.0.0.1:" + std::to_string(port), "STDOUT"},
                     std::string(), out, std::string());
    const bool ready = server ? waitFor([&] { return server->process.counted() > listed; }, 30)
                              : waitFor([&] { return establishedTo(port); }, 30);
    if (!ready)
        throw std::runtime_error(std::string(what) +
                                 ": the client was not connected: " + receiver.stderrText());
    const auto start = Clock::now();
    Feeder feeder(source, server ? server->process.stdinFd() : listener->stdinFd());
    const int queueFull = server ? server->process.counted(1) : 0;
    OutRound result;
    Clock::time_point end;
    try {
        end = waitWritten(receiver, 0, size, "socat -u TCP STDOUT", &result.arrived);
    } catch (const std::exception &e) {
        // The engine drops a peer whose send queue grows past its limit, and says so for each send after.
        if (!server || server->process.counted(1) == queueFull)
            throw;
        feeder.join();
        result.dropped = true;
        result.why = "Send queue full";
        if (!waitFor([&] { return !establishedTo(port); }, 30))
            throw std::runtime_error("Marlet serve --raw kept the client's connection");
        receiver.wait(30);
        return result;
    }
    feeder.join();
    if (feeder.failed())
        throw std::runtime_error(std::string(what) + ": its stdin could not be written");
    if (listener) {
        listener->closeStdin();
        if (receiver.stdoutBytes() >= 0)
            receiver.wait(60);
        listener->wait(60);
    } else {
        receiver.stop();
        // Gone from the server before the next round's client comes.
        if (!waitFor([&] { return !establishedTo(port); }, 30))
            throw std::runtime_error("Marlet serve --raw kept the client's connection");
    }
    result.seconds = seconds(end - start);
    return result;
}

// --- Rounds and rows ----------------------------------------------------------------------------------

struct Pair
{
    std::vector<double> tolvane;
    std::vector<double> peer;
};

// What a smaller run of each path writes must be the source: its size and its SHA-256.
QString checkPaths(const Setup &setup, const std::string &source)
{
    const qint64 size = fileSize(source);
    const std::string want = sha256Of(source);
    const std::string out = setup.work + "raw-check-out.bin";
    const auto same = [&](const char *what) {
        const qint64 got = fileSize(out);
        const std::string sum = sha256Of(out);
        note(QStringLiteral("check %1: %2 of %3 bytes, sha256 %4")
                 .arg(QString::fromUtf8(what))
                 .arg(got)
                 .arg(size)
                 .arg(QString::fromStdString(sum == want ? "equal" : "differs")));
        if (got != size || sum != want)
            throw std::runtime_error(std::string(what) + ": what came out is not the source");
        ::unlink(out.c_str());
    };
    connectRound(setup, true, source, out);
    same("connect --raw");
    connectRound(setup, false, source, out);
    same("socat - TCP");
    {
        Serve server(setup, out);
        serveInRound(&server, source, "/dev/null");
        server.process.stop();
        same("serve --raw in");
    }
    serveInRound(nullptr, source, out);
    same("socat -u TCP-LISTEN STDOUT");
    {
        Serve server(setup, "/dev/null");
        const OutRound round = serveOutRound(&server, source, out);
        if (round.dropped) {
            note(QStringLiteral("check serve --raw out: the client was dropped (%1) after %2 of %3 bytes")
                     .arg(QString::fromStdString(round.why))
                     .arg(round.arrived)
                     .arg(size));
            ::unlink(out.c_str());
        } else {
            same("serve --raw out");
        }
    }
    serveOutRound(nullptr, source, out);
    same("socat -u STDIN TCP-LISTEN");
    return QStringLiteral("%1 MiB check run of each: byte count and SHA-256 equal").arg(size / MiB);
}

void printPair(const QString &workload, const QString &measure, const Pair &pair, double sizeMiB,
               const QString &note)
{
    std::vector<double> t, p;
    for (double s : pair.tolvane)
        t.push_back(sizeMiB / s);
    for (double s : pair.peer)
        p.push_back(sizeMiB / s);
    const double ratio = median(t) / median(p);
    printRow({workload, measure, number(median(t), 0), number(median(p), 0), number(ratio, 2),
              QStringLiteral(">= 0.90"), ratio >= 0.9, note, spread(t, 0), spread(p, 0),
              spread(ratios(t, p), 2)});
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const int rounds = int(envNumber("BENCH_RAW_STREAM_ROUNDS", 5));
    const qint64 size = envNumber("BENCH_RAW_STREAM_BYTES", GiB);
    const qint64 checkSize = envNumber("BENCH_RAW_CHECK_BYTES", 64 * MiB);

    Setup setup;
    setup.work = workFolder();
    setup.down = setup.work + "down-raw-stream/";
    ::mkdir(setup.down.c_str(), 0700);
    useScratchHome(setup.work + "raw-stream-home");
    setup.marlet = QCoreApplication::applicationDirPath().toStdString() + "/../app/Marlet";
    // 0: random lines (a line feed as likely as any byte); otherwise lines of this many bytes.
    const qint64 lineBytes = envNumber("BENCH_RAW_STREAM_LINE", 0);
    const std::string lines = lineBytes > 0 ? "-lines-" + std::to_string(lineBytes) : std::string();
    const std::string source = setup.work + "raw-stream" + lines + ".bin";
    const std::string checkSource = setup.work + "raw-stream-check" + lines + ".bin";
    const QString lineNote = lineBytes > 0 ? QStringLiteral("lines of %1 bytes").arg(lineBytes)
                                           : QStringLiteral("random lines of 256 bytes on average");

    try {
        makeStreamFile(source, size, lineBytes);
        makeStreamFile(checkSource, checkSize, lineBytes);
        // The echo server: blocks of 4 KiB, so that a write into its own pipe never waits for room (with
        // larger blocks a socat writing into a full PIPE it reads itself stops for good).
        setup.echoPort = freePort();
        Process echo({"socat", "-b", "4096",
                      "TCP-LISTEN:" + std::to_string(setup.echoPort) + ",bind=127.0.0.1,reuseaddr,fork",
                      "PIPE"},
                     std::string(), "/dev/null", std::string());
        if (!waitListening(setup.echoPort, 30))
            throw std::runtime_error("the socat echo server did not listen");
        const QString checked = checkPaths(setup, checkSource);

        Serve server(setup, "/dev/null");
        Pair connectTimes, inTimes, outTimes;
        std::vector<double> droppedAfter; // MiB the client had when serve dropped it
        const double mib = double(size) / MiB;
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool tolvane = (turn == 0) == (round % 2 == 0);
                const double c = connectRound(setup, tolvane, source, "/dev/null");
                const double i = serveInRound(tolvane ? &server : nullptr, source, "/dev/null");
                const OutRound o = serveOutRound(tolvane ? &server : nullptr, source, "/dev/null");
                (tolvane ? connectTimes.tolvane : connectTimes.peer).push_back(c);
                (tolvane ? inTimes.tolvane : inTimes.peer).push_back(i);
                if (o.dropped)
                    droppedAfter.push_back(double(o.arrived) / MiB);
                else
                    (tolvane ? outTimes.tolvane : outTimes.peer).push_back(o.seconds);
                note(QStringLiteral("round %1 %2: connect %3 MiB/s, serve in %4 MiB/s, serve out %5")
                         .arg(round)
                         .arg(tolvane ? QStringLiteral("Marlet") : QStringLiteral("socat "))
                         .arg(mib / c, 0, 'f', 0)
                         .arg(mib / i, 0, 'f', 0)
                         .arg(o.dropped ? QStringLiteral("dropped the client (%1) after %2 MiB")
                                              .arg(QString::fromStdString(o.why))
                                              .arg(double(o.arrived) / MiB, 0, 'f', 1)
                                        : QStringLiteral("%1 MiB/s").arg(mib / o.seconds, 0, 'f', 0)));
            }
        }
        const QString size = mib >= 1024 ? QStringLiteral("%1 GiB").arg(mib / 1024, 0, 'g', 3)
                                         : QStringLiteral("%1 MiB").arg(mib, 0, 'f', 0);
        const QString of = QStringLiteral(", median of %1").arg(rounds);
        printPair(QStringLiteral("18 Raw stream, connect --raw (%1 there and back)").arg(size),
                  QStringLiteral("MiB/s, stdin file → connect → socat echo server → connect's stdout "
                                 "(/dev/null), from connected to the last byte back") +
                      of,
                  connectTimes, mib,
                  QStringLiteral("peer: socat - TCP through the same echo server (socat -b 4096 … PIPE); "
                                 "%1; ")
                          .arg(lineNote) +
                      checked);
        printPair(QStringLiteral("18 Raw stream, serve --raw in (%1)").arg(size),
                  QStringLiteral("MiB/s, a socat client sends the file, serve's stdout to /dev/null, from "
                                 "the sender's start to the last byte out") +
                      of,
                  inTimes, mib, QStringLiteral("peer: socat -u TCP-LISTEN STDOUT"));
        const QString outWorkload = QStringLiteral("18 Raw stream, serve --raw out (%1)").arg(size);
        const QString outMeasure =
            QStringLiteral("MiB/s, serve's stdin (a pipe, fed from the file) to a socat "
                           "client's stdout (/dev/null), from the client listed to its "
                           "last byte") +
            of;
        if (droppedAfter.empty()) {
            printPair(outWorkload, outMeasure, outTimes, mib,
                      QStringLiteral("peer: socat -u STDIN TCP-LISTEN; ") + lineNote);
        } else {
            std::vector<double> p;
            for (double s : outTimes.peer)
                p.push_back(mib / s);
            printRow(
                {outWorkload, outMeasure, QStringLiteral("dropped"), number(median(p), 0), QString(),
                 QStringLiteral(">= 0.90"), false,
                 QStringLiteral("serve --raw dropped the client (\"Send queue full\") in %1 of %2 rounds, "
                                "after %3 MiB (median; low–high: the MiB that came) of the stream: standard "
                                "input is read as fast as it comes, past the peer's 16 MiB send-queue limit; "
                                "peer: socat -u STDIN TCP-LISTEN; %4")
                     .arg(droppedAfter.size())
                     .arg(rounds)
                     .arg(median(droppedAfter), 0, 'f', 1)
                     .arg(lineNote),
                 spread(droppedAfter, 1), spread(p, 0)});
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
