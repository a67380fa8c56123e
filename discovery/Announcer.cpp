/*
 * Publishes a server as a DNS-SD service through the Avahi daemon, and takes it back. A request is
 * posted to the loop, which stores it as the wanted announcement; the entry group is filled once
 * the client is running. Client states lead to enter, to a reset or to dropping the group, while
 * group states lead to the announced signal, a failure or a new name. The wanted announcement
 * outlives daemon restarts and host name changes, so the next running state enters it again under
 * the name last reached.
 */
#include "discovery/Announcer.h"

#include "discovery/AvahiLoop.h"
#include "discovery/FoundServer.h"
#include "protocol/PeerAddress.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tolvane::discovery {

namespace {

// The interface that holds address; unspecified when none does.
AvahiIfIndex interfaceOf(const asio::ip::address &address)
{
    ifaddrs *interfaces = nullptr;
    // If the interfaces can't be listed, the result is the same as for no match, and the records
    // are then not tied to one interface.
    if (::getifaddrs(&interfaces) != 0)
        return AVAHI_IF_UNSPEC;
    AvahiIfIndex found = AVAHI_IF_UNSPEC;
    for (const ifaddrs *i = interfaces; i && found == AVAHI_IF_UNSPEC; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        bool same = false;
        if (address.is_v4() && i->ifa_addr->sa_family == AF_INET) {
            const auto *raw = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            same = std::memcmp(&raw->sin_addr, address.to_v4().to_bytes().data(), 4) == 0;
        } else if (address.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
            const auto *raw = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            const asio::ip::address_v6 six = address.to_v6();
            // A link-local address can exist on several interfaces, so a scope in the address must
            // match as well. Without one (scope 0) the first interface with the same 16 bytes is
            // taken.
            same = std::memcmp(&raw->sin6_addr, six.to_bytes().data(), 16) == 0 &&
                   (six.scope_id() == 0 || six.scope_id() == raw->sin6_scope_id);
        }
        if (same)
            found = AvahiIfIndex(::if_nametoindex(i->ifa_name));
    }
    ::freeifaddrs(interfaces);
    // if_nametoindex gives 0 when the interface has gone since the listing; that is no valid
    // index, so it becomes unspecified too.
    return found == 0 ? AVAHI_IF_UNSPEC : found;
}

// Replaces text by the daemon's alternative for it ("NAME #2", "host-2").
QString alternative(const QString &text, bool host)
{
    char *next = host ? avahi_alternative_host_name(text.toUtf8().constData())
                      : avahi_alternative_service_name(text.toUtf8().constData());
    // Avahi allocates the new name, so it is copied into the QString first and then released with
    // avahi_free.
    const QString out = QString::fromUtf8(next);
    avahi_free(next);
    return out;
}

} // namespace

struct AnnouncerCallbacks
{
    static void groupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self)
    {
        auto *a = static_cast<Announcer *>(self);
        // Avahi can call back before avahi_entry_group_new has returned, when m_group isn't set
        // yet; such a call is passed over here.
        if (group != a->m_group)
            return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            Q_EMIT a->announced(a->m_name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host holds a name of the group. The rename must come first, since enter
            // builds the records from the current names.
            a->renameAfterCollision();
            a->enter();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            Q_EMIT a->unavailable(false, QString::fromUtf8(AvahiLoop::errorText(
                                             avahi_client_errno(avahi_entry_group_get_client(group)))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }
};

Announcer::Announcer(QObject *parent) : QObject(parent)
{
    m_loop = std::make_unique<AvahiLoop>([this](AvahiClient *client, AvahiClientState state, int error) {
        clientChanged(client, state, error);
    });
}

Announcer::~Announcer()
{
    // Freeing the client frees the entry group: the daemon says goodbye for it.
    m_loop.reset();
}

void Announcer::publish(const Announcement &a)
{
    m_loop->post([this, a] {
        // A new announcement starts from its own name and drops the derived host name, which
        // contains the port and may carry an earlier collision's suffix.
        m_wanted = a;
        m_name = a.name;
        m_hostName.clear();
        // The first publish only connects: the running state calls enter later. Further ones enter
        // at once, or do nothing until the client runs again.
        if (!m_connected) {
            m_connected = true;
            m_loop->connect();
        } else {
            enter();
        }
    });
}

void Announcer::withdraw()
{
    m_loop->post([this] {
        // Cleared so that a later running state enters nothing; the group itself is kept, empty,
        // for the next publish.
        m_wanted.reset();
        // A reset group's records go with a goodbye.
        if (m_group)
            avahi_entry_group_reset(m_group);
    });
}

void Announcer::clientChanged(AvahiClient *client, int state, int error)
{
    // Taken from the callback's argument, because Avahi can report a state before the call that
    // creates the client has returned.
    m_client = client;
    m_running = state == AVAHI_CLIENT_S_RUNNING;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        enter();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is choosing its own host name again; the group goes back in once it runs.
        if (m_group)
            avahi_entry_group_reset(m_group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        // No daemon (yet, or any more): what it held went with it.
        forgetGroup();
        if (!m_saidNoDaemon) {
            m_saidNoDaemon = true;
            Q_EMIT unavailable(true, QString::fromUtf8(AvahiLoop::errorText(AVAHI_ERR_NO_DAEMON)));
        }
        break;
    case AVAHI_CLIENT_FAILURE:
        forgetGroup();
        // The lack of a daemon is reported once, whether it shows as connecting or as a failure;
        // any other error is reported each time.
        if (!AvahiLoop::meansNoDaemon(error) || !m_saidNoDaemon) {
            m_saidNoDaemon = m_saidNoDaemon || AvahiLoop::meansNoDaemon(error);
            Q_EMIT unavailable(AvahiLoop::meansNoDaemon(error),
                               QString::fromUtf8(AvahiLoop::errorText(error)));
        }
        break;
    }
}

// Unlike a reset, this gives up the group itself; the null pointer makes enter create a new one on
// the next running client.
void Announcer::forgetGroup()
{
    if (m_group)
        avahi_entry_group_free(m_group);
    m_group = nullptr;
}

// A collision doesn't tell which record clashed, so both names move on. An empty host name means
// the machine's own is in use, which the daemon renames itself.
void Announcer::renameAfterCollision()
{
    m_name = alternative(m_name, false);
    if (!m_hostName.isEmpty())
        m_hostName = alternative(m_hostName, true);
}

void Announcer::enter()
{
    if (!m_running || !m_client)
        return;
    // A reset empties the group so that it can be filled again; without it the old records would
    // stay beside the new ones.
    if (m_group) {
        avahi_entry_group_reset(m_group);
    } else {
        m_group = avahi_entry_group_new(m_client, &AnnouncerCallbacks::groupChanged, this);
        if (!m_group) {
            Q_EMIT unavailable(false, QString::fromUtf8(AvahiLoop::errorText(avahi_client_errno(m_client))));
            return;
        }
    }
    if (!m_wanted)
        return;
    const Announcement &a = *m_wanted;

    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    QByteArray host; // empty: the machine's own name
    std::optional<asio::ip::address> bound =
        a.bindAddress.isEmpty() ? std::nullopt : parseAddress(a.bindAddress);
    if (bound && bound->is_v6() && bound->to_v6().is_v4_mapped())
        bound = asio::ip::make_address_v4(asio::ip::v4_mapped, bound->to_v6());
    if (bound) {
        protocol = bound->is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
        if (!bound->is_unspecified())
            interface = interfaceOf(*bound);
    }
    // Repeats only after a local name collision. The reset there drops the address record too, so
    // each pass adds it again under the current host name.
    for (;;) {
        int error = 0;
        if (bound && !bound->is_unspecified()) {
            // Derived once and then kept, so a rename survives re-entry: host "box" with port 5000
            // gives "box-5000".
            if (m_hostName.isEmpty())
                m_hostName = QStringLiteral("%1-%2")
                                 .arg(QString::fromUtf8(avahi_client_get_host_name(m_client)))
                                 .arg(a.port);
            host = (m_hostName + QLatin1Char('.') + QString::fromUtf8(avahi_client_get_domain_name(m_client)))
                       .toUtf8();
            AvahiAddress address;
            // The zone is cut off, as the parser takes none: "fe80::1%eth0" becomes "fe80::1".
            // Without a "%", find gives npos and the whole text stays.
            const std::string text =
                bound->is_v6() ? bound->to_v6().to_string().substr(0, bound->to_v6().to_string().find('%'))
                               : bound->to_string();
            if (!avahi_address_parse(text.c_str(), protocol, &address))
                error = AVAHI_ERR_INVALID_ADDRESS;
            else
                // The machine's own name already points back from the address.
                error = avahi_entry_group_add_address(m_group, interface, protocol, AVAHI_PUBLISH_NO_REVERSE,
                                                      host.constData(), &address);
        }
        AvahiStringList *txt = nullptr;
        for (const QString &entry : txtEntries(a.encrypted))
            txt = avahi_string_list_add(txt, entry.toUtf8().constData());
        // avahi_string_list_add prepends: put the entries back in their order.
        txt = avahi_string_list_reverse(txt);
        // Skipped when the address record failed, since the service would point to a host name
        // that has no address. A null host stands for the machine's own name.
        if (error == 0)
            error = avahi_entry_group_add_service_strlst(
                m_group, interface, protocol, AvahiPublishFlags(0), m_name.toUtf8().constData(), ServiceType,
                nullptr, host.isEmpty() ? nullptr : host.constData(), a.port, txt);
        avahi_string_list_free(txt);
        if (error == AVAHI_ERR_COLLISION) {
            // Taken by a service of this machine: the next name.
            avahi_entry_group_reset(m_group);
            renameAfterCollision();
            continue;
        }
        // The records are published only from the commit on. Success here means just that it was
        // accepted; announced follows when the group is established, and a clash on the network
        // comes back as a group collision.
        if (error == 0)
            error = avahi_entry_group_commit(m_group);
        if (error != 0)
            Q_EMIT unavailable(false, QString::fromUtf8(AvahiLoop::errorText(error)));
        return;
    }
}

} // namespace tolvane::discovery
