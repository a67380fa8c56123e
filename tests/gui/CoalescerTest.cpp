// Requests made from any thread before a run share that run; a requester that outlives its coalescer
// does nothing.

#include "app/Coalescer.h"

#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using tolvane::Coalescer;

class CoalescerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestsBeforeARunShareIt()
    {
        int runs = 0;
        Coalescer coalescer([&] { ++runs; }, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([request = coalescer.requester()] {
                for (int i = 0; i < 1000; ++i)
                    request();
            });
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(runs, 0); // runs happen on the coalescer's own thread, from its event loop
        QTRY_COMPARE(runs, 1);
        coalescer.request();
        QTRY_COMPARE(runs, 2);
        // A run is a posted call: once everything posted so far has been delivered, no other is coming.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(runs, 2);
    }

    void aRequesterOutlivingItsCoalescerDoesNothing()
    {
        int runs = 0;
        std::function<void()> request;
        {
            Coalescer coalescer([&] { ++runs; }, nullptr);
            request = coalescer.requester();
            request(); // posted, then dropped with the coalescer
        }
        request();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(runs, 0);
    }
};

QTEST_MAIN(CoalescerTest)
#include "CoalescerTest.moc"
