#include "BenchSupport.h"

#include <QDir>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

// The message uses errno as it stands on entry, so call this straight after the failed call.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Pid 0 means this process. A line "VmRSS: 2048 kB" gives 2097152, since stoll skips the blanks
// and stops at the unit; a missing process or field gives -1.
qint64 statusField(pid_t pid, const char *field)
{
    const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(path);
    std::string line;
    // The colon keeps a field from matching a longer name that begins the same way.
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(key.size())) * 1024; // the file counts in kB
    }
    return -1;
}

} // namespace

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double secondsSince(Clock::time_point start)
{
    return seconds(Clock::now() - start);
}

void makeRandomFile(const std::string &path, qint64 size)
{
    // A file of the right size is kept without looking at its content, so later runs skip the
    // writing.
    if (fileSize(path) == size)
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("create " + path);
    // splitmix64: fast, and its output doesn't compress, which is all a transfer test needs.
    std::vector<quint64> block(MiB / sizeof(quint64));
    // The fixed seed makes the bytes the same for a given size on each run.
    quint64 state = 0x5EED0F7011A4E5ULL;
    for (qint64 written = 0; written < size;) {
        for (quint64 &word : block) {
            quint64 z = (state += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
        const size_t n = size_t(std::min<qint64>(MiB, size - written));
        if (::write(fd, block.data(), n) != ssize_t(n))
            fail("write " + path);
        written += qint64(n);
    }
    ::close(fd);
}

qint64 fileSize(const std::string &path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? qint64(st.st_size) : -1;
}

bool sameContent(const std::string &a, const std::string &b)
{
    // Two missing files pass this test with -1 each, but their streams never reach end of file, so
    // the result is still false.
    if (fileSize(a) != fileSize(b))
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(MiB), bb(MiB);
    while (fa && fb) {
        fa.read(ba.data(), MiB);
        fb.read(bb.data(), MiB);
        // The last read usually comes up short and ends the loop, yet gcount still tells how many
        // bytes arrived, so the tail is compared too.
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

// Port works both ways: 0 lets the kernel choose, and the number actually bound is written back.
// The caller owns the returned descriptor.
int listenLoopback(quint16 &port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    // Lets a port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
        fail("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        fail("connect");
    return fd;
}

int startConnect(quint16 port, quint32 from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed (open-file limit?)");
    if (from != 0) {
        // The port is chosen at the connect, for this address and the destination together.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A send may take only part of the data, so the loop moves on by what was
        // accepted.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("send");
        data += n;
        size -= size_t(n);
    }
}

// The port is released again before returning and nothing reserves it, so bind it soon.
quint16 freePort()
{
    quint16 port = 0;
    const int fd = listenLoopback(port);
    ::close(fd);
    return port;
}

// Looks in the kernel's IPv4 table instead of connecting, because a trial connection would use up
// the one that a plain socat listener accepts.
bool isListening(quint16 port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[8];
    // The table writes ports as four upper-case hex digits, so 8080 is looked for as ":1F90".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        // "  sl  local_address rem_address   st ..." with addresses as hex ip:port; state 0A is LISTEN.
        char local[64] = {}, remote[64] = {}, state[8] = {};
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3)
            continue;
        const std::string l(local);
        if (std::strcmp(state, "0A") == 0 && l.size() >= 5 && l.substr(l.size() - 5) == wanted)
            return true;
    }
    return false;
}

bool waitListening(quint16 port, double timeoutSeconds)
{
    const auto start = Clock::now();
    while (!isListening(port)) {
        if (secondsSince(start) > timeoutSeconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The caller owns the pipe ends in the returned Child and must reap its pid. A piped stdout takes
// precedence over quiet, which then silences stderr alone.
Child spawn(const std::vector<std::string> &argv, bool pipeStdin, bool pipeStdout, bool quiet)
{
    // The pointers refer to the strings in argv, and the list must end in a null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_CLOEXEC keeps these descriptors out of the child and of others spawned later, while the
    // dup2 copies on 0 and 1 stay open. A stray copy of a write end would keep its reader from
    // ever seeing end of file.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipeStdin) {
        if (::pipe2(in, O_CLOEXEC) != 0)
            fail("pipe");
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    if (pipeStdout) {
        if (::pipe2(out, O_CLOEXEC) != 0)
            fail("pipe");
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    const int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends even when the spawn failed. Keeping the write end of
    // stdout would leave a reader waiting after the child has gone.
    if (pipeStdin) {
        ::close(in[0]);
        child.stdinFd = in[1];
    }
    if (pipeStdout) {
        ::close(out[1]);
        child.stdoutFd = out[0];
    }
    if (rc != 0) {
        // posix_spawnp returns its error instead of setting errno, which fail reads.
        errno = rc;
        fail("spawn " + argv[0]);
    }
    return child;
}

void useScratchHome(const std::string &home)
{
    ::mkdir(home.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::unsetenv("STATE_DIRECTORY");
    ::setenv("TOLVANE_ECHO_URL", "", 1);
}

void stopChild(Child &child)
{
    if (child.pid > 0) {
        ::kill(child.pid, SIGTERM);
        waitChild(child.pid, 30);
        child.pid = -1;
    }
    if (child.stdinFd >= 0)
        ::close(child.stdinFd);
    child.stdinFd = -1;
}

int waitChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls instead of blocking so that it can give up. On timeout the child is killed and reaped, so
// -1 leaves no process behind in that case.
int waitChild(pid_t pid, double timeoutSeconds)
{
    const auto start = Clock::now();
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (secondsSince(start) > timeoutSeconds) {
            killChild(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void killChild(pid_t pid)
{
    // To kill, 0 and negative numbers mean process groups, and 0 would include this process.
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    // A killed child stays a zombie until it is waited for.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string readLine(int fd)
{
    std::string line;
    char c;
    for (;;) {
        // Reading single bytes leaves whatever follows the newline in the pipe for the next
        // reader. End of file or an error returns what has come so far, so an empty result may be
        // an empty line or the end.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            return line;
        line += c;
    }
}

double socatFileToFile(const std::string &src, const std::string &dst)
{
    ::unlink(dst.c_str());
    const quint16 port = freePort();
    const std::string p = std::to_string(port);
    const Child receiver =
        spawn({"socat", "-b", "32768", "-u", "TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr",
               "OPEN:" + dst + ",creat,trunc"});
    // A sender started before the receiver listens would be refused.
    if (!waitListening(port, 10)) {
        killChild(receiver.pid);
        throw std::runtime_error("socat did not start listening");
    }
    // The clock leaves out the receiver's start-up but includes the sender's.
    const auto start = Clock::now();
    const Child sender = spawn({"socat", "-b", "32768", "-u", "OPEN:" + src, "TCP:127.0.0.1:" + p});
    const int rc = waitChild(receiver.pid, 600);
    // Taken once the receiver has exited, so its writing is in the time and the sender's clean-up
    // is not.
    const double elapsed = secondsSince(start);
    waitChild(sender.pid, 60);
    if (rc != 0 || fileSize(dst) != fileSize(src))
        throw std::runtime_error("socat copy failed");
    return elapsed;
}

// The kernel's high-water mark: it keeps the largest resident size reached, even after memory has
// been given back.
qint64 peakRss(pid_t pid)
{
    return statusField(pid, "VmHWM");
}

qint64 currentRss(pid_t pid)
{
    return statusField(pid, "VmRSS");
}

// Raises the soft limit up to the hard one, which needs no privilege, and returns what is in
// force. Wanting 10000 under a hard limit of 4096 gives 4096, so check the result. A higher limit
// is left alone.
long raiseFileLimit(long want)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(want)) {
        limit.rlim_cur = std::min<rlim_t>(rlim_t(want), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return long(limit.rlim_cur);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count takes the mean of the middle pair: 1, 2, 4, 10 gives 3.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

// Counts this thread's CPU time alone. Beside a long gap, a small figure means the thread was
// waiting, a large one that it was computing.
double threadCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

} // namespace

Heartbeat::Heartbeat(int intervalMs) : m_timer(new QTimer(this))
{
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(intervalMs);
    // Ticks arrive through the event loop, so whatever holds up this thread stretches the gap
    // between two of them.
    QObject::connect(m_timer, &QTimer::timeout, this, [this] {
        const auto now = Clock::now();
        const double cpu = threadCpuMs();
        const double gap = seconds(now - m_last) * 1000.0;
        if (gap > m_longest) {
            m_longest = gap;
            // This is the CPU time spent within the longest gap, not the largest CPU time of any
            // gap.
            m_longestCpu = cpu - m_lastCpu;
        }
        m_last = now;
        m_lastCpu = cpu;
    });
    // Sets the starting point before the first tick, which would otherwise be measured from
    // nothing.
    restart();
    m_timer->start();
}

Heartbeat::~Heartbeat() = default;

void Heartbeat::restart()
{
    m_last = Clock::now();
    m_lastCpu = threadCpuMs();
    m_longest = 0;
    m_longestCpu = 0;
}

double Heartbeat::longestGapMs() const
{
    // The gap still open counts too, so a stall shows even before the next tick ends it. An idle
    // loop reads about one timer interval, not 0.
    return std::max(m_longest, seconds(Clock::now() - m_last) * 1000.0);
}

// Runs the event loop while waiting, so timers and sockets of this thread go on working. The
// condition is asked many times and must bear that.
bool waitUntil(const std::function<bool()> &done, double timeoutSeconds, int pollMs)
{
    if (done())
        return true;
    // A real event loop, so the thread sleeps between events instead of spinning.
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    const auto start = Clock::now();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || secondsSince(start) > timeoutSeconds)
            loop.quit();
    });
    poll.start(pollMs);
    loop.exec();
    // Asked once more, so a condition met just as the time ran out still counts.
    return done();
}

int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    return std::max(1, CPU_COUNT(&set));
}

void printRow(const Row &row)
{
    const auto orDash = [](const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    // Gives twelve tab-separated fields: the word ROW, eight values and three spreads. Empty
    // optional ones become "-" to keep the columns in place, and without a goal the verdict is "-"
    // whatever met says.
    const QString line = QStringLiteral("ROW\t%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8")
                             .arg(row.workload, row.measure, row.tolvane, orDash(row.peer), orDash(row.ratio),
                                  orDash(row.goal),
                                  row.goal.isEmpty() ? QStringLiteral("-")
                                  : row.met          ? QStringLiteral("yes")
                                                     : QStringLiteral("NO"),
                                  row.note) +
                         QStringLiteral("\t%1\t%2\t%3\n")
                             .arg(orDash(row.tolvaneSpread), orDash(row.peerSpread), orDash(row.ratioSpread));
    std::fputs(line.toUtf8().constData(), stdout);
    // Shows each row at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

QString number(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString spread(const std::vector<double> &values, int decimals)
{
    // One value has no spread; the empty text becomes a dash in a row.
    if (values.size() < 2)
        return QString();
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return number(*low, decimals) + QStringLiteral("–") + number(*high, decimals);
}

// Pairs values by position, so both lists must be in the same round order. Extra values and zero
// divisors are left out: 6, 8, 9 against 3, 0 gives just 2.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> out;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (b[i] != 0)
            out.push_back(a[i] / b[i]);
    return out;
}

void note(const QString &text)
{
    std::fprintf(stderr, "  %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

std::string workFolder()
{
    std::string folder;
    // A variable set to nothing counts as unset.
    if (const char *set = std::getenv("TOLVANE_BENCH_DIR"); set && *set) {
        folder = set;
    } else {
        struct statvfs fs = {};
        // Memory-backed, so the shared disk's other traffic doesn't show in the transfer figures.
        const bool roomy =
            ::statvfs("/dev/shm", &fs) == 0 && qint64(fs.f_bavail) * qint64(fs.f_frsize) > 4 * GiB;
        folder = roomy ? "/dev/shm/tolvane-bench" : "/tmp/tolvane-bench";
    }
    // Callers append file names directly to the folder, so it must end in a slash.
    if (folder.back() != '/')
        folder += '/';
    ::mkdir(folder.c_str(), 0755);
    return folder;
}

qint64 envNumber(const char *name, qint64 fallback)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    // Reading stops at the first character that is no digit: "64k" gives 64, and text without a
    // number gives 0, not the fallback.
    return std::atoll(value);
}

void setUpWindowEnvironment()
{
    // Qt picks its platform when the application object is created, so call this before that. A
    // platform already chosen is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TOLVANE_ECHO_URL", "");
}

UploadFiles prepareUploadFiles(qint64 size, const std::string &downFolderName)
{
    const std::string folder = workFolder();
    UploadFiles files{folder + "upload-source.bin", folder + downFolderName + "/", std::string(),
                      folder + "socat-target.bin"};
    // The received file is expected under the source's own name, so the two names must change
    // together.
    files.received = files.down + "upload-source.bin";
    QDir().mkpath(QString::fromStdString(files.down));
    makeRandomFile(files.source, size);
    return files;
}

double socatUploadRound(const UploadFiles &files, qint64 size, int round, const QString &label)
{
    const double elapsed = socatFileToFile(files.source, files.socatTarget);
    // In MiB a second: 1024 MiB in 0.5 s gives 2048. The target is removed afterwards, so it takes
    // no room in later rounds.
    const double rate = double(size) / MiB / elapsed;
    note(QStringLiteral("round %1 %2 %3 s, %4 MiB/s")
             .arg(round)
             .arg(label)
             .arg(elapsed, 0, 'f', 3)
             .arg(rate, 0, 'f', 0));
    ::unlink(files.socatTarget.c_str());
    return rate;
}

} // namespace bench
