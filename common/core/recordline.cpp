/*
 * Reads and writes the fixed-width punch line. ParseRecoLine cuts its input to 18 characters, runs
 * its checks from the pattern down to the clock time, and fills the output record only once they
 * have all passed, so a refused line leaves it untouched. recordLine builds the same layout in the
 * other direction.
 */
#include "recordline.h"

#include "days.h"
#include "errors.h"

namespace att {

namespace {

int twoDigits(const QString &s, int pos)
{
    const char16_t a = s[pos].unicode(), b = s[pos + 1].unicode();
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9') return -1;
    return (a - u'0') * 10 + (b - u'0');
}

} // namespace

int recoAddress(const QString &addr)
{
    if (addr.size() != 2) return -1;
    bool ok = false;
    const int v = addr.toInt(&ok, 16);
    // toInt also takes a sign or surrounding blanks, so "+5" would read as 5; both characters must
    // be letters or digits.
    if (!ok || !addr[0].isLetterOrNumber() || !addr[1].isLetterOrNumber()) return -1;
    return v;
}

bool ParseRecoLine(const QString &lineIn, const QString &pattern, RecoRecord *out, QString *why)
{
    if (pattern != terminalPattern() && pattern != textFilePattern()) {
        *why = QStringLiteral("不支援的日期格式 %1").arg(pattern);
        return false;
    }
    const QString line = lineIn.left(18);
    if (line.isEmpty()) {
        *why = QStringLiteral("空行，沒有記錄");
        return false;
    }
    // Runs before the length test, so a short line holding a tab is reported for the tab, not for
    // its length.
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char16_t c = line[i].unicode();
        if (c < 0x20 || c == 0x7f) {
            *why = QStringLiteral("第 %1 個字元是控制字元 %2，不是記錄").arg(i + 1).arg(oneLine(QString(line[i])));
            return false;
        }
    }
    if (line.size() < 18) {
        *why = QStringLiteral("記錄只有 %1 個字元，應有 18 個").arg(line.size());
        return false;
    }
    const int yy = twoDigits(line, 8), mm = twoDigits(line, 10), dd = twoDigits(line, 12), hh = twoDigits(line, 14), mi = twoDigits(line, 16);
    if (yy < 0 || mm < 0 || dd < 0 || hh < 0 || mi < 0) {
        *why = QStringLiteral("日期時間「%1」不是數字").arg(line.mid(8, 10));
        return false;
    }
    if (mm < 1 || mm > 12) {
        *why = QStringLiteral("月份 %1 不正確").arg(line.mid(10, 2));
        return false;
    }
    // QDate knows the month lengths: 240230 gives 2024-02-30, which is invalid and refused.
    const QDate day(2000 + yy, mm, dd);
    if (!day.isValid()) {
        *why = QStringLiteral("日 %1 不正確（%2 年 %3 月）").arg(line.mid(12, 2)).arg(2000 + yy).arg(mm);
        return false;
    }
    if (hh > 23 || mi > 59) {
        *why = QStringLiteral("時間 %1:%2 不正確").arg(line.mid(14, 2), line.mid(16, 2));
        return false;
    }
    out->addr = line.left(2);
    out->cardid = line.mid(2, 6);
    out->datadate = QStringLiteral("20") + line.mid(8, 2) + QLatin1Char('-') + line.mid(10, 2) + QLatin1Char('-') + line.mid(12, 2);
    out->moment = wallClock(day, QTime(hh, mi));
    return true;
}

QString recordLine(int addr, const QString &card, const QDateTime &m)
{
    // The card goes in unpadded, so it must have 6 characters for the line to parse back; address
    // 10 becomes "0A".
    return QStringLiteral("%1").arg(addr, 2, 16, QLatin1Char('0')).toUpper() + card + m.toString(QStringLiteral("yyMMddHHmm"));
}

} // namespace att
