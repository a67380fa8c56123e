#pragma once

#include "raw/Rules.h"
#include "raw/Scheduler.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <memory>
#include <vector>

namespace tolvane::raw {

// The automatic answers of one tab or command: each stream's matcher; an answer goes at once, or after
// its delay through the scheduler; while a rule's answer waits for its delay on a stream, more matches
// of that rule there are folded into it, so a rule that matches its own answer can't loop faster than
// its delay. Thread-safe; received() for one stream is called by one thread at a time.
//
// A rule without delay is answered on the thread that called received(), through send, once for each
// match; a delayed one on the scheduler's thread. The destructor cancels every waiting answer and
// waits for one being sent; no send starts after it.
class Answerer
{
public:
    using Send = std::function<bool(quint64 stream, const QByteArray &answer)>;
    Answerer(std::vector<Rule> rules, Scheduler &scheduler, Send send);
    ~Answerer();
    Answerer(const Answerer &) = delete;
    Answerer &operator=(const Answerer &) = delete;

    void received(quint64 stream, QByteArrayView bytes);
    void closed(quint64 stream); // forgets its matcher and cancels its waiting answers
    const std::vector<Rule> &rules() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tolvane::raw
