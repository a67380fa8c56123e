#pragma once

#include <QObject>

namespace tolvane {
class ServerFinder;
}

namespace tolvane::cli {

// Marlet browse: the Tolvane servers on the local network, found through the system's daemon as the
// Client tab finds them, printed once the daemon has told all it knows for now, or at the timeout.
class BrowseCommand : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        int timeoutSeconds = 5;
        bool json = false;
    };

    explicit BrowseCommand(Settings settings, QObject *parent = nullptr);

    // Looks, prints and returns the exit status: 0 with what was found (maybe nothing), 1 when there is
    // no discovery here.
    int exec();

private:
    void print();

    Settings m_settings;
    ServerFinder *m_finder;
};

} // namespace tolvane::cli
