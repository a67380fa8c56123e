/*
 * Turns process signals into a Qt signal through a pipe. The handler writes the signal's number as
 * one byte, the notifier wakes the event loop, and readPipe emits received for it. The state is
 * global because a signal handler gets no object pointer.
 */
#include "session/StopSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace tolvane {

namespace {

// What the handler needs, set before it is installed.
int g_pipe[2] = {-1, -1};
int g_signals[8];
int g_count = 0;
void (*g_atOnce)() = nullptr;

void onSignal(int signal)
{
    // write may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    if (g_atOnce) {
        g_atOnce();
        for (int i = 0; i < g_count; ++i)
            ::signal(g_signals[i], SIG_DFL);
    }
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(std::initializer_list<int> signals, void (*atOnce)(), QObject *parent)
    : QObject(parent)
{
    // Without a pipe no handler is installed, and the signals keep the action they had.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);
    g_atOnce = atOnce;
    g_count = 0;
    for (const int s : signals)
        if (g_count < int(std::size(g_signals)))
            g_signals[g_count++] = s;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < g_count; ++i)
        ::sigaction(g_signals[i], &action, nullptr);
}

StopSignals::~StopSignals()
{
    // Defaults come back before the pipe closes, so no later signal makes the handler write to a
    // closed descriptor.
    for (int i = 0; i < g_count; ++i)
        ::signal(g_signals[i], SIG_DFL);
    g_count = 0;
    if (g_pipe[0] >= 0) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
}

void StopSignals::readPipe()
{
    unsigned char byte = 0;
    // The read end is non-blocking: once the pipe is empty, read returns -1 and the loop ends.
    while (::read(g_pipe[0], &byte, 1) == 1)
        Q_EMIT received(byte);
}

} // namespace tolvane
