// Workload 21: folders between two Tolvanes over TLS, the engines in this process on loopback (a server
// and a client of their own each round, keys in the scratch folder), against real peer tools:
//
//   tree     a tree of 10,000 files of 1 to 16 KiB (random sizes and bytes, three folders deep), files
//            per second from a cold start into an empty folder, against `tar c | socat | tar x` and
//            against `rsync -a` to an `rsync --daemon` of this driver's own; then the same tree sent
//            again unchanged: its time against rsync -a's second run, and the bytes on the wire (a
//            counting relay between the two, both ways, TLS records and all) as a share of the tree
//   resume   a folder of 1 GiB in 100 files, the client disconnected once the server has read 60% of
//            it, then sent again through a counting relay: the bytes on the wire that time, against
//            `rsync -a --partial` killed at 60% and run again (its own count of bytes sent and received)
//   offer    a part of a 1 GiB file (the upload cut at 60%) offered twice to a sender: the bytes hashed
//            for the second offer and the CPU time of this process meanwhile (nothing else runs in it),
//            against sha256sum of the same part
//
// Name some of them on the command line to run only those; without any, all run.

#include "BenchSupport.h"

#include "client/TcpClient.h"
#include "protocol/Connection.h"
#include "protocol/Extension.h"
#include "protocol/HashCache.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "tests/support/Dial.h"
#include "tls/KnownServers.h"
#include "tls/TlsConnector.h"
#include "tls/TlsIdentity.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using namespace tolvane;
using namespace tolvane::tls;

namespace {

// A relay on loopback between one client and the server that counts the bytes going each way.
class CountingRelay
{
public:
    // Members are set up in the order they are declared, so m_port is 0 before listenLoopback gets
    // it, and the thread starts only after everything run() reads is in place.
    explicit CountingRelay(quint16 server)
        : m_listener(listenLoopback(m_port, 1)), m_server(server), m_thread([this] { run(); })
    {
    }
    // cut() comes first because it wakes a thread blocked in accept or recv; without it the join
    // could wait forever. The descriptors are closed only after the join, so no thread can still
    // be using a number that the system hands out again.
    ~CountingRelay()
    {
        cut();
        m_thread.join();
        for (const int fd : {m_listener, m_clientFd, m_serverFd})
            if (fd >= 0)
                ::close(fd);
    }
    // The thread holds this object's address and the destructor closes its descriptors, so a copy
    // would make no sense.
    CountingRelay(const CountingRelay &) = delete;
    CountingRelay &operator=(const CountingRelay &) = delete;

    quint16 port() const { return m_port; }
    // Two separate loads, not one snapshot: while data flows the sum is only a passing figure, so
    // callers end the connection before they ask.
    qint64 bytes() const { return m_toServer + m_toClient; }
    // Uses shutdown and not close, so the numbers stay valid for the threads still holding them. A
    // second call, such as the destructor's after a caller's own, does no harm: shutdown then just
    // fails, and its result is not looked at.
    void cut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cut = true;
        for (const int fd : {m_listener, m_clientFd, m_serverFd})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
    }

private:
    // Serves a single connection and returns when both directions have ended. A further send needs
    // a new relay.
    void run()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Also the way out when cut() shuts the listener down before any client has come.
        if (client < 0)
            return;
        int server = -1;
        try {
            // The server is dialled only once a client is there. An exception must not leave the
            // thread's function, as that would end the process. The client is closed right here
            // because m_clientFd is not set yet, so the destructor would not know of it.
            server = connectLoopback(m_server);
        } catch (const std::exception &) {
            ::close(client);
            return;
        }
        {
            // A cut that ran before this point saw -1 for both descriptors and could not shut them
            // down. Storing them and testing m_cut under one lock leaves no gap: either cut()
            // finds the descriptors or this block finds the flag.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clientFd = client;
            m_serverFd = server;
            if (m_cut)
                for (const int fd : {client, server})
                    ::shutdown(fd, SHUT_RDWR);
        }
        // Each direction has its own thread, so a slow reader on one side does not hold up the
        // other. The join keeps the captured locals alive until the second thread is done.
        std::thread back([&] { pump(server, client, m_toClient); });
        pump(client, server, m_toServer);
        back.join();
    }
    // Copies until the sender's end or an error, then half-closes the other side. The end of one
    // direction is thus passed on while the opposite one may still carry data.
    static void pump(int from, int to, std::atomic<qint64> &count)
    {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero is an orderly end, below zero an error; either ends this direction.
            if (n <= 0)
                break;
            try {
                sendAll(to, buffer.data(), size_t(n));
            } catch (const std::exception &) {
                // A chunk whose sending failed is left out of the count, even if part of it went
                // out.
                break;
            }
            count += n;
        }
        ::shutdown(to, SHUT_WR);
    }

    // Must stay declared before m_listener, whose initializer fills it in.
    quint16 m_port = 0;
    int m_listener;
    quint16 m_server;
    std::atomic<qint64> m_toServer{0};
    std::atomic<qint64> m_toClient{0};
    // This mutex guards the connection's descriptors and the cut.
    std::mutex m_mutex;
    // -1 until run() has both ends connected; cut() and the destructor skip it then.
    int m_clientFd = -1;
    int m_serverFd = -1;
    bool m_cut = false;
    // Must stay the last member: it starts running at once and uses all the others.
    std::thread m_thread;
};

// Runs a shell command line and waits for it; throws when it fails.
void shell(const std::string &line, double timeoutSeconds = 600)
{
    const Child child = spawn({"sh", "-c", line}, false, false, false);
    // For a pipeline the status is that of its last command, so a failure earlier in the pipe does
    // not show here.
    if (waitChild(child.pid, timeoutSeconds) != 0)
        throw std::runtime_error("failed: " + line);
}

// Single quotes keep spaces and signs such as $ literal for the shell. A path must not contain a
// single quote itself, as it is not escaped.
std::string quoted(const std::string &path)
{
    return "'" + path + "'";
}

// An empty folder at path (what was there goes).
void emptyFolder(const std::string &path)
{
    shell("rm -rf " + quoted(path) + " && mkdir -p " + quoted(path));
}

// The bytes of the regular files under folder, and how many there are.
void sumFiles(const std::string &folder, qint64 &bytes, qint64 &files)
{
    // A folder that is missing or cannot be opened adds nothing. The sums are added to, not reset,
    // so the caller starts them at zero.
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name(e->d_name);
        // Only these two names are skipped; following them would recurse without end. Other names
        // with a leading dot are counted, which matters for rsync: it writes a file under a hidden
        // temporary name until it is complete.
        if (name == "." || name == "..")
            continue;
        struct stat st = {};
        const std::string path = folder + "/" + name;
        // The folder may be changing while it is read, so an entry can vanish between readdir and
        // here; it is then passed over. lstat does not follow links, so a symbolic link counts
        // neither as a file nor as a folder.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            sumFiles(path, bytes, files);
        } else if (S_ISREG(st.st_mode)) {
            // The length of the file and not the blocks it takes on disk, so a half-written file
            // counts with what it has reached.
            bytes += st.st_size;
            ++files;
        }
    }
    ::closedir(dir);
}

// Gives 0 for a folder that is not there, so it can be polled before a peer has created anything.
qint64 bytesUnder(const std::string &folder)
{
    qint64 bytes = 0, files = 0;
    sumFiles(folder, bytes, files);
    return bytes;
}

// Pseudo-random bytes, the same every run.
struct SplitMix
{
    // The only state, so the seed alone fixes the whole sequence.
    quint64 state;
    quint64 next()
    {
        // The sum wraps at 64 bits, which unsigned arithmetic defines. The state takes just this
        // step; the mixing below works on the copy z and never feeds back into it.
        quint64 z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// The tree of count files, made once: "d/e/f/NNNNN.bin" with ten folders at each level.
qint64 makeTree(const std::string &root, int count)
{
    // The marker lies beside the tree and not in it, so it is neither sent nor compared.
    const std::string done = root + ".made";
    // Lengths and contents come from separate generators, so the expected total can be worked out
    // on every run without producing the contents.
    SplitMix sizes{42};
    qint64 total = 0;
    std::vector<qint64> lengths;
    for (int i = 0; i < count; ++i) {
        // The remainder runs from 0 to 15,360, so lengths run from 1,024 to 16,384 bytes, both
        // included.
        lengths.push_back(1024 + qint64(sizes.next() % (15 * 1024 + 1)));
        total += lengths.back();
    }
    // An old tree is used again only if its marker exists and its files add up to the expected
    // total. Another count gives another total and so a new tree; contents changed at the same
    // length would go unnoticed.
    if (::access(done.c_str(), F_OK) == 0 && bytesUnder(root) == total)
        return total;
    emptyFolder(root);
    SplitMix bytes{7};
    // 2,049 words are 16,392 bytes, enough for the longest file of 16,384.
    std::vector<quint64> buffer(16 * 1024 / 8 + 1);
    for (int i = 0; i < count; ++i) {
        // The last three digits of i choose the folders, lowest first: file 1234 goes to d4/e3/f2.
        // With 10,000 files each of the 1,000 innermost folders gets ten.
        const std::string folder = root + "/d" + std::to_string(i % 10) + "/e" + std::to_string(i / 10 % 10) +
                                   "/f" + std::to_string(i / 100 % 10);
        // The first 1,000 values of i pass through every combination of three digits once, so
        // later files find their folder already made and no shell is started for them.
        if (i < 1000)
            shell("mkdir -p " + quoted(folder));
        // The whole buffer is refilled whatever the length, so a file's contents depend on its
        // number only and not on the sizes before it.
        for (quint64 &word : buffer)
            word = bytes.next();
        std::ofstream out(folder + "/" + std::to_string(i) + ".bin", std::ios::binary);
        out.write(reinterpret_cast<const char *>(buffer.data()), std::streamsize(lengths[size_t(i)]));
    }
    // Written last, so a first build broken off halfway leaves no marker and is started over.
    std::ofstream(done) << "made\n";
    return total;
}

// The folder of files files of total bytes together, made once.
void makeBigFolder(const std::string &root, int files, qint64 total)
{
    shell("mkdir -p " + quoted(root));
    for (int i = 0; i < files; ++i) {
        // The remainder goes to the first files, one byte each, so the sizes add up to total
        // exactly. For 1 GiB in 100 files that is 10,737,418 bytes each and one more for the first
        // 24.
        const qint64 size = total / files + (i < total % files ? 1 : 0);
        makeRandomFile(root + "/" + std::to_string(i) + ".bin", size);
    }
}

// `rsync --daemon` on a free loopback port with one module, "m", writing into folder.
class RsyncDaemon
{
public:
    RsyncDaemon(const std::string &scratch, const std::string &folder) : m_port(freePort())
    {
        // The temporary stream below closes the file at the end of its statement, so the daemon
        // finds it complete. Running without chroot and under this user's own ids needs no root.
        // An old pid file is removed because rsync refuses to start when it finds one.
        const std::string config = scratch + "rsyncd.conf";
        std::ofstream(config) << "use chroot = no\n"
                                 "uid = "
                              << ::getuid() << "\ngid = " << ::getgid()
                              << "\n"
                                 "pid file = "
                              << scratch << "rsyncd.pid\nlog file = " << scratch
                              << "rsyncd.log\n"
                                 "[m]\n  path = "
                              << folder << "\n  read only = no\n";
        ::unlink((scratch + "rsyncd.pid").c_str());
        // --no-detach keeps the daemon a direct child of this process, so that stopChild reaches
        // it; detached, it would run on under another process id.
        m_child = spawn({"rsync", "--daemon", "--no-detach", "--config=" + config, "--address=127.0.0.1",
                         "--port=" + std::to_string(m_port)},
                        false, false, false);
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be stopped here.
        if (!waitListening(m_port, 10)) {
            stopChild(m_child);
            throw std::runtime_error("rsync --daemon did not start");
        }
    }
    ~RsyncDaemon() { stopChild(m_child); }
    // The final slash names the root of the module, so files land directly in its folder.
    std::string url() const { return "rsync://127.0.0.1:" + std::to_string(m_port) + "/m/"; }

private:
    quint16 m_port;
    Child m_child;
};

// Seconds of one rsync client run from src into the daemon's module; its bytes sent and received (by
// its --stats) into wire when asked.
double rsyncRun(const std::string &src, const RsyncDaemon &daemon, const std::vector<std::string> &options,
                qint64 *wire = nullptr)
{
    std::vector<std::string> argv{"rsync", "-a"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (wire)
        argv.push_back("--stats");
    // With a trailing slash rsync sends what is in src and not src itself. The copy therefore has
    // no extra level, and src can be compared with the module's folder directly.
    argv.push_back(src + "/");
    argv.push_back(daemon.url());
    const auto start = Clock::now();
    // Standard output is piped only when the counts are wanted; the timed runs of the tree do
    // without it.
    const Child child = spawn(argv, false, wire != nullptr, false);
    qint64 sent = -1, received = -1;
    if (wire) {
        // All it prints (blank lines too), then the two counts of its --stats.
        std::string all;
        char buffer[4096];
        // The pipe is read to its end before the wait below, since a child blocked on a full pipe
        // would never exit. An interrupted read is tried again; any other error ends the loop.
        for (ssize_t n; (n = ::read(child.stdoutFd, buffer, sizeof buffer)) != 0;)
            if (n > 0)
                all.append(buffer, size_t(n));
            else if (errno != EINTR)
                break;
        ::close(child.stdoutFd);
        // Collects only the digits up to the end of the line, so thousands separators drop out:
        // "1,234" becomes 1234. When the label is missing, into keeps its -1.
        auto number = [&](const std::string &label, qint64 &into) {
            const size_t at = all.find(label);
            if (at == std::string::npos)
                return;
            std::string digits;
            for (size_t i = at + label.size(); i < all.size() && all[i] != '\n'; ++i)
                if (all[i] >= '0' && all[i] <= '9')
                    digits += all[i];
            into = digits.empty() ? -1 : std::stoll(digits);
        };
        number("Total bytes sent:", sent);
        number("Total bytes received:", received);
    }
    const int status = waitChild(child.pid, 600);
    // Taken after the wait, so the figure covers the whole life of the client process, its start
    // and exit included.
    const double elapsed = secondsSince(start);
    if (status != 0)
        throw std::runtime_error("rsync failed with " + std::to_string(status));
    if (wire) {
        // A count still at -1 was never found. Failing here keeps it from slipping into the sum as
        // a figure.
        if (sent < 0 || received < 0)
            throw std::runtime_error("rsync --stats told no byte counts");
        *wire = sent + received;
    }
    return elapsed;
}

// Seconds of `tar c | socat` on loopback into `socat | tar x` in dst, until the receiver has exited.
double tarRun(const std::string &src, const std::string &dst)
{
    // A socat listener without fork takes one connection and then ends, so each run has its own
    // receiver on a newly found port.
    const quint16 port = freePort();
    const Child receiver = spawn({"sh", "-c",
                                  "socat -u -b 32768 TCP-LISTEN:" + std::to_string(port) +
                                      ",bind=127.0.0.1,reuseaddr - | tar x -C " + quoted(dst)},
                                 false, false, false);
    if (!waitListening(port, 10))
        throw std::runtime_error("socat did not listen");
    // The clock starts only when the receiver listens, so its start is not charged to the
    // transfer.
    const auto start = Clock::now();
    const Child sender =
        spawn({"sh", "-c",
               "tar c -C " + quoted(src) + " . | socat -u -b 32768 - TCP:127.0.0.1:" + std::to_string(port)},
              false, false, false);
    // The receiver's status is that of tar x, the last command of its pipeline; tar x exits once
    // it has unpacked everything, so the time includes the writing of the files.
    if (waitChild(receiver.pid, 600) != 0 || waitChild(sender.pid, 60) != 0)
        throw std::runtime_error("tar | socat | tar failed");
    return secondsSince(start);
}

// diff exits with a status other than zero for differing contents and for files found on one side
// only, and shell() turns that into an exception.
void checkSame(const std::string &a, const std::string &b)
{
    shell("diff -r " + quoted(a) + " " + quoted(b) + " >/dev/null");
}

// A server of two Tolvanes over TLS and a client that trusts it, made anew; keys in the scratch folder.
struct Engines
{
    // Server and client load their identities from the same keys folder, the client in its own
    // role. The lambdas set in prepare() keep this object's address, so an Engines must stay where
    // it was made.
    Engines(const std::string &scratch, const std::string &down)
        : identity(TlsIdentity::loadOrCreate(QString::fromStdString(scratch + "keys"))),
          connector(KnownServers(QString::fromStdString(scratch + "known-servers")))
    {
        // Folder and TLS are set before start, so no connection can arrive without them. Port 0
        // lets the system choose a free one, which callers then ask for with server.port().
        server.setDownPath(QString::fromStdString(down + "/"));
        server.setTls(identity.serverContext());
        server.start(0);
        connector.setTrustNew(true);
        connector.setIdentity(
            TlsIdentity::loadOrCreate(QString::fromStdString(scratch + "keys"), TlsIdentity::Role::Client));
        client = std::make_unique<TcpClient>();
        prepare(*client);
    }
    // The client has to go first. Its handlers write to finished, uploadError and finishedAt,
    // which are declared after it and would otherwise be destroyed before it; its wrapper uses the
    // connector too.
    ~Engines()
    {
        client.reset();
        server.stop();
    }
    void prepare(TcpClient &c)
    {
        // Every connection the client makes passes through here and comes back wrapped by the
        // connector, so the transfers run over TLS without the client being told of it.
        c.setConnectionWrapper([this](std::unique_ptr<Connection> made, const QString &host, quint16 port,
                                      const std::atomic<bool> &cancelled) {
            return connector.wrap(std::move(made), host, port, cancelled);
        });
        // The time is taken in the handler itself, so the interval at which waitUntil looks does
        // not add to the result. An empty error means success. With c as the context the
        // connection ends together with the client.
        QObject::connect(&c, &TcpClient::uploadFinished, &c, [this](const QString &error) {
            finishedAt = Clock::now();
            uploadError = error;
            finished = true;
        });
        // Sets finished too, so that a refused connection ends the wait at once and not only when
        // its time is up.
        QObject::connect(&c, &TcpClient::connectFailed, &c, [this](const QString &error) {
            uploadError = QStringLiteral("connect failed: ") + error;
            finished = true;
        });
    }
    // Connects the client to port (the server's own, or a relay's) and sends dir; the seconds from the
    // connect to the upload's end. Throws when it fails.
    double send(const std::string &dir, quint16 port, bool expectComplete = true)
    {
        // The same client sends several times; a flag left over from the last upload would end the
        // next wait immediately.
        finished = false;
        uploadError.clear();
        const auto start = Clock::now();
        client->connectToHost(QStringLiteral("127.0.0.1"), port);
        // The wait ends on success or failure, so the second test is needed to tell them apart.
        if (!waitUntil([&] { return client->isConnected() || finished; }, 30) || !client->isConnected())
            throw std::runtime_error("no connection: " + uploadError.toStdString());
        client->uploadFolder(QString::fromStdString(dir));
        if (!waitUntil([&] { return finished; }, 900))
            throw std::runtime_error("the folder did not finish");
        if (expectComplete && !uploadError.isEmpty())
            throw std::runtime_error("the folder failed: " + uploadError.toStdString());
        return seconds(finishedAt - start);
    }
    // Waits until the server has let go of its peer as well. Only then has it finished with the
    // old connection, and what it holds can be counted or a new connection measured alone.
    void disconnect()
    {
        client->disconnectFromHost();
        waitUntil([&] { return server.peerAddresses().isEmpty(); }, 30);
    }
    // Adds up the peers the server has at this moment. There is one client at a time here, so the
    // sum is that client's traffic.
    qint64 serverBytesIn() const
    {
        qint64 in = 0;
        for (const TcpServer::PeerTraffic &peer : server.peerTraffic())
            in += peer.counts.bytesIn;
        return in;
    }

    TlsIdentity identity;
    TlsConnector connector;
    TcpServer server;
    // Held by pointer so that it can be ended before the other members.
    std::unique_ptr<TcpClient> client;
    bool finished = false;
    QString uploadError;
    Clock::time_point finishedAt;
};

// The values of one measurement, one per round. Each contender adds exactly one per round, so
// index i means the same round in any two of them and ratios() can pair them.
struct Figures
{
    std::vector<double> rounds;
    // The bench:: is needed: inside this struct the plain name would mean the member itself.
    double median() const { return bench::median(rounds); }
    QString text(int decimals) const { return number(median(), decimals); }
    QString range(int decimals) const { return spread(rounds, decimals); }
};

// Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path comes back. A
// path ending in a slash gives an empty name.
std::string lastName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

void tree(const std::string &work, int rounds)
{
    const int count = int(envNumber("BENCH_FOLDER_FILES", 10000));
    const std::string src = work + "folders-tree";
    note(QStringLiteral("making the tree of %1 files ...").arg(count));
    const qint64 total = makeTree(src, count);
    const std::string tolvaneDown = work + "folders-down", tarDown = work + "folders-tar",
                      rsyncDown = work + "folders-rsync";
    // rsync creates no missing module folder, so it has to be there before the daemon is used. One
    // daemon serves all rounds.
    shell("mkdir -p " + quoted(rsyncDown));
    RsyncDaemon daemon(work, rsyncDown);

    Figures tolvane, tar, rsync, tolvaneAgain, rsyncAgain, wireShare;
    std::vector<double> plainShare;
    for (int round = 0; round < rounds; ++round) {
        // Tolvane, its peers, in turn; who goes first changes each round.
        for (int turn = 0; turn < 3; ++turn) {
            // Round 0 runs cases 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Over the
            // default three rounds each contender goes first once.
            switch ((turn + round) % 3) {
            case 0: {
                emptyFolder(tolvaneDown);
                // The cache is shared by the whole process and would carry hashes over from an
                // earlier round, so the first send would not be cold. It is left alone before the
                // sends that follow, as they are meant to profit from it.
                extension::HashCache::shared().clear();
                Engines engines(work, tolvaneDown);
                const double cold = engines.send(src, engines.server.port());
                // One full comparison is enough to prove the copy, and it lies outside the timed
                // part. The client sends the folder under its own name, so the copy is one level
                // below tolvaneDown.
                if (round == 0)
                    checkSame(src, tolvaneDown + "/" + lastName(src));
                engines.disconnect();
                // Timed on a direct connection, so the relay's extra copying does not burden the
                // figure set against rsync.
                const double again = engines.send(src, engines.server.port());
                // Read before the disconnect, from the client's own counters; the note reports it
                // as the traffic inside TLS.
                const qint64 plain = engines.client->counts().bytesIn + engines.client->counts().bytesOut;
                engines.disconnect();
                // A third send, only to count bytes. The relay sees the TLS handshake and record
                // overhead as well, which the client's own count leaves out.
                CountingRelay relay(engines.server.port());
                engines.send(src, relay.port());
                engines.disconnect();
                relay.cut();
                tolvane.rounds.push_back(count / cold);
                tolvaneAgain.rounds.push_back(again);
                // Both directions against the size of the tree. With 10,000 files of about 8.5 KiB
                // on average, 1% is roughly 87 bytes a file, so even short lines per file weigh in
                // this figure.
                wireShare.rounds.push_back(100.0 * double(relay.bytes()) / double(total));
                plainShare.push_back(100.0 * double(plain) / double(total));
                note(QStringLiteral("round %1 Tolvane: %2 s cold (%3 files/s), again %4 s, %5 bytes on the "
                                    "wire (%6%), %7 inside TLS")
                         .arg(round)
                         .arg(cold, 0, 'f', 3)
                         .arg(tolvane.rounds.back(), 0, 'f', 0)
                         .arg(again, 0, 'f', 3)
                         .arg(relay.bytes())
                         .arg(wireShare.rounds.back(), 0, 'f', 2)
                         .arg(plain));
                break;
            }
            case 1: {
                // Emptied before the clock in tarRun starts, so removing the last round's files
                // costs nobody time.
                emptyFolder(tarDown);
                const double s = tarRun(src, tarDown);
                if (round == 0)
                    checkSame(src, tarDown);
                tar.rounds.push_back(count / s);
                note(QStringLiteral("round %1 tar c into socat into tar x: %2 s (%3 files/s)")
                         .arg(round)
                         .arg(s, 0, 'f', 3)
                         .arg(tar.rounds.back(), 0, 'f', 0));
                break;
            }
            default: {
                emptyFolder(rsyncDown);
                const double s = rsyncRun(src, daemon, {});
                if (round == 0)
                    checkSame(src, rsyncDown);
                // -a has kept the modification times, so this run finds size and time equal and
                // skips the files without reading their contents.
                const double again = rsyncRun(src, daemon, {});
                rsync.rounds.push_back(count / s);
                rsyncAgain.rounds.push_back(again);
                note(QStringLiteral("round %1 rsync -a: %2 s (%3 files/s), again %4 s")
                         .arg(round)
                         .arg(s, 0, 'f', 3)
                         .arg(rsync.rounds.back(), 0, 'f', 0)
                         .arg(again, 0, 'f', 3));
                break;
            }
            }
        }
    }
    const QString name =
        QStringLiteral("21 Folders, a tree of %1 files (%2 MiB)").arg(count).arg(total / MiB);
    const QString of = QStringLiteral(", median of %1").arg(rounds);
    // Ratios round by round, used only to show the spread; the verdict compares the two medians.
    const std::vector<double> againTvR = ratios(tolvaneAgain.rounds, rsyncAgain.rounds);
    // More files per second is better, so this row and the next ask for a ratio at or above their
    // limit; the row after them compares seconds and turns the test round.
    printRow({name + QStringLiteral(", cold, against tar c into socat into tar x"),
              QStringLiteral("files/s") + of, tolvane.text(0), tar.text(0),
              number(tolvane.median() / tar.median(), 4), QStringLiteral(">= 0.80"),
              tolvane.median() / tar.median() >= 0.8, QStringLiteral("TLS, each file proved by SHA-256"),
              tolvane.range(0), tar.range(0), spread(ratios(tolvane.rounds, tar.rounds), 4)});
    printRow({name + QStringLiteral(", cold, against rsync -a to its daemon"), QStringLiteral("files/s") + of,
              tolvane.text(0), rsync.text(0), number(tolvane.median() / rsync.median(), 4),
              QStringLiteral(">= 1.00"), tolvane.median() / rsync.median() >= 1.0, QString(),
              tolvane.range(0), rsync.range(0), spread(ratios(tolvane.rounds, rsync.rounds), 4)});
    printRow({name + QStringLiteral(", sent again unchanged, against rsync -a's second run"),
              QStringLiteral("seconds (lower is better)") + of, tolvaneAgain.text(3), rsyncAgain.text(3),
              number(tolvaneAgain.median() / rsyncAgain.median(), 2), QStringLiteral("<= 1.00 (no slower)"),
              tolvaneAgain.median() <= rsyncAgain.median(),
              QStringLiteral("ratio: Tolvane's time over rsync's"), tolvaneAgain.range(3),
              rsyncAgain.range(3), spread(againTvR, 2)});
    // Measured against a fixed share of the tree and not against a peer, hence the dashes.
    printRow({name + QStringLiteral(", sent again unchanged"),
              QStringLiteral("% of the tree's bytes on the wire (both ways)") + of, wireShare.text(3),
              QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("< 1%"), wireShare.median() < 1.0,
              QStringLiteral("counted by a relay between the two, TLS records and all; %1% inside TLS")
                  .arg(bench::median(plainShare), 0, 'f', 3),
              wireShare.range(3)});
}

void resume(const std::string &work, int rounds)
{
    const qint64 total = envNumber("BENCH_FOLDER_RESUME_BYTES", GiB);
    const int files = 100;
    const std::string src = work + "folders-big";
    note(QStringLiteral("making the folder of %1 MiB in %2 files ...").arg(total / MiB).arg(files));
    makeBigFolder(src, files, total);
    const std::string tolvaneDown = work + "folders-big-down", rsyncDown = work + "folders-big-rsync";
    shell("mkdir -p " + quoted(rsyncDown));
    RsyncDaemon daemon(work, rsyncDown);
    // Multiplied before dividing to lose nothing to rounding but the last fraction: for 1 GiB the
    // cut is at 644,245,094 bytes.
    const qint64 cut = total * 6 / 10;

    // The two held figures record how much each receiver had kept after the cut, as a percentage
    // of the total. They explain the bytes sent the second time.
    Figures tolvane, rsync, tolvaneHeld, rsyncHeld;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Tolvane goes first in even rounds and rsync in odd ones.
            if ((turn == 0) == (round % 2 == 0)) {
                emptyFolder(tolvaneDown);
                extension::HashCache::shared().clear();
                Engines engines(work, tolvaneDown);
                engines.finished = false;
                // Done step by step because send() would wait for the upload's end. No relay is
                // needed, as the bytes of the interrupted run are not part of the result.
                engines.client->connectToHost(QStringLiteral("127.0.0.1"), engines.server.port());
                if (!waitUntil([&] { return engines.client->isConnected(); }, 30))
                    throw std::runtime_error("no connection");
                engines.client->uploadFolder(QString::fromStdString(src));
                // Looks at short intervals so that the cut falls close to 60%. An upload that has
                // finished by then, well or badly, leaves nothing to resume, so the round is given
                // up.
                if (!waitUntil([&] { return engines.serverBytesIn() >= cut || engines.finished; }, 600, 1) ||
                    engines.finished)
                    throw std::runtime_error("the folder ended before 60% of it had gone");
                engines.disconnect();
                // Counted after the server has dropped the peer and before the second send.
                // Unfinished files count with their present length.
                const qint64 held = bytesUnder(tolvaneDown);
                CountingRelay relay(engines.server.port());
                const double s = engines.send(src, relay.port());
                engines.disconnect();
                relay.cut();
                // Proves that the files continued after the cut match the source, which the byte
                // count alone would not show.
                if (round == 0)
                    checkSame(src, tolvaneDown + "/" + lastName(src));
                tolvane.rounds.push_back(double(relay.bytes()) / MiB);
                tolvaneHeld.rounds.push_back(100.0 * double(held) / double(total));
                note(
                    QStringLiteral("round %1 Tolvane: held %2% after the cut, sent again in %3 s with %4 MiB "
                                   "on the wire")
                        .arg(round)
                        .arg(tolvaneHeld.rounds.back(), 0, 'f', 1)
                        .arg(s, 0, 'f', 3)
                        .arg(tolvane.rounds.back(), 0, 'f', 2));
            } else {
                emptyFolder(rsyncDown);
                // Started directly and not through rsyncRun, which would wait for the end.
                // --partial makes rsync keep an unfinished file where it would otherwise delete
                // it.
                std::vector<std::string> argv{"rsync", "-a", "--partial", src + "/", daemon.url()};
                const Child child = spawn(argv, false, false, false);
                // The result is kept and judged only after the kill, so the child does not stay
                // behind when the wait fails.
                const bool reached = waitUntil([&] { return bytesUnder(rsyncDown) >= cut; }, 600, 1);
                ::kill(child.pid, SIGKILL);
                waitChild(child.pid);
                if (!reached)
                    throw std::runtime_error("rsync never held 60%");
                // The daemon's receiver keeps the part once it sees the end.
                qint64 held = 0;
                // Waits until two looks in a row find the same size. With readings of 640, 655 and
                // 655 MiB the third ends it. If the size keeps changing until the time is up, held
                // is the last reading.
                waitUntil(
                    [&] {
                        const qint64 now = bytesUnder(rsyncDown);
                        const bool still = now == held;
                        held = now;
                        return still;
                    },
                    5, 200);
                qint64 wire = 0;
                // The rsync client's own count stands in for a relay here, so what lies below
                // rsync's protocol is not in it.
                const double s = rsyncRun(src, daemon, {"--partial"}, &wire);
                if (round == 0)
                    checkSame(src, rsyncDown);
                rsync.rounds.push_back(double(wire) / MiB);
                rsyncHeld.rounds.push_back(100.0 * double(held) / double(total));
                note(QStringLiteral(
                         "round %1 rsync --partial: held %2% after the kill, sent again in %3 s with "
                         "%4 MiB on the wire")
                         .arg(round)
                         .arg(rsyncHeld.rounds.back(), 0, 'f', 1)
                         .arg(s, 0, 'f', 3)
                         .arg(rsync.rounds.back(), 0, 'f', 2));
            }
        }
    }
    // What was still missing at the cut plus 1 MiB for everything else: 0.4 * 1,024 + 1 = 410.6
    // MiB for 1 GiB.
    const double allowed = 0.4 * double(total) / MiB + 1;
    // The verdict rests on this allowance alone; the ratio to rsync is shown for comparison.
    printRow(
        {QStringLiteral("21 Folders, %1 MiB in %2 files, cut at 60%, sent again").arg(total / MiB).arg(files),
         QStringLiteral("MiB on the wire (both ways), median of %1").arg(rounds), tolvane.text(2),
         rsync.text(2), number(tolvane.median() / rsync.median(), 2),
         QStringLiteral("<= %1 MiB (40% + 1 MiB)").arg(allowed, 0, 'f', 1), tolvane.median() <= allowed,
         QStringLiteral("peer: rsync -a --partial killed at 60%; held after the cut %1% (Tolvane), %2% "
                        "(rsync), medians")
             .arg(tolvaneHeld.median(), 0, 'f', 1)
             .arg(rsyncHeld.median(), 0, 'f', 1),
         tolvane.range(2), rsync.range(2), spread(ratios(tolvane.rounds, rsync.rounds), 2)});
}

// User and system time together. With RUSAGE_CHILDREN only children that have ended and been
// waited for are counted, so read it after waitChild.
double cpuSeconds(int who)
{
    rusage usage = {};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One offer of name's part by a sender of size bytes, line by line over TLS: the sender's command, the
// server's ":이어받기 OFFSET DIGEST"; then the sender leaves. The bytes the offer said are held.
qint64 offer(Engines &engines, const QString &name, qint64 size)
{
    // Declared before peer and so destroyed after it, as the connection was given a reference to
    // it.
    const std::atomic<bool> cancelled{false};
    const quint16 port = engines.server.port();
    std::unique_ptr<Connection> peer =
        engines.connector.wrap(dial("127.0.0.1", port), QStringLiteral("127.0.0.1"), port, cancelled);
    // A first offer may have to read and hash hundreds of MiB before the server answers, so the
    // limit is generous.
    peer->setWaitLimit(std::chrono::seconds(120));
    if (!peer->speaksExtension())
        throw std::runtime_error("the server speaks no protocol of two Tolvanes");
    peer->WriteLines({wire::CmdSendFile, wire::encode(name), QByteArray::number(size)});
    // The reply is read as one line; one that does not parse counts as no offer.
    const auto said = extension::parseOffer(peer->ReadLine());
    if (!said)
        throw std::runtime_error("no offer came");
    // Leaves without sending any of the file, so the part stays as it is and the next offer finds
    // the same bytes.
    peer.reset();
    // Lets the server's side of the connection end too, so that its CPU time falls to this offer
    // and not to the next measurement.
    waitUntil([&] { return engines.server.peerAddresses().isEmpty(); }, 30);
    return said->offset;
}

void offers(const std::string &work, int rounds)
{
    const qint64 size = envNumber("BENCH_FOLDER_OFFER_BYTES", GiB);
    const std::string file = work + "folders-offer.bin";
    makeRandomFile(file, size);
    const std::string down = work + "folders-offer-down";
    emptyFolder(down);
    extension::HashCache::shared().clear();
    Engines engines(work, down);
    // The server keeps an unfinished upload under the file's name with .part added.
    const std::string part = down + "/" + lastName(file) + ".part";
    // The part: an upload cut once the server has read 60% of it.
    engines.client->connectToHost(QStringLiteral("127.0.0.1"), engines.server.port());
    if (!waitUntil([&] { return engines.client->isConnected(); }, 30))
        throw std::runtime_error("no connection");
    engines.client->upload(QString::fromStdString(file));
    if (!waitUntil([&] { return engines.serverBytesIn() >= size * 6 / 10; }, 600, 1))
        throw std::runtime_error("the upload did not reach 60%");
    engines.disconnect();
    // The part is waited for separately; without one there would be nothing to offer.
    if (!waitUntil([&] { return fileSize(part) > 0; }, 30))
        throw std::runtime_error("the server kept no part");
    // The yardstick for all rounds. An offer never adds to the part, so each one must name exactly
    // this many bytes.
    const qint64 held = fileSize(part);
    note(QStringLiteral("the part holds %1 bytes").arg(held));
    const QString name = QString::fromStdString(lastName(file));

    Figures hashed, cpu, firstHashed, firstCpu, sumCpu, bareCpu;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                // Nothing remembered, as after a restart: the first offer hashes the part, the second
                // should not.
                extension::HashCache::shared().clear();
                // Both counters run on for the life of the process, so each figure is the
                // difference between two readings around one offer.
                qint64 bytes = extension::hashedBytes();
                double cpuBefore = cpuSeconds(RUSAGE_SELF);
                const qint64 offered = offer(engines, name, size);
                firstHashed.rounds.push_back(double(extension::hashedBytes() - bytes) / MiB);
                firstCpu.rounds.push_back(1000 * (cpuSeconds(RUSAGE_SELF) - cpuBefore));
                bytes = extension::hashedBytes();
                cpuBefore = cpuSeconds(RUSAGE_SELF);
                // The cache is deliberately not cleared here: whether it spares the second hashing
                // is what is being measured.
                const qint64 offeredAgain = offer(engines, name, size);
                hashed.rounds.push_back(double(extension::hashedBytes() - bytes) / MiB);
                cpu.rounds.push_back(1000 * (cpuSeconds(RUSAGE_SELF) - cpuBefore));
                // Without this test an offer of 0 bytes would look like a perfect result, since it
                // needs no hashing at all.
                if (offered != held || offeredAgain != held)
                    throw std::runtime_error("an offer did not say the part");
                // What an offer costs with nothing to hash (no part of that name): the connection, its
                // handshake on both ends (both are in this process), the lines.
                cpuBefore = cpuSeconds(RUSAGE_SELF);
                if (offer(engines, QStringLiteral("folders-no-part.bin"), size) != 0)
                    throw std::runtime_error("an offer without a part said bytes");
                bareCpu.rounds.push_back(1000 * (cpuSeconds(RUSAGE_SELF) - cpuBefore));
                note(QStringLiteral("round %1 offers of the part: first %2 MiB hashed, %3 ms CPU; second %4 "
                                    "MiB hashed, %5 ms CPU; with no part %6 ms CPU")
                         .arg(round)
                         .arg(firstHashed.rounds.back(), 0, 'f', 1)
                         .arg(firstCpu.rounds.back(), 0, 'f', 1)
                         .arg(hashed.rounds.back(), 0, 'f', 3)
                         .arg(cpu.rounds.back(), 0, 'f', 1)
                         .arg(bareCpu.rounds.back(), 0, 'f', 1));
            } else {
                // The readings enclose a single child, so the difference is the CPU time of
                // sha256sum alone.
                const double before = cpuSeconds(RUSAGE_CHILDREN);
                const Child child = spawn({"sha256sum", part});
                if (waitChild(child.pid, 600) != 0)
                    throw std::runtime_error("sha256sum failed");
                sumCpu.rounds.push_back(1000 * (cpuSeconds(RUSAGE_CHILDREN) - before));
                note(QStringLiteral("round %1 sha256sum of the part: %2 ms CPU")
                         .arg(round)
                         .arg(sumCpu.rounds.back(), 0, 'f', 1));
            }
        }
    }
    engines.client.reset();
    const double partMiB = double(held) / MiB;
    const QString row = QStringLiteral("21 Folders, a second offer of a part of %1 MiB (of %2 MiB)")
                            .arg(partMiB, 0, 'f', 0)
                            .arg(size / MiB);
    // The peer's figure is the size of the part, as sha256sum must read all of it. It is the same
    // in each round, hence the vector filled with one value for ratios().
    printRow({row, QStringLiteral("MiB hashed for it, median of %1").arg(rounds), hashed.text(3),
              number(partMiB, 0), number(hashed.median() / partMiB, 4),
              QStringLiteral("<= 1 MiB (near zero)"), hashed.median() <= 1,
              QStringLiteral("peer: what sha256sum reads; the first offer after a restart hashed %1 MiB")
                  .arg(firstHashed.median(), 0, 'f', 1),
              hashed.range(3), QString(),
              spread(ratios(hashed.rounds, std::vector<double>(hashed.rounds.size(), partMiB)), 4)});
    // The hashing's share of the CPU time is what the second offer took beyond an offer with nothing to
    // hash, round by round.
    std::vector<double> beyond;
    // Measuring noise can make the bare offer the dearer one: 6.0 ms against 6.5 ms would give
    // -0.5, which counts as 0.
    for (size_t i = 0; i < cpu.rounds.size(); ++i)
        beyond.push_back(std::max(0.0, cpu.rounds[i] - bareCpu.rounds[i]));
    const double extra = bench::median(beyond);
    // The ratio shown uses the full cost of the second offer, the verdict only what goes beyond a
    // bare offer. If sha256sum takes 1,500 ms, 15 ms beyond are allowed.
    printRow(
        {row, QStringLiteral("CPU ms of the process for it, median of %1").arg(rounds), cpu.text(1),
         sumCpu.text(1), number(cpu.median() / sumCpu.median(), 3),
         QStringLiteral("beyond an offer of no part: <= 0.01 of sha256sum's"),
         extra <= 0.01 * sumCpu.median(),
         QStringLiteral("peer: sha256sum of the part; an offer of no part took %1 ms (%2), %3 ms beyond it; "
                        "the first offer after a restart took %4 ms")
             .arg(bareCpu.median(), 0, 'f', 1)
             .arg(bareCpu.range(1))
             .arg(extra, 0, 'f', 1)
             .arg(firstCpu.median(), 0, 'f', 1),
         cpu.range(1), sumCpu.range(1), spread(ratios(cpu.rounds, sumCpu.rounds), 3)});
}

// Reports the error on stderr and as a row of its own, so a part that broke off still appears in
// the results.
void failedRow(const QString &what, const std::exception &e)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(what), e.what());
    printRow({QStringLiteral("21 Folders, ") + what, QStringLiteral("failed"), QStringLiteral("-"), QString(),
              QString(), QStringLiteral("-"), false, QString::fromStdString(e.what())});
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The cuts make writes to closed sockets likely. With the signal ignored such a write returns
    // an error; by default it would end the process.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList chosen = app.arguments().mid(1);
    if (chosen.isEmpty())
        chosen = {QStringLiteral("tree"), QStringLiteral("resume"), QStringLiteral("offer")};
    const int rounds = int(envNumber("BENCH_FOLDER_ROUNDS", 3));
    // File names are appended to this path directly, so it must end with a slash.
    const std::string work = workFolder();
    note(QStringLiteral("on %1 cores").arg(usableCores()));
    int failures = 0;
    for (const QString &part : chosen) {
        // Each part is caught on its own, so one that fails does not keep the rest from running.
        // Unwinding also stops the engines, relays and daemon it had started.
        try {
            if (part == QStringLiteral("tree"))
                tree(work, rounds);
            else if (part == QStringLiteral("resume"))
                resume(work, rounds);
            else if (part == QStringLiteral("offer"))
                offers(work, rounds);
            else
                throw std::runtime_error("no such part");
        } catch (const std::exception &e) {
            failedRow(part, e);
            ++failures;
        }
    }
    // Only a part that threw makes the exit status 1. A row that missed its target does not change
    // it, so read the rows for that.
    return failures == 0 ? 0 : 1;
}
