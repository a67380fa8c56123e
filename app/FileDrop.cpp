/*
 * Filters the box's drag and drop events: those with URLs are handled here, and the box gets the
 * rest.
 */
#include "app/FileDrop.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

namespace tolvane {

QString FileDrop::oneFileOnly()
{
    return QStringLiteral("파일은 한 번에 하나만 놓을 수 있습니다.");
}

FileDrop::FileDrop(QLineEdit *box, std::function<void()> refused)
    : QObject(box), m_box(box), m_refused(std::move(refused))
{
    box->setAcceptDrops(true);
    box->installEventFilter(this);
}

bool FileDrop::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_box)
        return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    // Drag enter and drag move events derive from QDropEvent, so one cast fits all three.
    auto *drop = static_cast<QDropEvent *>(event);
    const QMimeData *mime = drop->mimeData();
    if (!mime || !mime->hasUrls())
        return false; // text: the box's own business
    // Accepted while still dragging, or the drop itself wouldn't arrive; what is being dropped is
    // judged only then.
    drop->acceptProposedAction();
    if (type != QEvent::Drop)
        return true;
    const QList<QUrl> urls = mime->urls();
    // Two files, or one web link, give an empty path and so end in the refusal.
    const QString path = urls.size() == 1 && urls.first().isLocalFile() ? urls.first().toLocalFile() : QString();
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
        m_box->setText(QFileInfo(path).absoluteFilePath());
        m_box->setFocus(Qt::OtherFocusReason);
    } else if (m_refused) {
        m_refused();
    }
    return true;
}

} // namespace tolvane
