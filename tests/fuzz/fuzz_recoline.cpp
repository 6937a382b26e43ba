// libFuzzer target: record lines through the parser and whole files through
// the import into a SQLite database, checking what must always hold.
#include "common/core/db.h"
#include "common/core/schema.h"
#include "common/core/recoimport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

using namespace att;

namespace {

// State kept from one input to the next, so the schema is built once per process. dir is declared
// before cn because members are destroyed in reverse order: the connection closes before its
// directory is removed.
struct World {
    QTemporaryDir dir;
    std::unique_ptr<Connection> cn;
    int runs = 0;
    World()
    {
        Error e;
        cn = Connection::open(QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("fuzz.db")), &e, true);
        if (!cn || !createSchema(*cn, &e)) std::abort();
        // The database lives only as long as the temporary directory, so durability is traded for
        // speed: no syncs, and the rollback journal stays in memory.
        if (!cn->exec(QStringLiteral("PRAGMA synchronous = OFF"), {}, &e) || !cn->exec(QStringLiteral("PRAGMA journal_mode = MEMORY"), {}, &e)) std::abort();
    }
};

// Built on the first call and shared afterwards. The order of the statics matters: the application
// object exists before World opens its database and outlives it at exit.
World &world()
{
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these must
    // be static too.
    static int argc = 1;
    static char name[] = "fuzz_recoline";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static World w;
    return w;
}

// Counts in the table itself, so that the import's own report can be compared with an independent
// number.
qint64 rows(Connection &cn)
{
    const auto rs = cn.query(QStringLiteral("SELECT COUNT(*) FROM InOutReco"));
    if (!rs) std::abort();
    return rs->field(0).toLongLong();
}

// Aborts whatever the build type, unlike assert, which NDEBUG removes; libFuzzer takes the abort
// as a crash and keeps the input.
#define CHECK(c)                                                                                                                                               \
    do {                                                                                                                                                       \
        if (!(c)) {                                                                                                                                            \
            fprintf(stderr, "check failed: %s (line %d)\n", #c, __LINE__);                                                                                     \
            std::abort();                                                                                                                                      \
        }                                                                                                                                                      \
    } while (0)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    World &w = world();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    // The parser on every line, with both patterns.
    for (const QByteArray &raw : bytes.split('\n')) {
        // Latin-1 maps each byte to one character, so no input is rejected or altered before the
        // parser sees it.
        const QString line = QString::fromLatin1(raw);
        RecoRecord a, b;
        QString whyA, whyB;
        const bool okA = ParseRecoLine(line, terminalPattern(), &a, &whyA);
        const bool okB = ParseRecoLine(line, textFilePattern(), &b, &whyB);
        CHECK(okA == okB);
        if (okA) {
            CHECK(a.moment == b.moment && a.moment.isValid());
            CHECK(a.addr.size() == 2 && a.cardid.size() == 6);
            CHECK(a.datadate == a.moment.date().toString(QStringLiteral("yyyy-MM-dd")));
            CHECK(a.moment.date().year() >= 2000 && a.moment.date().year() <= 2099);
            CHECK(a.moment.time().second() == 0);
        } else {
            CHECK(!whyA.isEmpty());
        }
        // Runs for rejected lines too, so the argument may be empty or a single character.
        const int addr = recoAddress(line.left(2));
        CHECK(addr >= -1 && addr <= 255);
    }

    // The import of the whole input as a file.
    Error cleared;
    // Runs 500, 1000 and so on start from an empty table, which bounds its growth. This must come
    // before the first count, or the difference below would include the deletion.
    if (++w.runs % 500 == 0 && !w.cn->exec(QStringLiteral("DELETE FROM InOutReco"), {}, &cleared)) std::abort();
    const QString path = w.dir.filePath(QStringLiteral("input.txt"));
    {
        // The inner scope closes the file, flushing its buffer before the import reads it.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        f.write(bytes);
    }
    const qint64 before = rows(*w.cn);
    const ImportOutcome r = ImportRecoFile(*w.cn, path, textFilePattern());
    const qint64 after = rows(*w.cn);
    CHECK(r.added >= 0 && r.added <= r.linesRead);
    // Rows left by earlier runs may make added smaller than linesRead: with 3 lines read and 1
    // already stored, both sides are 2.
    CHECK(after - before == r.added);
    // linesRead counts the lines before the failing one: after 4 good lines, failedLine is 5.
    if (r.error) CHECK(r.failedLine == r.linesRead + 1 && r.error.text.contains(path));
    // A second import adds nothing new.
    const ImportOutcome again = ImportRecoFile(*w.cn, path, terminalPattern());
    CHECK(again.added == 0);
    // Holds after a failed import as well: the other pattern has to stop at the same line.
    CHECK(again.linesRead == r.linesRead);
    return 0;
}
