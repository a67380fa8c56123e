#pragma once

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
    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_position = 0;
};

} // namespace tolvane
