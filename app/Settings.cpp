/*
 * Keeps values in one QSettings store in INI format, each under a key the caller names. The
 * single-value getters return nothing for an absent key, so an unset flag can be told from one
 * saved as false. Address histories are plain string lists, tidied when read and rebuilt with the
 * newest address in front when one is remembered.
 */
#include "app/Settings.h"

#include <QFileInfo>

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
    QStringList list = m_store.value(key).toStringList();
    list.removeAll(QString());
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
    if (trimmed.isEmpty())
        return history;
    // Taking the address out first moves it instead of repeating it: " b " put into a, b, c gives
    // b, a, c.
    history.removeAll(trimmed);
    history.prepend(trimmed);
    return history.mid(0, HistorySize);
}

} // namespace tolvane
