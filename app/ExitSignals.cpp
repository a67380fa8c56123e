/*
 * Carries signals from the handler to the event loop through a pipe, one byte for each.
 */
#include "app/ExitSignals.h"

#include "app/LineStore.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

namespace {

constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};
// Global because a handler is given only the signal number; -1 means no pipe.
int g_pipe[2] = {-1, -1};

void onSignal(int signal)
{
    // The handler may interrupt code that is about to look at errno.
    const int saved = errno;
    LineStore::removeSpillFilesNow();
    // The next one of these ends the program, should the close hang.
    for (const int s : Signals)
        ::signal(s, SIG_DFL);
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

ExitSignals::ExitSignals(QObject *parent) : QObject(parent)
{
    // Non-blocking, so a full pipe can't stall the handler and readPipe() stops once it is empty.
    // On failure the signals keep their former action.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ExitSignals::readPipe);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : Signals)
        ::sigaction(s, &action, nullptr);
}

ExitSignals::~ExitSignals()
{
    // The handlers go before the pipe closes, so that none writes to a closed descriptor.
    for (const int s : Signals)
        ::signal(s, SIG_DFL);
    if (g_pipe[0] >= 0) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
}

void ExitSignals::readPipe()
{
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1)
        Q_EMIT received(byte);
}

} // namespace tolvane
