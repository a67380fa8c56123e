// The merging of a service's sightings into one server, and the names servers announce, without a daemon.

#include "discovery/Sightings.h"
#include "discovery/FoundServer.h"

#include <gtest/gtest.h>

using namespace tolvane::discovery;

namespace {

// Carries the same name as key(), so that a sighting and its answer speak of one service.
FoundServer server(const QString &address, quint16 port = 2717)
{
    FoundServer s;
    s.name = QStringLiteral("운영자@box");
    s.host = QStringLiteral("box.local");
    s.address = address;
    s.port = port;
    return s;
}

// The tests pair protocol 0 with IPv4 answers and 1 with IPv6 ones, as Avahi numbers them.
Sightings::Key key(int interface, int protocol)
{
    return {QStringLiteral("운영자@box"), interface, protocol};
}

} // namespace

TEST(Sightings, FoundOnceResolvedLostWithTheLastSighting)
{
    Sightings s;
    s.seen(key(2, 0));
    s.seen(key(2, 1));
    EXPECT_TRUE(s.pending());
    EXPECT_TRUE(s.servers().isEmpty());

    // One answer is enough for Found, though the IPv4 sighting is still unanswered.
    const Sightings::Change first = s.resolved(key(2, 1), server("fd00::2"));
    EXPECT_EQ(first.kind, Sightings::Change::Found);
    EXPECT_EQ(first.server.address, "fd00::2");
    // IPv4 is the better address; the server changes once, not again for the same answer.
    EXPECT_EQ(s.resolved(key(2, 0), server("192.168.0.10")).server.address, "192.168.0.10");
    EXPECT_EQ(s.resolved(key(2, 0), server("192.168.0.10")).kind, Sightings::Change::None);
    EXPECT_FALSE(s.pending());
    ASSERT_EQ(s.servers().size(), 1);

    // Its IPv4 sighting goes: the IPv6 one is what is left.
    EXPECT_EQ(s.removed(key(2, 0)).server.address, "fd00::2");
    const Sightings::Change gone = s.removed(key(2, 1));
    // The change still names the server, though it has already left the list.
    EXPECT_EQ(gone.kind, Sightings::Change::Lost);
    EXPECT_EQ(gone.server.name, "운영자@box");
    EXPECT_TRUE(s.servers().isEmpty());
}

TEST(Sightings, LateAnswersAndUnknownRemovalsChangeNothing)
{
    Sightings s;
    s.seen(key(2, 0));
    EXPECT_EQ(s.removed(key(2, 0)).kind, Sightings::Change::None); // never resolved: never shown
    // An answer can arrive after its sighting has gone; it must not bring the server back.
    EXPECT_EQ(s.resolved(key(2, 0), server("192.168.0.10")).kind, Sightings::Change::None);
    EXPECT_EQ(s.removed(key(3, 0)).kind, Sightings::Change::None);
    EXPECT_TRUE(s.servers().isEmpty());

    s.seen(key(2, 0));
    s.resolved(key(2, 0), server("192.168.0.10"));
    EXPECT_EQ(s.resolved(key(2, 0), server("192.168.0.10", 2800)).server.port, 2800); // a restart elsewhere
    // Returns the names of the servers it drops.
    EXPECT_EQ(s.clear(), QStringList{"운영자@box"});
    EXPECT_TRUE(s.servers().isEmpty());
}

TEST(Sightings, AddressesRankIPv4ThenWideIPv6ThenLinkLocal)
{
    // A lower rank is preferred. The link-local address keeps its rank with a scope such as %lo
    // behind it, and text that is no address comes last.
    const QStringList ordered{"10.0.0.7", "fd00::2", "2001:db8::1", "fe80::1%lo", "not an address"};
    const QList<int> ranks{0, 1, 1, 2, 3};
    for (int i = 0; i < ordered.size(); ++i)
        EXPECT_EQ(Sightings::rank(ordered.at(i)), ranks.at(i)) << ordered.at(i).toStdString();
}

TEST(FoundServer, NamesFitDnsSdAndKeepTheHost)
{
    struct Case
    {
        QString name, host, expected;
    };
    const QString longName(40, QChar(0xAC00)); // 가, three bytes each
    const QList<Case> cases{
        {"서버", "box", "서버@box"},
        {"  build   bot ", "box.lan", "build bot@box"},
        {"", "box", "Tolvane@box"},
        // 63 bytes at most, cut after a whole character, the host whole.
        {longName, "box", QString(19, QChar(0xAC00)) + "@box"},
        {"a", QString(40, 'h'), "a@" + QString(31, 'h')},
    };
    for (const Case &c : cases) {
        const QString name = serviceName(c.name, c.host);
        EXPECT_EQ(name, c.expected) << c.name.toStdString();
        // Measured in UTF-8, since a QString's own size counts UTF-16 units and would make 가 one
        // instead of three.
        EXPECT_LE(name.toUtf8().size(), MaxNameBytes);
    }
}

TEST(FoundServer, TxtSaysEncryptionAndProtocol)
{
    for (const bool encrypted : {false, true}) {
        FoundServer s;
        // What txtEntries writes is read back by readTxt, so the two must change together.
        readTxt(txtEntries(encrypted), s);
        EXPECT_EQ(s.encrypted, encrypted);
        EXPECT_EQ(s.protocol, encrypted ? 2 : 1);
    }
    FoundServer other;
    // Keys match whatever their case, a protocol that is no number leaves 0, and an unknown key is
    // passed over.
    readTxt({"TLS=1", "proto=x", "note=hello"}, other);
    EXPECT_TRUE(other.encrypted);
    EXPECT_EQ(other.protocol, 0);
}
