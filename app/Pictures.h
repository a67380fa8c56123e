#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>

namespace tolvane::Pictures {

// The busy animation: 8 pictures of 16 x 16 with a transparent background, a ring of eight green dots
// whose darkest dot moves 45 degrees clockwise from one picture to the next, at the top in picture 0.
QList<QPixmap> rotateImages();

// 16 x 16: a folder with a magnifying glass, for the file picker buttons.
QPixmap folderSearch();

// The program's icon.
QIcon appIcon();

} // namespace tolvane::Pictures
