// attendctl: Keeping the database: check, upgrade, the audit log, purging raw records.
#include "command.h"

#include "common/core/clock.h"
#include "common/core/demo.h"
#include "common/core/paths.h"
#include "common/core/schema.h"
#include "common/core/site.h"
#include "terminal/collect.h"
#include "terminal/heldback.h"

#include "common/core/audit.h"
#include "common/core/daystart.h"
#include "common/core/dbcheck.h"
#include "common/core/dburl.h"
#include "common/core/sqlitefile.h"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>
#include <QFile>
#include <QDir>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonArray>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <QSet>
#include "gatewatch/core/records.h"

namespace att::ctl {

namespace {

// init and demo are all or nothing: stopped half-way, they leave the
// database as it was.
int cmdInit(Context &ctx, const Args &)
{
    Error e;
    Transaction tx(*ctx.cn);
    // With the field dictionary and catalogue of the tables it creates, so a
    // site set up from empty has its tree levels and its key change.
    if (!tx.begin(&e) || !createSchema(*ctx.cn, &e) || !writeBaseCatalogue(*ctx.cn, &e) || !tx.commit(&e)) return failWith(e);
    out(QStringLiteral("schema created"));
    return 0;
}

int cmdDemo(Context &ctx, const Args &a)
{
    Error e;
    Transaction tx(*ctx.cn);
    if (!tx.begin(&e) || !createSchema(*ctx.cn, &e)) return failWith(e);
    DemoOptions opt;
    opt.today = Clock::today();
    if (a.has(QStringLiteral("staff"))) opt.staff = a.value(QStringLiteral("staff")).toInt();
    if (opt.staff < 1 || opt.staff > 200000) {
        err(QStringLiteral("--staff 須在 1 到 200000 之間"));
        return 2;
    }
    if (!a.has(QStringLiteral("no-terminals"))) opt.terminalDir = dataDir() + QStringLiteral("/terminals");
    ProgressBar bar(QStringLiteral("建立示範資料"));
    opt.progress = [&bar](int d, int t) { bar.update(d, t); };
    const bool made = populateDemo(*ctx.cn, opt, &e) && tx.commit(&e);
    bar.finish(made);
    if (!made) return failWith(e);
    const auto counts = tableRowCounts(*ctx.cn, &e);
    if (e) return failWith(e);
    for (const auto &[t, n] : counts)
        out(QStringLiteral("%1 rows=%2").arg(t).arg(n));
    return 0;
}

int cmdCheck(Context &ctx, const Args &)
{
    // A database that cannot be read at all (locked, not a database) is
    // said as such, not as a list of missing tables.
    Error e = unusableDatabase(*ctx.cn, false);
    if (e) return failWith(e);
    const auto findings = checkDatabase(*ctx.cn, &e);
    if (!findings) return failWith(e);
    if (findings->isEmpty()) out(QStringLiteral("ok"));
    qsizetype serious = 0;
    for (const Finding &f : *findings) {
        out(f.text);
        serious += f.serious ? 1 : 0;
    }
    // Said on stderr too, in one line, for a monitoring check or a cron mail.
    if (serious) err(QStringLiteral("資料庫有 %1 項會使結果出錯的問題（見上列）").arg(serious));
    return serious ? 1 : 0;
}

int cmdUpgrade(Context &ctx, const Args &a)
{
    Error e;
    Transaction tx(*ctx.cn);
    if (!tx.begin(&e)) return failWith(e);
    auto changes = upgradeDatabase(*ctx.cn, a.has(QStringLiteral("yes")), &e);
    if (!changes) return failWith(e);
    if (changes->contains(QStringLiteral("added table HeldBackReco"))) {
        // Held-back records an older version kept only in its reports: taken
        // in once, with the table that now keeps them.
        const QString folder = QFileInfo(sourceRecordSetPath()).absolutePath();
        const auto taken = takeInHeldBackFiles(*ctx.cn, folder, &e);
        if (!taken) return failWith(e);
        if (*taken > 0) {
            changes->append(QStringLiteral("took in held-back records=%1 from %2").arg(*taken).arg(folder));
            tellUnaudited(
                audit(*ctx.cn, QStringLiteral("upgrade"), QStringLiteral("held-back files in %1").arg(folder), QStringLiteral("ok taken-in=%1").arg(*taken)));
        }
    }
    if (!tx.commit(&e)) return failWith(e);
    if (changes->isEmpty()) out(QStringLiteral("ok"));
    for (const QString &c : *changes)
        out(c);
    return 0;
}

int cmdLog(Context &ctx, const Args &a)
{
    Format format;
    if (!formatOf(a, &format)) return 2;
    QDate since;
    if (a.has(QStringLiteral("since"))) {
        since = parseIsoDay(a.value(QStringLiteral("since")));
        if (!since.isValid()) {
            err(QStringLiteral("--since：「%1」不是 YYYY-MM-DD 形式的日期").arg(a.value(QStringLiteral("since"))));
            return 2;
        }
    }
    bool ok = true;
    const int limit = a.has(QStringLiteral("limit")) ? a.value(QStringLiteral("limit")).toInt(&ok) : 0;
    if (!ok || limit < 0) {
        err(QStringLiteral("--limit 須為正整數"));
        return 2;
    }
    Error e;
    const auto entries = readAudit(*ctx.cn, since, limit, &e);
    if (!entries) return failWith(e);
    Listing list(format, {QStringLiteral("at"), QStringLiteral("who"), QStringLiteral("action"), QStringLiteral("given"), QStringLiteral("outcome")});
    for (const AuditEntry &x : *entries)
        list.row({momentText(x.at), x.who, x.action, x.given, x.outcome});
    return 0;
}

int cmdPurge(Context &ctx, const Args &a)
{
    QDate from, to;
    if (!dayRange(a, &from, &to)) return 2;
    const Ticker ticker(a.has(QStringLiteral("yes")) ? QStringLiteral("刪除記錄") : QStringLiteral("計算記錄"));
    Error e;
    if (!a.has(QStringLiteral("yes"))) {
        const auto n = countRawRecords(*ctx.cn, from, to, &e);
        if (!n) return failWith(e);
        out(QStringLiteral("would delete=%1").arg(*n));
        return 0;
    }
    const auto n = deleteRawRecords(*ctx.cn, from, to, &e);
    if (!n) return failWith(e);
    out(QStringLiteral("deleted=%1").arg(*n));
    return 0;
}

int statusLines(Context &ctx, const std::function<void(const QString &)> &out)
{
    // What this machine uses and whether it works, one line each; exit 1
    // when the database does not answer.
    const DbUrlChoice choice = chooseDbUrl(ctx.dbOverride);
    out(QStringLiteral("database: %1").arg(redactedAddress(choice.text)));
    out(QStringLiteral("from: %1")
            .arg(choice.source == QLatin1String("default") ? QStringLiteral("default (no --db, ATTENDANCE_DB or database.ini)") : choice.source));
    if (!choice.problem.isEmpty()) err(choice.problem);
    QString refused;
    if (!DbUrl::parse(choice.text, &refused)) {
        // A refused address is a usage error here as in every command.
        out(QStringLiteral("answers: no (%1)").arg(oneLine(refused)));
        err(refused);
        return 2;
    }
    Error e;
    ctx.cn = Connection::open(choice.text, &e);
    // Answers only when a first read works and finds an attendance site:
    // a text file, an empty file or a file locked beyond the busy timeout
    // does not.
    if (ctx.cn) e = unusableDatabase(*ctx.cn, true);
    if (e) {
        out(QStringLiteral("answers: no (%1)").arg(oneLine(e.text)));
        err(oneLine(e.text));
        return 1;
    }
    out(QStringLiteral("answers: yes"));
    qsizetype serious = 0;
    const auto findings = checkDatabase(*ctx.cn, &e);
    if (!findings) {
        out(QStringLiteral("check: failed (%1)").arg(oneLine(e.text)));
        serious = 1;
    } else {
        for (const Finding &f : *findings)
            serious += f.serious ? 1 : 0;
        out(findings->isEmpty() ? QStringLiteral("check: ok")
                                : QStringLiteral("check: %1 finding(s), %2 serious (attendctl check)").arg(findings->size()).arg(serious));
    }
    // Units whose working day starts after midnight, when there are any.
    const auto own = unitDayStarts(*ctx.cn);
    const auto units = own.ok() && !own->isEmpty() ? listUnits(*ctx.cn, &e) : std::optional<QList<UnitLine>>(QList<UnitLine>());
    if (!own.ok() || !units) {
        out(QStringLiteral("working days: unknown (%1)").arg(oneLine(own.ok() ? e.text : own.error().text)));
    } else {
        QStringList shifted;
        for (const UnitLine &u : *units)
            if (own->contains(u.chiId.toLongLong()) && u.dayStart > 0) shifted << QStringLiteral("%1 %2 from %3").arg(u.key, u.name, dayStartText(u.dayStart));
        if (!shifted.isEmpty()) out(QStringLiteral("working days: %1").arg(shifted.join(QStringLiteral("; "))));
    }
    out(QStringLiteral("source folder: %1").arg(QFileInfo(sourceRecordSetPath()).absolutePath()));
    const QString terminalsIni = terminalsSettingsPath();
    if (const auto problem = terminalsSettingsProblem())
        out(QStringLiteral("terminal settings: unusable (%1)").arg(*problem));
    else
        out(QStringLiteral("terminal settings: %1").arg(QFileInfo::exists(terminalsIni) ? terminalsIni : QStringLiteral("none (the simulator link)")));
    const auto states = inOutTerminalStates(*ctx.cn, &e);
    if (!states) {
        out(QStringLiteral("terminals: unknown (%1)").arg(oneLine(e.text)));
    } else {
        for (const TerminalState &s : *states)
            out(QStringLiteral("terminal %1 port %2: last successful collection %3")
                    .arg(s.terminal.addr)
                    .arg(s.terminal.comX)
                    .arg(s.lastSuccess ? momentText(s.lastSuccess->ended) : QStringLiteral("never")));
    }
    // Serious findings make results wrong: a monitoring check fails on them.
    if (serious) err(QStringLiteral("check 有 %1 項嚴重的問題：請執行 attendctl check").arg(serious));
    return serious ? 1 : 0;
}

int cmdStatus(Context &ctx, const Args &a)
{
    Format format = Format::Tsv;
    if (!formatOf(a, &format)) return 2;
    if (format != Format::Json) return statusLines(ctx, [](const QString &line) { ctl::out(line); });
    // For a monitoring system: one JSON object of the same keys and values.
    QJsonObject o;
    QJsonArray terminals;
    const int rc = statusLines(ctx, [&](const QString &line) {
        const QString key = line.section(QStringLiteral(": "), 0, 0), value = line.section(QStringLiteral(": "), 1);
        if (key.startsWith(QLatin1String("terminal ")) && key.contains(QLatin1String(" port "))) {
            terminals.append(QJsonObject{{QStringLiteral("addr"), key.section(QLatin1Char(' '), 1, 1).toInt()},
                                         {QStringLiteral("port"), key.section(QLatin1Char(' '), 3, 3).toInt()},
                                         {QStringLiteral("last_success"), QString(value).remove(QStringLiteral("last successful collection "))}});
            return;
        }
        o.insert(key, value);
    });
    o.insert(QStringLiteral("terminals"), terminals);
    o.insert(QStringLiteral("exit"), rc);
    ctl::out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    return rc;
}

// The connection settings of an address as pg_dump and pg_restore take them.
QString pgToolConninfo(const DbUrl &u)
{
    QStringList conninfo;
    if (!u.host.isEmpty()) conninfo << libpqSetting(QStringLiteral("host"), u.host);
    if (u.port) conninfo << libpqSetting(QStringLiteral("port"), QString::number(u.port));
    if (!u.user.isEmpty()) conninfo << libpqSetting(QStringLiteral("user"), u.user);
    conninfo << libpqSetting(QStringLiteral("dbname"), u.dbname);
    for (const auto &[k, v] : u.options)
        conninfo << libpqSetting(k, v);
    return conninfo.join(QLatin1Char(' '));
}

// A name as a pg_dump pattern that matches it alone: in double quotes, a
// double quote doubled.
QString quotedPattern(const QString &name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// The backups a scheduled run made in dir, oldest first.
QStringList scheduledBackups(const QString &dir)
{
    QStringList names = QDir(dir).entryList({QStringLiteral("attendance-*.backup")}, QDir::Files, QDir::Name);
    for (QString &n : names)
        n = QDir(dir).filePath(n);
    return names;
}

int writeBackup(Context &ctx, const QString &target, bool quiet);

int cmdBackup(Context &ctx, const Args &a)
{
    const bool quiet = a.has(QStringLiteral("quiet"));
    const QString into = a.value(QStringLiteral("into"));
    if (a.positional.isEmpty() == into.isEmpty()) {
        err(QStringLiteral("用法：backup FILE，或 backup --into 資料夾 [--keep N]"));
        return 2;
    }
    if (into.isEmpty()) return writeBackup(ctx, a.positional.value(0), quiet);
    // A scheduled backup: a file of its own, named by the moment, and the
    // oldest beyond --keep removed once the new one is complete.
    if (!QDir().mkpath(into)) {
        err(QStringLiteral("無法建立資料夾 %1").arg(into));
        return 1;
    }
    const QString target = QDir(into).filePath(QStringLiteral("attendance-%1.backup").arg(Clock::now().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    if (const int rc = writeBackup(ctx, target, quiet); rc != 0) return rc;
    const int keep = a.has(QStringLiteral("keep")) ? a.value(QStringLiteral("keep")).toInt() : 0;
    if (keep <= 0) return 0;
    QStringList all = scheduledBackups(into);
    while (all.size() > keep) {
        const QString oldest = all.takeFirst();
        if (!QFile::remove(oldest)) err(QStringLiteral("無法刪除舊的備份 %1").arg(oldest));
    }
    return 0;
}

int writeBackup(Context &ctx, const QString &target, bool quiet)
{
    if (target == QLatin1String("-")) {
        // Not standard output: a backup is a file that can be put back.
        err(QStringLiteral("備份須寫入檔案：「-」（標準輸出）不能做為備份的目的地"));
        return 2;
    }
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        err(QStringLiteral("%1 已存在：備份不會覆寫檔案，請另取一個名稱").arg(target));
        return 1;
    }
    const Ticker ticker(QStringLiteral("備份"));
    Error e;
    if (ctx.cn->engine().traits.fileDatabase) {
        // A consistent copy taken while others go on working: SQLite writes
        // the database as one transaction sees it into a new, private file.
        {
            QFile f(target);
            if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                err(QStringLiteral("無法建立 %1：%2").arg(target, f.errorString()));
                return 1;
            }
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        if (!ctx.cn->exec(QStringLiteral("VACUUM INTO ?"), {QFileInfo(target).absoluteFilePath()}, &e)) {
            QFile::remove(target);
            return failWith(e);
        }
        if (!quiet) out(target);
        return 0;
    }
    // PostgreSQL: pg_dump's custom format (pg_restore reads it), over the
    // same connection settings; the password only through the environment.
    const QString pgDump = QStandardPaths::findExecutable(QStringLiteral("pg_dump"));
    if (pgDump.isEmpty()) {
        err(QStringLiteral("找不到 pg_dump：請安裝 postgresql-client（apt install postgresql-client）後再備份"));
        return 1;
    }
    const DbUrl &u = ctx.cn->url();
    QStringList args{QStringLiteral("--format=custom"), QStringLiteral("--no-password"), QStringLiteral("--file=") + target,
                     QStringLiteral("--dbname=") + pgToolConninfo(u)};
    // pg_dump reads --schema as a pattern that folds unquoted letters to
    // lower case: quoted, the name is matched exactly (Site1, not site1).
    if (!u.schema.isEmpty()) args << QStringLiteral("--schema=") + quotedPattern(u.schema);
    QProcess dump;
    dump.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const mode_t old = ::umask(077); // the dump holds staff data: its owner's alone
    dump.start(pgDump, args);
    const bool started = dump.waitForStarted();
    ::umask(old);
    if (!started || !dump.waitForFinished(-1) || dump.exitStatus() != QProcess::NormalExit || dump.exitCode() != 0) {
        err(QStringLiteral("pg_dump 沒有完成備份（結束碼 %1）").arg(dump.exitCode()));
        QFile::remove(target);
        return 1;
    }
    if (!quiet) out(target);
    return 0;
}

// Prints check's verdict of a restored site; 1 when a finding is serious.
int checkRestored(Connection &cn)
{
    Error e;
    const auto findings = checkDatabase(cn, &e);
    if (!findings) return failWith(e);
    bool serious = false;
    for (const Finding &f : *findings)
        serious = serious || f.serious;
    out(findings->isEmpty()
            ? QStringLiteral("check: ok")
            : QStringLiteral("check: %1 finding(s)%2 (attendctl check)").arg(findings->size()).arg(serious ? QStringLiteral(", serious") : QString()));
    if (serious) err(QStringLiteral("已還原，但資料庫有會使結果出錯的問題：請執行 attendctl check"));
    return serious ? 1 : 0;
}

// The restore's claim on a SQLite target: the file created for it (or the
// empty one found), held with the lock SQLite's writers take, so a program
// that opens it meanwhile can neither write to it nor take it for its own.
class SqliteClaim {
public:
    ~SqliteClaim()
    {
        if (m_fd < 0) return;
        // Not put in place: what the restore created goes, nothing else.
        if (m_created && stillOurs()) QFile::remove(m_path);
        ::close(m_fd);
    }
    bool take(const QString &path, QString *why)
    {
        m_path = path;
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        m_created = m_fd >= 0;
        if (m_fd < 0 && errno == EEXIST) m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) {
            *why = QStringLiteral("無法還原到 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        struct stat st {};
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *why = QStringLiteral("%1 不是一般檔案：不還原").arg(path);
            return false;
        }
        // SQLite's lock bytes (pending, reserved and the shared range):
        // held, a writer of this file waits and then fails.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0x40000000;
        fl.l_len = 512;
        if (::fcntl(m_fd, F_SETLK, &fl) != 0 || st.st_size > 0) {
            // A file that holds anything at all, or one in use, is not replaced.
            *why = QStringLiteral("%1 已有資料或正被使用：還原只寫入不存在或空的資料庫，什麼都沒有改變").arg(path);
            return false;
        }
        return true;
    }
    // The file at the path is still the one claimed, and still empty.
    bool stillOurs() const
    {
        struct stat mine {
        }, there{};
        return ::fstat(m_fd, &mine) == 0 && ::lstat(QFile::encodeName(m_path).constData(), &there) == 0 && mine.st_dev == there.st_dev &&
               mine.st_ino == there.st_ino && there.st_size == 0;
    }
    // The copy is in place: the claim ends without removing anything. A
    // program that opened the claimed file and waits for its lock finds no
    // database there once it gets it, rather than writing to a file no
    // longer at the path.
    void done()
    {
        static const char kNotADatabase[] = "restored over: not a database\n";
        if (::pwrite(m_fd, kNotADatabase, sizeof kNotADatabase - 1, 0) < 0) {
            // Nothing more to do: the file is no longer at the path.
        }
        ::close(m_fd);
        m_fd = -1;
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_created = false;
};

int restoreSqlite(const DbUrl &url, const QString &file)
{
    const QString target = url.path;
    QString why;
    // Claimed before anything is checked: a program that creates the file
    // meanwhile makes the restore refuse.
    SqliteClaim claim;
    if (!claim.take(target, &why)) {
        err(why);
        return 1;
    }
    if (!checkSqliteCopy(file, &why)) {
        err(why);
        return 1;
    }
    // Copied beside the target, then renamed into place: never a half copy.
    QFile from(file);
    QFile part(QStringLiteral("%1.restore-%2").arg(target).arg(QCoreApplication::applicationPid()));
    if (!from.open(QIODevice::ReadOnly) || !part.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        err(QStringLiteral("無法還原到 %1：%2").arg(target, from.isOpen() ? part.errorString() : from.errorString()));
        return 1;
    }
    QByteArray block;
    bool written = true;
    while (written && !(block = from.read(1 << 20)).isEmpty())
        written = part.write(block) == block.size();
    written = written && part.flush() && ::fsync(part.handle()) == 0;
    part.close();
    if (!written) {
        err(QStringLiteral("無法還原到 %1：%2").arg(target, part.errorString()));
        QFile::remove(part.fileName());
        return 1;
    }
    if (!claim.stillOurs()) {
        err(QStringLiteral("%1 在還原期間被另一個程式建立或寫入：不還原，什麼都沒有改變").arg(target));
        QFile::remove(part.fileName());
        return 1;
    }
    if (std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        err(QStringLiteral("無法還原到 %1：%2").arg(target, QString::fromLocal8Bit(std::strerror(errno))));
        QFile::remove(part.fileName());
        return 1;
    }
    claim.done();
    Error e;
    auto cn = Connection::open(QStringLiteral("sqlite:") + target, &e);
    if (!cn) return failWith(e);
    out(QStringLiteral("restored: sqlite:%1").arg(target));
    return checkRestored(*cn);
}

// What a pg_dump file holds, from its table of contents: the schemas it
// creates (public aside), and each entry of its list as type, schema, name.
struct DumpEntry {
    QString type, schema, line;
};
struct DumpContents {
    QStringList schemas;
    QList<DumpEntry> entries;
};
std::optional<DumpContents> dumpContents(const QString &pgRestore, const QString &file, QString *why)
{
    QProcess list;
    list.start(pgRestore, {QStringLiteral("--list"), file});
    if (!list.waitForFinished(-1) || list.exitStatus() != QProcess::NormalExit || list.exitCode() != 0) {
        *why = QStringLiteral("%1 不是 attendctl backup 在 PostgreSQL 上做的備份：%2")
                   .arg(file, oneLine(QString::fromLocal8Bit(list.readAllStandardError()).trimmed()));
        return std::nullopt;
    }
    // Types of more than one word first, so that "TABLE DATA" is not "TABLE".
    static const QStringList kTypes{QStringLiteral("SEQUENCE OWNED BY"), QStringLiteral("TABLE DATA"),       QStringLiteral("SEQUENCE SET"),
                                    QStringLiteral("FK CONSTRAINT"),     QStringLiteral("DEFAULT ACL"),      QStringLiteral("ROW SECURITY"),
                                    QStringLiteral("EVENT TRIGGER"),     QStringLiteral("MATERIALIZED VIEW")};
    DumpContents out;
    for (const QString &line : QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char(';')) || line.trimmed().isEmpty()) continue;
        // "id; table-oid oid TYPE SCHEMA NAME OWNER"
        const QString rest = line.section(QLatin1Char(' '), 3);
        QString type = rest.section(QLatin1Char(' '), 0, 0);
        for (const QString &t : kTypes)
            if (rest.startsWith(t + QLatin1Char(' '))) type = t;
        const QString after = rest.mid(type.size() + 1);
        DumpEntry e{type, after.section(QLatin1Char(' '), 0, 0), oneLine(line.section(QLatin1Char(' '), 3))};
        if (type == QLatin1String("SCHEMA")) {
            const QString name = after.section(QLatin1Char(' '), 1).section(QLatin1Char(' '), 0, -2);
            if (!name.isEmpty() && name != QLatin1String("public")) out.schemas << name;
        }
        out.entries << e;
    }
    return out;
}

// The entries of a dump that are not one site's: an object in another
// schema than where, or of a kind the suite never makes (a function, a
// trigger, a rule, a policy, a view, an extension...).
QStringList foreignDumpEntries(const DumpContents &dump, const QString &where)
{
    static const QSet<QString> kOwn{QStringLiteral("TABLE"),        QStringLiteral("TABLE DATA"),        QStringLiteral("INDEX"),
                                    QStringLiteral("CONSTRAINT"),   QStringLiteral("FK CONSTRAINT"),     QStringLiteral("SEQUENCE"),
                                    QStringLiteral("SEQUENCE SET"), QStringLiteral("SEQUENCE OWNED BY"), QStringLiteral("DEFAULT"),
                                    QStringLiteral("COLLATION")};
    QStringList out;
    for (const DumpEntry &e : dump.entries) {
        // Privileges are not restored, comments change nothing.
        if (e.type == QLatin1String("ACL") || e.type == QLatin1String("COMMENT")) continue;
        if (e.type == QLatin1String("SCHEMA") && dump.schemas.size() <= 1) continue;
        if (!kOwn.contains(e.type) || e.schema != where) out << e.line;
    }
    return out;
}

int restorePg(const DbUrl &urlIn, const QString &file)
{
    const QString pgRestore = QStandardPaths::findExecutable(QStringLiteral("pg_restore"));
    if (pgRestore.isEmpty()) {
        err(QStringLiteral("找不到 pg_restore：請安裝 postgresql-client（apt install postgresql-client）後再還原"));
        return 1;
    }
    QString why;
    const auto dump = dumpContents(pgRestore, file, &why);
    if (!dump) {
        err(why);
        return 1;
    }
    const QStringList *schemas = &dump->schemas;
    DbUrl url = urlIn;
    const QString site = schemas->value(0);
    if (schemas->size() > 1 || (!url.schema.isEmpty() && url.schema != site)) {
        err(site.isEmpty() ? QStringLiteral("備份的網站不在 schema 中：請以不含 schema= 的位址還原")
                           : QStringLiteral("備份是 schema「%1」的網站：請以 ?schema=%1 的位址還原").arg(site));
        return 1;
    }
    url.schema = site;
    // One site and nothing else: refused before anything is written.
    const QStringList foreign = foreignDumpEntries(*dump, site.isEmpty() ? QStringLiteral("public") : site);
    if (!foreign.isEmpty()) {
        err(QStringLiteral("備份含有網站之外或本系統不會建立的物件（%1%2）：不還原，什麼都沒有改變")
                .arg(foreign.mid(0, 5).join(QStringLiteral("；")), foreign.size() > 5 ? QStringLiteral("；另有 %1 項").arg(foreign.size() - 5) : QString()));
        return 1;
    }
    Error e;
    auto cn = Connection::open(url.display(), &e);
    if (!cn) return failWith(e);
    // Only into an empty place: a site already there is never mixed with another.
    const QString where = site.isEmpty() ? QStringLiteral("public") : site;
    const auto held = cn->query(QStringLiteral("SELECT (SELECT count(*) FROM pg_namespace WHERE nspname = ?), "
                                               "(SELECT count(*) FROM pg_tables WHERE schemaname = ?)"),
                                {where, where});
    if (!held) return failWith(held.error());
    if (held->rows().first()[1].toInt() > 0) {
        err(QStringLiteral("%1 的 schema「%2」已有資料表：還原只寫入空的資料庫或 schema，什麼都沒有改變").arg(url.dbname, where));
        return 1;
    }
    const bool schemaThere = held->rows().first()[0].toInt() > 0;
    cn.reset();
    // The whole dump in one transaction; a schema that exists already (made
    // empty beforehand) gets only its objects.
    QStringList args{QStringLiteral("--no-owner"),           QStringLiteral("--no-privileges"), QStringLiteral("--exit-on-error"),
                     QStringLiteral("--single-transaction"), QStringLiteral("--no-password"),   QStringLiteral("--dbname=") + pgToolConninfo(url)};
    if (!site.isEmpty() && schemaThere) args << QStringLiteral("--schema=") + site; // a name here, not a pattern
    args << file;
    QProcess restore;
    restore.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    restore.start(pgRestore, args);
    if (!restore.waitForFinished(-1) || restore.exitStatus() != QProcess::NormalExit || restore.exitCode() != 0) {
        err(QStringLiteral("pg_restore 沒有完成還原（結束碼 %1）：什麼都沒有改變").arg(restore.exitCode()));
        return 1;
    }
    cn = Connection::open(url.display(), &e);
    if (!cn) return failWith(e);
    out(QStringLiteral("restored: %1").arg(url.display()));
    // The dump holds no rights: the roles get again what the site's log says
    // they were given.
    QStringList problems;
    const auto regranted = regrantRecorded(*cn, &problems);
    if (!regranted.ok()) return failWith(regranted.error());
    for (const QString &g : *regranted)
        out(QStringLiteral("regranted: %1").arg(g));
    for (const QString &p : std::as_const(problems))
        err(p);
    const int checked = checkRestored(*cn);
    return checked != 0 ? checked : problems.isEmpty() ? 0 : 1;
}

int cmdRestore(Context &ctx, const Args &a)
{
    const QString file = a.positional.value(0);
    if (file == QLatin1String("-") || !QFileInfo(file).isFile()) {
        err(QStringLiteral("找不到備份檔「%1」").arg(file));
        return file == QLatin1String("-") ? 2 : 1;
    }
    const DbUrlChoice choice = chooseDbUrl(ctx.dbOverride);
    QString why;
    const auto url = DbUrl::parse(choice.text, &why);
    if (!url) {
        err(why);
        return 2;
    }
    const Ticker ticker(QStringLiteral("還原"));
    // A file is put back as a file; a server's schema from its dump.
    return engineFor(url->dialect).traits.fileDatabase ? restoreSqlite(*url, file) : restorePg(*url, file);
}

} // namespace

Command backupCommand()
{
    return Command{{QStringLiteral("backup"),
                    QStringLiteral("backup FILE | backup --into DIR [--keep N] [--quiet]"),
                    QStringLiteral("a consistent copy of the database, taken while others work: SQLite's own copy, or pg_dump's custom format"),
                    {{QStringLiteral("into"), true, QStringLiteral("a folder: the copy goes in as attendance-YYYYMMDD-HHMMSS.backup")},
                     {QStringLiteral("keep"), true, QStringLiteral("with --into: keep the newest N copies there, remove the older ones"),
                      wholeNumberFrom(1, 100000, QStringLiteral("--keep 須為 1 以上的整數"))},
                     {QStringLiteral("quiet"), false, QStringLiteral("print nothing on success (a scheduled job)")}},
                    0,
                    1},
                   cmdBackup};
}
Command restoreCommand()
{
    return Command{{QStringLiteral("restore"),
                    QStringLiteral("restore FILE"),
                    QStringLiteral("puts a backup back into the empty database (or schema) that --db names, then checks it; never over a site"),
                    {},
                    1,
                    1},
                   cmdRestore,
                   false};
}
Command statusCommand()
{
    return Command{{QStringLiteral("status"),
                    QStringLiteral("status [--format json]"),
                    QStringLiteral("the database in use and where that setting came from, whether it answers, check's verdict, the Source folder, the terminal "
                                   "settings and each terminal's last successful collection"),
                    {{QStringLiteral("format"), true, QStringLiteral("json: one object of the same keys, for a monitoring system")}}},
                   cmdStatus,
                   false};
}
Command checkCommand()
{
    return Command{{QStringLiteral("check"),
                    QStringLiteral("check"),
                    QStringLiteral("compares the database with what the suite relies on; exit 1 when a finding makes results wrong"),
                    {}},
                   cmdCheck};
}
Command upgradeCommand()
{
    return Command{{QStringLiteral("upgrade"),
                    QStringLiteral("upgrade [--yes]"),
                    QStringLiteral("adds the unique punch index (duplicates removed first, the first stored kept) and missing indexes, in one transaction"),
                    {{QStringLiteral("yes"), false, QStringLiteral("really change the database; without it only says what it would do")}}},
                   cmdUpgrade};
}
Command logCommand()
{
    return Command{
        {QStringLiteral("log"),
         QStringLiteral("log [--since D] [--limit N] [--format F]"),
         QStringLiteral("the audit log of every change to the data, newest first"),
         {{QStringLiteral("since"), true, QStringLiteral("first day, YYYY-MM-DD")}, limitOption(QStringLiteral("at most this many entries")), formatOption()}},
        cmdLog};
}
Command purgeCommand()
{
    return Command{{QStringLiteral("purge"),
                    QStringLiteral("purge --from D --to D [--yes]"),
                    QStringLiteral("deletes the raw punch records of the range; without --yes only counts them"),
                    {fromOption(), toOption(), {QStringLiteral("yes"), false, QStringLiteral("really delete")}}},
                   cmdPurge};
}
Command initCommand()
{
    return Command{{QStringLiteral("init"), QStringLiteral("init"), QStringLiteral("creates the schema in an empty database"), {}, 0, 0}, cmdInit, true, true};
}
Command demoCommand()
{
    return Command{{QStringLiteral("demo"),
                    QStringLiteral("demo [--staff N] [--no-terminals]"),
                    QStringLiteral("init plus a demo installation: company, units, staff, terminals, a month of punches"),
                    {{QStringLiteral("staff"), true, QStringLiteral("number of staff (default 120)")},
                     {QStringLiteral("no-terminals"), false, QStringLiteral("write no terminal memories for the simulator")}},
                    0,
                    0},
                   cmdDemo,
                   true,
                   true};
}

} // namespace att::ctl
