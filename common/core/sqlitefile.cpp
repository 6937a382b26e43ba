#include "sqlitefile.h"
#include "errors.h"

#include <QDate>
#include <QFile>

#include <cstdio>

namespace att {

namespace {

// att_moment(text): a punch moment written in any of the forms sites use
// (ISO with a space or "T", slashes, months, days and hours without their
// leading zero, seconds left out) as "yyyy-MM-dd HH:mm:ss"; NULL when it
// names no real moment. Lets imports and upgrade compare and rewrite moments
// that a site's own programs wrote.
void attMoment(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const unsigned char *t = sqlite3_value_text(argv[0]);
    if (!t) {
        sqlite3_result_null(ctx);
        return;
    }
    int field[6] = {0, 0, 0, 0, 0, 0};
    int digits[6] = {0, 0, 0, 0, 0, 0};
    int f = 0;
    const unsigned char *p = t;
    for (; *p && f < 6; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++digits[f] > (f == 0 ? 4 : 2)) break;
            field[f] = field[f] * 10 + (*p - '0');
            continue;
        }
        const char want = f < 2 ? 0 : f == 2 ? 1 : 2; // date separators, then the one before the time, then colons
        const bool ok = (want == 0 && (*p == '-' || *p == '/')) || (want == 1 && (*p == ' ' || *p == 'T')) || (want == 2 && *p == ':');
        if (!ok || digits[f] == 0) break;
        ++f;
    }
    const bool whole = *p == 0 && digits[0] == 4 && digits[1] && digits[2] && digits[3] && digits[4] == 2 && (f == 4 || (f == 5 && digits[5] == 2));
    const QDate d(field[0], field[1], field[2]);
    if (!whole || !d.isValid() || field[3] > 23 || field[4] > 59 || field[5] > 59) {
        sqlite3_result_null(ctx);
        return;
    }
    char out[96]; // room for any int the fields could hold
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", field[0], field[1], field[2], field[3], field[4], field[5]);
    sqlite3_result_text(ctx, out, -1, SQLITE_TRANSIENT);
}

} // namespace

void addMomentFunction(sqlite3 *db)
{
    sqlite3_create_function_v2(db, "att_moment", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, attMoment, nullptr, nullptr, nullptr);
}

bool checkSqliteCopy(const QString &path, QString *why)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *why = QStringLiteral("無法開啟 %1：%2").arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        return false;
    }
    const auto single = [&](const char *sql, QString *value) {
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
        const bool ok = rc == SQLITE_ROW;
        if (ok)
            *value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        else
            *why = QStringLiteral("%1 不是完整的 SQLite 資料庫：%2").arg(path, QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_finalize(st);
        return ok;
    };
    QString integrity, site;
    bool ok = single("PRAGMA integrity_check", &integrity);
    if (ok && integrity != QLatin1String("ok")) {
        *why = QStringLiteral("%1 未通過完整性檢查：%2").arg(path, integrity.left(200));
        ok = false;
    }
    if (ok && single("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'PersInfo' COLLATE NOCASE", &site) && site.toInt() == 0) {
        *why = QStringLiteral("%1 不是考勤資料庫的備份（沒有 PersInfo 表）").arg(path);
        ok = false;
    }
    // The suite makes no triggers and no views: a trigger in a backup would
    // act on what is written, a view would stand where a table is read (as
    // a PostgreSQL dump with either is refused).
    QString triggers;
    if (ok &&
        single("SELECT coalesce(group_concat(CASE type WHEN 'trigger' THEN 'trigger ' || name || ' on ' || tbl_name ELSE 'view ' || name END, ', '), '') "
               "FROM sqlite_master WHERE type IN ('trigger', 'view')",
               &triggers) &&
        !triggers.isEmpty()) {
        *why = QStringLiteral("%1 含有本系統不會建立的觸發器或檢視（%2）：不還原，什麼都沒有改變").arg(path, oneLine(triggers).left(300));
        ok = false;
    }
    sqlite3_close(db);
    return ok && site.toInt() > 0;
}

} // namespace att
