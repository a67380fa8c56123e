// The announcer and the browser against a real Avahi daemon (run by with_daemon.sh in namespaces of
// its own), and without one. What they emit is recorded from the discovery's own thread.

#include "discovery/Announcer.h"
#include "discovery/Browser.h"
#include "discovery/FoundServer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tolvane::discovery;

namespace {

// Bounds each wait. A wait ends as soon as its condition holds, so only a failing test spends all
// 20 seconds.
constexpr auto Deadline = std::chrono::seconds(20);

// What a browser and announcers said, as texts: "found NAME ADDRESS PORT tls=N proto=N HOST", "lost NAME",
// "settled", "off noDaemon=N", "announced NAME".
class Events
{
public:
    // Runs on whichever thread emits the signal, while the test's thread sits in waitFor. The
    // event is appended under the lock, so a waiter can't miss it between testing its condition
    // and going to sleep.
    void add(const QString &event)
    {
        std::lock_guard lock(m_mutex);
        m_events << event;
        m_changed.notify_all();
    }
    // The condition is tested against everything recorded so far, so an event that came before the
    // call counts too. It runs with the mutex held: calling all(), text() or add() on the same
    // object from inside it would deadlock. At the deadline the result is whatever the condition
    // says then.
    bool waitFor(const std::function<bool(const QStringList &)> &done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, Deadline, [&] { return done(m_events); });
    }
    // Matches a whole text. "found" lines end with the host, so tests compare those by prefix
    // through startsWithAny.
    bool waitFor(const QString &event)
    {
        return waitFor([&](const QStringList &events) { return events.contains(event); });
    }
    // Hands out a copy, because the list may grow on the other thread as soon as the lock is
    // released.
    QStringList all() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    QString text() const { return all().join(QStringLiteral(" | ")); }

    void watch(Browser &browser)
    {
        // Direct, so the lambda runs in the emitting thread. The test's thread blocks on a
        // condition variable and runs no event loop, so a queued call would not be delivered while
        // it waits. The lambdas hold this object's address, which is why tests declare Events
        // before what it watches.
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            &browser, &Browser::found, &browser,
            [this](const FoundServer &s) {
                add(QStringLiteral("found %1 %2 %3 tls=%4 proto=%5 %6")
                        .arg(s.name, s.address)
                        .arg(s.port)
                        .arg(int(s.encrypted))
                        .arg(s.protocol)
                        .arg(s.host));
            },
            direct);
        QObject::connect(
            &browser, &Browser::lost, &browser, [this](const QString &name) { add("lost " + name); }, direct);
        QObject::connect(
            &browser, &Browser::settled, &browser, [this] { add("settled"); }, direct);
        QObject::connect(
            &browser, &Browser::unavailable, &browser,
            [this](bool noDaemon, const QString &) {
                // The browser and an announcer write the same text here, so a test watching both
                // can only count them.
                add(QStringLiteral("off noDaemon=%1").arg(int(noDaemon)));
            },
            direct);
    }
    void watch(Announcer &announcer)
    {
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            &announcer, &Announcer::announced, &announcer,
            [this](const QString &name) { add("announced " + name); }, direct);
        QObject::connect(
            &announcer, &Announcer::unavailable, &announcer,
            [this](bool noDaemon, const QString &) {
                add(QStringLiteral("off noDaemon=%1").arg(int(noDaemon)));
            },
            direct);
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QStringList m_events;
};

// A name of this test's own, so that runs side by side never meet.
QString uniqueName(const char *what)
{
    // With process id 4242, "plain" gives "plain 4242". Within one process the same word gives the
    // same name again, so each test picks its own word.
    return QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(::getpid());
}

bool startsWithAny(const QStringList &events, const QString &start)
{
    for (const QString &e : events)
        if (e.startsWith(start))
            return true;
    return false;
}

// One of the daemon's own tools, publishing until it goes. Spawned rather than forked (QProcess): a
// thread sanitizer can't follow a fork of a process with threads.
class Publisher
{
public:
    explicit Publisher(std::vector<std::string> arguments)
    {
        // The pointers lead into the strings of arguments, which is taken by value and lives until
        // the spawn has returned. The list has to end with a null pointer.
        std::vector<char *> argv;
        for (std::string &a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failure the id is set to -1 so that the destructor leaves it alone: kill with -1
        // would signal every process this one may signal.
        if (::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~Publisher()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would kill and reap the same process id a second time, when it might already belong
    // to another process.
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

private:
    pid_t m_pid = -1;
};

} // namespace

TEST(WithDaemon, AnnouncedServersAreFoundWithTheirTxtAndLostWhenWithdrawn)
{
    Events events;
    Browser browser;
    events.watch(browser);
    browser.start();
    ASSERT_TRUE(events.waitFor("settled")) << events.text().toStdString();

    for (const bool encrypted : {false, true}) {
        const QString name = uniqueName(encrypted ? "encrypted" : "plain");
        const quint16 port = encrypted ? 20002 : 20001;
        Announcer announcer;
        events.watch(announcer);
        announcer.publish({name, port, encrypted, {}});
        ASSERT_TRUE(events.waitFor("announced " + name)) << events.text().toStdString();
        // The prefix stops before the host, which depends on the machine. The plain round expects
        // port 20001 with tls=0 proto=1, the encrypted one port 20002 with tls=1 proto=2.
        const QString found = QStringLiteral("found %1 127.0.0.1 %2 tls=%3 proto=%4 ")
                                  .arg(name)
                                  .arg(port)
                                  .arg(int(encrypted))
                                  .arg(encrypted ? 2 : 1);
        ASSERT_TRUE(events.waitFor([&](const QStringList &e) { return startsWithAny(e, found); }))
            << events.text().toStdString();
        // Withdrawn while the announcer still exists, so the loss comes from this call and not
        // from its destructor.
        announcer.withdraw();
        ASSERT_TRUE(events.waitFor("lost " + name)) << events.text().toStdString();
    }
}

TEST(WithDaemon, TheSameNameTwiceGetsTheDaemonsAlternative)
{
    Events events;
    Browser browser;
    events.watch(browser);
    browser.start();
    const QString name = uniqueName("twice");
    Announcer first;
    Announcer second;
    events.watch(first);
    events.watch(second);
    first.publish({name, 20003, false, {}});
    ASSERT_TRUE(events.waitFor("announced " + name)) << events.text().toStdString();
    // Published only once the first is announced, so it is settled which of the two holds the
    // plain name and which gets " #2".
    second.publish({name, 20004, false, {}});
    ASSERT_TRUE(events.waitFor("announced " + name + " #2")) << events.text().toStdString();
    ASSERT_TRUE(events.waitFor([&](const QStringList &e) {
        return startsWithAny(e, "found " + name + " 127.0.0.1 20003 ") &&
               startsWithAny(e, "found " + name + " #2 127.0.0.1 20004 ");
    })) << events.text().toStdString();
}

TEST(WithDaemon, AnAnnouncerThatGoesSaysGoodbye)
{
    Events events;
    Browser browser;
    events.watch(browser);
    browser.start();
    const QString name = uniqueName("goodbye");
    {
        // Not watched: the browser's events are enough here. The end of this block destroys it
        // with no withdraw(), and that alone has to produce the "lost" below.
        Announcer announcer;
        announcer.publish({name, 20005, false, {}});
        ASSERT_TRUE(events.waitFor([&](const QStringList &e) {
            return startsWithAny(e, "found " + name + " ");
        })) << events.text().toStdString();
    }
    EXPECT_TRUE(events.waitFor("lost " + name)) << events.text().toStdString();
}

// A service announced over IPv4 whose host has IPv6 addresses alone (as avahi-publish makes it).
TEST(WithDaemon, AHostWithIPv6AddressesAloneIsFoundByOne)
{
    Events events;
    Browser browser;
    events.watch(browser);
    browser.start();
    const std::string host = "six-" + std::to_string(::getpid()) + ".local";
    const QString name = uniqueName("six");
    const Publisher address({"avahi-publish-address", "-R", host, "fd00::17"});
    // No TXT entries are given, so the server is expected with tls=0 proto=0, where an Announcer's
    // plain one has proto=1. Being declared last, the service is killed before the address it
    // points to.
    const Publisher service({"avahi-publish-service", "-H", host, name.toStdString(), ServiceType, "20007"});
    EXPECT_TRUE(events.waitFor([&](const QStringList &e) {
        return startsWithAny(e, "found " + name + " fd00::17 20007 tls=0 proto=0 " +
                                    QString::fromStdString(host));
    })) << events.text().toStdString();
}

TEST(NoDaemon, DiscoveryIsOffOnceAndNothingElseHappens)
{
    Events events;
    {
        Browser browser;
        Announcer announcer;
        events.watch(browser);
        events.watch(announcer);
        browser.start();
        announcer.publish({uniqueName("alone"), 20006, false, {}});
        // Two, one from the browser and one from the announcer, whichever comes first.
        ASSERT_TRUE(events.waitFor([](const QStringList &e) { return e.count("off noDaemon=1") == 2; }))
            << events.text().toStdString();
        // Once each: a second start, a withdrawal, say nothing more.
        announcer.publish({uniqueName("alone again"), 20006, true, {}});
        announcer.withdraw();
    }
    // Gone: nothing more can come.
    EXPECT_EQ(events.all(), QStringList({"off noDaemon=1", "off noDaemon=1"}));
}

int main(int argc, char **argv)
{
    // Signals of objects of the main thread, emitted from the discovery's: Qt wants an application.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
