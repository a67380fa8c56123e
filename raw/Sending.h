#pragma once

#include "raw/Scheduler.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tolvane::raw {

// Repeats and sequences of one tab or command, on the scheduler's thread. One runs at a time: a new
// repeat or sequence ends the one running (finished(true) for it). Progress and Finished are called on
// the scheduler's thread, except the finished(true) of a stop (or of a new repeat or sequence) and the
// finished(false) of an empty sequence, which come from the caller's. They may call stop(), repeat()
// and sequence(); Send must not. Repeats are at least 1 ms apart.
class Sending
{
public:
    using Send = std::function<bool(const QByteArray &bytes)>; // false: nothing to send to, stop
    using Progress = std::function<void(int sent, int total)>; // total 0: until stopped
    using Finished = std::function<void(bool stopped)>;        // stopped: ended before its last send
    Sending(Scheduler &scheduler, Send send, Progress progress, Finished finished);
    ~Sending(); // stops without calling finished, and waits for a send under way
    Sending(const Sending &) = delete;
    Sending &operator=(const Sending &) = delete;

    // times 0: until stop(); the first goes at once.
    void repeat(QByteArray bytes, int intervalMs, int times);
    // Each item after its delay (the first after its own delay too).
    void sequence(std::vector<std::pair<QByteArray, int>> items);
    void stop(); // ends either at once; no send after it returns
    bool isRunning() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tolvane::raw
