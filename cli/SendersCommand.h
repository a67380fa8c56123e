#pragma once

#include <QString>

namespace tolvane::cli {

// Marlet senders: the known-senders file a server of two Tolvanes takes uploads and requests from
// under `serve --tls --senders known|ask` (and the Server tab's choice), listed, added to and forgotten
// from, each change under the file's lock; and the fingerprint this Tolvane shows as a sender, for the
// operator of another one to add.
class SendersCommand
{
public:
    enum class Action { List, Add, Forget };

    struct Settings
    {
        Action action = Action::List;
        QString fingerprint; // as tls::parseFingerprint gives it
        QString name;
    };

    explicit SendersCommand(Settings settings) : m_settings(std::move(settings)) {}

    // Does the action; returns the exit status.
    int exec();

private:
    Settings m_settings;
};

// serve --senders ask's line for a sender whose key is not known: how its operator adds it.
QString acceptSenderLine(const QString &peer, const QString &fingerprint);
// The first line of Marlet senders, naming the key this Tolvane shows when it sends.
QString ownFingerprintLine(const QString &fingerprint);

} // namespace tolvane::cli
