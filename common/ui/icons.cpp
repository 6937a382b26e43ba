/*
 * Draws the tree's two icons in code, so no image files are needed. treeImage picks between them,
 * and each is painted once on a transparent 32 by 32 canvas.
 */
#include "icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace att::ui {

namespace {

QPixmap canvas(int size = 32)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    return pm;
}

QIcon building()
{
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x33, 0x4e, 0x7a), 2));
    p.setBrush(QColor(0x6f, 0x9c, 0xd8));
    p.drawRect(6, 8, 20, 20);
    p.setBrush(Qt::white);
    // Nine windows: left edges at 9, 15 and 21, top edges at 11, 16 and 21, all inside the wall.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p.drawRect(9 + c * 6, 11 + r * 5, 3, 3);
    return QIcon(pm);
}

QIcon folder()
{
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xa0, 0x7a, 0x1c), 2));
    p.setBrush(QColor(0xf2, 0xc9, 0x4c));
    QPainterPath path;
    path.moveTo(4, 9);
    path.lineTo(13, 9);
    path.lineTo(16, 12);
    path.lineTo(28, 12);
    path.lineTo(28, 26);
    path.lineTo(4, 26);
    path.closeSubpath();
    p.drawPath(path);
    return QIcon(pm);
}

} // namespace

QIcon treeImage(int index)
{
    // Built on the first call and then shared; pixmaps need the application object, so call this
    // only after it exists.
    static const QIcon company = building();
    static const QIcon unit = folder();
    return index == 1 ? company : unit;
}

} // namespace att::ui
