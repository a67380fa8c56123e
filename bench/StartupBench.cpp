// Workload 6: start-up, from launching the program to its window being shown, with the public address
// service (TOLVANE_ECHO_URL) pointing at a loopback server that accepts and never answers. Runs under
// a private Xvfb. "Shown" is the moment the X server maps a top-level window whose _NET_WM_PID is the
// launched process: one X connection watches the root window's MapNotify events, so nothing polls the
// display meanwhile. The peer is a bare Qt Widgets program that shows an empty window of the same size,
// measured the same way, turn by turn.

#include "BenchSupport.h"

#include <QCoreApplication>

#include <xcb/xcb.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

bool exists(const std::string &path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0;
}

// Watches the display for top-level windows being mapped.
class MapWatcher
{
public:
    explicit MapWatcher(const std::string &display)
    {
        m_connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection))
            throw std::runtime_error("cannot connect to " + display);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        const char name[] = "_NET_WM_PID";
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, sizeof name - 1, name),
                                  nullptr),
            &std::free);
        m_pidAtom = atom ? atom->atom : XCB_NONE;
        xcb_flush(m_connection);
    }
    ~MapWatcher() { xcb_disconnect(m_connection); }

    // Waits until a window of process pid is mapped; false when the time runs out or the process ends.
    bool waitForWindow(pid_t pid, double timeoutSeconds)
    {
        const auto start = Clock::now();
        while (secondsSince(start) < timeoutSeconds) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
                const xcb_window_t window =
                    mapped ? reinterpret_cast<xcb_map_notify_event_t *>(event)->window : 0;
                std::free(event);
                if (mapped && pidOf(window) == pid)
                    return true;
            }
            if (xcb_connection_has_error(m_connection))
                return false;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return false; // it ended (could not open the display, say) without a window
            pollfd p{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return false;
    }

private:
    pid_t pidOf(xcb_window_t window)
    {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(
                m_connection, xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr),
            &std::free);
        if (!reply || xcb_get_property_value_length(reply.get()) < 4)
            return -1;
        return pid_t(*static_cast<uint32_t *>(xcb_get_property_value(reply.get())));
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_atom_t m_pidAtom = XCB_NONE;
};

// Seconds until a window of the launched program is mapped; negative when it showed none.
double launchToWindow(MapWatcher &watcher, const std::string &program)
{
    const auto start = Clock::now();
    const Child child = spawn({program});
    const bool shown = watcher.waitForWindow(child.pid, 30);
    const double elapsed = secondsSince(start);
    ::kill(child.pid, SIGTERM);
    if (waitChild(child.pid, 5) < 0)
        killChild(child.pid);
    return shown ? elapsed : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = int(envNumber("BENCH_STARTUP_ROUNDS", 5));
    const std::string here = QCoreApplication::applicationDirPath().toStdString();
    const std::string marlet = here + "/../app/Marlet";
    const std::string hello = here + "/bench_hello_window";

    // A display of our own, so nothing else's windows get in the way.
    int display = 90;
    while (exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
           exists("/tmp/.X" + std::to_string(display) + "-lock"))
        ++display;
    const std::string name = ":" + std::to_string(display);
    const Child xvfb = spawn({"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    const auto xStart = Clock::now();
    while (!exists("/tmp/.X11-unix/X" + std::to_string(display)) && secondsSince(xStart) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::unique_ptr<MapWatcher> watcher;
    for (int attempt = 0; !watcher; ++attempt) {
        try {
            watcher = std::make_unique<MapWatcher>(name);
        } catch (const std::exception &e) {
            if (attempt == 20) {
                std::fprintf(stderr, "%s\n", e.what());
                killChild(xvfb.pid);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The address-echo service that accepts and never answers.
    quint16 echoPort = 0;
    const int echoFd = listenLoopback(echoPort);
    std::atomic<int> echoed{0};
    std::thread echo([&] {
        std::vector<int> held;
        for (;;) {
            const int fd = ::accept4(echoFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            held.push_back(fd);
            ++echoed;
        }
        for (int fd : held)
            ::close(fd);
    });

    ::setenv("DISPLAY", name.c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::string url = "http://127.0.0.1:" + std::to_string(echoPort) + "/";
    ::setenv("TOLVANE_ECHO_URL", url.c_str(), 1);

    std::vector<double> tolvane, peer;
    int failedLaunches = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (turn == 0) == (round % 2 == 0);
            double t = -1;
            // A launch whose process ends without a window (it could not reach the display) is tried
            // again; it is counted, not timed.
            for (int attempt = 0; attempt < 3 && t < 0; ++attempt) {
                t = launchToWindow(*watcher, ours ? marlet : hello);
                if (t < 0)
                    ++failedLaunches;
            }
            if (t < 0) {
                std::fprintf(stderr, "%s showed no window\n", ours ? "Marlet" : "the peer");
                return 1;
            }
            (ours ? tolvane : peer).push_back(t * 1000);
            note(QStringLiteral("round %1 %2 %3 ms")
                     .arg(round)
                     .arg(ours ? "Marlet " : "peer   ")
                     .arg(t * 1000, 0, 'f', 0));
        }
    }
    watcher.reset();
    ::shutdown(echoFd, SHUT_RDWR);
    ::close(echoFd);
    echo.join();
    // Terminated, not killed, so it removes its socket and lock file.
    ::kill(xvfb.pid, SIGTERM);
    if (waitChild(xvfb.pid, 5) < 0)
        killChild(xvfb.pid);
    note(QStringLiteral("the echo service was asked %1 times and never answered; %2 launches ended without a "
                        "window and were repeated")
             .arg(echoed.load())
             .arg(failedLaunches));

    const double t = median(tolvane), p = median(peer);
    printRow({QStringLiteral("6 Start-up (Xvfb, echo never answers)"),
              QStringLiteral("launch to window shown, ms, median of %1").arg(rounds), number(t, 0),
              number(p, 0), number(t / p, 2), QStringLiteral("< 1000"), t < 1000,
              QStringLiteral("peer: bare Qt window"), spread(tolvane, 0), spread(peer, 0),
              spread(ratios(tolvane, peer), 2)});
    return 0;
}
