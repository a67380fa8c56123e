#include "app/TrafficView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <map>

namespace tolvane {

namespace {

constexpr int TextMargin = 3;
// Entries whose line starts are kept for drawing.
constexpr size_t CachedLineStarts = 8;

// One row of the view, as a screen reader sees it: an item of the view's list, named by its text.
class TrafficRowAccessible : public QAccessibleInterface
{
public:
    TrafficRowAccessible(TrafficView *view, qint64 row) : m_view(view), m_row(row) {}

    qint64 row() const { return m_row; }
    bool isValid() const override { return m_view && m_row < m_view->rowCount(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_view.data());
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name && isValid() ? m_view->rowText(m_row) : QString();
    }
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.readOnly = true;
        state.invisible = !onScreen();
        state.offscreen = state.invisible;
        return state;
    }
    QRect rect() const override
    {
        if (!onScreen())
            return {};
        const int height = m_view->fontMetrics().lineSpacing();
        const QWidget *port = m_view->viewport();
        return QRect(port->mapToGlobal(QPoint(0, int(m_row - m_view->firstVisibleRow()) * height)),
                     QSize(port->width(), height));
    }

private:
    bool onScreen() const
    {
        return isValid() && m_view->isVisible() && m_row >= m_view->firstVisibleRow() &&
               m_row < m_view->firstVisibleRow() + m_view->visibleRows();
    }

    QPointer<TrafficView> m_view;
    const qint64 m_row;
};

// The view as a screen reader sees it: a read-only list with an item per row.
class TrafficViewAccessible : public QAccessibleWidget
{
public:
    static constexpr size_t KeptItems = 4096;

    explicit TrafficViewAccessible(TrafficView *view) : QAccessibleWidget(view, QAccessible::List) {}
    ~TrafficViewAccessible() override { forget(); }

    TrafficView *view() const { return static_cast<TrafficView *>(widget()); }
    int childCount() const override { return int(std::min<qint64>(view()->rowCount(), INT_MAX)); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (const auto it = m_items.find(index); it != m_items.end())
            return QAccessible::accessibleInterface(it->second);
        if (m_items.size() >= KeptItems)
            forget();
        auto *item = new TrafficRowAccessible(view(), index);
        m_items.emplace(index, QAccessible::registerAccessibleInterface(item));
        return item;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const auto *item = dynamic_cast<const TrafficRowAccessible *>(child);
        return item && item->parent() == this ? int(item->row()) : -1;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }

private:
    void forget() const
    {
        for (const auto &[row, id] : m_items)
            QAccessible::deleteAccessibleInterface(id);
        m_items.clear();
    }

    mutable std::map<qint64, QAccessible::Id> m_items;
};

QAccessibleInterface *accessibleTraffic(const QString &className, QObject *object)
{
    if (className == QLatin1String(TrafficView::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new TrafficViewAccessible(static_cast<TrafficView *>(object));
    return nullptr;
}

} // namespace

TrafficView::TrafficView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        m_follow = value >= verticalScrollBar()->maximum();
        viewport()->update();
    });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
    // Screen readers see the view as a list of its rows.
    static const bool accessible = (QAccessible::installFactory(accessibleTraffic), true);
    Q_UNUSED(accessible);
    m_announceTimer.setSingleShot(true);
    connect(&m_announceTimer, &QTimer::timeout, this, &TrafficView::announceAddedEntries);
}

void TrafficView::announceAddedEntries()
{
    const qsizetype count = m_store.count();
    if (m_announced >= count)
        return;
    QAccessibleInterface *list =
        QAccessible::isActive() ? QAccessible::queryAccessibleInterface(this) : nullptr;
    if (!list) {
        // Nobody listens: the rows are there to be read as the list's items.
        m_announced = count;
        return;
    }
    if (m_sinceAnnounce.isValid() && m_sinceAnnounce.elapsed() < AnnounceGapMs) {
        if (!m_announceTimer.isActive())
            m_announceTimer.start(int(AnnounceGapMs - m_sinceAnnounce.elapsed()));
        return;
    }
    m_sinceAnnounce.start();
    for (qsizetype e = std::max(m_announced, count - AnnouncedEntries); e < count; ++e) {
        const qint64 row = m_store.firstRow(e, m_hex);
        if (row > INT_MAX)
            break;
        if (QAccessibleInterface *item = list->child(int(row))) {
            QAccessibleEvent added(item, QAccessible::ObjectCreated);
            QAccessible::updateAccessibility(&added);
        }
    }
    m_announced = count;
}

void TrafficView::append(const std::vector<raw::Entry> &entries)
{
    if (entries.empty())
        return;
    for (const raw::Entry &entry : entries)
        m_store.append(entry);
    const bool follow = m_follow;
    updateScrollBars();
    if (follow)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    m_follow = follow;
    viewport()->update();
    announceAddedEntries();
}

void TrafficView::clear()
{
    m_store.clear();
    m_lineCache.clear();
    m_anchor = m_cursor = -1;
    m_announced = 0;
    m_follow = true;
    updateScrollBars();
    viewport()->update();
}

void TrafficView::setHex(bool hex)
{
    if (hex == m_hex)
        return;
    // The entry at the top stays at the top.
    const qsizetype top = m_follow ? -1 : locate(firstVisibleRow()).first;
    m_hex = hex;
    relayout(top);
    Q_EMIT hexChanged(hex);
}

void TrafficView::setEncoding(raw::Encoding encoding)
{
    m_encoding = encoding;
    viewport()->update();
}

void TrafficView::relayout(qsizetype keepAtTop)
{
    m_maxWidth = 0;
    const bool follow = m_follow;
    updateScrollBars();
    if (follow || keepAtTop < 0)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    else
        verticalScrollBar()->setValue(int(std::min<qint64>(INT_MAX, m_store.firstRow(keepAtTop, m_hex))));
    m_follow = follow;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&changed);
    }
}

std::pair<qsizetype, qint64> TrafficView::locate(qint64 row) const
{
    return m_store.locate(row, m_hex);
}

qint64 TrafficView::rowCount() const
{
    return m_store.totalRows(m_hex);
}

const std::vector<qsizetype> &TrafficView::lineStarts(qsizetype entry, const QByteArray &bytes) const
{
    for (auto &cached : m_lineCache)
        if (cached.first == entry)
            return cached.second;
    std::vector<qsizetype> starts{0};
    for (qsizetype at = bytes.indexOf('\n'); at >= 0 && at + 1 < bytes.size();
         at = bytes.indexOf('\n', at + 1))
        starts.push_back(at + 1);
    if (m_lineCache.size() >= CachedLineStarts)
        m_lineCache.erase(m_lineCache.begin());
    m_lineCache.emplace_back(entry, std::move(starts));
    return m_lineCache.back().second;
}

QStringList TrafficView::bodyRows(qsizetype entry, qint64 first, qint64 count) const
{
    const QByteArray bytes = m_store.bytes(entry);
    QStringList rows;
    if (m_hex) {
        const qint64 from = first * 16;
        if (from >= bytes.size())
            return rows;
        return raw::hexDumpLines(
            QByteArrayView(bytes).sliced(from, std::min<qint64>(count * 16, bytes.size() - from)), from);
    }
    const std::vector<qsizetype> &starts = lineStarts(entry, bytes);
    for (qint64 r = first; r < first + count && r < qint64(starts.size()); ++r) {
        const qsizetype begin = starts[size_t(r)];
        const qsizetype end = size_t(r + 1) < starts.size() ? starts[size_t(r + 1)] : bytes.size();
        const qsizetype shown = std::min(end - begin, MaxShownBytes);
        QString text = raw::showEscaped(QByteArrayView(bytes).sliced(begin, shown), m_encoding, false);
        if (shown < end - begin)
            text += QStringLiteral("…");
        rows << text;
    }
    return rows;
}

QString TrafficView::rowText(qint64 row) const
{
    const auto [entry, inEntry] = locate(row);
    if (entry < 0)
        return QString();
    if (inEntry == 0)
        return raw::entryHead(m_store.entry(entry));
    return bodyRows(entry, inEntry - 1, 1).value(0);
}

qint64 TrafficView::firstVisibleRow() const
{
    return verticalScrollBar()->value();
}

int TrafficView::visibleRows() const
{
    return std::max(1, viewport()->height() / lineHeight());
}

int TrafficView::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

void TrafficView::updateScrollBars()
{
    QScrollBar *vertical = verticalScrollBar();
    const qint64 max = std::max<qint64>(0, rowCount() - visibleRows());
    vertical->setRange(0, int(std::min<qint64>(INT_MAX, max)));
    vertical->setPageStep(visibleRows());
    vertical->setSingleStep(1);
    QScrollBar *horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, m_maxWidth + 2 * TextMargin - viewport()->width()));
    horizontal->setPageStep(viewport()->width());
    horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
}

void TrafficView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const int height = lineHeight();
    const int ascent = fontMetrics().ascent();
    const int left = TextMargin - horizontalScrollBar()->value();
    const qint64 first = firstVisibleRow();
    const qint64 last = std::min(rowCount(), first + visibleRows() + 1);
    QFont headFont = font();
    headFont.setBold(true);
    const QFontMetrics headMetrics(headFont);
    const qsizetype selFirst = selectionFirst();
    const qsizetype selLast = selectionLast();
    int widest = m_maxWidth;
    int y = 0;
    for (qint64 row = first; row < last;) {
        const auto [entry, inEntry] = locate(row);
        if (entry < 0)
            break;
        const qint64 entryEnd = row - inEntry + m_store.rows(entry, m_hex);
        const qint64 upTo = std::min(entryEnd, last);
        const bool selected = entry >= selFirst && entry <= selLast && selFirst >= 0;
        if (selected)
            painter.fillRect(QRect(0, y, viewport()->width(), int(upTo - row) * height),
                             palette().color(QPalette::Highlight));
        const QColor text = palette().color(selected ? QPalette::HighlightedText : QPalette::Text);
        qint64 bodyFirst = inEntry - 1;
        if (inEntry == 0) {
            const TrafficStore::Info &info = m_store.info(entry);
            const QString head = raw::entryHead(m_store.entry(entry));
            painter.setFont(headFont);
            painter.setPen(selected                                   ? text
                           : info.direction == traffic::Direction::In ? QColor(0x1a, 0x4f, 0x9c)
                                                                      : QColor(0x9c, 0x3a, 0x1a));
            painter.drawText(left, y + ascent, head);
            widest = std::max(widest, headMetrics.horizontalAdvance(head));
            painter.setFont(font());
            y += height;
            ++row;
            bodyFirst = 0;
        }
        if (row < upTo) {
            painter.setPen(text);
            for (const QString &line : bodyRows(entry, bodyFirst, upTo - row)) {
                painter.drawText(left + 2 * fontMetrics().averageCharWidth(), y + ascent, line);
                widest = std::max(widest, fontMetrics().horizontalAdvance(line) +
                                              2 * fontMetrics().averageCharWidth());
                y += height;
            }
        }
        y = int(upTo - first) * height;
        row = upTo;
    }
    if (widest > m_maxWidth) {
        m_maxWidth = widest;
        // Outside the paint: the range change repaints.
        QMetaObject::invokeMethod(
            this, [this] { updateScrollBars(); }, Qt::QueuedConnection);
    }
}

void TrafficView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    const bool follow = m_follow;
    updateScrollBars();
    if (follow)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TrafficView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_maxWidth = 0;
        updateScrollBars();
    }
}

qsizetype TrafficView::selectionFirst() const
{
    return m_anchor < 0 ? -1 : std::min(m_anchor, m_cursor);
}

qsizetype TrafficView::selectionLast() const
{
    return m_anchor < 0 ? -1 : std::max(m_anchor, m_cursor);
}

void TrafficView::selectEntries(qsizetype anchor, qsizetype cursor)
{
    const qsizetype last = m_store.count() - 1;
    if (last < 0 || anchor < 0) {
        m_anchor = m_cursor = -1;
    } else {
        m_anchor = std::clamp<qsizetype>(anchor, 0, last);
        m_cursor = std::clamp<qsizetype>(cursor, 0, last);
    }
    viewport()->update();
}

void TrafficView::selectAll()
{
    selectEntries(0, m_store.count() - 1);
}

QString TrafficView::bodyText(qsizetype entry) const
{
    const QByteArray bytes = m_store.bytes(entry);
    return m_hex ? raw::hexBytes(bytes) : raw::showEscaped(bytes, m_encoding, true);
}

QString TrafficView::selectedText() const
{
    const qsizetype first = selectionFirst();
    if (first < 0)
        return QString();
    QStringList parts;
    qint64 bytes = 0;
    for (qsizetype e = first; e <= selectionLast() && bytes < MaxCopyBytes; ++e) {
        parts << bodyText(e);
        bytes += m_store.info(e).size;
    }
    return parts.join(QLatin1Char('\n'));
}

void TrafficView::copy() const
{
    if (const QString text = selectedText(); !text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TrafficView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QScrollBar *bar = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Up:
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return;
    case Qt::Key_Down:
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return;
    case Qt::Key_PageUp:
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        return;
    case Qt::Key_PageDown:
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return;
    case Qt::Key_Home:
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    case Qt::Key_End:
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void TrafficView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    const qint64 row = firstVisibleRow() + int(event->position().y()) / lineHeight();
    const qsizetype entry = locate(row).first;
    if (event->button() == Qt::RightButton && entry >= selectionFirst() && entry <= selectionLast() &&
        entry >= 0)
        return; // the menu acts on the selection under the mouse
    if (entry < 0)
        selectEntries(-1, -1);
    else if ((event->modifiers() & Qt::ShiftModifier) && m_anchor >= 0)
        selectEntries(m_anchor, entry);
    else
        selectEntries(entry, entry);
}

QMenu *TrafficView::createContextMenu()
{
    auto *menu = new QMenu(this);
    QAction *copyAction = menu->addAction(QStringLiteral("복사"), this, &TrafficView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(selectionFirst() >= 0);
    QAction *all = menu->addAction(QStringLiteral("모두 선택"), this, &TrafficView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu->addSeparator();
    QAction *hex = menu->addAction(QStringLiteral("16진수 보기"));
    hex->setCheckable(true);
    hex->setChecked(m_hex);
    connect(hex, &QAction::toggled, this, &TrafficView::setHex);
    return menu;
}

void TrafficView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace tolvane
