/*
 * Checks which texts are accepted as allowed networks and as connect targets, and which peers a
 * list of networks then lets in. Two tables pair a text with its expected result and run as
 * parameterised tests, one case per row. The other tests build a list from parsed networks and ask
 * it about peer addresses given as text. No socket is opened and no state is shared, so the tests
 * can run in any order.
 */
#include "cli/AllowList.h"
#include "cli/HostPort.h"

#include <gtest/gtest.h>

using tolvane::cli::AllowList;

namespace {

// Tells only whether parse() must give a network; what that network covers is tested through
// admits() below.
struct ParseCase
{
    const char *text;
    bool valid;
};

class CliAllowListParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(CliAllowListParse, AcceptsDottedIpv4AndIpv6WithOptionalBits)
{
    EXPECT_EQ(AllowList::parse(QString::fromUtf8(GetParam().text)).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CliAllowListParse,
    testing::Values(ParseCase{"127.0.0.2", true}, ParseCase{"0.0.0.0/0", true}, ParseCase{"10.1.2.3/8", true},
                    ParseCase{"192.168.0.0/32", true}, ParseCase{"", false}, ParseCase{"1.2.3", false},
                    ParseCase{"1.2.3.4.5", false}, ParseCase{"256.0.0.1", false},
                    ParseCase{"1.2.3.4/33", false}, ParseCase{"1.2.3.4/", false},
                    ParseCase{"1.2.3.4/-1", false}, ParseCase{"1.2.3.4/+8", false},
                    ParseCase{"0x7f.0.0.1", false}, ParseCase{" 1.2.3.4", false},
                    ParseCase{"1.2.3.-4", false}, ParseCase{"localhost", false}, ParseCase{"::1", true},
                    ParseCase{"fd00::/64", true}, ParseCase{"::/0", true}, ParseCase{"2001:db8::1/128", true},
                    ParseCase{"fd00::/129", false}, ParseCase{"fd00::/", false}, ParseCase{"fd00:::1", false},
                    ParseCase{"::1/+8", false}, ParseCase{"fd00::/64/1", false}));

TEST(CliAllowList, AdmitsPeersInsideAnyNetwork)
{
    AllowList list;
    EXPECT_TRUE(list.admits(QStringLiteral("203.0.113.9"))); // empty: everyone
    // The result of parse() is used unchecked here and below, so these texts must be valid ones.
    list.add(*AllowList::parse(QStringLiteral("127.0.0.2")));
    list.add(*AllowList::parse(QStringLiteral("10.20.30.40/12"))); // host bits don't matter
    EXPECT_TRUE(list.admits(QStringLiteral("127.0.0.2")));
    EXPECT_FALSE(list.admits(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(list.admits(QStringLiteral("10.16.0.1")));
    EXPECT_TRUE(list.admits(QStringLiteral("10.31.255.255")));
    EXPECT_FALSE(list.admits(QStringLiteral("10.32.0.0")));
    // Once the list has a network, a text that is no address is refused.
    EXPECT_FALSE(list.admits(QStringLiteral("not an address")));

    AllowList all;
    // Zero bits leave nothing to compare, so an IPv4 peer matches whatever its address.
    all.add(*AllowList::parse(QStringLiteral("0.0.0.0/0")));
    EXPECT_TRUE(all.admits(QStringLiteral("198.51.100.7")));
}

TEST(CliAllowList, MatchesIpv6NetworksAndIpv4OnesInEitherForm)
{
    AllowList list;
    // 64 bits are the first four groups: fd00::ffff:1:2:3 has fd00:0:0:0 there and is inside,
    // fd00:0:0:1::2 differs in the fourth.
    list.add(*AllowList::parse(QStringLiteral("fd00::/64")));
    // Without bits the network is this one address, so ::2 stays out.
    list.add(*AllowList::parse(QStringLiteral("::1")));
    list.add(*AllowList::parse(QStringLiteral("192.168.0.0/24")));
    EXPECT_TRUE(list.admits(QStringLiteral("fd00::2")));
    EXPECT_TRUE(list.admits(QStringLiteral("fd00::ffff:1:2:3")));
    EXPECT_FALSE(list.admits(QStringLiteral("fd00:0:0:1::2")));
    EXPECT_TRUE(list.admits(QStringLiteral("::1")));
    EXPECT_FALSE(list.admits(QStringLiteral("::2")));
    EXPECT_TRUE(list.admits(QStringLiteral("192.168.0.77")));
    // The mapped form counts as the IPv4 address within it and is matched against the /24 above.
    EXPECT_TRUE(list.admits(QStringLiteral("::ffff:192.168.0.77")));
    EXPECT_FALSE(list.admits(QStringLiteral("192.168.1.77")));
    // An IPv4 network is no IPv6 one: 0.0.0.0/0 takes every IPv4 peer and no other.
    AllowList v4;
    v4.add(*AllowList::parse(QStringLiteral("0.0.0.0/0")));
    EXPECT_TRUE(v4.admits(QStringLiteral("10.1.2.3")));
    EXPECT_FALSE(v4.admits(QStringLiteral("fd00::2")));
}

// For a refused text the port is not compared, so the 0 in those rows has no meaning.
struct HostPortCase
{
    const char *text;
    const char *host; // nullptr: refused
    quint16 port;
};

class CliHostPort : public testing::TestWithParam<HostPortCase>
{
};

TEST_P(CliHostPort, SplitsNamesAndBothFamilies)
{
    const HostPortCase &c = GetParam();
    // 2717 is the port to use when the text names none.
    const auto target = tolvane::cli::parseHostPort(QString::fromUtf8(c.text), 2717);
    // Stops the case on a mismatch, so the null host of a refused row is never compared below.
    ASSERT_EQ(target.has_value(), c.host != nullptr) << c.text;
    if (target) {
        EXPECT_EQ(target->host, QString::fromUtf8(c.host));
        EXPECT_EQ(target->port, c.port);
    }
}

// Without brackets, several colons mean an IPv6 address as a whole: fd00::2 keeps the default port
// and is not split at its last colon. An IPv6 address with a port needs brackets, which are
// removed: [::1]:2800 gives ::1 and 2800. Ports 0 and 65536 are refused, as is a colon with no
// number after it, and brackets around a name.
INSTANTIATE_TEST_SUITE_P(
    Texts, CliHostPort,
    testing::Values(HostPortCase{"localhost", "localhost", 2717},
                    HostPortCase{"example.org:80", "example.org", 80},
                    HostPortCase{"10.0.0.1:2800", "10.0.0.1", 2800}, HostPortCase{"::1", "::1", 2717},
                    HostPortCase{"fd00::2", "fd00::2", 2717},
                    HostPortCase{"fe80::1%eth0", "fe80::1%eth0", 2717},
                    HostPortCase{"[::1]:2800", "::1", 2800}, HostPortCase{"[fd00::2]", "fd00::2", 2717},
                    HostPortCase{"[fe80::1%eth0]:9", "fe80::1%eth0", 9}, HostPortCase{"", nullptr, 0},
                    HostPortCase{":2800", nullptr, 0}, HostPortCase{"host:", nullptr, 0},
                    HostPortCase{"host:x", nullptr, 0}, HostPortCase{"host:0", nullptr, 0},
                    HostPortCase{"host:65536", nullptr, 0}, HostPortCase{"[::1]:", nullptr, 0},
                    HostPortCase{"[::1]2800", nullptr, 0}, HostPortCase{"[::1", nullptr, 0},
                    HostPortCase{"[host]:80", nullptr, 0}));

} // namespace
