#include "dburl.h"
#include "errors.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

namespace att {

namespace {

bool isPlainIdent(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    return re.match(s).hasMatch();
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

} // namespace att
