// Importing a 100,000-line record file into an empty SQLite table, and again
// when every record is stored, next to the sqlite3 shell loading the same
// records with INSERT OR IGNORE in one transaction.
#include "benchutil.h"
#include "common/core/clock.h"

#include "common/core/recoimport.h"

#include <QCoreApplication>
#include <QFile>

using namespace att;

// Writes the same records twice, as a text file for ImportRecoFile and as an SQL script for the
// shell, then runs three rounds and prints the best time of each.
int main(int argc, char **argv)
{
    att::settleLocalTimeZone();
    QCoreApplication app(argc, argv);
    const int lines = argc > 1 ? atoi(argv[1]) : 100000;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("records.txt"));
    QByteArray script = "BEGIN;\n";
    {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        QDateTime t(QDate(2024, 3, 1), QTime(7, 0));
        for (int i = 0; i < lines; ++i) {
            // The card number cycles through 1,000 values and the time moves on a minute at each
            // new cycle, so no card and minute repeat. 100,000 lines run from 07:01 to 08:40.
            const int card = i % 1000;
            if (card == 0) t = t.addSecs(60);
            const QByteArray c = QByteArray::number(200000 + card);
            const QByteArray addr = QByteArray::number(1 + card % 3, 16).rightJustified(2, '0').toUpper();
            // Two hex digits of machine address, six of card, ten of date and time: the first line
            // is 012000002403010701.
            f.write(addr + c + t.toString(QStringLiteral("yyMMddHHmm")).toLatin1() + "\r\n");
            script += "INSERT OR IGNORE INTO InOutReco (MachAddr, cardid, datadate, datatime) VALUES (" + QByteArray::number(1 + card % 3) + ",'" + c + "','" +
                      t.toString(QStringLiteral("yyyy-MM-dd")).toLatin1() + "','" + t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1() + "');\n";
        }
    }
    script += "COMMIT;\n";

    // The huge start value lets the first shell time win the minimum; the other two are set in
    // round 0.
    double first = 0, again = 0, shell = 1e30;
    ImportOutcome r1, r2;
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir run;
        auto cn = bench::freshSqlite(run);
        const double a = bench::seconds([&] { r1 = ImportRecoFile(*cn, file, textFilePattern()); });
        // Same file and same database as the line above, so the records are already stored.
        const double b = bench::seconds([&] { r2 = ImportRecoFile(*cn, file, textFilePattern()); });
        first = round ? std::min(first, a) : a;
        again = round ? std::min(again, b) : b;
        cn.reset();
        QTemporaryDir other;
        auto empty = bench::freshSqlite(other);
        // Opening the database prepared it; closing it here leaves the file to the shell alone.
        empty.reset();
        shell = std::min(shell, bench::sqliteShell(other.filePath(QStringLiteral("bench.db")), script));
    }
    // The line and added counts printed below come from the last round, the times from the best
    // one.
    std::printf("file: %d lines\n", lines);
    std::printf("gatewatch import into an empty table: %.3f s (lines=%lld added=%lld)\n", first, r1.linesRead, r1.added);
    std::printf("gatewatch import, every record stored: %.3f s (lines=%lld added=%lld)\n", again, r2.linesRead, r2.added);
    std::printf("sqlite3 shell INSERT OR IGNORE, one transaction: %.3f s\n", shell);
    std::printf("ratio first/shell: %.2f (target <= 2), again/first: %.2f (target <= 1)\n", first / shell, again / first);
    std::printf("peak memory: %.1f MiB\n", bench::peakRssMiB());
    return 0;
}
