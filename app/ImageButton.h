#pragma once

#include <QList>
#include <QPixmap>
#include <QWidget>

namespace tolvane {

// A borderless button without a click action that shows one picture of a list, centred; changing the
// image index repaints it.
class ImageButton : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int imageIndex READ imageIndex WRITE setImageIndex)

public:
    explicit ImageButton(QWidget *parent = nullptr);

    void setImages(const QList<QPixmap> &images);
    int imageIndex() const { return m_index; }
    void setImageIndex(int index);
    // The next picture of the turn: after the last comes the first again.
    void stepImage();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<QPixmap> m_images;
    int m_index = 0;
};

} // namespace tolvane
