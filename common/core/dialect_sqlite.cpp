// SQLite's answers: the database is a file on this machine, written by one
// transaction at a time.
#include "db.h"
#include "dialect.h"
#include "interrupt.h"
#include "sqlitefile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace att {

namespace {

// What keeps a database file from being written: the file, or its folder
// (where the journal goes); empty when both can be written.
QString unwritablePart(const QString &path)
{
    const QByteArray file = QFile::encodeName(path);
    if (::access(file.constData(), F_OK) == 0 && ::access(file.constData(), W_OK) != 0) return QStringLiteral("檔案不可寫入");
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::access(dir.constData(), W_OK) != 0) return QStringLiteral("所在資料夾不可寫入");
    return {};
}

// A stored moment: "yyyy-MM-dd HH:mm:ss"; a stored day: "yyyy-MM-dd".
const char kMomentGlob[] = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
const char kDayGlob[] = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]";
// How much of the database file a connection maps for its large reads.
constexpr qint64 kMappedBytes = 256 * 1024 * 1024;

} // namespace

class SqliteEngine final : public Engine {
public:
    SqliteEngine() : Engine(Traits{.fileDatabase = true, .deleteAllIsCheap = true}) {}

    QString storedOrder() const override { return QStringLiteral("rowid"); }
    QString storedOrderParam() const override { return QStringLiteral("?"); }
    QString notIndexed(const QString &column) const override { return QLatin1Char('+') + column; }
    QString distinctList(const QString &expr) const override { return QStringLiteral("group_concat(DISTINCT %1)").arg(expr); }
    // The write lock at once, so two writers queue on the busy timeout
    // instead of failing half-way; a write transaction always reads one state.
    QString beginSql(bool) const override { return QStringLiteral("BEGIN IMMEDIATE"); }
    QString momentKey(const QString &expr) const override { return QStringLiteral("att_moment(%1)").arg(expr); }
    QString canonicalMoment(const QString &column) const override { return momentKey(column); }

    QString tablesSql(bool withViews) const override
    {
        return QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table'%1) AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")
            .arg(withViews ? QStringLiteral(", 'view'") : QString());
    }
    Result<bool> hasTable(Connection &cn, const QString &name) const override
    {
        auto real = cn.tableNamed(name);
        if (!real.ok()) return Failure{real.error()};
        return real->has_value();
    }
    QString ownTableCountSql() const override { return QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE"); }
    QString objectKindSql() const override
    {
        return QStringLiteral("SELECT type FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')");
    }
    QString indexListSql() const override
    {
        return QStringLiteral("SELECT il.name, il.\"unique\", il.partial, lower(coalesce(ii.name, '')) FROM pragma_index_list(?) il "
                              "JOIN pragma_index_info(il.name) ii ORDER BY il.name, ii.seqno");
    }
    QStringList foreignObjectQueries() const override
    {
        return {QStringLiteral("SELECT 'trigger ' || name || ' on ' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")};
    }

    // Any value may stand in any column: every form is possible.
    Result<bool> momentsAsText(Connection &) const override { return true; }
    QString momentInOtherFormWhere() const override
    {
        return QStringLiteral("(typeof(datatime) <> 'text' OR datatime NOT GLOB '%1')").arg(QLatin1String(kMomentGlob));
    }
    QString momentUnreadableWhere() const override { return QStringLiteral("att_moment(datatime) IS NULL"); }
    QString momentRewritableWhere() const override { return QStringLiteral("att_moment(datatime) IS NOT NULL AND datatime IS NOT att_moment(datatime)"); }
    QString dayInOtherFormWhere() const override
    {
        return QStringLiteral("(typeof(datadate) <> 'text' OR datadate NOT GLOB '%1' OR date(datadate) IS NULL)").arg(QLatin1String(kDayGlob));
    }

    // BEGIN IMMEDIATE is the write lock on the whole file already.
    bool lockTable(Connection &, const QString &, const QString &, Error *) const override { return true; }
    // A write transaction tried without waiting tells whether anyone holds
    // the file; the file cannot say who.
    Result<LockHolder> writerOf(Connection &cn, const QString &) const override
    {
        Error e, ignored;
        const int saved = busyTimeoutMs();
        (void)cn.exec(QStringLiteral("PRAGMA busy_timeout = 0"), {}, &ignored); // the probe below then waits: slower, not wrong
        const bool free = cn.exec(QStringLiteral("BEGIN IMMEDIATE"), {}, &e);
        if (free) (void)cn.exec(QStringLiteral("ROLLBACK"), {}, &ignored); // nothing was written in it
        Error restore;
        if (!cn.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(saved), {}, &restore)) return Failure{restore};
        // Only a lock held elsewhere is a holder; any other failure is told as what it is.
        const int code = e.number & 0xff;
        if (!free && code != 5 && code != 6) return Failure{e};
        return LockHolder{!free, {}};
    }
    Result<QString> readOnlyReason(Connection &cn, bool) const override
    {
        if (cn.isReadOnlyFile()) return QStringLiteral("資料庫檔案 %1 以唯讀方式開啟（檔案或所在資料夾不可寫入）").arg(cn.url().path);
        const auto rs = cn.query(QStringLiteral("PRAGMA query_only"));
        if (!rs) return Failure{rs.error()};
        if (rs->field(0).toInt() == 1) return QStringLiteral("這個連線設定為只能查詢（query_only）");
        return QString();
    }
    // A file has no session to lose.
    bool sessionAnswers(Connection &, Error *) const override { return true; }
    bool notifyPunchesStored(Connection &, Error *) const override { return true; }
    bool limitLockWait(Connection &, int, Error *) const override { return true; } // the busy timeout bounds it
    void releaseMappedFile(Connection &cn) const override
    {
        // A smaller limit unmaps the file; the limit back maps it again, no
        // page of it read until a read needs one. Tuning only, as at opening.
        Error tuning;
        if (!cn.exec(QStringLiteral("PRAGMA mmap_size = 0"), {}, &tuning) || !cn.exec(QStringLiteral("PRAGMA mmap_size = %1").arg(kMappedBytes), {}, &tuning))
            qDebug("%s", qPrintable(tuning.text));
    }
    QString punchesChannel() const override { return {}; }
    QString databaseUser(Connection &) const override { return {}; }
    QString nextOfSequence(Connection &, const QString &) const override { return {}; }

    QSqlDatabase addDatabase(const DbUrl &url, const QString &name, bool createFile, bool *newFile, Error *err) const override
    {
        const QFileInfo fi(url.path);
        if (!fi.exists() && !createFile) {
            if (err)
                *err = Error(ErrDbOpen, QStringLiteral("找不到資料庫檔案 %1。請先執行「attendctl demo」建立示範資料庫，"
                                                       "或執行「attendctl init」建立空的資料庫。")
                                            .arg(url.path));
            return {};
        }
        *newFile = !fi.exists();
        if (*newFile) QDir().mkpath(fi.absolutePath());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(url.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs()));
        return db;
    }

    bool setUp(Connection &cn, bool newFile, Error *) const override
    {
        // A new database holds staff data: its owner's alone (its journals
        // take the same mode). A site shares it with chmod or group rights.
        if (newFile) ::chmod(QFile::encodeName(cn.url().path).constData(), 0600);
        // First of all, as the first statement may already wait for a lock.
        const QVariant handle = cn.db().driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
            if (sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data())) {
                interrupts::watch(db);
                cn.m_sqlite = db;
                addMomentFunction(db);
            }
        }
        // Large reads (a month's view, a summary's punches) from memory
        // rather than page by page through the file.
        // Tuning only: a build of SQLite without them reads as before.
        Error tuning;
        if (!cn.exec(QStringLiteral("PRAGMA cache_size = -32768"), {}, &tuning) ||
            !cn.exec(QStringLiteral("PRAGMA mmap_size = %1").arg(kMappedBytes), {}, &tuning))
            qDebug("%s", qPrintable(tuning.text)); // tuning: nothing for the operator
        return true;
    }

    void tearDown(Connection &cn) const override
    {
        if (cn.m_sqlite) interrupts::unwatch(static_cast<sqlite3 *>(cn.m_sqlite));
    }

    Error refine(const Connection &cn, Error e, const QSqlError &qe) const override
    {
        // What SQLite said when a signal interrupted a statement is kept for
        // the refusals that follow: the command tells it in the end.
        interrupts::noteStopped(qe, true);
        const QString &path = cn.url().path;
        switch (e.number & 0xff) {
        case 5: // SQLITE_BUSY
        case 6: // SQLITE_LOCKED
            // A wait a signal cut short did not last the whole timeout.
            e.text = interruptSignal() != 0 ? QStringLiteral("等候另一個程式釋放資料庫 %1 時收到停止的信號（%2）").arg(path, e.text)
                                            : QStringLiteral("資料庫 %1 正被另一個程式寫入，等候 %2 秒後仍未釋放，請稍後再試（%3）")
                                                  .arg(path)
                                                  .arg(busyTimeoutMs() / 1000.0, 0, 'f', 1)
                                                  .arg(e.text);
            break;
        case 8: // SQLITE_READONLY
            e.text = QStringLiteral("資料庫 %1 是唯讀的，無法寫入（%2）").arg(path, e.text);
            break;
        case 10: // SQLITE_IOERR
        case 14: // SQLITE_CANTOPEN
            // A file or folder that cannot be written (read-only, immutable, a
            // read-only mount) shows up as an I/O error: said as what it is.
            if (const QString what = unwritablePart(path); !what.isEmpty()) {
                e.text = QStringLiteral("資料庫 %1 是唯讀的，無法寫入：%2（%3）").arg(path, what, e.text);
                e.driverText = QStringLiteral("attempt to write a readonly database: ") + e.driverText;
            } else if ((e.number & 0xff) == 10) {
                // A full disk shows up as an I/O error too.
                e.text = QStringLiteral("無法寫入資料庫 %1：磁碟已滿或檔案太大（%2）").arg(path, e.text);
            }
            break;
        case 13: // SQLITE_FULL
            e.text = QStringLiteral("無法寫入資料庫 %1：磁碟已滿或檔案太大（%2）").arg(path, e.text);
            break;
        default:
            break;
        }
        return e;
    }

    bool readOnlyFile(const Connection &cn) const override
    {
        if (cn.m_sqlite && sqlite3_db_readonly(static_cast<sqlite3 *>(cn.m_sqlite), "main") == 1) return true;
        return cn.url().path != QLatin1String(":memory:") && !unwritablePart(cn.url().path).isEmpty();
    }
    bool sessionLost(const Connection &) const override { return false; }
};

const Engine &sqliteEngine()
{
    static const SqliteEngine engine;
    return engine;
}

} // namespace att
