#include "app/AddressDiscovery.h"

#include "protocol/DownPath.h"
#include "protocol/PeerAddress.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tolvane {

namespace {

// Marks the child object that stands for the latest fill() of a box.
constexpr const char *FillTicketName = "tolvaneAddressFill";

QString noAddress()
{
    return QStringLiteral("0.0.0.0");
}

// Every lookup answers; whatever goes wrong inside one shows as "0.0.0.0".
template <typename Lookup> QString orNoAddress(Lookup lookup)
{
    try {
        return lookup();
    } catch (...) {
        return noAddress();
    }
}

// Workers of fill() that have not been deleted yet; touched on the UI thread only.
std::vector<QThread *> &runningLookups()
{
    static std::vector<QThread *> threads;
    return threads;
}

// Runs as the application object goes away: a worker still waiting on the echo service is told to
// give up now, so that none outlives the application.
void stopLookups()
{
    auto &threads = runningLookups();
    for (QThread *thread : threads) {
        thread->requestInterruption();
        thread->quit(); // ends the local event loop a request waits in, even one not started yet
    }
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    threads.clear();
}

// Puts one result of a fill into its box, unless the box, or that fill, is gone.
void place(const QPointer<QObject> &ticket, int row, const QString &address)
{
    if (!ticket)
        return;
    auto *box = static_cast<QComboBox *>(ticket->parent());
    if (row == 0) {
        // The fill emptied the edit field; whatever is in it now the user typed, and it stays.
        const QString typed = box->currentIndex() < 0 ? box->currentText() : QString();
        box->insertItem(0, address);
        box->setCurrentIndex(0);
        if (!typed.isEmpty())
            box->setEditText(typed);
    } else {
        box->insertItem(row, address);
    }
}

} // namespace

QString AddressDiscovery::GetIPAddress(bool local)
{
    return local ? localAddress() : publicAddress(echoUrl());
}

void AddressDiscovery::fill(QComboBox *box)
{
    // Results still on their way for an earlier fill of this box no longer belong in it.
    delete box->findChild<QObject *>(QLatin1String(FillTicketName), Qt::FindDirectChildrenOnly);
    auto *ticketObject = new QObject(box);
    ticketObject->setObjectName(QLatin1String(FillTicketName));
    const QPointer<QObject> ticket(ticketObject);
    box->clear();

    // Read here, so that no worker reads the environment while something else may be changing it.
    const QString url = echoUrl();
    QThread *worker = QThread::create([ticket, url] {
        // The thread object lives in the UI thread, so what is invoked on it runs there, in order.
        QThread *self = QThread::currentThread();
        const auto post = [self, ticket](int row, const QString &address) {
            QMetaObject::invokeMethod(
                self, [ticket, row, address] { place(ticket, row, address); }, Qt::QueuedConnection);
        };
        post(0, localAddress());
        // Ahead of the public entry, which goes in before them when it comes.
        const QStringList six = ipv6Addresses();
        for (int i = 0; i < six.size(); ++i)
            post(1 + i, six.at(i));
        if (!self->isInterruptionRequested())
            post(1, publicAddress(url));
    });
    runningLookups().push_back(worker);
    QObject::connect(worker, &QThread::finished, worker, [worker] {
        std::erase(runningLookups(), worker);
        worker->deleteLater();
    });
    qRemovePostRoutine(stopLookups);
    qAddPostRoutine(stopLookups);
    worker->start();
}

QStringList AddressDiscovery::ipv6Addresses()
{
    QStringList wide;
    QStringList linkLocal;
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return {};
    for (const ifaddrs *i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto *raw = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &raw->sin6_addr, bytes.size());
        const asio::ip::address_v6 address(bytes, raw->sin6_scope_id);
        if (address.is_loopback() || address.is_multicast() || address.is_v4_mapped() || address.is_unspecified())
            continue;
        QStringList &list = address.is_link_local() ? linkLocal : wide;
        const QString text = addressText(address);
        if (!list.contains(text))
            list << text;
    }
    ::freeifaddrs(interfaces);
    return wide + linkLocal;
}

QString AddressDiscovery::localAddress()
{
    return orNoAddress([] { return tolvane::localAddress(); });
}

QString AddressDiscovery::publicAddress(const QString &url)
{
    return orNoAddress([&url] {
        const QUrl target(url, QUrl::StrictMode);
        if (url.isEmpty() || !target.isValid() ||
            (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")))
            return noAddress();

        QNetworkAccessManager manager;
        // Straight to the service, as an HTTP client with default settings goes.
        manager.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(target);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // A plain HTTP/1.1 GET: no protocol upgrade offered.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        const std::unique_ptr<QNetworkReply> reply(manager.get(request));

        QEventLoop loop;
        QTimer deadline; // the whole request, not just a silence, is bounded
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [r = reply.get()] {
            if (r->bytesAvailable() > MaxBodyBytes)
                r->abort();
        });
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        deadline.start(RequestTimeoutMs);
        if (!reply->isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!reply->isFinished()) {
            // The thread was asked to stop.
            reply->abort();
            return noAddress();
        }

        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299)
            return noAddress();
        return parseEchoBody(QString::fromUtf8(reply->readAll()));
    });
}

QString AddressDiscovery::echoUrl()
{
    if (qEnvironmentVariableIsSet("TOLVANE_ECHO_URL"))
        return qEnvironmentVariable("TOLVANE_ECHO_URL");
    return QString::fromLatin1(DefaultEchoUrl);
}

QString AddressDiscovery::parseEchoBody(const QString &body)
{
    QStringView text(body);
    if (const qsizetype colon = text.indexOf(u':'); colon >= 0)
        text = text.mid(colon + 1);
    if (const qsizetype tag = text.indexOf(u'<'); tag >= 0)
        text = text.left(tag);
    while (!text.isEmpty() && text.front().unicode() <= 32)
        text = text.mid(1);
    while (!text.isEmpty() && text.back().unicode() <= 32)
        text.chop(1);
    return text.toString();
}

} // namespace tolvane
