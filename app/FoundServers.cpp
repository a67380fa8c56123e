#include "app/FoundServers.h"

#include "session/ServerFinder.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QScrollBar>

namespace tolvane {

FoundServers::FoundServers(ServerFinder &finder, QComboBox *address, QComboBox *port, QCheckBox *tls,
                           QObject *parent)
    : QObject(parent), m_finder(finder), m_address(address), m_port(port), m_tls(tls)
{
    connect(&finder, &ServerFinder::found, this, &FoundServers::place);
    connect(&finder, &ServerFinder::lost, this, &FoundServers::remove);
    connect(m_address, &QComboBox::activated, this, &FoundServers::choose);
    // A fill of this machine's own entries starts with an empty box: the found ones go back in.
    connect(m_address->model(), &QAbstractItemModel::modelReset, this, [this] {
        for (const discovery::FoundServer &server : m_finder.servers())
            if (rowOf(server.name) < 0)
                insert(server);
    });
}

void FoundServers::place(const discovery::FoundServer &server)
{
    const int row = rowOf(server.name);
    if (row >= 0) {
        m_address->setItemText(row, discovery::entryText(server));
        m_address->setItemData(row, discovery::entryText(server), Qt::ToolTipRole);
        fitList();
        return;
    }
    insert(server);
}

void FoundServers::insert(const discovery::FoundServer &server)
{
    const QString typed = m_address->currentText();
    const bool nothingChosen = m_address->currentIndex() < 0;
    const int row = newRow();
    m_address->insertItem(row, discovery::entryText(server));
    m_address->setItemData(row, server.name, NameRole);
    // The box is narrow; the whole entry is in its tooltip.
    m_address->setItemData(row, discovery::entryText(server), Qt::ToolTipRole);
    // An entry put into an empty box would be chosen and take the place of what the user typed.
    if (nothingChosen && m_address->currentIndex() >= 0) {
        m_address->setCurrentIndex(-1);
        m_address->setEditText(typed);
    }
    fitList();
}

void FoundServers::remove(const QString &name)
{
    const int row = rowOf(name);
    if (row < 0)
        return;
    // The box's text is the user's: it never changes because an entry went.
    const QString text = m_address->currentText();
    const bool wasCurrent = row == m_address->currentIndex();
    m_address->removeItem(row);
    if (wasCurrent) {
        m_address->setCurrentIndex(-1);
        m_address->setEditText(text);
    }
    fitList();
}

void FoundServers::choose(int row)
{
    const std::optional<discovery::FoundServer> found =
        m_finder.server(m_address->itemData(row, NameRole).toString());
    if (!found)
        return;
    // No entry stays chosen, so one that goes later never takes the address with it.
    m_address->setCurrentIndex(-1);
    m_address->setEditText(found->address);
    m_port->setEditText(QString::number(found->port));
    m_tls->setChecked(found->encrypted);
}

int FoundServers::rowOf(const QString &name) const
{
    for (int row = 0; row < m_address->count(); ++row)
        if (m_address->itemData(row, NameRole).toString() == name)
            return row;
    return -1;
}

void FoundServers::fitList()
{
    QAbstractItemView *list = m_address->view();
    const int widest = list->sizeHintForColumn(0);
    list->setMinimumWidth(
        widest > 0 ? widest + list->verticalScrollBar()->sizeHint().width() + 2 * list->frameWidth() : 0);
}

int FoundServers::newRow() const
{
    for (int row = 0; row < m_address->count(); ++row)
        if (m_address->itemData(row, RememberedRole).toBool())
            return row;
    return m_address->count();
}

} // namespace tolvane
