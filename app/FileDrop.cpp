/*
 * Filters one widget's drag and drop events, turning dropped URLs into absolute local paths for
 * the line edit or the callback.
 */
#include "app/FileDrop.h"

#include <QAbstractScrollArea>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

namespace tolvane {

FileDrop::FileDrop(QWidget *target, QLineEdit *box, std::function<void(const QStringList &)> taken)
    : QObject(target), m_target(target), m_box(box), m_taken(std::move(taken))
{
    // A list's drops reach its viewport.
    QWidget *watched = target;
    if (auto *area = qobject_cast<QAbstractScrollArea *>(target))
        watched = area->viewport();
    target->setAcceptDrops(true);
    watched->setAcceptDrops(true);
    watched->installEventFilter(this);
}

bool FileDrop::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    // Enter and move events derive from QDropEvent, so one cast serves all three types.
    auto *drop = static_cast<QDropEvent *>(event);
    const QMimeData *mime = drop->mimeData();
    if (!mime || !mime->hasUrls())
        return false; // text: the box's own business
    drop->acceptProposedAction();
    if (type != QEvent::Drop)
        return true;
    QStringList paths;
    // Web links and missing paths are skipped, so one file dropped along with a link still counts
    // as one.
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile() && QFileInfo::exists(url.toLocalFile()))
            paths << QFileInfo(url.toLocalFile()).absoluteFilePath();
    // Over a list, watched is its viewport, not the box, so even a single file goes to the
    // callback.
    if (paths.size() == 1 && QFileInfo(paths.first()).isFile() && watched == m_box) {
        m_box->setText(paths.first());
        m_box->setFocus(Qt::OtherFocusReason);
    } else if (!paths.isEmpty() && m_taken) {
        m_taken(paths);
    }
    // Consumed even when no path was left, or the box would handle the URLs itself.
    return true;
}

} // namespace tolvane
