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

// Parses text in the given encoding (empty: UTF-8; "big5", "cp950" and the
// other names Qt's ICU-backed decoders know); false with why, naming the line
// (and column), on bytes the encoding does not allow, a NUL, or a malformed
// quote. Nothing is ever replaced or dropped.
bool parseCsv(const QByteArray &data, const QString &encoding, QList<CsvRecord> *out, QString *why);
inline bool parseCsv(const QByteArray &data, QList<CsvRecord> *out, QString *why)
{
    return parseCsv(data, {}, out, why);
}
// Whether an encoding name is one parseCsv can read.
bool knownEncoding(const QString &encoding);

} // namespace att
