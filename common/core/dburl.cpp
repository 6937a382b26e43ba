#include "dburl.h"
#include "errors.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <libpq-fe.h>
#include <QUrlQuery>

namespace att {

namespace {

bool isPlainIdent(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    return re.match(s).hasMatch();
}

} // namespace

namespace {

// The text with every layer of percent-encoding taken off (a name encoded
// twice is still a connection string).
QString fullyDecoded(const QString &text)
{
    QString t = text;
    for (int i = 0; i < 8; ++i) {
        const QString next = QUrl::fromPercentEncoding(t.toUtf8());
        if (next == t) break;
        t = next;
    }
    return t;
}

// What a database name is when libpq would read it as an address of its own:
// a connection string (with "=") or a URI; empty when it is a plain name.
QString connectionStringKind(const QString &name)
{
    const QString n = fullyDecoded(name);
    if (n.contains(QLatin1String("://"))) return QStringLiteral("URI");
    if (n.contains(QLatin1Char('='))) return QStringLiteral("「=」");
    return {};
}

} // namespace

std::optional<DbUrl> DbUrl::parse(const QString &textIn, QString *why)
{
    const QString text = textIn.trimmed();
    DbUrl u;
    if (text.isEmpty()) {
        if (why) *why = QStringLiteral("資料庫位置是空的");
        return std::nullopt;
    }
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"))) {
        const QString noPassword = QStringLiteral("資料庫位置中不可寫入密碼；請把密碼放在 ~/.pgpass 或環境變數 PGPASSWORD 中");
        // schema= is the suite's own: taken out before libpq reads the rest,
        // with libpq's own parser, so every form psql takes is taken here
        // (several hosts, quoted and spaced values, options=-c...).
        QString libpqText = text;
        const qsizetype q = text.indexOf(QLatin1Char('?'));
        if (q >= 0) {
            QStringList kept;
            for (const QString &item : text.mid(q + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
                const QString key = QUrl::fromPercentEncoding(item.section(QLatin1Char('='), 0, 0).toUtf8());
                if (key == QLatin1String("schema"))
                    u.schema = QUrl::fromPercentEncoding(item.section(QLatin1Char('='), 1).toUtf8());
                else
                    kept << item;
            }
            libpqText = text.left(q) + (kept.isEmpty() ? QString() : QLatin1Char('?') + kept.join(QLatin1Char('&')));
        }
        char *problem = nullptr;
        PQconninfoOption *parsed = PQconninfoParse(libpqText.toUtf8().constData(), &problem);
        if (!parsed) {
            const QString said = problem ? QString::fromUtf8(problem).trimmed() : QString();
            if (problem) PQfreemem(problem);
            // libpq's sentence may quote the address: never one with a password.
            if (why)
                *why = said.contains(QLatin1String("password"), Qt::CaseInsensitive) ? noPassword
                                                                                     : QStringLiteral("資料庫位置的格式不正確：%1").arg(oneLine(said));
            return std::nullopt;
        }
        u.dialect = Dialect::PostgreSQL;
        QString refused;
        bool secret = false;
        for (const PQconninfoOption *o = parsed; o->keyword; ++o) {
            if (!o->val) continue;
            const QString k = QString::fromUtf8(o->keyword), v = QString::fromUtf8(o->val);
            if (isSecretSetting(k)) {
                secret = true;
                continue;
            }
            if (k == QLatin1String("host"))
                u.host = v;
            else if (k == QLatin1String("user"))
                u.user = v;
            else if (k == QLatin1String("dbname"))
                u.dbname = v;
            else if (k == QLatin1String("port") && !v.contains(QLatin1Char(',')))
                u.port = v.toInt();
            // The driver takes the settings as one text split at ";".
            else if (v.contains(QLatin1Char(';')))
                refused = k + QLatin1Char('=') + v;
            else
                u.options << qMakePair(k, v);
        }
        PQconninfoFree(parsed);
        if (secret) {
            if (why) *why = noPassword;
            return std::nullopt;
        }
        if (!refused.isEmpty()) {
            if (why) *why = QStringLiteral("資料庫位置的連線設定不正確（不可含「;」）：%1").arg(oneLine(refused));
            return std::nullopt;
        }
        if (u.dbname.isEmpty()) {
            if (why) *why = QStringLiteral("資料庫位置缺少資料庫名稱：%1").arg(u.display());
            return std::nullopt;
        }
        // libpq reads a database name with "=" (or a URL) as a connection
        // string of its own: a password hidden there is refused like any
        // other, and such a name is never shown.
        if (const QString kind = connectionStringKind(u.dbname); !kind.isEmpty()) {
            const QString inner = fullyDecoded(u.dbname);
            const bool uriPassword = kind == QLatin1String("URI") && !QUrl(inner).password().isEmpty();
            if (why)
                *why = uriPassword || inner.contains(QLatin1String("password"), Qt::CaseInsensitive) ? noPassword
                       : kind == QLatin1String("URI") ? QStringLiteral("資料庫名稱不可是另一個連線位址（URI）：請把連線設定寫在位址的 ? 之後")
                                                      : QStringLiteral("資料庫名稱不可是連線字串（含「=」）：請把連線設定寫在位址的 ? 之後");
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
            *why = QStringLiteral("unknown database type「%1」：資料庫位置須為 sqlite:/路徑、檔案路徑或 postgresql://使用者@主機/資料庫")
                       .arg(oneLine(redactedAddress(text)));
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
    // A database name that is a connection string may hold a password.
    if (!connectionStringKind(url.path(QUrl::FullyDecoded)).isEmpty()) url.setPath(QStringLiteral("/***"));
    QString shown = url.toString(QUrl::RemovePassword);
    if (url.hasQuery()) {
        QUrlQuery q(url);
        QUrlQuery kept;
        for (const auto &[k, v] : q.queryItems(QUrl::FullyDecoded))
            kept.addQueryItem(k, isSecretSetting(k) ? QStringLiteral("***") : v);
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
    for (const auto &[k, v] : options)
        q << k + QLatin1Char('=') + v;
    if (!q.isEmpty()) s += QLatin1Char('?') + q.join(QLatin1Char('&'));
    return s;
}

QString settingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/attendance/database.ini");
}

QString defaultSqlitePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/attendance/attendance.db");
}

QString libpqSetting(const QString &key, const QString &value)
{
    QString q = value;
    q.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return key + QStringLiteral("='") + q + QLatin1Char('\'');
}

QString locateSettingsFile(const QString &name)
{
    // The user's own file first, then the machine's (XDG_CONFIG_DIRS,
    // /etc/xdg by default).
    return QStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("attendance/") + name);
}

DbUrlChoice chooseDbUrl(const QString &overrideUrl)
{
    DbUrlChoice c;
    if (!overrideUrl.trimmed().isEmpty()) {
        c.text = overrideUrl.trimmed();
        c.source = QStringLiteral("--db");
        return c;
    }
    const QString env = qEnvironmentVariable("ATTENDANCE_DB").trimmed();
    if (!env.isEmpty()) {
        c.text = env;
        c.source = QStringLiteral("ATTENDANCE_DB");
        return c;
    }
    // The user's file, then the machine's: the first that names a database.
    // A file that names none (the package's sample is all comments) changes
    // nothing; one with settings but no address is a slip, told as such.
    QStringList files = QStandardPaths::locateAll(QStandardPaths::GenericConfigLocation, QStringLiteral("attendance/database.ini"));
    // A service's own file first (its credential): the machine's
    // database.ini stays the clerks'.
    const QString own = qEnvironmentVariable("ATTENDANCE_DATABASE_INI").trimmed();
    if (!own.isEmpty() && QFileInfo::exists(own)) files.prepend(own);
    for (const QString &ini : std::as_const(files)) {
        // url= at the top of the file or under [database].
        QSettings s(ini, QSettings::IniFormat);
        QString url = s.value(QStringLiteral("url")).toString().trimmed();
        if (url.isEmpty()) url = s.value(QStringLiteral("database/url")).toString().trimmed();
        if (!url.isEmpty()) {
            c.text = url;
            c.source = ini;
            return c;
        }
        QStringList others = s.allKeys();
        others.removeAll(QStringLiteral("url"));
        others.removeAll(QStringLiteral("database/url"));
        // A line begun with # is a comment to the person who wrote it.
        others.removeIf([](const QString &k) { return k.section(QLatin1Char('/'), -1).startsWith(QLatin1Char('#')); });
        if (!others.isEmpty() && c.problem.isEmpty())
            c.problem =
                QStringLiteral("設定檔 %1 沒有資料庫位置（url=，在檔首或 [database] 之下），卻有 %2：是否打錯了？").arg(ini, others.join(QStringLiteral("、")));
    }
    if (!c.problem.isEmpty()) return c;
    c.text = QStringLiteral("sqlite:") + defaultSqlitePath();
    c.source = QStringLiteral("default");
    return c;
}

QString resolveDbUrlText(const QString &overrideUrl, QString *problem)
{
    const DbUrlChoice c = chooseDbUrl(overrideUrl);
    if (problem) *problem = c.problem;
    return c.text;
}

} // namespace att
