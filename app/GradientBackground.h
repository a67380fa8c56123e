#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

namespace tolvane {

// A two-colour background: the start colour at the edges rising like a mound to the end colour in the
// middle.
class GradientBackground : public QWidget
{
    Q_OBJECT

public:
    GradientBackground(const QColor &start, const QColor &end, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QColor m_start;
    QColor m_end;
    QImage m_picture;
};

} // namespace tolvane
