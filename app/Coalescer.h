#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace tolvane {

// Runs a function on its own thread once for any number of requests made before that run, from any
// thread. An engine thread that asks for something per message then costs the window one queued call
// per burst instead of one per message. Requests that come after the coalescer is gone do nothing.
class Coalescer : public QObject
{
    Q_OBJECT

public:
    Coalescer(std::function<void()> run, QObject *parent);
    ~Coalescer() override;

    // Any thread, as long as the coalescer lives.
    void request();
    // A function that makes a request from any thread; it may outlive the coalescer.
    std::function<void()> requester() const;

private:
    struct Shared
    {
        std::mutex mutex;
        Coalescer *owner = nullptr; // nobody once the coalescer is going
        bool posted = false;
    };
    static void post(Shared &shared);
    void runNow();

    std::function<void()> m_run;
    std::shared_ptr<Shared> m_shared;
};

} // namespace tolvane
