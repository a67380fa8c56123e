#pragma once

#include <QString>
#include <QStringList>

class QComboBox;

namespace tolvane {

// The machine's local and public IPv4 address, and its own IPv6 addresses, for the two address boxes.
//
// The public address comes from one HTTP GET to an address-echo service whose URL is read from the
// environment variable TOLVANE_ECHO_URL: unset means DefaultEchoUrl, set but empty means no request at
// all (the public entry is then "0.0.0.0").
class AddressDiscovery
{
public:
    // Answers a small HTML page "... Current IP Address: a.b.c.d</body></html>".
    static constexpr const char *DefaultEchoUrl = "http://checkip.dyndns.org/";
    // A request gives up after this long, whatever the service does meanwhile.
    static constexpr int RequestTimeoutMs = 5000;
    // An echo page is a few dozen bytes; a longer answer is not one.
    static constexpr qint64 MaxBodyBytes = 64 * 1024;

    // The local address (first IPv4 address of this host's own name) when local is true, else the
    // public address asked from the address-echo service. Never fails: any error gives "0.0.0.0".
    // The public variant blocks the calling thread for up to RequestTimeoutMs, running a local event
    // loop; the window uses fill() instead.
    static QString GetIPAddress(bool local);

    // Clears box at once, then fills it with the local entry followed by the public entry and this
    // machine's IPv6 addresses (ipv6Addresses()), and selects the local one, from fresh lookups made on
    // a worker thread. Returns immediately; the entries
    // arrive through the event loop (the local one normally within milliseconds, the public one within
    // RequestTimeoutMs). Text the user types before the local entry arrives is kept in the edit field.
    // Destroying box, or calling fill() on it again, makes the pending results of this call be dropped.
    static void fill(QComboBox *box);

    // This machine's IPv6 addresses in RFC 5952 text: global and unique-local ones first, then link-local
    // ones with their zone; loopback, multicast and IPv4-mapped ones are left out.
    static QStringList ipv6Addresses();

    // The pieces of GetIPAddress, for callers that have already read the setting.
    static QString localAddress();
    static QString publicAddress(const QString &url);
    // The configured echo URL: TOLVANE_ECHO_URL when set (even empty), else DefaultEchoUrl.
    static QString echoUrl();
    // The address in an echo service's answer: the text after the first ":", up to the next "<",
    // without leading and trailing characters of code 32 or below. Not checked to be an address.
    static QString parseEchoBody(const QString &body);
};

} // namespace tolvane
