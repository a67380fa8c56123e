// Many clients come, chat and go, round after round: the server's threads and memory come back to
// where they were, and clients that stay connected miss no line.

#include "ServerWatch.h"

#include <gtest/gtest.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool UnderSanitizer = true;
#else
constexpr bool UnderSanitizer = false;
#endif
#else
constexpr bool UnderSanitizer = false;
#endif

TEST(Soak, ClientsComeAndGoWithoutLeavingAnythingBehind)
{
    const int Rounds = qEnvironmentVariableIntValue("TOLVANE_SOAK_ROUNDS") > 0 ? qEnvironmentVariableIntValue("TOLVANE_SOAK_ROUNDS") : 20;
    constexpr int ClientsPerRound = 1000;
    constexpr int TalkersPerRound = 5;
    ServerWatch watch;
    RawPeer stayA = watch.join("127.0.0.2"), stayB = watch.join("127.0.0.3");

    int probed = 0;
    long baselineThreads = 0;
    long baselineRss = 0;
    for (int round = 0; round < Rounds; ++round) {
        std::vector<RawPeer> clients;
        clients.reserve(ClientsPerRound);
        for (int i = 0; i < ClientsPerRound; ++i) {
            clients.push_back(RawPeer::connect(watch.server.port()));
            ASSERT_TRUE(clients.back().isValid());
        }
        ASSERT_TRUE(watch.waitFor("open 127.0.0.1", (round + 1) * ClientsPerRound, 60s));
        for (int t = 0; t < TalkersPerRound; ++t)
            clients[size_t(t * 97)].sendLine("r" + QByteArray::number(round) + "t" + QByteArray::number(t));
        // Those who stayed get every line, in each talker's order.
        QByteArrayList gotA, gotB;
        for (int t = 0; t < TalkersPerRound; ++t) {
            gotA << stayA.receiveLine(20s);
            gotB << stayB.receiveLine(20s);
        }
        std::sort(gotA.begin(), gotA.end());
        std::sort(gotB.begin(), gotB.end());
        QByteArrayList expected;
        for (int t = 0; t < TalkersPerRound; ++t)
            expected << "127.0.0.1r" + QByteArray::number(round) + "t" + QByteArray::number(t);
        ASSERT_EQ(gotA, expected) << "round " << round;
        ASSERT_EQ(gotB, expected) << "round " << round;
        clients.clear();
        ASSERT_TRUE(watch.waitFor("close 127.0.0.1", (round + 1) * ClientsPerRound, 60s));
        stayA.sendLine("tick");
        ASSERT_EQ(stayA.receiveLine(20s), "127.0.0.2tick");
        ASSERT_EQ(stayB.receiveLine(20s), "127.0.0.2tick");
        // Threads that ended are joined when the next connection comes; a probe makes sure, until the
        // last of them has finished leaving.
        long threads = 0;
        for (int probes = 0; probes < 200; ++probes) {
            RawPeer probe = watch.join("127.0.0.4");
            probe.close();
            ASSERT_TRUE(watch.waitFor("close 127.0.0.4", ++probed));
            std::this_thread::sleep_for(20ms);
            threads = procStatus("Threads");
            if (round <= 1 || threads <= baselineThreads + 1)
                break;
        }
        const long rss = procStatus("VmRSS");
        if (round == 1) {
            baselineThreads = threads;
            baselineRss = rss;
        } else if (round > 1) {
            EXPECT_LE(threads, baselineThreads + 1) << "round " << round;
            // Sanitizer runtimes keep freed memory in quarantine and shadow; only a plain build says
            // something about ours.
            if (!UnderSanitizer)
                EXPECT_LE(rss, baselineRss + 32 * 1024) << "kB, round " << round;
        }
    }
    EXPECT_EQ(watch.server.peerAddresses().size(), 2);
}
