// The progress bar's position and the port box's number: pure functions of the client.

#include "client/TcpClient.h"

#include <gtest/gtest.h>

using tolvane::TcpClient;

namespace {

// current is the bar's position before the call; it comes back as it was when count and max are
// both 0.
struct PositionCase
{
    qint64 count;
    qint64 max;
    int current;
    int expected;
};

// gtest finds this by the type's namespace and shows a failed case as "1/8 from 0", not as raw
// bytes.
void PrintTo(const PositionCase &c, std::ostream *os)
{
    *os << c.count << "/" << c.max << " from " << c.current;
}

class ProgressPosition : public testing::TestWithParam<PositionCase>
{
};

} // namespace

// A tie goes to the even neighbour: 12.5 gives 12, where rounding half up would give 13, while
// 37.5 gives 38 either way.
TEST_P(ProgressPosition, IsTheNearestPercentTiesToEven)
{
    const PositionCase &c = GetParam();
    EXPECT_EQ(TcpClient::progressPosition(c.count, c.max, c.current), c.expected);
}

// A max of 0 must not be divided by: 5 of 0 gives 0. The last two cases have counts that no longer
// fit 32 bits once multiplied by 100.
INSTANTIATE_TEST_SUITE_P(Client, ProgressPosition,
                         testing::Values(PositionCase{1, 8, 0, 12},    // 12.5
                                         PositionCase{3, 8, 0, 38},    // 37.5
                                         PositionCase{5, 8, 0, 62},    // 62.5
                                         PositionCase{27, 200, 0, 14}, // 13.5
                                         PositionCase{1, 3, 0, 33}, PositionCase{2, 3, 0, 67},
                                         PositionCase{0, 100, 50, 0}, PositionCase{100, 100, 0, 100},
                                         PositionCase{199500, 200000, 0, 100}, // 99.75
                                         PositionCase{0, 0, 37, 37}, // nothing to measure: unchanged
                                         PositionCase{5, 0, 0, 0}, PositionCase{300, 100, 0, 100}, // clamped
                                         PositionCase{-5, 100, 7, 0},
                                         PositionCase{2147483647, 2147483647, 0, 100},
                                         PositionCase{1073741824, 2147483647, 0, 50}));
