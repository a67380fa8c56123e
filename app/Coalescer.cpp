#include "app/Coalescer.h"

namespace tolvane {

Coalescer::Coalescer(std::function<void()> run, QObject *parent)
    : QObject(parent), m_run(std::move(run)), m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

Coalescer::~Coalescer()
{
    // Held while a request posts to this object, so none can post once this returns; what was
    // posted already goes with the object.
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->owner = nullptr;
}

void Coalescer::request()
{
    post(*m_shared);
}

std::function<void()> Coalescer::requester() const
{
    return [shared = m_shared] { post(*shared); };
}

void Coalescer::post(Shared &shared)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.owner || shared.posted)
        return;
    shared.posted = true;
    QMetaObject::invokeMethod(shared.owner, &Coalescer::runNow, Qt::QueuedConnection);
}

void Coalescer::runNow()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->posted = false;
    }
    m_run();
}

} // namespace tolvane
