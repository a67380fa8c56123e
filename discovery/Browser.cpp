/*
 * Turns what the Avahi daemon tells of services into found and lost signals, one server for each
 * name. A service that appears gets a Lookup with a resolver for each address family; their
 * answers meet in answered(), and settle() hands the chosen one to m_sightings, whose change
 * tell() emits. m_resolvers leads from a resolver back to its sighting and has to stay in step
 * with m_lookups. When the client fails or has no daemon, dropAll() clears all of this and reports
 * the shown servers as lost.
 */
#include "discovery/Browser.h"

#include "discovery/AvahiLoop.h"
#include "protocol/PeerAddress.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <arpa/inet.h>
#include <cstring>

namespace tolvane::discovery {

namespace {

// Avahi keeps an IPv4 address in network byte order and asio takes a number in host order, hence
// ntohl: the bytes 192, 168, 1, 5 become 0xC0A80105. IPv6 is plain bytes in both and is copied as
// it is.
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

// Each entry is read by its stored size, since a TXT string may hold any bytes, a zero among them.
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
        case AVAHI_BROWSER_NEW:
            b->lookUp(avahi_service_browser_get_client(browser),
                      {QString::fromUtf8(name), interface, protocol}, type, domain);
            break;
        case AVAHI_BROWSER_REMOVE: {
            const Sightings::Key key{QString::fromUtf8(name), interface, protocol};
            // A service can go while it is still being resolved; its resolvers and timer must not
            // answer for it later.
            if (const auto it = b->m_lookups.find(key); it != b->m_lookups.end()) {
                b->drop(it->second);
                b->m_lookups.erase(it);
            }
            // The name may still be seen on another interface or family, in which case this is no
            // loss but perhaps a change of address.
            b->tell(b->m_sightings.removed(key));
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            b->m_allForNow = true;
            break;
        case AVAHI_BROWSER_FAILURE: {
            // Read before dropAll(), which frees the browser that leads to the client.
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
        std::optional<FoundServer> server;
        // Anything but a found address leaves server empty, which answered() takes as a failure of
        // this family.
        if (event == AVAHI_RESOLVER_FOUND && address) {
            server.emplace();
            server->name = QString::fromUtf8(name);
            server->host = QString::fromUtf8(host);
            server->address = addressOf(*address, interface);
            server->port = port;
            readTxt(entriesOf(txt), *server);
        }
        b->answered(resolver, server);
        b->checkSettled();
    }

    static void graceOver(AvahiTimeout *timeout, void *self)
    {
        auto *b = static_cast<Browser *>(self);
        b->graceOver(timeout);
        b->checkSettled();
    }
};

Browser::Browser(QObject *parent) : QObject(parent)
{
    // Queued connections copy the signal's argument, for which Qt must know its type.
    qRegisterMetaType<FoundServer>();
    m_loop = std::make_unique<AvahiLoop>([this](AvahiClient *client, AvahiClientState state, int error) {
        clientChanged(client, state, error);
    });
}

// m_loop is declared before the maps and would be destroyed after them, while its thread could
// still run callbacks that use them.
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
    // A new browser tells its whole list again, so an earlier end of the list no longer counts.
    m_allForNow = false;
    // With every interface and both families asked for, one server can appear several times under
    // the same name, each time with a key of its own.
    m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, ServiceType, nullptr,
                                          AvahiLookupFlags(0), &BrowserCallbacks::browsed, this);
    if (!m_browser)
        sayUnavailable(false, avahi_client_errno(client));
}

void Browser::lookUp(AvahiClient *client, const Sightings::Key &key, const char *type, const char *domain)
{
    // A service told of again starts afresh: overwriting its Lookup would leave the old resolvers
    // running and listed in m_resolvers.
    if (const auto it = m_lookups.find(key); it != m_lookups.end()) {
        drop(it->second);
        m_lookups.erase(it);
    }
    const QByteArray name = key.name.toUtf8();
    const auto resolver = [&](AvahiProtocol family) {
        AvahiServiceResolver *r =
            avahi_service_resolver_new(client, key.interface, key.protocol, name.constData(), type, domain,
                                       family, AvahiLookupFlags(0), &BrowserCallbacks::resolved, this);
        if (r)
            m_resolvers[r] = key;
        return r;
    };
    Lookup lookup;
    lookup.own = resolver(key.protocol);
    lookup.other = resolver(key.protocol == AVAHI_PROTO_INET ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET);
    // Returning before seen() adds no sighting that nothing would ever resolve, which would hold
    // back settled().
    if (!lookup.own && !lookup.other)
        return;
    lookup.ownFailed = !lookup.own;
    m_sightings.seen(key);
    m_lookups[key] = lookup;
}

// Takes one resolver's only answer, then frees it. For a service seen on IPv4, an IPv4 address
// settles the lookup at once. An IPv6 address that comes first is held for up to 1000 ms: if IPv4
// fails after 300 ms it is used then, otherwise when the time is over. If IPv6 fails first,
// nothing happens until IPv4 answers; if both fail, the sighting is removed.
void Browser::answered(AvahiServiceResolver *resolver, const std::optional<FoundServer> &server)
{
    const auto at = m_resolvers.find(resolver);
    if (at == m_resolvers.end())
        return;
    // A copy, since the entry that holds the key is erased next.
    const Sightings::Key key = at->second;
    m_resolvers.erase(at);
    avahi_service_resolver_free(resolver);
    // at() relies on drop() taking a lookup's resolvers out of m_resolvers before the lookup
    // itself is erased.
    Lookup &lookup = m_lookups.at(key);
    if (resolver == lookup.own) {
        lookup.own = nullptr;
        if (server)
            settle(key, server);
        else if (lookup.otherFound || !lookup.other)
            settle(key, lookup.otherFound);
        else
            lookup.ownFailed = true;
        return;
    }
    lookup.other = nullptr;
    if (lookup.ownFailed)
        settle(key, server);
    else if (server) {
        lookup.otherFound = server;
        lookup.grace = m_loop->after(OtherFamilyGraceMs, &BrowserCallbacks::graceOver, this);
    }
}

void Browser::graceOver(AvahiTimeout *timeout)
{
    for (auto &[key, lookup] : m_lookups) {
        if (lookup.grace == timeout) {
            // settle() erases this very entry, so it gets a copy of the key, and the loop must end
            // here. It also frees the timer that has just fired, as grace still points to it.
            settle(Sightings::Key(key), lookup.otherFound);
            return;
        }
    }
}

void Browser::settle(const Sightings::Key &key, std::optional<FoundServer> server)
{
    const auto it = m_lookups.find(key);
    if (it == m_lookups.end())
        return;
    // server may be the lookup's own, which goes now.
    drop(it->second);
    m_lookups.erase(it);
    // It could not be reached; a new sighting of it tries again.
    tell(server ? m_sightings.resolved(key, *server) : m_sightings.removed(key));
}

// Frees what the lookup holds but leaves its entry in m_lookups to the caller, so dropAll() can
// call it while walking the map.
void Browser::drop(Lookup &lookup)
{
    for (AvahiServiceResolver *resolver : {lookup.own, lookup.other}) {
        if (resolver) {
            m_resolvers.erase(resolver);
            avahi_service_resolver_free(resolver);
        }
    }
    if (lookup.grace)
        m_loop->cancel(lookup.grace);
    lookup = {};
}

void Browser::dropAll()
{
    for (auto &[key, lookup] : m_lookups)
        drop(lookup);
    m_lookups.clear();
    m_resolvers.clear();
    if (m_browser)
        avahi_service_browser_free(m_browser);
    m_browser = nullptr;
    // Emitted last, when the browser and lookups are already gone; only names that were shown are
    // reported.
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

// Called after each event that could complete the first round. On a network without servers the
// end of the daemon's list is enough, as no sighting is pending then.
void Browser::checkSettled()
{
    if (m_settled || !m_allForNow || m_sightings.pending())
        return;
    m_settled = true;
    Q_EMIT settled();
}

void Browser::sayUnavailable(bool noDaemon, int error)
{
    // One flag serves both kinds of reason: after a missing daemon has been reported, a later
    // refusal is not.
    if (m_saidUnavailable)
        return;
    m_saidUnavailable = true;
    Q_EMIT unavailable(noDaemon, QString::fromUtf8(AvahiLoop::errorText(error)));
}

} // namespace tolvane::discovery
