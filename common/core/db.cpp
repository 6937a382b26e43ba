#include "db.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sqlite3.h>
#include <cstdio>
#include <unistd.h>

#include <libpq-fe.h>

namespace att {

namespace {

bool isPlainIdent(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    return re.match(s).hasMatch();
}

std::unique_ptr<Connection> g_appCn;

// The sessions a signal handler may cancel: plain slots, read without locks.
constexpr int kCancelSlots = 16;
std::atomic<PGcancel *> g_cancels[kCancelSlots];
std::atomic<sqlite3 *> g_sqlites[kCancelSlots];
std::atomic<int> g_interrupt{0};
// Statements that must run although a signal came: the audit entry that
// tells of the interruption.
thread_local int t_exempt = 0;
QString g_cancelText; // the database's own words on the statement it stopped

template <typename T>
void registerSlot(std::atomic<T *> (&table)[kCancelSlots], T *c)
{
    for (auto &slot : table) {
        T *empty = nullptr;
        if (slot.compare_exchange_strong(empty, c)) return;
    }
}

template <typename T>
void unregisterSlot(std::atomic<T *> (&table)[kCancelSlots], T *c)
{
    for (auto &slot : table) {
        T *mine = c;
        if (slot.compare_exchange_strong(mine, nullptr)) return;
    }
}

// SQLite waits for another writer in short sleeps, and gives up at once
// when a signal came (the library's own wait would sleep on to its end).
extern "C" int busyWait(void *, int count)
{
    // The entry that tells of the interruption still waits its turn.
    if (g_interrupt.load() != 0 && t_exempt == 0) return 0;
    if (qint64(count) * 10 >= busyTimeoutMs()) return 0;
    sqlite3_sleep(10);
    return 1;
}
std::atomic<bool> g_handlersInstalled{false};

extern "C" void onInterrupt(int sig)
{
    if (g_interrupt.exchange(sig) != 0) _exit(128 + sig); // the second time: at once
    bool open = false;
    for (auto &slot : g_cancels) {
        if (PGcancel *c = slot.load()) {
            char buf[256];
            PQcancel(c, buf, sizeof buf); // safe in a signal handler
            open = true;
        }
    }
    for (auto &slot : g_sqlites) {
        if (sqlite3 *db = slot.load()) {
            sqlite3_interrupt(db); // sets a flag the running statement checks
            open = true;
        }
    }
    // With no database open there is nothing to undo or to log.
    if (!open) _exit(128 + sig);
}

bool interrupted(Error *err)
{
    if (g_interrupt.load() == 0 || t_exempt > 0) return false;
    if (err)
        *err = Error(ErrDatabase, QStringLiteral("已中斷（信號 %1），本次交易未完成的修改已撤銷%2")
                                      .arg(g_interrupt.load())
                                      .arg(g_cancelText.isEmpty() ? QString() : QStringLiteral("（資料庫：%1）").arg(g_cancelText)));
    return true;
}

} // namespace

void installInterruptHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    g_handlersInstalled = true;
}

int interruptSignal() { return g_interrupt.load(); }

InterruptExempt::InterruptExempt() { ++t_exempt; }
InterruptExempt::~InterruptExempt() { --t_exempt; }

std::optional<DbUrl> DbUrl::parse(const QString &textIn, QString *why)
{
    const QString text = textIn.trimmed();
    DbUrl u;
    if (text.isEmpty()) {
        if (why) *why = QStringLiteral("資料庫位置是空的");
        return std::nullopt;
    }
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"))) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid()) {
            if (why) *why = QStringLiteral("資料庫位置的格式不正確：%1").arg(url.errorString());
            return std::nullopt;
        }
        const QString noPassword = QStringLiteral("資料庫位置中不可寫入密碼；請把密碼放在 ~/.pgpass 或環境變數 PGPASSWORD 中");
        if (!url.password().isEmpty()) {
            if (why) *why = noPassword;
            return std::nullopt;
        }
        u.dialect = Dialect::PostgreSQL;
        u.user = url.userName();
        u.host = url.host();
        u.port = url.port(0);
        u.dbname = url.path().mid(1);
        const QUrlQuery q(url);
        u.schema = q.queryItemValue(QStringLiteral("schema"));
        if (q.hasQueryItem(QStringLiteral("host")))
            u.host = q.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
        static const QRegularExpression keyword(QStringLiteral("^[a-z_]{1,40}$")), plainValue(QStringLiteral("^[^;\\s'\\\\]{0,400}$"));
        for (const auto &[k, v] : q.queryItems(QUrl::FullyDecoded)) {
            if (k == QLatin1String("schema") || k == QLatin1String("host")) continue;
            // However it is spelled (pass%77ord decodes to password).
            if (isSecretSetting(k)) {
                if (why) *why = noPassword;
                return std::nullopt;
            }
            if (!keyword.match(k).hasMatch() || !plainValue.match(v).hasMatch()) {
                if (why) *why = QStringLiteral("資料庫位置的連線設定不正確：%1=%2").arg(k, v);
                return std::nullopt;
            }
            u.options << qMakePair(k, v);
        }
        if (u.dbname.isEmpty()) {
            if (why) *why = QStringLiteral("資料庫位置缺少資料庫名稱：%1").arg(u.display());
            return std::nullopt;
        }
        if (!u.schema.isEmpty() && !isPlainIdent(u.schema)) {
            if (why) *why = QStringLiteral("schema 名稱不正確：%1").arg(u.schema);
            return std::nullopt;
        }
        return u;
    }
    // "scheme:" that is none of ours: not a file name, a mistyped address.
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):"));
    if (const auto m = scheme.match(text); m.hasMatch() && m.captured(1).compare(QLatin1String("sqlite"), Qt::CaseInsensitive) != 0) {
        if (why)
            *why = QStringLiteral("unknown database type「%1」：資料庫位置須為 sqlite:/路徑、檔案路徑或 postgresql://使用者@主機/資料庫").arg(oneLine(redactedAddress(text)));
        return std::nullopt;
    }
    QString path = text;
    if (path.startsWith(QLatin1String("sqlite://")))
        path = path.mid(9);
    else if (path.startsWith(QLatin1String("sqlite:")))
        path = path.mid(7);
    if (path.isEmpty()) {
        if (why) *why = QStringLiteral("SQLite 資料庫位置缺少檔案路徑");
        return std::nullopt;
    }
    u.dialect = Dialect::SQLite;
    u.path = QFileInfo(path).absoluteFilePath();
    return u;
}

bool isSecretSetting(const QString &key)
{
    const QString k = key.trimmed().toLower();
    return k == QLatin1String("password") || k == QLatin1String("sslpassword");
}

QString redactedAddress(const QString &text)
{
    QUrl url(text.trimmed());
    if (!url.isValid() || url.scheme().isEmpty()) return text;
    QString shown = url.toString(QUrl::RemovePassword);
    if (url.hasQuery()) {
        QUrlQuery q(url);
        QUrlQuery kept;
        for (const auto &[k, v] : q.queryItems(QUrl::FullyDecoded)) kept.addQueryItem(k, isSecretSetting(k) ? QStringLiteral("***") : v);
        url.setQuery(kept);
        shown = url.toString(QUrl::RemovePassword);
    }
    return shown;
}

QString DbUrl::display() const
{
    if (dialect == Dialect::SQLite) return QStringLiteral("sqlite:") + path;
    QString s = QStringLiteral("postgresql://");
    if (!user.isEmpty()) s += user + QLatin1Char('@');
    if (!host.startsWith(QLatin1Char('/'))) s += host;
    if (port) s += QLatin1Char(':') + QString::number(port);
    s += QLatin1Char('/') + dbname;
    QStringList q;
    if (!schema.isEmpty()) q << QStringLiteral("schema=") + schema;
    if (host.startsWith(QLatin1Char('/'))) q << QStringLiteral("host=") + host;
    for (const auto &[k, v] : options) q << k + QLatin1Char('=') + v;
    if (!q.isEmpty()) s += QLatin1Char('?') + q.join(QLatin1Char('&'));
    return s;
}

QString settingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/attendance/database.ini");
}

QString defaultSqlitePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/attendance/attendance.db");
}

QString resolveDbUrlText(const QString &overrideUrl, QString *problem)
{
    if (!overrideUrl.trimmed().isEmpty()) return overrideUrl.trimmed();
    const QString env = qEnvironmentVariable("ATTENDANCE_DB").trimmed();
    if (!env.isEmpty()) return env;
    const QString ini = settingsFilePath();
    if (QFileInfo::exists(ini)) {
        // url= at the top of the file or under [database].
        QSettings s(ini, QSettings::IniFormat);
        QString url = s.value(QStringLiteral("url")).toString().trimmed();
        if (url.isEmpty()) url = s.value(QStringLiteral("database/url")).toString().trimmed();
        if (!url.isEmpty()) return url;
        if (problem) *problem = QStringLiteral("設定檔 %1 沒有資料庫位置（url=，在檔首或 [database] 之下）").arg(ini);
    }
    return QStringLiteral("sqlite:") + defaultSqlitePath();
}

QString dateDelimFor(const QString &connectionString)
{
    const QString cs = connectionString.toLower();
    if (cs.contains(QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;").toLower())) return QStringLiteral("#");
    if (cs.contains(QStringLiteral("Provider=SQLOLEDB.1;").toLower())) return QStringLiteral("'");
    return {};
}

Error Connection::errorFrom(const QSqlError &e, const QString &context)
{
    bool ok = false;
    const int native = e.nativeErrorCode().toInt(&ok);
    QString text = e.databaseText().trimmed();
    if (text.isEmpty()) text = e.text().trimmed();
    if (text.isEmpty()) text = QStringLiteral("資料庫錯誤");
    const QString driverText = text;
    if (!context.isEmpty()) text = context + QStringLiteral("：") + text;
    Error out(ok && native != 0 ? native : ErrDatabase, text);
    out.state = e.nativeErrorCode();
    out.driverText = driverText;
    return out;
}

QString oneLine(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u != 0x7f) {
            out += c;
            continue;
        }
        switch (u) {
        case 0: out += QLatin1String("\\0"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default: out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        }
    }
    return out;
}

Error Connection::errorOf(const QSqlError &qe) const
{
    Error e = errorFrom(qe);
    // What the server said when it cancelled a statement for a signal is
    // kept for the refusals that follow: the command tells it in the end.
    if (g_interrupt.load() != 0 && g_cancelText.isEmpty()
        && (qe.nativeErrorCode() == QLatin1String("57014") || (isSqlite() && (e.number & 0xff) == 9)))
        g_cancelText = oneLine(qe.databaseText());
    if (!isSqlite()) return e;
    switch (e.number & 0xff) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        e.text = QStringLiteral("資料庫 %1 正被另一個程式寫入，等候 %2 秒後仍未釋放，請稍後再試（%3）")
                     .arg(m_url.path).arg(busyTimeoutMs() / 1000.0, 0, 'f', 1).arg(e.text);
        break;
    case 8: // SQLITE_READONLY
        e.text = QStringLiteral("資料庫 %1 是唯讀的，無法寫入（%2）").arg(m_url.path, e.text);
        break;
    case 10: // SQLITE_IOERR
    case 13: // SQLITE_FULL
        e.text = QStringLiteral("無法寫入資料庫 %1：磁碟已滿或檔案太大（%2）").arg(m_url.path, e.text);
        break;
    default: break;
    }
    return e;
}

int busyTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("ATTENDANCE_BUSY_TIMEOUT_MS", &ok);
    return ok && ms >= 0 ? ms : 10000;
}

std::unique_ptr<Connection> Connection::open(const QString &urlText, Error *err, bool createFile)
{
    QString why;
    const auto url = DbUrl::parse(urlText, &why);
    if (!url) {
        if (err) *err = Error(ErrDbOpen, why);
        return nullptr;
    }
    return open(*url, err, createFile);
}

std::unique_ptr<Connection> Connection::open(const DbUrl &url, Error *err, bool createFile)
{
    static QAtomicInt counter;
    const QString name = QStringLiteral("att-%1").arg(counter.fetchAndAddRelaxed(1));
    QSqlDatabase db;
    bool newFile = false;
    if (url.dialect == Dialect::SQLite) {
        const QFileInfo fi(url.path);
        if (!fi.exists() && !createFile) {
            if (err)
                *err = Error(ErrDbOpen, QStringLiteral("找不到資料庫檔案 %1。請先執行「attendctl demo」建立示範資料庫，"
                                                       "或執行「attendctl init」建立空的資料庫。")
                                            .arg(url.path));
            return nullptr;
        }
        newFile = !fi.exists();
        if (newFile) QDir().mkpath(fi.absolutePath());
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(url.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs()));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setDatabaseName(url.dbname);
        if (!url.host.isEmpty()) db.setHostName(url.host);
        if (url.port) db.setPort(url.port);
        if (!url.user.isEmpty()) db.setUserName(url.user);
        // A server that stops answering is noticed: a bounded connect and TCP
        // keepalives on the session.
        QList<QPair<QString, QString>> given = url.options;
        const auto setDefault = [&given](const char *k, const char *v) {
            for (const auto &kv : std::as_const(given))
                if (kv.first == QLatin1String(k)) return;
            given << qMakePair(QString::fromLatin1(k), QString::fromLatin1(v));
        };
        setDefault("connect_timeout", "10");
        setDefault("keepalives", "1");
        setDefault("keepalives_idle", "30");
        setDefault("keepalives_interval", "10");
        setDefault("keepalives_count", "3");
        // Names the program in the server's list of sessions.
        const QByteArray app = QCoreApplication::applicationName().toLatin1();
        if (!app.isEmpty() && QRegularExpression(QStringLiteral("^[A-Za-z0-9_.-]+$")).match(QString::fromLatin1(app)).hasMatch())
            setDefault("application_name", app.constData());
        QStringList options;
        for (const auto &[k, v] : std::as_const(given)) options << k + QLatin1Char('=') + v;
        db.setConnectOptions(options.join(QLatin1Char(';')));
    }
    if (!db.isValid()) {
        if (err) *err = Error(ErrDbOpen, QStringLiteral("缺少資料庫驅動程式，無法開啟 %1").arg(url.display()));
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return nullptr;
    }
    if (!db.open()) {
        if (err) {
            *err = errorFrom(db.lastError());
            err->number = ErrDbOpen;
            err->text = QStringLiteral("無法開啟資料庫 %1：%2").arg(url.display(), err->text);
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return nullptr;
    }
    std::unique_ptr<Connection> cn(new Connection(name, url));
    if (url.dialect == Dialect::SQLite && newFile) {
        // A new database holds staff data: its owner's alone (its journals
        // take the same mode). A site shares it with chmod or group rights.
        ::chmod(QFile::encodeName(url.path).constData(), 0600);
    }
    if (url.dialect == Dialect::SQLite) {
        // First of all, as the first statement may already wait for a lock.
        const QVariant handle = cn->db().driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
            if (sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data())) {
                sqlite3_busy_handler(db, busyWait, nullptr);
                cn->m_sqlite = db;
                registerSlot(g_sqlites, db);
            }
        }
        // Large reads (a month's view, a summary's punches) from memory
        // rather than page by page through the file.
        cn->exec(QStringLiteral("PRAGMA cache_size = -32768"));
        cn->exec(QStringLiteral("PRAGMA mmap_size = 268435456"));
    }
    if (url.dialect == Dialect::PostgreSQL) {
        Error e;
        if (!cn->exec(QStringLiteral("SET client_min_messages TO warning"), {}, &e)
            || (!url.schema.isEmpty()
                && !cn->exec(QStringLiteral("SET search_path TO ") + cn->quoteIdent(url.schema), {}, &e))) {
            if (err) *err = Error(ErrDbOpen, QStringLiteral("無法開啟資料庫 %1：%2").arg(url.display(), e.text));
            return nullptr;
        }
        // The server gives up a statement whose client went away (killed,
        // or its machine gone) instead of finishing and committing it.
        // Servers before 14 do not know the setting; they go on without it.
        cn->exec(QStringLiteral("SET client_connection_check_interval = '1s'"));
        // The driver's handle is libpq's connection, whatever name its type
        // has in this Qt ("PGconn*", "pg_conn*").
        const QVariant handle = cn->db().driver()->handle();
        if (handle.isValid() && (qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0)) {
            if (PGconn *pg = *static_cast<PGconn *const *>(handle.data())) {
                PGcancel *c = PQgetCancel(pg);
                cn->m_cancel = c;
                registerSlot(g_cancels, c);
            }
        }
    }
    return cn;
}

Connection::~Connection()
{
    if (m_cancel) {
        unregisterSlot(g_cancels, static_cast<PGcancel *>(m_cancel));
        PQfreeCancel(static_cast<PGcancel *>(m_cancel));
    }
    if (m_sqlite) unregisterSlot(g_sqlites, static_cast<sqlite3 *>(m_sqlite));
    {
        QSqlDatabase d = db();
        if (d.isValid()) d.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

QString Connection::connectionString() const
{
    if (isSqlite()) return QStringLiteral("Provider=QSQLITE;Data Source=%1;").arg(m_url.path);
    return QStringLiteral("Provider=QPSQL;Host=%1;Port=%2;Database=%3;User=%4;")
        .arg(m_url.host, QString::number(m_url.port), m_url.dbname, m_url.user);
}

bool Connection::prepare(QSqlQuery &q, const QString &sql, Error *err)
{
    q = QSqlQuery(db());
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        if (err) *err = errorOf(q.lastError());
        return false;
    }
    return true;
}

bool Connection::run(QSqlQuery &q, Error *err)
{
    if (interrupted(err)) return false;
    ++m_statements;
    if (q.exec()) return true;
    if (err) *err = errorOf(q.lastError());
    return false;
}

bool Connection::runText(QSqlQuery &q, const QString &sql, const QVariantList &params, Error *err)
{
    if (!sql.startsWith(QLatin1String("ROLLBACK")) && interrupted(err)) return false;
    ++m_statements;
    q = QSqlQuery(db());
    q.setForwardOnly(true);
    bool ok;
    if (params.isEmpty()) {
        ok = q.exec(sql);
    } else {
        ok = q.prepare(sql);
        if (ok) {
            for (const QVariant &p : params) q.addBindValue(p);
            ok = q.exec();
        }
    }
    if (!ok && err) *err = errorOf(q.lastError());
    return ok;
}

ResultSet Connection::execute(const QString &sql, const QVariantList &params, Error *err)
{
    QSqlQuery q;
    if (!runText(q, sql, params, err)) return {};
    if (err) *err = Error();
    QStringList names;
    const QSqlRecord rec = q.record();
    const int n = rec.count();
    for (int i = 0; i < n; ++i) names << rec.fieldName(i);
    QVector<QVector<QVariant>> rows;
    while (q.next()) {
        QVector<QVariant> row(n);
        for (int i = 0; i < n; ++i) row[i] = q.value(i);
        rows.push_back(std::move(row));
    }
    if (q.lastError().isValid()) {
        if (err) *err = errorOf(q.lastError());
        return {};
    }
    return ResultSet(names, std::move(rows));
}

bool Connection::exec(const QString &sql, const QVariantList &params, Error *err, qint64 *affected)
{
    QSqlQuery q;
    if (!runText(q, sql, params, err)) return false;
    if (affected) *affected = q.numRowsAffected();
    return true;
}

QString Connection::quoteIdent(const QString &name) const
{
    return db().driver()->escapeIdentifier(name, QSqlDriver::TableName);
}

QStringList Connection::tables() const
{
    if (isSqlite()) return db().tables(QSql::Tables);
    // Only the tables the search path shows, as unqualified names.
    QSqlQuery q(db());
    QStringList out;
    if (q.exec(QStringLiteral("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                              "WHERE c.relkind IN ('r','p','v') AND n.nspname = ANY (current_schemas(false))")))
        while (q.next()) out << q.value(0).toString();
    return out;
}

std::optional<QString> matchName(const QStringList &names, const QString &name)
{
    for (const QString &n : names)
        if (n == name) return n;
    for (const QString &n : names)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return n;
    return std::nullopt;
}

std::optional<QString> Connection::realTable(const QString &name) const { return matchName(tables(), name); }

bool Connection::hasTable(const QString &name) const
{
    if (isSqlite()) return realTable(name).has_value();
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT to_regclass(?) IS NOT NULL OR to_regclass(quote_ident(?)) IS NOT NULL"));
    q.addBindValue(name);
    q.addBindValue(name);
    return q.exec() && q.next() && q.value(0).toBool();
}

QStringList Connection::columns(const QString &table)
{
    QStringList out;
    const auto real = realTable(table);
    if (!real) return out;
    QSqlQuery q(db());
    if (!q.exec(QStringLiteral("SELECT * FROM ") + quoteIdent(*real) + QStringLiteral(" WHERE 1=0"))) return out;
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i) out << rec.fieldName(i);
    return out;
}

std::optional<QString> Connection::realColumn(const QString &table, const QString &column)
{
    return matchName(columns(table), column);
}

QVariant Connection::dayParam(const QDate &d) const
{
    return d.isValid() ? QVariant(isoDayText(d)) : QVariant();
}

QVariant Connection::momentParam(const QDateTime &t) const
{
    // A local time in a daylight-saving gap is invalid, yet its day and time
    // are what was written: they are stored as they stand.
    return t.date().isValid() && t.time().isValid() ? QVariant(isoMomentText(t)) : QVariant();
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

QString placeholders(qsizetype n)
{
    QString s;
    s.reserve(n * 2);
    for (qsizetype i = 0; i < n; ++i) s += i ? QStringLiteral(",?") : QStringLiteral("?");
    return s;
}

void PgArray::add(const QString &v)
{
    if (m_text.size() > 1) m_text += QLatin1Char(',');
    m_text += QLatin1Char('"');
    for (QChar c : v) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) m_text += QLatin1Char('\\');
        m_text += c;
    }
    m_text += QLatin1Char('"');
}

void PgArray::addNull()
{
    if (m_text.size() > 1) m_text += QLatin1Char(',');
    m_text += QLatin1String("NULL");
}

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

Transaction::~Transaction()
{
    if (m_active) rollback();
}

bool Transaction::begin(Error *err)
{
    if (m_cn.m_txDepth > 0) {
        m_savepoint = QStringLiteral("tx_%1").arg(m_cn.m_txDepth);
        if (!m_cn.exec(QStringLiteral("SAVEPOINT ") + m_savepoint, {}, err)) return false;
    } else {
        QString sql = QStringLiteral("BEGIN");
        if (m_cn.isSqlite()) sql = QStringLiteral("BEGIN IMMEDIATE");
        else if (m_reads == Reads::Snapshot) sql = QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ");
        if (!m_cn.exec(sql, {}, err)) return false;
    }
    ++m_cn.m_txDepth;
    m_active = true;
    return true;
}

bool Transaction::commit(Error *err)
{
    if (!m_active) return true;
    const QString sql = m_savepoint.isEmpty() ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint;
    if (!m_cn.exec(sql, {}, err)) {
        rollback();
        return false;
    }
    m_active = false;
    --m_cn.m_txDepth;
    return true;
}

void Transaction::rollback()
{
    if (!m_active) return;
    if (m_savepoint.isEmpty()) {
        m_cn.exec(QStringLiteral("ROLLBACK"));
    } else {
        m_cn.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_savepoint);
        m_cn.exec(QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint);
    }
    m_active = false;
    --m_cn.m_txDepth;
}

bool Transaction::savepoint(const QString &name, Error *err)
{
    return m_cn.exec(QStringLiteral("SAVEPOINT ") + name, {}, err);
}

void Transaction::releaseSavepoint(const QString &name)
{
    m_cn.exec(QStringLiteral("RELEASE SAVEPOINT ") + name);
}

void Transaction::rollbackToSavepoint(const QString &name)
{
    m_cn.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + name);
}

Connection *AppCn() { return g_appCn.get(); }
void setAppCn(std::unique_ptr<Connection> cn) { g_appCn = std::move(cn); }
void closeAppCn() { g_appCn.reset(); }

} // namespace att
