#pragma once

#include <stdexcept>
#include <string>

namespace tolvane {

// The exact texts a user may see when a connection operation fails.
namespace errors {
inline constexpr const char *ConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char *NotConnected = "Not Connected";
inline constexpr const char *MaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char *NoDataToRead = "No data to read.";
} // namespace errors

// A failure of the wire or of a transfer; what() is the text shown to the user.
class ProtocolError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// "Socket Error # %d" CR LF and the system's text.
class SocketError : public ProtocolError
{
public:
    SocketError(int code, const std::string &text);
    int code() const { return m_code; }

private:
    int m_code;
};

} // namespace tolvane
