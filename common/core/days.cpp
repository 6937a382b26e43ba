#include "days.h"

#include <cstdio>
#include <QLocale>

namespace att {

QString dayFormat(const QLocale &locale)
{
    const QString f = locale.dateFormat(QLocale::ShortFormat);
    // Month or weekday names ("16 Dec 2026" in the C locale) are longer than
    // the fields and the grid's day column allow: year/month/day instead.
    if (f.contains(QLatin1String("MMM")) || f.contains(QLatin1String("ddd"))) return QStringLiteral("yyyy/M/d");
    return f;
}

QString shortDateText(const QDate &d)
{
    return QLocale().toString(d, dayFormat(QLocale()));
}
QDate parseIsoDay(const QString &s)
{
    if (s.size() != 10) return {};
    return QDate::fromString(s, QStringLiteral("yyyy-MM-dd"));
}

namespace {

// Digits at s[pos, pos + n) as a number; -1 when one is not a digit.
int digits(QStringView s, qsizetype pos, int n)
{
    if (s.size() < pos + n) return -1;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t c = s[pos + i].unicode();
        if (c < u'0' || c > u'9') return -1;
        v = v * 10 + (c - u'0');
    }
    return v;
}

// "yyyy-MM-dd", the stored form; read without the general date parser, which
// costs more than the rest of a summary row.
QDate isoDayFast(QStringView s)
{
    if (s.size() < 10 || s[4] != u'-' || s[7] != u'-') return {};
    const int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
    if (y < 0 || m < 0 || d < 0) return {};
    return QDate(y, m, d);
}

} // namespace

QDate dayFromVariant(const QVariant &v)
{
    if (v.isNull()) return {};
    if (v.typeId() == QMetaType::QDate) return v.toDate();
    if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().date();
    const QString s = v.toString();
    QDate d = isoDayFast(s);
    if (!d.isValid()) d = QDate::fromString(s.trimmed(), Qt::ISODate);
    return d;
}

QDateTime momentFromVariant(const QVariant &v)
{
    if (v.isNull()) return {};
    if (v.typeId() == QMetaType::QDateTime) {
        const QDateTime t = v.toDateTime();
        return wallClock(t.date(), t.time());
    }
    const QString s = v.toString();
    const QDate d = isoDayFast(s);
    if (d.isValid() && s.size() >= 16 && (s[10] == u' ' || s[10] == u'T') && s[13] == u':') {
        const int h = digits(s, 11, 2), mi = digits(s, 14, 2);
        const int sec = s.size() >= 19 && s[16] == u':' ? digits(s, 17, 2) : 0;
        if (h >= 0 && mi >= 0 && sec >= 0) return wallClock(d, QTime(h, mi, sec));
    }
    const QDateTime t = QDateTime::fromString(s.trimmed(), Qt::ISODate);
    return t.isValid() ? wallClock(t.date(), t.time()) : t;
}

QDateTime wallClock(const QDate &d, const QTime &t)
{
    // UTC has no gaps and no repeated hours: the day and time stay exactly as given.
    return QDateTime(d, t, Qt::UTC);
}

QString isoDayText(const QDate &d)
{
    if (!d.isValid()) return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year(), d.month(), d.day());
    return QString::fromLatin1(buf);
}

QString isoMomentText(const QDateTime &t)
{
    const QDate d = t.date();
    const QTime tm = t.time();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), tm.hour(), tm.minute(), tm.second());
    return QString::fromLatin1(buf);
}

QString longRangeText(const QDate &from, const QDate &to)
{
    const qint64 n = rangeDays(from, to);
    if (n <= kLongRangeDays) return {};
    return QStringLiteral("日期範圍 %1---%2 共 %3 天，超過 %4 天").arg(shortDateText(from), shortDateText(to)).arg(n).arg(kLongRangeDays);
}

} // namespace att
