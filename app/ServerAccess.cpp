/*
 * Holds the blocked addresses and the connection caps, hands them to the PeerLimits that watches
 * the server, and stores them in the settings. The constructor loads the stored values; after that
 * block, unblock and setCaps each change a member, then call apply and save. The dialog goes
 * through the same methods, so the rules in force and the stored ones stay in step.
 */
#include "app/ServerAccess.h"

#include "app/Settings.h"
#include "server/TcpServer.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tolvane {

ServerAccess::ServerAccess(TcpServer &server, QObject *parent) : QObject(parent), m_server(server)
{
    const Settings settings;
    m_blocked = settings.list(QStringLiteral("server/blocked"));
    // A value that is missing or not a number becomes 0, which means no cap.
    m_maxPeers = settings.text(QStringLiteral("server/maxPeers")).value_or(QString()).toInt();
    m_maxPerAddress = settings.text(QStringLiteral("server/maxPerAddress")).value_or(QString()).toInt();
    // The rules are filled in before the server is watched, so it isn't watched with empty ones.
    apply();
    m_limits.watch(server);
}

int ServerAccess::block(const QString &address)
{
    // An address is listed once; blocking it again still drops its connections.
    if (!m_blocked.contains(address))
        m_blocked.append(address);
    // The rule is in force before the peers are dropped, so one that reconnects at once is
    // refused.
    apply();
    save();
    return m_server.dropPeers(address);
}

void ServerAccess::unblock(const QString &address)
{
    m_blocked.removeAll(address);
    apply();
    save();
}

void ServerAccess::setCaps(int maxPeers, int maxPerAddress)
{
    m_maxPeers = qMax(0, maxPeers);
    m_maxPerAddress = qMax(0, maxPerAddress);
    apply();
    save();
}

// The lambda keeps the list as it is now; a later change to m_blocked takes effect only when this
// runs again.
void ServerAccess::apply()
{
    // The server's accept thread asks with a copy of its own.
    m_limits.setBlocked([blocked = m_blocked](const QString &peer) { return blocked.contains(peer); });
    m_limits.setMaxPeers(m_maxPeers);
    m_limits.setMaxPerAddress(m_maxPerAddress);
}

void ServerAccess::save() const
{
    Settings settings;
    settings.setText(QStringLiteral("server/maxPeers"), QString::number(m_maxPeers));
    settings.setText(QStringLiteral("server/maxPerAddress"), QString::number(m_maxPerAddress));
    settings.setList(QStringLiteral("server/blocked"), m_blocked);
    settings.sync();
}

// Lifting a block takes effect at once. The caps are applied when the dialog closes, however it is
// closed; there is no cancel.
void ServerAccess::showDialog(QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("ServerAccessDialog"));
    dialog.setWindowTitle(QStringLiteral("접속 제한"));
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("차단한 주소"), &dialog));
    auto *list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("BlockedList"));
    list->addItems(m_blocked);
    layout->addWidget(list);
    auto *lift = new QPushButton(QStringLiteral("차단 해제"), &dialog);
    lift->setObjectName(QStringLiteral("UnblockButton"));
    layout->addWidget(lift);
    connect(lift, &QPushButton::clicked, &dialog, [this, list] {
        // Null when no address is selected or the list is empty.
        if (QListWidgetItem *item = list->currentItem()) {
            unblock(item->text());
            delete item;
        }
    });
    auto *form = new QFormLayout;
    auto *peers = new QSpinBox(&dialog);
    peers->setObjectName(QStringLiteral("MaxPeersEdit"));
    auto *perAddress = new QSpinBox(&dialog);
    perAddress->setObjectName(QStringLiteral("MaxPerAddressEdit"));
    for (QSpinBox *box : {peers, perAddress}) {
        // The range comes before setValue: a spin box starts with 0 to 99, which would cut a
        // stored cap of 500 to 99. The special text stands in for the minimum, 0.
        box->setRange(0, 100000);
        box->setSpecialValueText(QStringLiteral("제한 없음"));
    }
    peers->setValue(m_maxPeers);
    perAddress->setValue(m_maxPerAddress);
    form->addRow(QStringLiteral("최대 연결 수"), peers);
    form->addRow(QStringLiteral("주소당 최대 연결 수"), perAddress);
    layout->addLayout(form);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
    setCaps(peers->value(), perAddress->value());
}

} // namespace tolvane
