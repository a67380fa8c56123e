#pragma once

#include <QLinearGradient>
#include <QWidget>

namespace tolvane {

// A progress bar from 0 to 100 that writes "N%" in its middle; the done part is a white-to-black
// gradient, the rest the window colour.
class PercentBar : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int position READ position WRITE setPosition)

public:
    static constexpr int Max = 100;

    explicit PercentBar(QWidget *parent = nullptr);

    int position() const { return m_position; }
    // Clamped to 0..100.
    void setPosition(int position);
    // Figures shown after the percentage while a transfer goes ("812 MB/s · 3 s"); empty for none.
    void setDetail(const QString &detail);
    // "42%", or "42% · 812 MB/s · 3 s" with a detail.
    QString text() const;

    // The contrast ratio of two colours, as accessibility guidelines define it (1 to 21).
    static double contrast(const QColor &a, const QColor &b);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void changed();
    // The done part's white-to-black shade over a bar whose inside starts at left.
    static QLinearGradient shade(int left, int width);
    // The first column of the inside, counted from its left, where the figure is white, not dark; read
    // off the shade once for each width and text colour, not at every paint.
    int whiteTextFrom(int width, const QColor &dark) const;

    int m_position = 0;
    QString m_detail;
    mutable int m_switchWidth = -1;
    mutable QColor m_switchDark;
    mutable int m_switchAt = 0;
};

} // namespace tolvane
