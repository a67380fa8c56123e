#include "raw/Sending.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace tolvane::raw {

struct Sending::State
{
    State(Scheduler &scheduler, Send send, Progress progress, Finished finished)
        : scheduler(scheduler), send(std::move(send)), progress(std::move(progress)),
          finished(std::move(finished))
    {
    }
    Scheduler &scheduler;
    const Send send;
    const Progress progress;
    const Finished finished;

    // This mutex guards everything below; a job holds it while it sends and reports, so a stop made
    // elsewhere waits for a send under way and none starts after it. A report that calls stop(),
    // repeat() or sequence() runs on the thread that holds it already (owner), and doesn't take it again.
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};

    std::atomic<bool> running{false};
    quint64 generation = 0; // of the repeat or sequence running; its jobs carry it
    Scheduler::Id job = 0;
    std::chrono::steady_clock::time_point due;
    int sent = 0;
    // A repeat: bytes every interval, times of them (0: until stopped).
    bool isSequence = false;
    QByteArray bytes;
    std::chrono::milliseconds interval{0};
    int times = 0;
    // A sequence.
    std::vector<std::pair<QByteArray, int>> items;
};

namespace {

// The state's lock, unless this thread holds it already (a report calling back into Sending).
class Hold
{
public:
    explicit Hold(Sending::State &state)
        : m_state(state), m_mine(state.owner.load() != std::this_thread::get_id())
    {
        if (m_mine) {
            m_state.mutex.lock();
            m_state.owner = std::this_thread::get_id();
        }
    }
    ~Hold()
    {
        if (m_mine) {
            m_state.owner = std::thread::id();
            m_state.mutex.unlock();
        }
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    Sending::State &m_state;
    bool m_mine;
};

void schedule(const std::shared_ptr<Sending::State> &state);

// Ends what runs (state held); reports finished(stopped) when something ran and report is set.
void end(Sending::State &state, bool report)
{
    if (!state.running.load())
        return;
    ++state.generation;
    state.running = false;
    state.scheduler.cancel(state.job);
    state.job = 0;
    state.items.clear();
    state.bytes.clear();
    if (report && state.finished)
        state.finished(true);
}

void step(const std::weak_ptr<Sending::State> &weak, quint64 generation)
{
    const auto state = weak.lock();
    if (!state)
        return;
    Hold hold(*state);
    if (state->generation != generation || !state->running)
        return;
    state->job = 0;
    const int total = state->isSequence ? int(state->items.size()) : state->times;
    const QByteArray &bytes = state->isSequence ? state->items[state->sent].first : state->bytes;
    if (!state->send(bytes)) {
        end(*state, true);
        return;
    }
    ++state->sent;
    const int sent = state->sent;
    if (total > 0 && sent >= total) {
        ++state->generation;
        state->running = false;
        state->items.clear();
        state->bytes.clear();
        if (state->progress)
            state->progress(sent, total);
        if (state->finished)
            state->finished(false);
        return;
    }
    const auto wait = state->isSequence ? std::chrono::milliseconds(std::max(0, state->items[sent].second))
                                        : state->interval;
    // The next is due a whole wait after this one was, unless sending took longer than that.
    state->due = std::max(state->due + wait, std::chrono::steady_clock::now());
    schedule(state);
    if (state->progress)
        state->progress(sent, total);
}

void schedule(const std::shared_ptr<Sending::State> &state)
{
    std::weak_ptr<Sending::State> weak = state;
    const quint64 generation = state->generation;
    state->job = state->scheduler.at(state->due, [weak, generation] { step(weak, generation); });
}

} // namespace

Sending::Sending(Scheduler &scheduler, Send send, Progress progress, Finished finished)
    : m_state(std::make_shared<State>(scheduler, std::move(send), std::move(progress), std::move(finished)))
{
}

Sending::~Sending()
{
    Hold hold(*m_state);
    end(*m_state, false);
}

void Sending::repeat(QByteArray bytes, int intervalMs, int times)
{
    Hold hold(*m_state);
    end(*m_state, true);
    State &state = *m_state;
    ++state.generation;
    state.running = true;
    state.isSequence = false;
    state.bytes = std::move(bytes);
    // At least a millisecond apart: a repeat without end must leave the scheduler's thread to others.
    state.interval = std::chrono::milliseconds(std::max(1, intervalMs));
    state.times = std::max(0, times);
    state.sent = 0;
    state.due = std::chrono::steady_clock::now();
    schedule(m_state);
}

void Sending::sequence(std::vector<std::pair<QByteArray, int>> items)
{
    Hold hold(*m_state);
    end(*m_state, true);
    State &state = *m_state;
    if (items.empty()) {
        if (state.finished)
            state.finished(false);
        return;
    }
    ++state.generation;
    state.running = true;
    state.isSequence = true;
    state.items = std::move(items);
    state.sent = 0;
    state.due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, state.items.front().second));
    schedule(m_state);
}

void Sending::stop()
{
    Hold hold(*m_state);
    end(*m_state, true);
}

bool Sending::isRunning() const
{
    return m_state->running.load();
}

} // namespace tolvane::raw
