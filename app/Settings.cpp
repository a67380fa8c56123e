#include "app/Settings.h"

#include "protocol/PeerAddress.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace tolvane {

Settings::Settings()
    : m_store(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tolvane"), QStringLiteral("Tolvane"))
{
}

bool Settings::exists() const
{
    // QSettings writes to disk with a delay, so a first value just set may not count here until a
    // sync.
    return QFileInfo::exists(m_store.fileName());
}

std::optional<QString> Settings::text(const QString &key) const
{
    const QVariant value = m_store.value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void Settings::setText(const QString &key, const QString &value)
{
    m_store.setValue(key, value);
}

std::optional<QString> Settings::port(const QString &key) const
{
    bool ok = false;
    const int value = m_store.value(key).toString().trimmed().toInt(&ok, 10);
    if (!ok || value < 1 || value > 65535)
        return std::nullopt;
    return QString::number(value);
}

std::optional<QString> Settings::address(const QString &key) const
{
    const QString value = m_store.value(key).toString().trimmed();
    if (!isAddressOrName(value))
        return std::nullopt;
    return value;
}

std::optional<bool> Settings::flag(const QString &key) const
{
    const QVariant value = m_store.value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toBool();
}

void Settings::setFlag(const QString &key, bool value)
{
    m_store.setValue(key, value);
}

std::optional<QPoint> Settings::point(const QString &key) const
{
    const QVariant value = m_store.value(key);
    // Without the type check, text that is no point would read as (0, 0).
    if (!value.isValid() || !value.canConvert<QPoint>())
        return std::nullopt;
    return value.toPoint();
}

void Settings::setPoint(const QString &key, const QPoint &value)
{
    m_store.setValue(key, value);
}

QStringList Settings::list(const QString &key) const
{
    return m_store.value(key).toStringList();
}

void Settings::setList(const QString &key, const QStringList &values)
{
    m_store.setValue(key, values);
}

QStringList Settings::history(const QString &key) const
{
    QStringList list;
    for (const QString &entry : m_store.value(key).toStringList())
        if (isAddressOrName(entry.trimmed()))
            list << entry.trimmed();
    list.removeDuplicates();
    return list.mid(0, HistorySize);
}

void Settings::remember(const QString &key, const QString &address)
{
    m_store.setValue(key, withFirst(history(key), address));
}

QStringList Settings::withFirst(QStringList history, const QString &address)
{
    const QString trimmed = address.trimmed();
    if (!isAddressOrName(trimmed))
        return history;
    history.removeAll(trimmed);
    history.prepend(trimmed);
    return history.mid(0, HistorySize);
}

bool Settings::isAddressOrName(const QString &text)
{
    if (text.isEmpty())
        return false;
    if (parseAddress(text))
        return true;
    // A name in another script is checked in the form it goes to the resolver in.
    const QByteArray ace = QUrl::toAce(text);
    if (ace.isEmpty() || ace.size() > 253)
        return false;
    static const QRegularExpression name(QStringLiteral(
        "^[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\\.?$"));
    return name.match(QString::fromLatin1(ace)).hasMatch();
}

} // namespace tolvane
