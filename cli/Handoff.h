#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

namespace tolvane::cli {

// Work handed from other threads (the scheduler's, an engine's) to the owner's event loop, run there in
// the order it was handed over. The jobs wait in a queue of this object's own under its mutex, and an
// eventfd wakes the loop; so the hand-over is ordered by a lock any checker sees, and it never waits for
// the loop.
class Handoff : public QObject
{
    Q_OBJECT

public:
    explicit Handoff(QObject *parent = nullptr);
    // Jobs not yet run are dropped. Nothing may post once it has begun.
    ~Handoff() override;

    // Any thread.
    void post(std::function<void()> job);

private:
    void run();

    int m_fd;
    QSocketNotifier *m_notifier;
    // This mutex guards m_jobs.
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
};

} // namespace tolvane::cli
