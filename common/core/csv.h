#pragma once
// Comma-separated files as RFC 4180 gives them: quoted fields with commas,
// doubled quotes and line ends inside, CR LF or LF between records, a UTF-8
// byte order mark at the start.
#include <QList>
#include <QStringList>

namespace att {

struct CsvRecord {
    int line = 0; // the file line the record starts on
    QStringList fields;
};

// Parses UTF-8 text; false with why (naming the line) on a malformed quote.
bool parseCsv(const QByteArray &data, QList<CsvRecord> *out, QString *why);

} // namespace att
