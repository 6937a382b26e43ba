/*
 * Converts design placements in twips to pixels and works out the main window's part sizes:
 * queryLayout turns the outer size into twips, takes fixed margins off there, and comes back
 * through twipsToPx.
 */
#include "layout.h"

#include <algorithm>
#include <cmath>

namespace att::ui {

int twipsToPx(double twips, double dpi)
{
    // Rounds to the nearest pixel: 100 twips at 96 dpi give 6.67, so 7.
    return int(std::lround(twips * dpi / 1440.0));
}

QRect twipsRect(double left, double top, double width, double height, double dpi)
{
    return QRect(twipsToPx(left, dpi), twipsToPx(top, dpi), std::max(1, twipsToPx(width, dpi)), std::max(1, twipsToPx(height, dpi)));
}

QueryLayout queryLayout(QSize outerPx, double dpi)
{
    const float perPx = float(1440.0 / dpi);
    const float H = float(outerPx.height()) * perPx;
    const float W = float(outerPx.width()) * perPx;
    const float gridWidth = W - 2600.0f;
    const auto px = [dpi](float twips) { return std::max(1, twipsToPx(double(twips), dpi)); };
    QueryLayout l;
    // At 96 dpi a height of 600 pixels is 9000 twips; 4300 remain, so 287 pixels.
    l.listPersHeight = px(H - 4700.0f);
    l.gridHeight = px(H - 2110.0f);
    l.gridWidth = px(gridWidth);
    l.valuePicWidth = px(W);
    // The bar follows the grid's width as set, not as computed.
    l.persBarWidth = px(float(l.gridWidth) * perPx - 4000.0f);
    return l;
}

} // namespace att::ui
