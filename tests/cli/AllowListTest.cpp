#include "cli/AllowList.h"

#include <gtest/gtest.h>

using tolvane::cli::AllowList;

namespace {

struct ParseCase
{
    const char *text;
    bool valid;
};

class CliAllowListParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(CliAllowListParse, AcceptsOnlyDottedIpv4WithOptionalBits)
{
    EXPECT_EQ(AllowList::parse(QString::fromUtf8(GetParam().text)).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Texts, CliAllowListParse,
                         testing::Values(ParseCase{"127.0.0.2", true}, ParseCase{"0.0.0.0/0", true},
                                         ParseCase{"10.1.2.3/8", true}, ParseCase{"192.168.0.0/32", true},
                                         ParseCase{"", false}, ParseCase{"1.2.3", false},
                                         ParseCase{"1.2.3.4.5", false}, ParseCase{"256.0.0.1", false},
                                         ParseCase{"1.2.3.4/33", false}, ParseCase{"1.2.3.4/", false},
                                         ParseCase{"1.2.3.4/-1", false}, ParseCase{"1.2.3.4/+8", false},
                                         ParseCase{"0x7f.0.0.1", false}, ParseCase{" 1.2.3.4", false},
                                         ParseCase{"1.2.3.-4", false}, ParseCase{"localhost", false},
                                         ParseCase{"::1", false}));

TEST(CliAllowList, AdmitsPeersInsideAnyNetwork)
{
    AllowList list;
    EXPECT_TRUE(list.admits(QStringLiteral("203.0.113.9"))); // empty: everyone
    list.add(*AllowList::parse(QStringLiteral("127.0.0.2")));
    list.add(*AllowList::parse(QStringLiteral("10.20.30.40/12"))); // host bits don't matter
    EXPECT_TRUE(list.admits(QStringLiteral("127.0.0.2")));
    EXPECT_FALSE(list.admits(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(list.admits(QStringLiteral("10.16.0.1")));
    EXPECT_TRUE(list.admits(QStringLiteral("10.31.255.255")));
    EXPECT_FALSE(list.admits(QStringLiteral("10.32.0.0")));
    EXPECT_FALSE(list.admits(QStringLiteral("not an address")));

    AllowList all;
    all.add(*AllowList::parse(QStringLiteral("0.0.0.0/0")));
    EXPECT_TRUE(all.admits(QStringLiteral("198.51.100.7")));
}

} // namespace
