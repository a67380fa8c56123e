#include "app/AddressDiscovery.h"

#include <QComboBox>

namespace tolvane {

// Stand-in until the real lookups land.
QString AddressDiscovery::GetIPAddress(bool)
{
    return QStringLiteral("0.0.0.0");
}

void AddressDiscovery::fill(QComboBox *box)
{
    box->clear();
    box->addItem(GetIPAddress(true));
    box->addItem(GetIPAddress(false));
    box->setCurrentIndex(0);
}

} // namespace tolvane
