#pragma once
// How failures travel. The data layer and everything that works on the
// database (db, site, summary, import, key change, terminal collection)
// hands back an Error: the number a window or a script shows beside the
// text, the driver's own words kept apart for the details. The data layer
// asks every caller for it (no default), so a dropped error is written on
// purpose. Parsers and protocols that know nothing of the database (record
// lines, CSV, the terminal protocol, settings files) give a QString *why:
// one sentence naming the line, column or step, which the caller that knows
// the file or terminal puts into its Error.
#include <QString>

namespace att {

// Error numbers of our own. Where the database driver gives a numeric native
// code, that code is shown instead of ErrDatabase.
enum ErrorNumber : int {
    ErrNone = 0,
    ErrOverflow = 6,           // a value does not fit the field it goes into
    ErrTypeMismatch = 13,      // a text that should hold a number does not
    ErrNoCurrentRecord = 3021, // a value was read from an empty result
    ErrDatabase = 3000,        // statement failed without a numeric native code
    ErrDbOpen = 3001,          // the database cannot be opened
    ErrNoSuchTable = 3078,     // a named table does not exist
    ErrNoSuchColumn = 3265,    // a named column does not exist
    ErrDuplicateKey = 35602,   // a tree node key is already taken
    ErrCycle = 35603,          // a unit is its own ancestor
    ErrFile = 53,              // a file cannot be opened or read
    ErrBadLine = 3100,         // a record line cannot be parsed
    ErrTerminal = 3200,        // the terminal link failed
    ErrWorkbook = 3300,        // the workbook cannot be written
    ErrUsage = 5,              // invalid call or argument
    ErrCancelled = 18,         // the operator gave up waiting
    ErrSheetRebuilt = 3400,    // another workstation rebuilt the summary being shown
};

// A failure reported as a value: number plus description. Empty means success.
struct Error {
    int number = ErrNone;
    QString text;
    QString state;      // the driver's own code as text (PostgreSQL: the SQLSTATE)
    QString driverText; // the driver's own words, when the description quotes them

    Error() = default;
    Error(int n, QString t) : number(n), text(std::move(t)) {}

    bool isSet() const { return number != ErrNone || !text.isEmpty(); }
    explicit operator bool() const { return isSet(); }
    // "number,description" as the error reports show it.
    QString report() const { return QString::number(number) + QLatin1Char(',') + text; }
    // Another workstation's transaction chose the same rows (deadlock or
    // serialisation failure): the transaction may simply be run again.
    bool isRetryable() const { return state == QLatin1String("40P01") || state == QLatin1String("40001"); }
};

// An error as a clerk reads it: the number and a sentence in Chinese where
// the driver's words name a common cause (missing table or column, locked,
// read-only, disk full, server unreachable, permission denied), with the
// driver's own words kept apart as the details.
struct ClerkReport {
    QString text;        // "number,description"
    QString description; // the description alone
    QString details;     // the driver's text and code; empty when nothing was replaced
};
ClerkReport clerkReport(const Error &e);
// The sentence for a driver error's common cause; empty when none matches.
QString clerkCause(const QString &driverText, const QString &state);

// A text fit for one line of a message: control characters (NUL, line ends,
// tabs, escape) are written as \0, \n, \r, \t or \xNN.
QString oneLine(const QString &text);

} // namespace att
