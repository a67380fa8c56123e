#pragma once

// What every benchmark driver needs: clocks, test files, loopback sockets, child processes, the
// memory of a process, a heartbeat that finds stalls of the UI thread, and the result rows.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class QElapsedTimer;
class QTimer;

namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);
double seconds(Clock::duration d);

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 GiB = 1024 * MiB;

// A file of size pseudo-random bytes (not compressible, same bytes every time); kept when it is
// already there with that size.
void makeRandomFile(const std::string &path, qint64 size);
qint64 fileSize(const std::string &path);
// Byte-for-byte equal.
bool sameContent(const std::string &a, const std::string &b);

// Loopback sockets (127.0.0.1 only). All throw std::runtime_error on failure.
int listenLoopback(quint16 &port, int backlog = 128);
int connectLoopback(quint16 port);
// A non-blocking connect begun to 127.0.0.1:port, from the loopback address from (host order, 0: the
// system's choice, 127.0.0.1); -1 when it failed at once. Throws when no socket can be made (the
// open-file limit).
int startConnect(quint16 port, quint32 from = 0);
void sendAll(int fd, const char *data, size_t size);
quint16 freePort();
// True once some socket listens on 127.0.0.1:port or 0.0.0.0:port (read from /proc/net/tcp).
bool isListening(quint16 port);
bool waitListening(quint16 port, double timeoutSeconds);

// A child process started with posix_spawnp; stdout optionally into a pipe the caller reads.
struct Child
{
    pid_t pid = -1;
    int stdoutFd = -1; // read end, when asked for
    int stdinFd = -1;  // write end, when asked for
};
Child spawn(const std::vector<std::string> &argv, bool pipeStdin = false, bool pipeStdout = false,
            bool quiet = true);
// Gives the programs this process starts a home of their own at home (made when missing), with its user
// folders inside, no service state folder and no public-address lookup: they keep their keys and
// settings there and ask nothing of the network.
void useScratchHome(const std::string &home);
// Asks a child to stop (SIGTERM), waits for it at most 30 s and closes its standard input's pipe; then
// the child is none. Nothing when it is none already.
void stopChild(Child &child);
// Waits for the child; returns its exit status (or 128 + signal).
int waitChild(pid_t pid);
// Like waitChild, but gives up after timeoutSeconds and kills it (returns -1 then).
int waitChild(pid_t pid, double timeoutSeconds);
void killChild(pid_t pid);
// One line from a pipe (without the newline); empty at end of file.
std::string readLine(int fd);

// The peer of the upload workloads: socat -b 32768 copying src into dst over loopback, one socat
// listening and writing the file, one reading the file and connecting. Returns the seconds from
// starting the sender until the receiver has exited; throws when dst doesn't come out whole.
double socatFileToFile(const std::string &src, const std::string &dst);

// Peak resident set of a process ("VmHWM"), in bytes; pid 0 is this process.
qint64 peakRss(pid_t pid = 0);
qint64 currentRss(pid_t pid = 0);
// Raises the open-file limit to at least want (up to the hard limit); returns what it is now.
long raiseFileLimit(long want);
// The cores this process may run on (its affinity mask, as `nproc` counts them; `taskset -c 0,1` gives 2).
int usableCores();

double median(std::vector<double> values);

// Measures the longest gap between ticks of a short timer in the thread it lives in: while that
// thread is busy with something else the timer can't fire, so the gap is the longest stall.
class Heartbeat : public QObject
{
public:
    explicit Heartbeat(int intervalMs = 10);
    ~Heartbeat() override;
    void restart();
    // Longest gap between two ticks (or since restart), in milliseconds.
    double longestGapMs() const;
    // The CPU time the thread itself used during that gap, in milliseconds: near the gap, the thread
    // was busy; far below it, the thread was ready but waited for a core (the machine was busy).
    double longestGapCpuMs() const { return m_longestCpu; }

private:
    QTimer *m_timer;
    Clock::time_point m_last;
    double m_lastCpu = 0;
    double m_longest = 0;
    double m_longestCpu = 0;
};

// Runs the calling thread's event loop until done() is true (checked every pollMs) or timeoutSeconds
// passed; returns done(). Figures that need precision take their own time stamps where things happen.
bool waitUntil(const std::function<bool()> &done, double timeoutSeconds, int pollMs = 2);

// One row of the table. Printed as tab-separated fields after "ROW", which bench/run turns into the
// table: workload, measure, Tolvane's figure, the peer's figure, their ratio, the goal, met or not
// ("-" for a row without a goal), the note, then the spread of each figure over the rounds (lowest and
// highest round, "-" for a single figure).
struct Row
{
    QString workload;
    QString measure;
    QString tolvane;
    QString peer;
    QString ratio;
    QString goal;
    bool met = false;
    QString note = {};
    QString tolvaneSpread = {};
    QString peerSpread = {};
    QString ratioSpread = {};
};
void printRow(const Row &row);
QString number(double value, int decimals = 1);
// "lowest–highest" of the rounds' figures.
QString spread(const std::vector<double> &values, int decimals);
// Round by round quotients a[i] / b[i] (the rounds of Tolvane and of its peer run in turn, so each
// pair met the same moment of the machine).
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b);
// One line of detail for the log (stderr), so the table on stdout stays clean.
void note(const QString &text);

// A folder for the benchmark's files: $TOLVANE_BENCH_DIR, else /dev/shm/tolvane-bench when it has room,
// else /tmp/tolvane-bench. Ends in "/".
std::string workFolder();

// For a driver that shows the window: offscreen unless told otherwise, and never a public address
// lookup. Call before the QApplication is made.
void setUpWindowEnvironment();

// The files of the upload workloads, in the work folder: the source (made here, size random bytes),
// the folder Tolvane receives into (a fresh one per driver), the file it receives there, and socat's
// target.
struct UploadFiles
{
    std::string source;
    std::string down;
    std::string received;
    std::string socatTarget;
};
UploadFiles prepareUploadFiles(qint64 size, const std::string &downFolderName);
// One socat round of an upload workload (see socatFileToFile): notes it with label and returns MiB/s.
double socatUploadRound(const UploadFiles &files, qint64 size, int round, const QString &label);
// From now on, each time server logs that a file came in whole, doneAt takes the clock's time then (as
// Clock::now().time_since_epoch().count()), from the server's own thread.
template <class Server> void noteUploadsReceived(Server &server, std::atomic<qint64> &doneAt)
{
    QObject::connect(
        &server, &Server::messageLogged, &server,
        [&doneAt](const QString &line) {
            if (line == QStringLiteral(":파일 받기 완료!"))
                doneAt = Clock::now().time_since_epoch().count();
        },
        Qt::DirectConnection);
}
// Environment variable as a number, or fallback.
qint64 envNumber(const char *name, qint64 fallback);

} // namespace bench
