/*
 * Turns a database driver's message into a sentence a clerk can act on, and keeps the raw words
 * apart as details. clerkReport passes the driver's text and state to clerkCause, which tries its
 * cases from top to bottom and returns the first match. Names lifted out of driver text pass
 * through oneLine, so a control character in them cannot break the message. No state is shared
 * between calls.
 */
#include "errors.h"

#include <QRegularExpression>

namespace att {

namespace {

// The name a driver quotes in its message: `no such table: EmpSheet`,
// `relation "empsheet" does not exist`.
QString quotedName(const QString &text, const QString &pattern)
{
    const QRegularExpressionMatch m = QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption).match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

bool has(const QString &text, const char *words)
{
    return text.contains(QLatin1String(words), Qt::CaseInsensitive);
}

} // namespace

QString clerkCause(const QString &driverText, const QString &state)
{
    const QString &t = driverText;
    // A column first: PostgreSQL names its table as a relation too.
    QString name = quotedName(t, QStringLiteral("no such column: ([^\\s,;]+)"));
    if (name.isEmpty()) name = quotedName(t, QStringLiteral("has no column named ([^\\s,;]+)"));
    // The optional group lets both PostgreSQL wordings match: column "dept" of relation "empsheet"
    // does not exist yields dept.
    if (name.isEmpty()) name = quotedName(t, QStringLiteral("column \"([^\"]+)\" (?:of relation \"[^\"]+\" )?does not exist"));
    // The state alone is enough, so a message whose wording matched no pattern still lands here,
    // with nothing between the quotation marks.
    if (!name.isEmpty() || state == QLatin1String("42703"))
        return QStringLiteral("資料表中沒有欄位「%1」：資料庫版本不符，請通知管理員檢查資料庫（attendctl check）").arg(oneLine(name));
    name = quotedName(t, QStringLiteral("no such table: ([^\\s,;]+)"));
    if (name.isEmpty()) name = quotedName(t, QStringLiteral("relation \"([^\"]+)\" does not exist"));
    if (!name.isEmpty() || state == QLatin1String("42P01"))
        return QStringLiteral("資料庫中沒有資料表「%1」：資料庫尚未建立或版本不符，請通知管理員檢查資料庫（attendctl check）").arg(oneLine(name));
    if (has(t, "database is locked") || has(t, "table is locked") || state == QLatin1String("55P03"))
        return QStringLiteral("資料庫正被另一個程式使用（已鎖定），請稍後再試");
    if (has(t, "readonly database") || has(t, "read-only") || state == QLatin1String("25006"))
        return QStringLiteral("資料庫是唯讀的，無法寫入：請通知管理員開放寫入權限");
    if (has(t, "disk is full") || has(t, "no space left") || state == QLatin1String("53100"))
        return QStringLiteral("磁碟已滿，無法寫入資料庫：請清出磁碟空間後再試");
    // Must stay ahead of the connection case: libpq can put "connection to server" in front of a
    // failed password message, which would then read as a network fault.
    if (state == QLatin1String("28P01") || state == QLatin1String("28000") || has(t, "password authentication failed"))
        return QStringLiteral("無法登入資料庫伺服器：使用者或密碼不對，請通知管理員");
    if (state == QLatin1String("42501") || has(t, "permission denied") || has(t, "access denied"))
        return QStringLiteral("沒有使用這些資料的權限，請通知管理員");
    // Prefixes cover whole groups of states: 08006 matches the first, 57P01 and 57P03 the second.
    if (state.startsWith(QLatin1String("08")) || state.startsWith(QLatin1String("57P0")) || has(t, "could not connect") || has(t, "connection refused") ||
        has(t, "no connection to the server") || has(t, "server closed the connection") || has(t, "could not translate host name") ||
        has(t, "timeout expired") || has(t, "connection to server") || has(t, "terminating connection") || has(t, "could not send data to server") ||
        has(t, "could not receive data from server") || has(t, "connection has been closed unexpectedly"))
        return QStringLiteral("無法連線到資料庫伺服器：請檢查網路，或伺服器是否已啟動");
    if (has(t, "unable to open database file")) return QStringLiteral("無法開啟資料庫檔案：檔案或資料夾不存在，或沒有權限");
    return {};
}

ClerkReport clerkReport(const Error &e)
{
    const QString cause = e.driverText.isEmpty() ? QString() : clerkCause(e.driverText, e.state);
    // An unrecognised cause leaves the report as it was, with empty details.
    if (cause.isEmpty()) return {e.report(), e.text, {}};
    QString desc = e.text;
    const QString inBrackets = QStringLiteral("（") + e.driverText + QStringLiteral("）");
    if (desc.contains(inBrackets)) {
        // Our own sentence already says it; the driver's words go to the details.
        desc.remove(inBrackets);
    } else if (desc.endsWith(e.driverText)) {
        // Only the driver's tail is swapped, so "Import: database is locked" keeps "Import: "
        // before the new sentence. driverText cannot be empty here, since cause would be empty
        // too.
        desc = desc.left(desc.size() - e.driverText.size()) + cause;
    } else {
        desc = cause;
    }
    QString details = e.driverText;
    if (!e.state.isEmpty()) details += QStringLiteral("\n（代碼 %1）").arg(e.state);
    // The number stays that of the original error; only the wording changes.
    return {QString::number(e.number) + QLatin1Char(',') + desc, desc, details};
}

QString oneLine(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Everything from 0x20 up except DEL is copied unit by unit, so Chinese text and surrogate
        // pairs come through intact.
        if (u >= 0x20 && u != 0x7f) {
            out += c;
            continue;
        }
        switch (u) {
        case 0:
            out += QLatin1String("\\0");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            // Two hex digits, zero-padded: escape becomes \x1b, and 0x01 becomes \x01.
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        }
    }
    return out;
}

} // namespace att
