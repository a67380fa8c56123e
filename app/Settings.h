#pragma once

#include <QPoint>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <optional>

namespace tolvane {

// What the window remembers between runs, in the user's configuration folder (organisation and
// application "Tolvane"). A value never saved reads as nothing, and the window then keeps its default.
class Settings
{
public:
    // How many addresses each tab remembers.
    static constexpr int HistorySize = 10;

    Settings();

    // Whether anything has ever been saved.
    bool exists() const;
    QString fileName() const { return m_store.fileName(); }

    std::optional<QString> text(const QString &key) const;
    // A port from 1 to 65535 in its plain form; nothing for any other value, which leaves the default.
    std::optional<QString> port(const QString &key) const;
    // An address or a host name; nothing for any other text.
    std::optional<QString> address(const QString &key) const;
    void setText(const QString &key, const QString &value);
    std::optional<bool> flag(const QString &key) const;
    void setFlag(const QString &key, bool value);
    std::optional<QPoint> point(const QString &key) const;
    void setPoint(const QString &key, const QPoint &value);

    QStringList list(const QString &key) const;
    void setList(const QString &key, const QStringList &values);
    // The remembered addresses and names, without any that is neither (a hand-edited file, say).
    QStringList history(const QString &key) const;
    // Puts address first in the history under key, once, keeping the HistorySize latest.
    void remember(const QString &key, const QString &address);
    // The history with address put first; a text that is neither an address nor a name leaves it as it is.
    static QStringList withFirst(QStringList history, const QString &address);
    // A numeric IPv4 or IPv6 address, or a host name of the form names take (labels of letters, digits
    // and hyphens, dots between them, also in a script other than Latin).
    static bool isAddressOrName(const QString &text);

    void sync() { m_store.sync(); }

private:
    QSettings m_store;
};

} // namespace tolvane
