#include "icons.h"

#include <QHash>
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
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p.drawRect(9 + c * 6, 11 + r * 5, 3, 3);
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

QIcon glyph(const QColor &colour, const std::function<void(QPainter &)> &draw)
{
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p);
    return QIcon(pm);
}

} // namespace

QIcon treeImage(int index)
{
    static const QIcon company = building();
    static const QIcon unit = folder();
    return index == 1 ? company : unit;
}

QIcon toolIcon(const QString &name)
{
    static QHash<QString, QIcon> cache;
    if (auto it = cache.constFind(name); it != cache.constEnd()) return *it;
    QIcon icon;
    if (name == QLatin1String("Que")) {
        icon = glyph(QColor(0x1f, 0x6f, 0xb2), [](QPainter &p) {
            p.drawEllipse(5, 5, 15, 15);
            p.drawLine(18, 18, 27, 27);
        });
    } else if (name == QLatin1String("Resh")) {
        icon = glyph(QColor(0x2e, 0x8b, 0x57), [](QPainter &p) {
            p.drawArc(6, 6, 20, 20, 60 * 16, 280 * 16);
            p.drawLine(22, 4, 24, 10);
            p.drawLine(24, 10, 18, 11);
        });
    } else if (name == QLatin1String("Tool302")) {
        icon = glyph(QColor(0x21, 0x7a, 0x3c), [](QPainter &p) {
            p.drawRect(6, 5, 20, 22);
            p.drawLine(11, 11, 21, 21);
            p.drawLine(21, 11, 11, 21);
        });
    } else if (name == QLatin1String("Tool304")) {
        icon = glyph(QColor(0x5a, 0x4f, 0xa8), [](QPainter &p) {
            p.drawRect(5, 18, 22, 9);
            p.drawLine(16, 4, 16, 18);
            p.drawLine(11, 13, 16, 18);
            p.drawLine(21, 13, 16, 18);
        });
    } else if (name == QLatin1String("Tool306")) {
        icon = glyph(QColor(0xb2, 0x3a, 0x3a), [](QPainter &p) {
            p.drawLine(7, 9, 25, 9);
            p.drawRect(10, 9, 12, 17);
            p.drawLine(13, 5, 19, 5);
        });
    } else if (name == QLatin1String("exit")) {
        icon = glyph(QColor(0x60, 0x60, 0x60), [](QPainter &p) {
            p.drawRect(6, 5, 14, 22);
            p.drawLine(14, 16, 28, 16);
            p.drawLine(24, 12, 28, 16);
            p.drawLine(24, 20, 28, 16);
        });
    }
    cache.insert(name, icon);
    return icon;
}

} // namespace att::ui
