/*
 * Checks that scheduled jobs run in time order and that answers to matched bytes go out at once or
 * after their delay. The Answerer tests give an answerer rules and a send callback, then feed it
 * through received() and closed(). Without a delay the callback runs inside received(); with one
 * it runs later on another thread, so what it notes goes through Record's lock. Gate holds the
 * scheduler's thread while a test sets up its situation, and once it is open runUntil waits for
 * the jobs due up to a given moment. The scheduler is declared before the gates and answerers that
 * use it, so it outlives them.
 */
#include "raw/Answerer.h"
#include "raw/Scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tolvane::raw;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the jobs and answers of a test did, and a wait for it with a bound only a hang reaches.
class Record
{
public:
    // The change runs with the lock held and the mutex is not recursive, so it must not call back
    // into the same record.
    template <typename F> void update(F &&change)
    {
        // Notified under the lock: a waiter may end the record as soon as it sees the change.
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }
    // The condition is evaluated under the lock, so it may read what update() changes. The result
    // is false if it still doesn't hold after 60 seconds.
    template <typename P> bool waitFor(P &&done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, done);
    }
    // Plain auto as the return type makes this hand back a copy, which stays valid once the lock
    // is released.
    template <typename F> auto read(F &&get)
    {
        std::lock_guard lock(m_mutex);
        return get();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Holds the scheduler's thread in a job until opened, so what the test does meanwhile can't race it.
class Gate
{
public:
    explicit Gate(Scheduler &scheduler) : m_state(std::make_shared<State>())
    {
        // The job holds its own reference to the state: the gate's destructor opens it but doesn't
        // wait for the job to wake, so the mutex must be able to outlive the gate.
        scheduler.at(Clock::now(), [state = m_state] {
            std::unique_lock lock(state->mutex);
            state->opened.wait(lock, [&] { return state->isOpen; });
        });
    }
    // Opening here too means a test that leaves its scope early doesn't leave the scheduler's
    // thread blocked.
    ~Gate() { open(); }
    void open()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->isOpen = true;
        m_state->opened.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool isOpen = false;
    };
    std::shared_ptr<State> m_state;
};

// Waits until the scheduler has run every job due before `when` (it runs them in time order).
void runUntil(Scheduler &scheduler, Clock::time_point when)
{
    Record record;
    bool ran = false;
    scheduler.at(when, [&] { record.update([&] { ran = true; }); });
    ASSERT_TRUE(record.waitFor([&] { return ran; }));
}

std::vector<Rule> rulesOf(const QString &text)
{
    RulesParse parse = parseRules(text);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(parse.error.isEmpty()) << parse.error.toStdString();
    return parse.rules;
}

struct Sent
{
    quint64 stream;
    QByteArray answer;
    std::thread::id thread;
    Clock::time_point time;
};

} // namespace

TEST(Scheduler, RunsJobsInTimeOrderAndNeverACancelledOne)
{
    Scheduler scheduler;
    Record record;
    std::vector<int> ran;
    // The number is copied into the job, since the parameter is gone by the time the job runs; the
    // record and the list are shared by reference.
    auto job = [&](int n) { return [&, n] { record.update([&] { ran.push_back(n); }); }; };
    const auto now = Clock::now();
    {
        // With the thread held, all the jobs are queued before the first of them can run, so the
        // order seen comes from their due times and not from how fast they were given.
        Gate gate(scheduler);
        scheduler.at(now + 30ms, job(3));
        scheduler.at(now + 10ms, job(1));
        const Scheduler::Id cancelled = scheduler.at(now + 20ms, job(2));
        scheduler.at(now + 10ms, job(11)); // due with 1, given after it
        scheduler.after(0ms, job(0));
        scheduler.cancel(cancelled);
        gate.open();
        runUntil(scheduler, now + 40ms);
    }
    // 1 and 11 share a due time and run in the order given; 2 was cancelled while it waited.
    EXPECT_EQ(record.read([&] { return ran; }), (std::vector<int>{0, 1, 11, 3}));

    // A job far ahead doesn't hold the destructor up, and never runs.
    bool far = false;
    {
        Scheduler later;
        later.after(std::chrono::hours(1), [&] { far = true; });
    }
    EXPECT_FALSE(far);
}

TEST(Answerer, AnAnswerWithoutDelayGoesAtOnceOnTheCallersThreadOncePerMatch)
{
    Scheduler scheduler;
    std::vector<Sent> sent; // only this thread sends
    // The fields of a rule are split by real tabs, while the doubled backslashes reach the parser
    // as escapes. There is no fourth field here, which is where the other tests put the delay in
    // milliseconds.
    Answerer answerer(rulesOf(QStringLiteral("contains\tPING\\r\\n\t+PONG\\r\\n")), scheduler,
                      [&](quint64 stream, const QByteArray &answer) {
                          sent.push_back({stream, answer, std::this_thread::get_id(), Clock::now()});
                          return true;
                      });
    answerer.received(1, "PING\r\nPI");
    answerer.received(2, "NG\r\n"); // another stream's bytes don't finish stream 1's needle
    ASSERT_EQ(sent.size(), 1u);
    // This completes the PI left over from the first call and brings one whole needle more, so two
    // answers are added to the first.
    answerer.received(1, "NG\r\nPING\r\n");
    ASSERT_EQ(sent.size(), 3u);
    for (const Sent &s : sent) {
        EXPECT_EQ(s.stream, 1u);
        EXPECT_EQ(s.answer, "+PONG\r\n");
        EXPECT_EQ(s.thread, std::this_thread::get_id());
    }
    // Closing stream 1 must leave stream 2 able to match.
    answerer.closed(1);
    answerer.received(2, "PING\r\n");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back().stream, 2u);
}

TEST(Answerer, MatchesWhileAnAnswerWaitsAreFoldedIntoItSoItsOwnAnswerLoopsNoFasterThanItsDelay)
{
    constexpr auto delay = 50ms;
    Scheduler scheduler;
    Record record;
    std::vector<Sent> sent;
    bool echo = false; // the peer sends back what it gets, as long as it is connected
    // The callback is built before the answerer exists, so it reaches it through this pointer,
    // which is set before any bytes are fed.
    Answerer *self = nullptr;
    Answerer answerer(rulesOf(QStringLiteral("contains\tping\tping!\t50")), scheduler,
                      [&](quint64 stream, const QByteArray &answer) {
                          bool again = false;
                          record.update([&] {
                              sent.push_back({stream, answer, std::this_thread::get_id(), Clock::now()});
                              again = echo;
                          });
                          // Done after update() has returned, so the record's lock isn't held
                          // while the answerer works.
                          if (again)
                              self->received(stream, answer);
                          return true;
                      });
    self = &answerer;

    // Matches on two streams while their answers can't go yet: one answer each.
    {
        Gate gate(scheduler);
        for (int i = 0; i < 10; ++i)
            answerer.received(1, "ping");
        answerer.received(2, "ping ping ping");
        // Taken after the last bytes went in, so both 50 ms waits end before this moment.
        const auto after = Clock::now() + delay + 1ms;
        gate.open();
        runUntil(scheduler, after);
    }
    record.read([&] {
        // Ten separate matches on stream 1 and three within one chunk on stream 2 give one answer
        // per stream. Which of the two goes first is left open.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_NE(sent[0].stream, sent[1].stream);
        EXPECT_EQ(sent[0].answer, "ping!");
        EXPECT_NE(sent[0].thread, std::this_thread::get_id());
    });

    // The answer matches its own rule: it keeps coming back, one per delay.
    record.update([&] {
        sent.clear();
        echo = true;
    });
    answerer.received(1, "ping");
    // Each "ping!" sent back contains "ping" and so starts the next wait. Four answers give at
    // least three gaps to measure.
    ASSERT_TRUE(record.waitFor([&] { return sent.size() >= 4; }));
    // Switched off before the close, so that an answer sent from here on isn't fed back into the
    // closed stream.
    record.update([&] { echo = false; });
    answerer.closed(1);
    record.read([&] {
        for (size_t i = 1; i < sent.size(); ++i)
            EXPECT_GE(sent[i].time - sent[i - 1].time, delay) << i;
    });
}

TEST(Answerer, AClosedStreamsWaitingAnswersAreCancelled)
{
    Scheduler scheduler;
    Record record;
    int sent = 0;
    auto send = [&](quint64, const QByteArray &) {
        record.update([&] { ++sent; });
        return true;
    };
    const std::vector<Rule> rules = rulesOf(QStringLiteral("contains\tx\ty\t20"));
    {
        Gate gate(scheduler);
        Answerer answerer(rules, scheduler, send);
        answerer.received(1, "x");
        answerer.received(2, "x");
        answerer.closed(1);
        {
            // Destroying an answerer has to drop its waiting answers as well, because the
            // scheduler lives on and would otherwise call into a dead object.
            Answerer gone(rules, scheduler, send);
            gone.received(3, "x");
        }
        // One millisecond past the rule's delay of 20 ms, so an answer that was wrongly kept would
        // have been sent by then.
        const auto after = Clock::now() + 21ms;
        gate.open();
        runUntil(scheduler, after);
    }
    EXPECT_EQ(record.read([&] { return sent; }), 1) << "only stream 2's";
}

TEST(Answerer, ManyStreamsFedAtOnceAreEachAnsweredForEachRequest)
{
    constexpr int streams = 8, requests = 2000;
    Scheduler scheduler;
    // Stream numbers start at 1, so one element more is needed and index 0 stays unused. The
    // counts are atomic because the callback runs on several threads at once.
    std::vector<std::atomic<int>> answers(streams + 1), regexAnswers(streams + 1);
    // The third rule has a delay, so its matches may be folded together and their number isn't
    // fixed; its answer is the byte 01, which the callback doesn't count.
    Answerer answerer(rulesOf(QStringLiteral("contains\tGET /\\r\\n\tOK\\r\\n\n"
                                             "regex\tG.T /\\s\tR\n"
                                             "hex\t00\thex:01\t1")),
                      scheduler, [&](quint64 stream, const QByteArray &answer) {
                          if (answer == "OK\r\n")
                              answers[stream].fetch_add(1);
                          else if (answer == "R")
                              regexAnswers[stream].fetch_add(1);
                          return true;
                      });
    std::vector<std::thread> peers;
    for (int s = 1; s <= streams; ++s) {
        peers.emplace_back([&, s] {
            for (int i = 0; i < requests; ++i) {
                answerer.received(quint64(s), "GET ");
                // The request is cut after the blank, so the text and the regex rule both have to
                // match across two calls. The length of 4 keeps the zero byte, which the hex rule
                // looks for.
                answerer.received(quint64(s), QByteArray("/\r\n\0", 4));
            }
            answerer.closed(quint64(s));
        });
    }
    for (auto &peer : peers)
        peer.join();
    for (int s = 1; s <= streams; ++s) {
        EXPECT_EQ(answers[s].load(), requests) << s;
        EXPECT_EQ(regexAnswers[s].load(), requests) << s;
    }
}
