/*
 * Turns the bytes of a comma-separated file into records in two passes: the whole input is decoded
 * strictly to text, then one index walks that text and cuts it into fields. Decoding ends before
 * parsing starts, so an encoding error is told ahead of a quoting error, and the caller's list is
 * cleared only once the text is good. Messages from both passes count lines from 1.
 */
#include "csv.h"

#include <QStringDecoder>

namespace att {

namespace {

// Names without a special case pass through trimmed and lower-cased: " Big5 " becomes "big5".
QByteArray decoderName(const QString &encoding)
{
    const QString e = encoding.trimmed().toLower();
    if (e.isEmpty() || e == QLatin1String("utf8")) return QByteArrayLiteral("UTF-8");
    // Code page 950 is Big5 with Microsoft's additions.
    if (e == QLatin1String("cp950") || e == QLatin1String("ms950")) return QByteArrayLiteral("windows-950");
    return e.toLatin1();
}

// Text of one encoding, or why not: the first line (and comma-separated
// column) holding a NUL or bytes the encoding does not allow.
std::optional<QString> decode(const QByteArray &data, const QString &encoding, QString *why)
{
    const QByteArray name = decoderName(encoding);
    const bool utf8 = name == "UTF-8";
    // Three tests, as none covers the others: the decoder's error flag, a NUL byte, which decodes
    // without error, and U+FFFD in the text.
    const auto bad = [&](const QByteArray &bytes, QString *text) {
        // Stateless: a character cut short at the end of the bytes is an
        // error here, not kept for more bytes that never come.
        QStringDecoder d(name.constData(), QStringDecoder::Flag::Stateless);
        *text = d.decode(bytes);
        return d.hasError() || bytes.contains('\0') || text->contains(QChar::ReplacementCharacter);
    };
    QString text;
    if (!bad(data, &text)) return text;
    // Find where: lines and commas are single bytes in every encoding read
    // here, never the second byte of a character.
    const QList<QByteArray> lines = data.split('\n');
    // The same test on smaller pieces: the first failing line, then its first failing field.
    // Commas inside quotes count too: in "a,b",X a bad X is in column 3.
    for (qsizetype l = 0; l < lines.size(); ++l) {
        QString ignored;
        if (!bad(lines[l], &ignored)) continue;
        const QList<QByteArray> fields = lines[l].split(',');
        for (qsizetype c = 0; c < fields.size(); ++c) {
            if (!bad(fields[c], &ignored)) continue;
            if (fields[c].contains('\0'))
                *why = QStringLiteral("第 %1 行第 %2 欄：含有 NUL 字元（0x00），不是文字檔的內容").arg(l + 1).arg(c + 1);
            else
                *why = QStringLiteral("第 %1 行第 %2 欄：不是有效的 %3 文字%4")
                           .arg(l + 1)
                           .arg(c + 1)
                           .arg(QString::fromLatin1(name))
                           .arg(utf8 ? QStringLiteral("（繁體中文試算表存的 CSV 多為 Big5：請加 --encoding big5）") : QString());
            return std::nullopt;
        }
        *why = QStringLiteral("第 %1 行：不是有效的 %2 文字").arg(l + 1).arg(QString::fromLatin1(name));
        // Reached when the line fails as a whole though each of its fields passes alone.
        return std::nullopt;
    }
    *why = QStringLiteral("不是有效的 %1 文字").arg(QString::fromLatin1(name));
    return std::nullopt;
}

} // namespace

bool knownEncoding(const QString &encoding)
{
    return QStringDecoder(decoderName(encoding).constData()).isValid();
}

bool parseCsv(const QByteArray &data, const QString &encoding, QList<CsvRecord> *out, QString *why)
{
    if (!knownEncoding(encoding)) {
        *why = QStringLiteral("不認識的編碼「%1」").arg(encoding);
        return false;
    }
    auto decoded = decode(data, encoding, why);
    if (!decoded) return false;
    QString text = std::move(*decoded);
    // Left in, the mark would join the first field and hide a quote that opens it.
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    out->clear();
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        CsvRecord rec;
        rec.line = line;
        QString field;
        bool endOfRecord = false;
        // Entered again after a comma even at the end of the text, so "a," gives two fields, the
        // second empty.
        while (!endOfRecord) {
            if (i < n && text[i] == QLatin1Char('"')) {
                // Kept because line moves on inside the field, while the message must name where
                // the quote opened.
                const int quoteLine = line;
                ++i;
                for (;;) {
                    if (i >= n) {
                        *why = QStringLiteral("第 %1 行：引號沒有結束").arg(quoteLine);
                        return false;
                    }
                    const QChar c = text[i++];
                    if (c == QLatin1Char('"')) {
                        if (i < n && text[i] == QLatin1Char('"')) {
                            field += QLatin1Char('"');
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == QLatin1Char('\n')) ++line;
                    field += c;
                }
                if (i < n && text[i] != QLatin1Char(',') && text[i] != QLatin1Char('\r') && text[i] != QLatin1Char('\n')) {
                    *why = QStringLiteral("第 %1 行：引號之後應為逗號或行尾").arg(line);
                    return false;
                }
            } else {
                while (i < n && text[i] != QLatin1Char(',') && text[i] != QLatin1Char('\r') && text[i] != QLatin1Char('\n'))
                    field += text[i++];
            }
            rec.fields << field;
            field.clear();
            if (i < n && text[i] == QLatin1Char(',')) {
                ++i;
                continue;
            }
            // CR LF is taken as one line end, so the line is counted once.
            if (i < n && text[i] == QLatin1Char('\r')) ++i;
            if (i < n && text[i] == QLatin1Char('\n')) ++i;
            ++line;
            endOfRecord = true;
        }
        // A blank line is no record.
        if (!(rec.fields.size() == 1 && rec.fields.first().isEmpty())) out->append(rec);
    }
    return true;
}

} // namespace att
