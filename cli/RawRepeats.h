#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>
#include <functional>
#include <memory>

namespace tolvane::raw {
class Scheduler;
class Sending;
} // namespace tolvane::raw

namespace tolvane::cli {

class Handoff;

// The lines of standard input with --repeat: each line sent its times, every interval, one line after
// the other; a line repeated until stopped (times 0) gives way to the next line or the end of input.
// Lives on the owner's thread, and sends there.
class RawRepeats : public QObject
{
    Q_OBJECT

public:
    using Send = std::function<void(const QByteArray &bytes)>;

    // handoff brings the sends from the scheduler's thread to this one; it must outlive this object.
    RawRepeats(raw::Scheduler &scheduler, Handoff &handoff, int times, int intervalMs, Send send,
               QObject *parent = nullptr);
    ~RawRepeats() override;

    void add(QByteArray bytes);
    // No more lines come: finished() once the last line's repeats are done.
    void inputEnded();
    // Ends the repeats at once; nothing is sent after it.
    void stop();
    bool isDone() const;

Q_SIGNALS:
    void finished();

private:
    void next();
    void ended();

    int m_times;
    int m_intervalMs;
    Send m_send;
    std::unique_ptr<raw::Sending> m_sending;
    std::deque<QByteArray> m_waiting;
    bool m_running = false;
    bool m_inputEnded = false;
    bool m_stopped = false;
};

} // namespace tolvane::cli
