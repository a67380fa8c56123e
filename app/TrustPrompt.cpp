/*
 * Asks the user about a server's certificate fingerprint, either on first contact or when it
 * differs from the remembered one. Both questions go through one helper that shows the box and
 * reports whether the action button was pressed. Nothing is stored or forgotten here; the caller
 * acts on the answer.
 */
#include "app/TrustPrompt.h"

#include <QMessageBox>
#include <QPushButton>

namespace tolvane::TrustPrompt {

namespace {

// A modal box with its text selectable (so a fingerprint can be copied), the action and "취소", which is
// the default; true when the action was chosen.
bool choose(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
            const QString &objectName, const QString &action, QMessageBox::ButtonRole role)
{
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    box.setObjectName(objectName);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton *chosen = box.addButton(action, role);
    QPushButton *cancel = box.addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    // Pressing Enter straight away must not trust a server or drop a fingerprint.
    box.setDefaultButton(cancel);
    box.exec();
    // Custom buttons are told apart by pointer, not by what exec returns. Escape or closing the
    // box counts as the reject button, so it gives false.
    return box.clickedButton() == chosen;
}

} // namespace

bool askTrust(QWidget *parent, const tls::TlsConnector::Refusal &refusal)
{
    // One arg call fills both places, so a percent sign in the first value is not taken for a
    // placeholder.
    return choose(
        parent, QMessageBox::Question, QStringLiteral("처음 연결하는 서버"),
        QStringLiteral("%1 에 처음 연결합니다.\n\n서버 인증서의 SHA256 지문:\n%2\n\n서버가 보여주는 지문과 "
                       "같은지 확인하세요. 신뢰하면 이 지문을 기억하고, 다음부터 다르면 연결하지 "
                       "않습니다.")
            .arg(tls::KnownServers::key(refusal.host, refusal.port), refusal.fingerprint),
        QStringLiteral("TrustDialog"), QStringLiteral("신뢰하고 연결"), QMessageBox::AcceptRole);
}

bool tellChanged(QWidget *parent, const tls::TlsConnector::Refusal &refusal)
{
    // True here does not reconnect; the text asks the user to do that.
    return choose(
        parent, QMessageBox::Warning, QStringLiteral("서버의 신원이 바뀌었습니다"),
        QStringLiteral("%1 의 인증서가 전에 신뢰한 것과 다릅니다. 누군가 서버를 가장하고 있을 수 "
                       "있으므로 연결하지 않았고, 아무것도 보내지 않았습니다.\n\n전에 신뢰한 지문:\n%2\n\n"
                       "지금 보여준 지문:\n%3\n\n서버의 인증서가 바뀐 이유를 안다면 이전 지문을 지우고 "
                       "다시 연결하세요.")
            .arg(tls::KnownServers::key(refusal.host, refusal.port), refusal.remembered, refusal.fingerprint),
        QStringLiteral("ChangedDialog"), QStringLiteral("이전 지문 지우기"), QMessageBox::DestructiveRole);
}

} // namespace tolvane::TrustPrompt
