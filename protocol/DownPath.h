#pragma once

#include <QString>

namespace tolvane {

// The download folder: preferred (normally the executable's folder + "Down/") when it can be created
// and written to, else fallback (a per-user data folder + "/Down/"). The folder is created with any
// missing parents; the result ends in "/". When neither works the fallback is returned all the same:
// receiving a file there fails later, with its own error.
QString chooseDownPath(const QString &preferred, const QString &fallback);

// The download folder of this program, chosen and created as above.
QString defaultDownPath();

// This machine's own address as the address boxes offer it first: the IPv4 lookup of its host name,
// or "0.0.0.0" when there is none.
QString localAddress();

} // namespace tolvane
