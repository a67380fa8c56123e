#pragma once

#include <QWidget>

namespace tolvane {

// A small round lamp: green while active, red otherwise.
class StatusLamp : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool active READ isActive WRITE setActive)

public:
    static constexpr int Size = 17;

    explicit StatusLamp(QWidget *parent = nullptr);

    bool isActive() const { return m_active; }
    void setActive(bool active);

    QSize sizeHint() const override { return {Size, Size}; }
    // Its state in words, which is also what screen readers are told: "연결됨" or "끊김".
    static QString stateText(bool active);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_active = false;
};

} // namespace tolvane
