// What a peer's line means, without a socket: the two commands, chat, and chat that can't be relayed.

#include "protocol/WireText.h"
#include "server/LineHandler.h"

#include <gtest/gtest.h>

using namespace tolvane;
using Meaning = LineHandler::Meaning;

namespace {

struct LineCase
{
    const char *name;
    QByteArray address;
    QByteArray line;
    Meaning meaning;
};

void PrintTo(const LineCase &c, std::ostream *out)
{
    *out << c.name;
}

class PeerLine : public testing::TestWithParam<LineCase>
{
};

TEST_P(PeerLine, MeansWhatTheServerDoesWithIt)
{
    EXPECT_EQ(LineHandler::meaning(GetParam().address, GetParam().line), GetParam().meaning);
}

const QByteArray Address = "127.0.0.1";

INSTANTIATE_TEST_SUITE_P(
    Lines, PeerLine,
    testing::Values(
        LineCase{"Upload", Address, wire::CmdSendFile, Meaning::Upload},
        LineCase{"Request", Address, wire::CmdRecvFile, Meaning::Request},
        LineCase{"Chat", Address, wire::encode(QStringLiteral("사용자 ＞ 안녕")), Meaning::Chat},
        LineCase{"Empty", Address, QByteArray(), Meaning::Chat},
        // A command is the whole line: with anything after it, it is chat.
        LineCase{"CommandWithMore", Address, wire::CmdSendFile + " x", Meaning::Chat},
        LineCase{"CommandAfterSpace", Address, " " + wire::CmdRecvFile, Meaning::Chat},
        // The address in front decides: a line that fits alone may not fit behind it.
        LineCase{"FitsWithTheAddress", Address, QByteArray(wire::MaxLineBytes - Address.size(), 'a'), Meaning::Chat},
        LineCase{"OneByteTooMany", Address, QByteArray(wire::MaxLineBytes - Address.size() + 1, 'a'),
                 Meaning::TooLongToRelay},
        LineCase{"LongIPv6Address", "fe80::1234:5678:9abc:def0%eth0", QByteArray(wire::MaxLineBytes - 20, 'a'),
                 Meaning::TooLongToRelay}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

} // namespace
