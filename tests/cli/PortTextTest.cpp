/*
 * Pins down what parsePort takes: decimal text up to 65535, blanks around it allowed, and no value
 * for text that is empty, negative, too large or not all digits.
 */
#include "session/PortText.h"

#include <gtest/gtest.h>

using tolvane::parsePort;

TEST(PortText, IsADecimalNumberUpTo65535)
{
    EXPECT_EQ(parsePort(QStringLiteral("2717")), quint16(2717));
    EXPECT_EQ(parsePort(QStringLiteral(" 80 ")), quint16(80));
    EXPECT_EQ(parsePort(QStringLiteral("65535")), quint16(65535));
    EXPECT_FALSE(parsePort(QStringLiteral("65536")));
    EXPECT_FALSE(parsePort(QStringLiteral("")));
    EXPECT_FALSE(parsePort(QStringLiteral("27a")));
    EXPECT_FALSE(parsePort(QStringLiteral("-1")));
}
