/*
 * Computes SHA-256 through OpenSSL's EVP calls, either in the caller's thread or on a worker
 * thread fed by a queue. In the threaded form add copies bytes into a buffer and queues it, the
 * worker hashes buffers from the front in order, and used buffers go back to add through a spare
 * list. One mutex guards the queue, the spare list and both flags, and one condition variable
 * serves the worker and the callers. The digest is updated outside that mutex, so it is read only
 * once the queue is empty and no piece is being hashed.
 */
#include "protocol/Sha256.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvane {

namespace {

EVP_MD_CTX *fresh()
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return context;
}

} // namespace

Sha256::Sha256() : m_context(fresh(), EVP_MD_CTX_free) {}

Sha256::Sha256(const Sha256 &other) : m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    if (!m_context || EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()) != 1)
        throw std::bad_alloc();
}

Sha256 &Sha256::operator=(const Sha256 &other)
{
    if (this != &other && EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()) != 1)
        throw std::bad_alloc();
    return *this;
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qsizetype size)
{
    // A negative size would turn into a huge size_t, so only positive sizes reach OpenSSL.
    if (size > 0)
        EVP_DigestUpdate(m_context.get(), data, size_t(size));
}

QByteArray Sha256::hex() const
{
    // Finalising ends a context, so a copy is finalised and m_context can still take more bytes.
    Sha256 copy(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.m_context.get(), digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QByteArray Sha256::hexOf(QByteArrayView bytes)
{
    Sha256 digest;
    digest.add(bytes);
    return digest.hex();
}

namespace {

// Pieces waiting to be hashed at most: with pieces of 256 KiB, a few MiB held.
constexpr size_t MaxWaiting = 16;

} // namespace

struct Sha256Beside::State
{
    Sha256 digest;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> waiting;
    // Pieces hashed, kept to be filled again: a body costs no allocation (and no fresh pages) a piece.
    std::vector<QByteArray> spare;
    // True from the moment a piece leaves waiting until it is in the digest. It is set under the
    // same lock as the pop, so no waiter sees an empty queue while a piece is still on its way.
    bool hashing = false;
    bool quit = false;
    std::thread thread;

    void run()
    {
        for (;;) {
            QByteArray piece;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return quit || !waiting.empty(); });
                // The wait ends on an empty queue only when quit is set.
                if (waiting.empty())
                    return;
                piece = std::move(waiting.front());
                waiting.pop_front();
                hashing = true;
            }
            // A place in the queue is free now, which an add held up at MaxWaiting waits for.
            changed.notify_all();
            digest.add(piece.constData(), piece.size());
            {
                std::lock_guard<std::mutex> lock(mutex);
                hashing = false;
                spare.push_back(std::move(piece));
            }
            changed.notify_all();
        }
    }
};

Sha256Beside::Sha256Beside(Sha256 from) : m_state(std::make_unique<State>())
{
    m_state->digest = std::move(from);
    // The thread holds a bare pointer to the state; the destructor joins it before m_state is
    // freed.
    m_state->thread = std::thread([state = m_state.get()] { state->run(); });
}

Sha256Beside::~Sha256Beside()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->quit = true;
        // Dropping what waits means the join below lasts no longer than the piece being hashed.
        m_state->waiting.clear();
    }
    m_state->changed.notify_all();
    m_state->thread.join();
}

void Sha256Beside::add(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return m_state->waiting.size() < MaxWaiting; });
    QByteArray piece;
    if (!m_state->spare.empty()) {
        piece = std::move(m_state->spare.back());
        m_state->spare.pop_back();
    }
    // The copy runs unlocked so the worker can go on meanwhile. With one thread adding, the queue
    // can only shrink in that time, so the bound still holds.
    lock.unlock();
    piece.resize(size);
    std::memcpy(piece.data(), data, size_t(size));
    lock.lock();
    m_state->waiting.push_back(std::move(piece));
    lock.unlock();
    m_state->changed.notify_all();
}

QByteArray Sha256Beside::hex()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return m_state->waiting.empty() && !m_state->hashing; });
    return m_state->digest.hex();
}

Sha256 Sha256Beside::state()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return m_state->waiting.empty() && !m_state->hashing; });
    return m_state->digest;
}

} // namespace tolvane
