#pragma once

// What Tolvane servers say of themselves on the local network (DNS-SD over multicast DNS):
//
//   service type   _tolvane._tcp
//   service name   NAME@HOST        the operator's name and the machine's host name, at most 63 bytes
//   SRV            the host's name and the port the server listens on
//   TXT            tls=1 | tls=0    whether every connection is encrypted
//                  proto=N          the newest protocol it speaks: 1, the line protocol every peer speaks;
//                                   2, also the protocol of two Tolvanes (TLS, ALPN "tolvane/2")
//
// An announcement is a hint, never an identity: whatever it says, an encrypted server is checked by
// its certificate's fingerprint as any other.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace tolvane::discovery {

inline constexpr char ServiceType[] = "_tolvane._tcp";
// The longest service name DNS-SD allows, in bytes of UTF-8.
inline constexpr int MaxNameBytes = 63;

struct FoundServer
{
    QString name;    // the service's name, which names it on the network
    QString host;    // the host name its SRV record gives ("box.local")
    QString address; // one address of that host, in the program's one text form
    quint16 port = 0;
    bool encrypted = false;
    int protocol = 0; // 0 when the announcement does not say

    bool operator==(const FoundServer &) const = default;
};

// The TXT entries of a server's announcement.
QStringList txtEntries(bool encrypted);
// Reads tls= and proto= from the TXT entries into server.
void readTxt(const QStringList &entries, FoundServer &server);

// The service name of a server: "NAME@HOST", cut at a character's end to fit MaxNameBytes (the name
// first, so the host always shows).
QString serviceName(const QString &operatorName, const QString &hostName);

// How a found server is shown. Its name and host come from anybody on the network: they are shown as
// what they are (visibleText), one line each, one entry for each server, and its address, port and
// encryption are always those the daemon resolved, never anything the name says.
//
// The Client tab's entry: "NAME — ADDRESS:PORT", with " (TLS)" for an encrypted one. A name of more
// than letters, digits, blanks and the signs of an ordinary name ("-_.,@#'&+!()") goes in quotes, with
// its own quotes and backslashes escaped, so that no name passes for the part after it.
QString entryText(const FoundServer &server);
// A line of `browse`: name, address, port and "encrypted" or "plain", separated by tabs, with its "\n".
// No field holds a tab or a line break.
QString browseLine(const FoundServer &server);
// `browse --json`: an array of objects, each with the exact name and host. Every character that
// visibleText shows as a symbol is written escaped, so the text is valid JSON and nothing of a name
// reaches a terminal raw.
QByteArray browseJson(const QList<FoundServer> &servers);

} // namespace tolvane::discovery

Q_DECLARE_METATYPE(tolvane::discovery::FoundServer)
