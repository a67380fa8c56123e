#include "raw/Sending.h"
#include "raw/Scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

using namespace tolvane::raw;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A Sending with what it sent and reported, and waits for it with a bound only a hang reaches.
class Trial
{
public:
    Scheduler scheduler;
    // Before the Sending: its destructor waits for a send under way, which uses them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QByteArray> sends;
    std::vector<std::pair<int, int>> progress;
    std::vector<bool> finished;
    std::function<bool(int sent)> accept = [](int) { return true; }; // before the send counts
    std::function<void(int sent)> onProgress = [](int) {};
    Sending sending{scheduler,
                    [this](const QByteArray &bytes) {
                        std::unique_lock lock(mutex);
                        if (!accept(int(sends.size())))
                            return false;
                        sends.push_back(bytes);
                        lock.unlock();
                        changed.notify_all();
                        return true;
                    },
                    [this](int sent, int total) {
                        {
                            std::lock_guard lock(mutex);
                            progress.emplace_back(sent, total);
                        }
                        changed.notify_all();
                        onProgress(sent);
                    },
                    [this](bool stopped) {
                        {
                            std::lock_guard lock(mutex);
                            finished.push_back(stopped);
                        }
                        changed.notify_all();
                    }};

    template <typename P> bool waitFor(P &&done)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, done);
    }
    size_t sendCount()
    {
        std::lock_guard lock(mutex);
        return sends.size();
    }
    // Waits until the scheduler has run every job due before when (it runs them in time order).
    void runUntil(Clock::time_point when)
    {
        std::mutex m;
        std::condition_variable cv;
        bool ran = false;
        scheduler.at(when, [&] {
            // Notified under the lock: the waiter ends m and cv as soon as it sees ran.
            std::lock_guard lock(m);
            ran = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ran; }));
    }
};

} // namespace

TEST(Sending, ARepeatSendsItsCountThenFinishes)
{
    Trial t;
    t.sending.repeat("ping\r\n", 1, 5);
    ASSERT_TRUE(t.waitFor([&] { return !t.finished.empty(); }));
    EXPECT_FALSE(t.sending.isRunning());
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.sends, std::vector<QByteArray>(5, "ping\r\n"));
    EXPECT_EQ(t.progress, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    EXPECT_EQ(t.finished, std::vector<bool>{false});
}

TEST(Sending, AStopEndsARepeatAndNothingIsSentAfterIt)
{
    Trial t;
    t.sending.repeat("x", 1, 0);
    ASSERT_TRUE(t.waitFor([&] { return t.sends.size() >= 3; }));
    t.sending.stop();
    const size_t sent = t.sendCount();
    EXPECT_FALSE(t.sending.isRunning());
    // Any next one would have been due by then.
    t.runUntil(Clock::now() + 20ms);
    EXPECT_EQ(t.sendCount(), sent);
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.finished, std::vector<bool>{true});
    for (const auto &[done, total] : t.progress)
        EXPECT_EQ(total, 0);
}

TEST(Sending, NothingToSendToEndsIt)
{
    Trial t;
    t.accept = [](int sent) { return sent < 2; };
    t.sending.repeat("x", 1, 10);
    ASSERT_TRUE(t.waitFor([&] { return !t.finished.empty(); }));
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.sends.size(), 2u);
    EXPECT_EQ(t.finished, std::vector<bool>{true});
}

TEST(Sending, ASequenceSendsEachItemInOrderAfterItsDelay)
{
    Trial t;
    const auto start = Clock::now();
    t.sending.sequence({{"a", 0}, {"b", 15}, {"c", 0}, {"d", 5}});
    ASSERT_TRUE(t.waitFor([&] { return !t.finished.empty(); }));
    EXPECT_GE(Clock::now() - start, 20ms) << "the delays add up";
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.sends, (std::vector<QByteArray>{"a", "b", "c", "d"}));
    EXPECT_EQ(t.progress.back(), std::make_pair(4, 4));
    EXPECT_EQ(t.finished, std::vector<bool>{false});
}

TEST(Sending, AReportMayStopItOrStartAnother)
{
    Trial t;
    t.onProgress = [&](int sent) {
        if (sent == 2)
            t.sending.stop();
    };
    t.sending.repeat("x", 1, 0);
    ASSERT_TRUE(t.waitFor([&] { return !t.finished.empty(); }));
    t.runUntil(Clock::now() + 20ms);
    {
        std::lock_guard lock(t.mutex);
        EXPECT_EQ(t.sends.size(), 2u);
        EXPECT_EQ(t.finished, std::vector<bool>{true});
    }

    // A new one while another runs ends the old one first.
    t.onProgress = [](int) {};
    t.sending.sequence({{"late", 60000}});
    t.sending.repeat("y", 1, 1);
    ASSERT_TRUE(t.waitFor([&] { return t.finished.size() == 3; }));
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.finished, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(t.sends.back(), "y");
}
