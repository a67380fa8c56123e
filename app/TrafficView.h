#pragma once

#include "app/TrafficStore.h"
#include "raw/Escapes.h"
#include "raw/TrafficEntry.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QTimer>

#include <vector>

class QMenu;

namespace tolvane {

// The message log of a tab in raw mode: every entry of the traffic with its head (time, direction, the
// peer, the size) and its bytes as text with escapes or as a hex dump. One switch redraws the whole log
// the other way from the same bytes. The entries live in a TrafficStore (bytes in a spill file), and the
// view draws only the rows on screen, so a burst of any size costs a record per entry and a screenful
// of drawing, in either form.
//
// A click selects an entry, Shift+click the entries between; Ctrl+A all of them; Ctrl+C (and the
// context menu) copies their bytes as the view shows them: hex ("48 65 6c") or text.
class TrafficView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    // Text lines longer than this many bytes are cut off on screen (copy keeps them whole).
    static constexpr qsizetype MaxShownBytes = 2048;
    // At most this many bytes are copied at once.
    static constexpr qint64 MaxCopyBytes = 16 * 1024 * 1024;
    // Screen readers are told of new entries (their heads) at most this often, and of at most
    // AnnouncedEntries of them at a time (the latest), as the logs tell of lines.
    static constexpr int AnnounceGapMs = 500;
    static constexpr int AnnouncedEntries = 3;

    explicit TrafficView(QWidget *parent = nullptr);

    void append(const std::vector<raw::Entry> &entries);
    void clear();
    const TrafficStore &store() const { return m_store; }
    qsizetype entryCount() const { return m_store.count(); }

    bool isHex() const { return m_hex; }
    void setHex(bool hex);
    raw::Encoding encoding() const { return m_encoding; }
    void setEncoding(raw::Encoding encoding);

    // The rows in the form shown now, and what each says (the head of an entry, then its body lines).
    qint64 rowCount() const;
    QString rowText(qint64 row) const;
    qint64 firstVisibleRow() const;
    int visibleRows() const;
    bool isAtEnd() const { return m_follow; }

    // The entries selected, from first to last (both -1 when none).
    qsizetype selectionFirst() const;
    qsizetype selectionLast() const;
    void selectEntries(qsizetype anchor, qsizetype cursor);
    void selectAll();
    // The selected entries' bytes as shown: hex, or text, one entry after the other.
    QString selectedText() const;
    void copy() const;
    QMenu *createContextMenu();

Q_SIGNALS:
    void hexChanged(bool hex);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The entry that holds row, and the row's place in it (0: the head).
    std::pair<qsizetype, qint64> locate(qint64 row) const;
    QStringList bodyRows(qsizetype entry, qint64 first, qint64 count) const;
    // Where each text line of the entry begins in its bytes.
    const std::vector<qsizetype> &lineStarts(qsizetype entry, const QByteArray &bytes) const;
    QString bodyText(qsizetype entry) const;
    void relayout(qsizetype keepAtTop);
    void announceAddedEntries();
    void updateScrollBars();
    int lineHeight() const;

    TrafficStore m_store;
    bool m_hex = false;
    raw::Encoding m_encoding = raw::Encoding::Utf8;
    bool m_follow = true;
    qsizetype m_anchor = -1;
    qsizetype m_cursor = -1;
    int m_maxWidth = 0;
    mutable std::vector<std::pair<qsizetype, std::vector<qsizetype>>> m_lineCache;
    QTimer m_announceTimer;
    QElapsedTimer m_sinceAnnounce;
    qsizetype m_announced = 0; // entries screen readers have been told of
};

} // namespace tolvane
