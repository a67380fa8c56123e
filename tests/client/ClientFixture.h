#pragma once

// A TcpClient against a raw loopback server, with every signal it emits written down in order as the
// window would receive it (queued from the client's threads, through this thread's event loop).

#include "client/TcpClient.h"
#include "support/RawPeer.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QMetaEnum>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

using Events = std::vector<std::string>;

inline void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "client_tests";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Runs this thread's event loop until done() or the time is up; says whether done() came true.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

// Runs the event loop for a while, so that anything already under way arrives.
inline void settle(std::chrono::milliseconds time = 200ms)
{
    waitUntil([] { return false; }, time);
}

inline std::string modeTag(tolvane::WorkMode mode)
{
    return mode == tolvane::WorkMode::Read ? "r" : "w";
}

class Recorder : public QObject
{
public:
    explicit Recorder(tolvane::TcpClient &client)
    {
        using tolvane::TcpClient;
        using tolvane::WorkMode;
        connect(&client, &TcpClient::statusChanged, this, [this](TcpClient::Status s) {
            add(std::string("status ") + QMetaEnum::fromType<TcpClient::Status>().valueToKey(int(s)));
        });
        connect(&client, &TcpClient::connected, this, [this] { add("connected"); });
        connect(&client, &TcpClient::connectFailed, this, [this](const QString &) { add("connectFailed"); });
        connect(&client, &TcpClient::disconnected, this, [this] { add("disconnected"); });
        connect(&client, &TcpClient::raiseRequested, this, [this] { add("raise"); });
        connect(&client, &TcpClient::lineReceived, this,
                [this](const QString &t) { add("line " + t.toStdString()); });
        connect(&client, &TcpClient::deliveryStarted, this, [this] { add("deliveryStarted"); });
        connect(&client, &TcpClient::deliveryFinished, this, [this](const QString &name, bool stored) {
            add("deliveryFinished");
            deliveries.push_back(name.toStdString() + (stored ? " stored" : " not stored"));
        });
        connect(&client, &TcpClient::timedOut, this,
                [this](const QString &line) { add("timedOut " + line.toStdString()); });
        connect(&client, &TcpClient::messageLogged, this,
                [this](const QString &t) { add("log " + t.toStdString()); });
        connect(&client, &TcpClient::uploadFinished, this, [this](const QString &error) {
            add("uploadFinished" + (error.isEmpty() ? std::string() : " error"));
            lastUploadError = error.toStdString();
        });
        connect(&client, &TcpClient::workBegin, this,
                [this](WorkMode m, qint64 max) { add("begin " + modeTag(m) + " " + std::to_string(max)); });
        connect(&client, &TcpClient::work, this, [this](WorkMode m, qint64 count) {
            add("work " + modeTag(m) + " " + std::to_string(count));
            workCounts.push_back(count);
        });
        connect(&client, &TcpClient::workEnd, this, [this](WorkMode m) { add("end " + modeTag(m)); });
    }

    bool has(const std::string &event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    bool waitFor(const std::string &event, std::chrono::milliseconds timeout = 5s)
    {
        return waitUntil([&] { return has(event); }, timeout);
    }
    // The events without progress, which depend on how the bytes happened to arrive.
    Events withoutWork() const
    {
        Events out;
        for (const std::string &e : events) {
            if (e.rfind("work ", 0) != 0)
                out.push_back(e);
        }
        return out;
    }
    void clear()
    {
        events.clear();
        deliveries.clear();
        workCounts.clear();
    }

    Events events;
    // Each delivery's name and whether it was stored under it.
    Events deliveries;
    std::vector<qint64> workCounts;
    std::string lastUploadError;

private:
    void add(std::string event) { events.push_back(std::move(event)); }
};

class ClientTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ensureApplication(); }

    void SetUp() override { client->setDownPath(down.path()); }

    // Connects and forgets the connect's own events.
    void connectClient()
    {
        ASSERT_TRUE(client->connectToHost(QStringLiteral("127.0.0.1"), listener.port()));
        server = listener.accept();
        ASSERT_TRUE(server.isValid());
        ASSERT_TRUE(recorder.waitFor("connected"));
        ASSERT_TRUE(client->isConnected());
        recorder.clear();
    }
    // Waits for event: the client reads what arrives without being asked.
    ::testing::AssertionResult arrives(const std::string &event)
    {
        if (recorder.waitFor(event))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no \"" << event << "\"";
    }

    TempDir down;
    RawListener listener;
    std::unique_ptr<tolvane::TcpClient> client = std::make_unique<tolvane::TcpClient>();
    Recorder recorder{*client};
    RawPeer server;
};

} // namespace clienttest
