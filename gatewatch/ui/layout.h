#pragma once
#include <QRect>
#include <QSize>

namespace att::ui {

// Design placements are in twips: 1440 to the inch, so 15 to the pixel at 96 dpi.
int twipsToPx(double twips, double dpi);
QRect twipsRect(double left, double top, double width, double height, double dpi);

// Sizes the main window sets when it is resized, in pixels.
struct QueryLayout {
    int listPersHeight;
    int gridHeight;
    int gridWidth;
    int valuePicWidth;
    int persBarWidth;
};

// The resize rules, from the window's outer size in pixels (frame included).
// Computed in twips in single precision; no size falls below one pixel.
QueryLayout queryLayout(QSize outerPx, double dpi);

} // namespace att::ui
