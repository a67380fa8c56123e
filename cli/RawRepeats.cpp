#include "cli/RawRepeats.h"

#include "cli/Handoff.h"
#include "raw/Sending.h"

namespace tolvane::cli {

RawRepeats::RawRepeats(raw::Scheduler &scheduler, Handoff &handoff, int times, int intervalMs, Send send,
                       QObject *parent)
    : QObject(parent), m_times(times), m_intervalMs(intervalMs), m_send(std::move(send))
{
    // The scheduler's thread hands each send and the end to this thread, in the order they happened.
    // A stop's end comes from this thread itself, and is handed over all the same, after the sends.
    m_sending = std::make_unique<raw::Sending>(
        scheduler,
        [this, &handoff](const QByteArray &bytes) {
            // A copy of its own: the repeat's bytes stay shared with the scheduler's thread.
            handoff.post([this, bytes = QByteArray(bytes.constData(), bytes.size())] {
                if (!m_stopped)
                    m_send(bytes);
            });
            return true;
        },
        [](int, int) {}, [this, &handoff](bool) { handoff.post([this] { ended(); }); });
}

RawRepeats::~RawRepeats()
{
    m_stopped = true;
    m_sending.reset();
}

void RawRepeats::add(QByteArray bytes)
{
    if (m_stopped)
        return;
    m_waiting.push_back(std::move(bytes));
    if (!m_running)
        next();
    else if (m_times == 0)
        m_sending->stop();
}

void RawRepeats::inputEnded()
{
    m_inputEnded = true;
    if (m_running && m_times == 0)
        m_sending->stop();
    else if (isDone())
        Q_EMIT finished();
}

void RawRepeats::stop()
{
    m_stopped = true;
    m_waiting.clear();
    m_sending->stop();
}

bool RawRepeats::isDone() const
{
    return !m_running && m_waiting.empty();
}

void RawRepeats::next()
{
    if (m_stopped || m_waiting.empty())
        return;
    m_running = true;
    QByteArray bytes = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_sending->repeat(std::move(bytes), m_intervalMs, m_times);
}

void RawRepeats::ended()
{
    m_running = false;
    if (m_stopped)
        return;
    next();
    if (m_inputEnded && isDone())
        Q_EMIT finished();
}

} // namespace tolvane::cli
