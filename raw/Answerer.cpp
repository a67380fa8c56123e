#include "raw/Answerer.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace tolvane::raw {

namespace {

// One stream's matcher and the answers waiting for their delay there, one at most per rule.
struct StreamState
{
    explicit StreamState(const std::vector<Rule> *rules) : matcher(rules), waiting(rules->size()) {}
    struct Waiting
    {
        quint64 token = 0; // 0: none waits
        Scheduler::Id job = 0;
    };
    // This mutex guards the matcher and waiting; it is never held while sending.
    std::mutex mutex;
    StreamMatcher matcher;
    std::vector<Waiting> waiting;
    quint64 nextToken = 1;
    bool closed = false;
};

} // namespace

struct Answerer::State
{
    State(std::vector<Rule> rules, Scheduler &scheduler, Send send)
        : rules(std::move(rules)), scheduler(scheduler), send(std::move(send))
    {
    }
    const std::vector<Rule> rules;
    Scheduler &scheduler;
    const Send send;

    // Many streams are fed at once, each by its own thread: finding a stream's state takes the map's
    // lock shared; only a new stream or a closed one takes it alone.
    std::shared_mutex streamsMutex;
    std::unordered_map<quint64, std::shared_ptr<StreamState>> streams;

    // Held by the scheduler's thread while it sends a delayed answer, and by the destructor to end them.
    std::mutex sendMutex;
    bool alive = true;

    std::shared_ptr<StreamState> stream(quint64 id)
    {
        {
            std::shared_lock lock(streamsMutex);
            const auto found = streams.find(id);
            if (found != streams.end())
                return found->second;
        }
        std::unique_lock lock(streamsMutex);
        auto &state = streams[id];
        if (!state)
            state = std::make_shared<StreamState>(&rules);
        return state;
    }
};

Answerer::Answerer(std::vector<Rule> rules, Scheduler &scheduler, Send send)
    : m_state(std::make_shared<State>(std::move(rules), scheduler, std::move(send)))
{
}

Answerer::~Answerer()
{
    {
        std::lock_guard lock(m_state->sendMutex);
        m_state->alive = false;
    }
    std::unordered_map<quint64, std::shared_ptr<StreamState>> streams;
    {
        std::unique_lock lock(m_state->streamsMutex);
        streams.swap(m_state->streams);
    }
    for (auto &[id, stream] : streams) {
        std::lock_guard lock(stream->mutex);
        stream->closed = true;
        for (auto &waiting : stream->waiting) {
            if (waiting.token != 0)
                m_state->scheduler.cancel(waiting.job);
            waiting = {};
        }
    }
}

void Answerer::received(quint64 stream, QByteArrayView bytes)
{
    State &state = *m_state;
    if (state.rules.empty() || bytes.isEmpty())
        return;
    const std::shared_ptr<StreamState> streamState = state.stream(stream);
    std::vector<int> now;
    {
        std::lock_guard lock(streamState->mutex);
        if (streamState->closed)
            return;
        for (const int index : streamState->matcher.feed(bytes)) {
            const Rule &rule = state.rules[index];
            if (rule.delayMs <= 0) {
                now.push_back(index);
                continue;
            }
            auto &waiting = streamState->waiting[index];
            if (waiting.token != 0)
                continue; // folded into the answer that waits
            waiting.token = streamState->nextToken++;
            const quint64 token = waiting.token;
            std::weak_ptr<State> weakState = m_state;
            std::weak_ptr<StreamState> weakStream = streamState;
            waiting.job = state.scheduler.after(std::chrono::milliseconds(rule.delayMs),
                                                [weakState, weakStream, stream, index, token] {
                                                    const auto state = weakState.lock();
                                                    const auto streamState = weakStream.lock();
                                                    if (!state || !streamState)
                                                        return;
                                                    {
                                                        std::lock_guard lock(streamState->mutex);
                                                        auto &waiting = streamState->waiting[index];
                                                        if (streamState->closed || waiting.token != token)
                                                            return;
                                                        // From here on, a new match of the rule waits for an
                                                        // answer of its own.
                                                        waiting = {};
                                                    }
                                                    std::lock_guard lock(state->sendMutex);
                                                    if (state->alive)
                                                        state->send(stream, state->rules[index].answer);
                                                });
        }
    }
    for (const int index : now)
        state.send(stream, state.rules[index].answer);
}

void Answerer::closed(quint64 stream)
{
    std::shared_ptr<StreamState> streamState;
    {
        std::unique_lock lock(m_state->streamsMutex);
        const auto found = m_state->streams.find(stream);
        if (found == m_state->streams.end())
            return;
        streamState = std::move(found->second);
        m_state->streams.erase(found);
    }
    std::lock_guard lock(streamState->mutex);
    streamState->closed = true;
    for (auto &waiting : streamState->waiting) {
        if (waiting.token != 0)
            m_state->scheduler.cancel(waiting.job);
        waiting = {};
    }
}

const std::vector<Rule> &Answerer::rules() const
{
    return m_state->rules;
}

} // namespace tolvane::raw
