#pragma once

#include <QString>

class QComboBox;

namespace tolvane {

// The machine's local and public IPv4 address for the two address boxes.
class AddressDiscovery
{
public:
    // The local address (first IPv4 address of this host's own name) when local is true, else the
    // public address asked from the address-echo service. Never fails: any error gives "0.0.0.0".
    static QString GetIPAddress(bool local);

    // Fills box with the local entry then the public entry, the local one selected. Does not keep the
    // window from showing; the entries may arrive a little later.
    static void fill(QComboBox *box);
};

} // namespace tolvane
