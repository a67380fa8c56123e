#include "discovery/Browser.h"

#include "discovery/AvahiLoop.h"
#include "protocol/PeerAddress.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <arpa/inet.h>
#include <cstring>

namespace tolvane::discovery {

namespace {

QString addressOf(const AvahiAddress &address, AvahiIfIndex interface)
{
    if (address.proto == AVAHI_PROTO_INET)
        return addressText(asio::ip::address_v4(ntohl(address.data.ipv4.address)));
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
    asio::ip::address_v6 six(bytes);
    // A link-local address means something only with its interface.
    if (six.is_link_local() && interface >= 0)
        six.scope_id(unsigned(interface));
    return addressText(six);
}

QStringList entriesOf(AvahiStringList *txt)
{
    QStringList entries;
    for (AvahiStringList *i = txt; i; i = avahi_string_list_get_next(i))
        entries << QString::fromUtf8(reinterpret_cast<const char *>(avahi_string_list_get_text(i)),
                                     qsizetype(avahi_string_list_get_size(i)));
    return entries;
}

} // namespace

struct BrowserCallbacks
{
    static void browsed(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                        AvahiLookupResultFlags, void *self)
    {
        auto *b = static_cast<Browser *>(self);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            const Sightings::Key key{QString::fromUtf8(name), interface, protocol};
            AvahiServiceResolver *resolver =
                avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol,
                                           name, type, domain, protocol, AvahiLookupFlags(0), &resolved, b);
            if (!resolver)
                return;
            b->m_sightings.seen(key);
            b->m_resolvers[resolver] = key;
            break;
        }
        case AVAHI_BROWSER_REMOVE:
            b->tell(b->m_sightings.removed({QString::fromUtf8(name), interface, protocol}));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            b->m_allForNow = true;
            break;
        case AVAHI_BROWSER_FAILURE: {
            const int error = avahi_client_errno(avahi_service_browser_get_client(browser));
            b->dropAll();
            b->sayUnavailable(false, error);
            return;
        }
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
        b->checkSettled();
    }

    static void resolved(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char *name, const char *, const char *,
                         const char *host, const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                         AvahiLookupResultFlags, void *self)
    {
        auto *b = static_cast<Browser *>(self);
        const auto it = b->m_resolvers.find(resolver);
        if (it == b->m_resolvers.end())
            return;
        const Sightings::Key key = it->second;
        b->m_resolvers.erase(it);
        if (event == AVAHI_RESOLVER_FOUND && address) {
            FoundServer server;
            server.name = QString::fromUtf8(name);
            server.host = QString::fromUtf8(host);
            server.address = addressOf(*address, interface);
            server.port = port;
            readTxt(entriesOf(txt), server);
            b->tell(b->m_sightings.resolved(key, server));
        } else {
            // It could not be reached; a new sighting of it tries again.
            b->tell(b->m_sightings.removed(key));
        }
        avahi_service_resolver_free(resolver);
        b->checkSettled();
    }
};

Browser::Browser(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<FoundServer>();
    m_loop = std::make_unique<AvahiLoop>([this](AvahiClient *client, AvahiClientState state, int error) {
        clientChanged(client, state, error);
    });
}

Browser::~Browser()
{
    // Stops the thread first: nothing runs or is emitted after it.
    m_loop.reset();
}

void Browser::start()
{
    m_loop->post([this] { m_loop->connect(); });
}

void Browser::clientChanged(AvahiClient *client, int state, int error)
{
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The daemon's own host name does not matter to a browser.
        if (!m_browser)
            browse(client);
        break;
    case AVAHI_CLIENT_CONNECTING:
        // No daemon (yet, or any more): whatever it told of goes with it.
        dropAll();
        sayUnavailable(true, AVAHI_ERR_NO_DAEMON);
        break;
    case AVAHI_CLIENT_FAILURE:
        dropAll();
        sayUnavailable(AvahiLoop::meansNoDaemon(error), error);
        break;
    }
}

void Browser::browse(AvahiClient *client)
{
    m_allForNow = false;
    m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, ServiceType, nullptr,
                                          AvahiLookupFlags(0), &BrowserCallbacks::browsed, this);
    if (!m_browser)
        sayUnavailable(false, avahi_client_errno(client));
}

void Browser::dropAll()
{
    for (const auto &[resolver, key] : m_resolvers)
        avahi_service_resolver_free(resolver);
    m_resolvers.clear();
    if (m_browser)
        avahi_service_browser_free(m_browser);
    m_browser = nullptr;
    for (const QString &name : m_sightings.clear())
        Q_EMIT lost(name);
}

void Browser::tell(const Sightings::Change &change)
{
    if (change.kind == Sightings::Change::Found)
        Q_EMIT found(change.server);
    else if (change.kind == Sightings::Change::Lost)
        Q_EMIT lost(change.server.name);
}

void Browser::checkSettled()
{
    if (m_settled || !m_allForNow || m_sightings.pending())
        return;
    m_settled = true;
    Q_EMIT settled();
}

void Browser::sayUnavailable(bool noDaemon, int error)
{
    if (m_saidUnavailable)
        return;
    m_saidUnavailable = true;
    Q_EMIT unavailable(noDaemon, QString::fromUtf8(AvahiLoop::errorText(error)));
}

} // namespace tolvane::discovery
