#pragma once
// Where the database is: the address forms the programs take, and where the
// address comes from (--db, ATTENDANCE_DB, database.ini, the default file).
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace att {

enum class Dialect { SQLite, PostgreSQL };

// Where a database lives. Text forms:
//   sqlite:/abs/path.db   or a bare path
//   postgresql://user@host:port/dbname[?schema=name&host=/socket/dir]
// A password is never part of it: PostgreSQL reads ~/.pgpass or PGPASSWORD.
struct DbUrl {
    Dialect dialect = Dialect::SQLite;
    QString path; // SQLite file
    QString user;
    QString host;
    int port = 0;
    QString dbname;
    QString schema; // PostgreSQL: search_path for this connection
    // PostgreSQL: further libpq connection settings given in the URL's query
    // (sslmode=require, connect_timeout=5, ...), handed to libpq as they stand.
    QList<QPair<QString, QString>> options;

    // A password in the address is refused, however it is written.
    static std::optional<DbUrl> parse(const QString &text, QString *why);
    // The form shown in messages; never carries a password.
    QString display() const;
    QString toString() const { return display(); }
};

// libpq settings that hold a secret; an address as text with any secret
// (a password, such a setting) masked, for messages.
bool isSecretSetting(const QString &key);
QString redactedAddress(const QString &text);
// A libpq connection setting as key='value', quoted as libpq reads it, so
// spaces and commas pass.
QString libpqSetting(const QString &key, const QString &value);

// Where the connection comes from: the override (--db), then ATTENDANCE_DB,
// then the key "url" of attendance/database.ini in the user's config folder,
// then in the machine's (/etc/xdg), else the SQLite file attendance.db in the
// user's data folder. A file that names no database is passed over; one that
// holds other settings but no address is a problem (the text is then empty).
QString settingsFilePath();
QString defaultSqlitePath();
// problem: set when the settings file exists but gives no address.
QString resolveDbUrlText(const QString &overrideUrl = {}, QString *problem = nullptr);
// The same with where it came from: "--db", "ATTENDANCE_DB", the settings
// file's path (the user's, else the machine's under /etc/xdg), or "default".
struct DbUrlChoice {
    QString text, source, problem;
};
DbUrlChoice chooseDbUrl(const QString &overrideUrl);
// A settings file of the suite (database.ini, terminals.ini): the user's
// ~/.config/attendance/NAME, else the machine's /etc/xdg/attendance/NAME;
// empty when neither exists.
QString locateSettingsFile(const QString &name);

} // namespace att
