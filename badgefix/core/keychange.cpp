/*
 * Rewrites one employee's ID and card number in the tables a catalogue names, within one
 * transaction. changeKey drives a run: it checks the old values, gathers clashes for the operator
 * to confirm, reads the catalogue, then calls applyKeyChange, which repeats the checks under a
 * lock on PersInfo before writing. The operator's answers travel down as a ClashConsent; results
 * come back as a ChangeOutcome inside a KeyChangeRun. The audit entry of a successful change is
 * written before the commit, that of a failed one after the rollback.
 */
#include "keychange.h"
#include "common/core/dialect.h"

#include "common/core/audit.h"

namespace att {

std::optional<Employee> lookupEmployee(Connection &cn, const QString &id, Error *err)
{
    Error e;
    const auto rs = cn.query(QStringLiteral("SELECT * FROM PersInfo WHERE empid = ?"), {id});
    if (!rs.report(err)) return std::nullopt;
    if (rs->recordCount() != 1) return std::nullopt;
    return Employee{rs->text(QStringLiteral("empid")).trimmed(), rs->text(QStringLiteral("cardid")).trimmed(), rs->text(QStringLiteral("Employee")).trimmed()};
}

// Three answers: nullopt when the query failed, an empty string when the value is free, otherwise
// the joined fields. A hit cannot look empty, since even five blank fields join to four commas.
std::optional<QString> findClash(Connection &cn, bool byCard, const QString &value, const QString &changedId, Error *err)
{
    // The employee being changed keeps an unchanged value: no clash with oneself.
    const QString sql = QStringLiteral("SELECT PersInfo.EmpID, PersInfo.CardID, employee, dept, team FROM PersInfo WHERE %1 = ? AND PersInfo.EmpID <> ?")
                            .arg(byCard ? QStringLiteral("PersInfo.CardID") : QStringLiteral("PersInfo.EmpID"));
    Error e;
    const auto rs = cn.query(sql, {value, changedId});
    if (!rs.report(err)) return std::nullopt;
    if (rs->recordCount() < 1) return QString();
    QStringList values;
    // The field order is relied on: clashDeclined takes the first as the holder's ID, and
    // clashWarning prints its headings in this order.
    for (int i = 0; i < 5; ++i)
        values << rs->text(i);
    return values.join(QLatin1Char(','));
}

QString clashDeclined(const KeyClash &clash, const QString &stop)
{
    // values: ID, card, name, unit... of the holder stored first.
    return QStringLiteral("%1: new %2 held by %3")
        .arg(stop, clash.byCard ? QStringLiteral("card") : QStringLiteral("ID"), clash.values.section(QLatin1Char(','), 0, 0));
}

QString clashWarning(bool byCard, const QString &values, const QString &cost)
{
    return (byCard ? QStringLiteral("新卡號已存在！") : QStringLiteral("新用戶ID已存在！")) + QLatin1Char('\n') +
           QStringLiteral("用戶ID、卡號、姓名、部門、班組") + QLatin1Char('\n') + values + QLatin1Char('\n') +
           (cost.isEmpty() ? QString() : cost + QLatin1Char('\n')) + QStringLiteral("繼續嗎？");
}

// Counts, without writing, what applyInTransaction would do to the punches. If the old card has 5
// and 2 of them fall on moments the new card already holds, moving is 5 and merged is 2; the later
// run deletes those 2 and moves the other 3.
Result<QString> cardMoveCost(Connection &cn, const ChangeRequest &req)
{
    const auto punches = cn.hasTable(QStringLiteral("InOutReco"));
    if (!punches.ok()) return Failure{punches.error()};
    if (!*punches || req.newCard.compare(req.curCard, Qt::CaseInsensitive) == 0) return QString();
    const QString moment = cn.engine().momentKey(QStringLiteral("%1.datatime"));
    // A sum over no rows is NULL, so coalesce turns it into 0 for an old card without punches. The
    // new card is bound first because its question mark sits in the subquery.
    const auto rs = cn.query(QStringLiteral("SELECT count(*), coalesce(sum(CASE WHEN EXISTS (SELECT 1 FROM InOutReco k WHERE k.cardid = ? AND %1 = %2) "
                                            "THEN 1 ELSE 0 END), 0) FROM InOutReco r WHERE r.cardid = ?")
                                 .arg(moment.arg(QStringLiteral("k")), moment.arg(QStringLiteral("r"))),
                             {req.newCard, req.curCard});
    if (!rs) return Failure{rs.error()};
    const qint64 moving = rs->field(0).toLongLong(), merged = rs->rows().first().value(1).toLongLong();
    if (moving == 0) return QString();
    return QStringLiteral("按「確定」後，卡號 %1 的 %2 筆打卡會移到卡號 %3，與上列員工的打卡在同一張卡上；其中 %4 筆與新卡號已有的打卡時刻相同，會合併為一筆。")
        .arg(req.curCard)
        .arg(moving)
        .arg(req.newCard)
        .arg(merged);
}

std::optional<QList<CatalogueRow>> readCatalogue(Connection &cn, Error *err)
{
    Error e;
    // In the order the catalogue stores its rows, the same on every engine.
    const QString order = storedOrder(cn, QStringLiteral("TableInfo")) + QStringLiteral(", ") + storedOrder(cn, QStringLiteral("TableA"));
    // The join keeps tables listed in both TableInfo and TableA. A table holding both an ID and a
    // card needs two rows here, one for each column to be rewritten.
    const auto rs = cn.query(QStringLiteral("SELECT TableInfo.TableName, TableInfo.Info, TableA.TableType FROM TableA INNER JOIN TableInfo ON "
                                            "TableA.TableName = TableInfo.TableName Where (((TableInfo.Info) = '用戶ID') Or ((TableInfo.Info) = '卡號')) "
                                            "And (((TableA.TableType) = 0)) ORDER BY ") +
                             order);
    if (!rs.report(err)) return std::nullopt;
    QList<CatalogueRow> out;
    for (const auto &r : rs->rows())
        out << CatalogueRow{r[0].toString(), r[1].toString(), r[2].toInt()};
    return out;
}

QString changeColumn(const CatalogueRow &row)
{
    // readCatalogue lets through just the two labels, so a row that is not an ID row is a card
    // row. A third label added to that query would be treated as a card here.
    if (!row.idRow()) return QStringLiteral("CardID");
    return row.table == QLatin1String("UpdatePay") ? QStringLiteral("UserID") : QStringLiteral("EmpID");
}

namespace {

// "000003 黃三、000004 李四" for the rows other than the employee's own.
QString holders(const ResultSet &rs, int skip)
{
    QStringList names;
    int i = 0;
    for (const auto &r : rs.rows()) {
        if (i++ == skip) continue;
        // With 13 rows, one of them the employee's own, ten names are followed by the total of 12
        // others. With exactly ten others no total is added.
        if (names.size() == 10) {
            names << QStringLiteral("等共 %1 位").arg(rs.recordCount() - 1);
            break;
        }
        names << (r[0].toString().trimmed() + QLatin1Char(' ') + r[2].toString().trimmed()).trimmed();
    }
    return names.join(QStringLiteral("、"));
}

// Whether the catalogue's table is a base table (not a view).
Result<bool> isBaseTable(Connection &cn, const QString &realName)
{
    const auto rs = cn.query(cn.engine().objectKindSql(), {realName});
    if (!rs) return Failure{rs.error()};
    // No row for the name also gives false, so the caller refuses it as it does a view.
    return !rs->rows().isEmpty() && rs->rows().first().value(0).toString() == QLatin1String("table");
}

bool isPunchTable(const QString &name)
{
    return name.compare(QLatin1String("InOutReco"), Qt::CaseInsensitive) == 0;
}

} // namespace

// changeKey does not run this check itself, so a front end has to call it before starting a
// change.
QString newKeysProblem(const QString &newId, const QString &newCard)
{
    if (newId.isEmpty() || newCard.isEmpty()) return QStringLiteral("用戶ID和卡號不能為空");
    // PersInfo holds eight characters of each.
    if (newId.size() > 8 || newCard.size() > 8) return QStringLiteral("新用戶ID和新卡號最多 8 個字元：'%1' / '%2'").arg(newId, newCard);
    return {};
}

// Gives nullopt on a failed read, a reason when the change must not go on, and empty text
// otherwise. It runs twice in a change: before the operator is asked anything, and again under the
// lock, where the answer can no longer go stale.
std::optional<QString> oldValuesProblem(Connection &cn, const ChangeRequest &req, Error *err)
{
    Error e;
    const auto byId = cn.query(QStringLiteral("SELECT EmpID, CardID, Employee FROM PersInfo WHERE EmpID = ?"), {req.curId});
    if (!byId.report(err)) return std::nullopt;
    if (req.curId.trimmed().isEmpty())
        return QStringLiteral("用戶ID「%1」是空白的，不能作為修改條件（會改到每一筆用戶ID空白的記錄），未作任何修改").arg(req.curId);
    // The employee as looked up: one row under the ID, holding the card.
    int own = -1;
    // The request carries trimmed values while stored ones may be padded or NULL, so both sides
    // are trimmed; NULL reads as empty text and matches a blank card.
    for (int i = 0; i < byId->recordCount(); ++i)
        if (byId->rows()[i].value(1).toString().trimmed() == req.curCard.trimmed()) own = i;
    if (own < 0)
        return QStringLiteral("用戶ID「%1」、卡號「%2」的員工已不在 PersInfo 中（可能已被另一工作站修改），未作任何修改；請重新查詢")
            .arg(req.curId, req.curCard);
    // The cascading update has the ID as its whole condition, so a second row under it would be
    // rewritten too.
    if (byId->recordCount() > 1)
        return QStringLiteral("用戶ID「%1」不只屬於這位員工（還有：%2），不能作為修改條件，未作任何修改").arg(req.curId, holders(*byId, own));
    const bool blankCard = req.curCard.trimmed().isEmpty();
    // A blank card is refused below in either case. The wider query, covering NULL, empty and
    // spaces, serves to name the others who share it.
    const auto found = blankCard ? cn.query(QStringLiteral("SELECT EmpID, CardID, Employee FROM PersInfo WHERE CardID IS NULL OR trim(CardID) = ''"))
                                 : cn.query(QStringLiteral("SELECT EmpID, CardID, Employee FROM PersInfo WHERE CardID = ?"), {req.curCard});
    if (!found.report(err)) return std::nullopt;
    const ResultSet &byCard = *found;
    int ownCard = 0;
    for (int i = 0; i < byCard.recordCount(); ++i)
        if (byCard.rows()[i].value(0).toString().trimmed() == req.curId.trimmed()) ownCard = i;
    if (blankCard)
        return QStringLiteral("這位員工的卡號是空白的，不能作為修改條件（會把新卡號給每一位卡號空白的員工並搬走他們的打卡%1），未作任何修改")
            .arg(byCard.recordCount() > 1 ? QStringLiteral("：%1").arg(holders(byCard, ownCard)) : QString());
    if (byCard.recordCount() > 1)
        return QStringLiteral("卡號「%1」不只屬於這位員工（還有：%2），不能作為修改條件，未作任何修改").arg(req.curCard, holders(byCard, ownCard));
    return QString();
}

namespace {
ChangeOutcome applyInTransaction(Connection &cn, const QList<CatalogueRow> &catalogue, const ChangeRequest &req, bool dryRun, const ClashConsent &consent,
                                 const std::function<void(int done)> &progress);
} // namespace

// The transaction lives in applyInTransaction and has ended by the time a failure is recorded
// here; an entry written inside it would be rolled back as well. A dry run leaves no entry.
ChangeOutcome applyKeyChange(Connection &cn, const QList<CatalogueRow> &catalogue, const ChangeRequest &req, bool dryRun, const ClashConsent &consent,
                             const std::function<void(int done)> &progress)
{
    const ChangeOutcome out = applyInTransaction(cn, catalogue, req, dryRun, consent, progress);
    // A change that did not happen is logged after its rollback.
    if (!out.ok && !dryRun) tellUnaudited(recordKeyChange(cn, req, out));
    return out;
}

namespace {
ChangeOutcome applyInTransaction(Connection &cn, const QList<CatalogueRow> &catalogue, const ChangeRequest &req, bool dryRun, const ClashConsent &consent,
                                 const std::function<void(int done)> &progress)
{
    ChangeOutcome out;
    Transaction tx(cn);
    if (!tx.begin(&out.error)) return out;
    // Other workstations' key changes wait here until this one is committed
    // (SQLite: BEGIN IMMEDIATE is the write lock already).
    if (!cn.engine().lockTable(cn, QStringLiteral("PersInfo"), QStringLiteral("SHARE ROW EXCLUSIVE"), &out.error)) return out;

    // Another workstation may have changed the employee while the operator was answering
    // questions, so the earlier check no longer counts.
    const auto problem = oldValuesProblem(cn, req, &out.error);
    if (!problem) return out;
    if (!problem->isEmpty()) {
        out.refused = true;
        out.error = Error(ErrUsage, *problem);
        return out;
    }
    // The first clash without consent ends the attempt, ID before card. changeKey asks about that
    // one and calls again, so a second clash surfaces on the next pass.
    for (const bool byCard : {false, true}) {
        if (byCard ? consent.card : consent.id) continue;
        const auto clash = findClash(cn, byCard, byCard ? req.newCard : req.newId, req.curId, &out.error);
        if (!clash) return out;
        if (!clash->isEmpty()) {
            out.clashOn = byCard ? ClashOn::Card : ClashOn::Id;
            out.clashValues = *clash;
            out.error = Error(ErrUsage, clashWarning(byCard, *clash));
            return out;
        }
    }

    // Every entry is checked before the first is written.
    struct Target {
        // Names as the database has them, one entry per catalogue row in the same order: the write
        // loop relies on targets[i] belonging to catalogue[i].
        QString table, column;
        bool id;
    };
    QList<Target> targets;
    auto found = cn.tables(true); // views too: found, then refused as views
    if (!found) {
        out.error = found.error();
        return out;
    }
    const QStringList tables = *found;

    for (const CatalogueRow &row : catalogue) {
        // Set before the checks so that a return from this loop names the row at fault.
        out.failedTable = row.table;
        const auto real = matchName(tables, row.table);
        if (!real) {
            out.error = Error(ErrNoSuchTable, QStringLiteral("資料庫沒有這個表，未作任何修改"));
            return out;
        }
        const auto base = isBaseTable(cn, *real);
        if (!base.report(&out.error)) return out;
        if (!*base) {
            out.error = Error(ErrNoSuchTable, QStringLiteral("目錄列出的是視圖而不是表，無法修改，未作任何修改"));
            return out;
        }
        const QString column = changeColumn(row);
        const auto columns = cn.columns(*real);
        if (!columns) {
            out.error = columns.error();
            return out;
        }
        const auto realColumn = matchName(*columns, column);
        if (!realColumn) {
            out.error = Error(ErrNoSuchColumn, QStringLiteral("表中沒有欄位 %1，未作任何修改").arg(column));
            return out;
        }
        targets << Target{*real, *realColumn, row.idRow()};
    }

    int done = 0;
    // With an unchanged card the delete below would find every punch to be its own duplicate and
    // remove them all, so it must be skipped. Ignoring case covers an engine that compares text
    // that way.
    const bool cardChanges = req.newCard.compare(req.curCard, Qt::CaseInsensitive) != 0;
    for (qsizetype i = 0; i < catalogue.size(); ++i) {
        const CatalogueRow &row = catalogue[i];
        const Target &t = targets[i];
        out.failedTable = row.table;
        const QString table = cn.quoteIdent(t.table), col = cn.quoteIdent(t.column);
        const qint64 mergedHere = out.merged;
        // Onto a card that already has punches: a punch at a moment the new
        // card already holds is merged away (the stored one stays).
        if (!t.id && cardChanges && isPunchTable(t.table)) {
            const QString moment = cn.engine().momentKey(QStringLiteral("%1.datatime"));
            qint64 merged = 0;
            // This has to come before the update: once the old card's punches carry the new
            // number, they can no longer be told from those already there.
            if (!cn.exec(QStringLiteral("DELETE FROM %1 WHERE %2 = ? AND EXISTS (SELECT 1 FROM %1 kept WHERE kept.%2 = ? AND %3 = %4)")
                             .arg(table, col, moment.arg(QStringLiteral("kept")), moment.arg(table)),
                         {req.curCard, req.newCard}, &out.error, &merged))
                return out;
            out.merged += merged;
        }
        qint64 n = 0;
        // Merged rows are gone by now, so n counts those that moved: 5 punches with 2 merged give
        // 3. A value that stays the same is still written and its rows counted.
        if (!cn.exec(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %2 = ?").arg(table, col), {t.id ? req.newId : req.newCard, t.id ? req.curId : req.curCard},
                     &out.error, &n))
            return out;
        out.steps << ChangeStep{row.table, changeColumn(row), n, out.merged - mergedHere};
        if (progress) progress(++done);
    }
    out.failedTable.clear();
    // The dry run has executed the same statements, which is where its counts come from, and
    // undoes them here.
    if (dryRun) {
        tx.rollback();
        out.ok = true;
        return out;
    }
    // Set before recordKeyChange, which reads it to choose its wording, and taken back if the
    // entry or the commit fails.
    out.ok = true;
    // The change and its entry are one: a change that cannot be logged is not made.
    if (const auto written = recordKeyChange(cn, req, out); !written.ok()) {
        out.ok = false;
        out.error = written.error();
        return out;
    }
    if (!tx.commit(&out.error)) out.ok = false;
    return out;
}

} // namespace

// run.stage starts as Failed, so a plain return after a failed read already reports the failure,
// with its reason in run.error.
KeyChangeRun changeKey(Connection &cn, const ChangeRequest &req, bool dryRun, const KeyChangeHooks &hooks)
{
    KeyChangeRun run;
    const QString given = QStringLiteral("%1/%2 -> %3/%4").arg(req.curId, req.curCard, req.newId, req.newCard);
    const auto refuse = [&](KeyChangeRun::Stage stage, const QString &why) {
        run.stage = stage;
        if (!dryRun) tellUnaudited(audit(cn, QStringLiteral("change-id"), given, QStringLiteral("refused: ") + oneLine(why)));
        return run;
    };
    // The clash the operator stopped at, as a short reason.
    const auto declined = [&](const QList<KeyClash> &clashes) {
        run.stage = KeyChangeRun::ClashDeclined;
        // A hook may return false without naming a clash; the first in the list is then the one
        // logged.
        const ClashOn on = run.declined == ClashOn::None ? clashes.first().on() : run.declined;
        const auto at = std::find_if(clashes.cbegin(), clashes.cend(), [&](const KeyClash &c) { return c.on() == on; });
        if (!dryRun) tellUnaudited(audit(cn, QStringLiteral("change-id"), given, clashDeclined(at == clashes.cend() ? clashes.first() : *at, hooks.clashStop)));
        return run;
    };
    // An old value that is not this employee's alone would change others too.
    const auto problem = oldValuesProblem(cn, req, &run.error);
    if (!problem) return run;
    if (!problem->isEmpty()) {
        run.error = Error(ErrUsage, *problem);
        return refuse(KeyChangeRun::Refused, *problem);
    }
    QList<KeyClash> clashes;
    for (const bool byCard : {false, true}) {
        const auto clash = findClash(cn, byCard, byCard ? req.newCard : req.newId, req.curId, &run.error);
        if (!clash) return run;
        if (!clash->isEmpty()) {
            KeyClash c{byCard, *clash, {}};
            if (byCard) {
                const auto cost = cardMoveCost(cn, req);
                if (!cost.report(&run.error)) return run;
                c.cost = *cost;
            }
            clashes << c;
        }
    }
    ClashConsent consent;
    if (!clashes.isEmpty()) {
        // A missing hook counts as a no. A yes covers all the clashes passed in.
        if (!hooks.confirmClashes || !hooks.confirmClashes(clashes, &run.declined)) return declined(clashes);
        for (const KeyClash &c : std::as_const(clashes))
            (c.byCard ? consent.card : consent.id) = true;
    }
    const auto catalogue = readCatalogue(cn, &run.error);
    if (!catalogue) return run;
    if (catalogue->isEmpty()) {
        run.stage = KeyChangeRun::EmptyCatalogue;
        return run;
    }
    if (hooks.started) hooks.started(int(catalogue->size()));
    // Ends after three passes at most: a repeat happens after consent to one more kind of clash,
    // there are two kinds, and applyInTransaction does not check a kind already agreed to.
    for (;;) {
        if (hooks.working) hooks.working(true);
        run.outcome = applyKeyChange(cn, *catalogue, req, dryRun, consent, hooks.progress);
        // Ended before a late clash is put to the operator, so a window does not keep its wait
        // cursor over the question.
        if (hooks.working) hooks.working(false);
        if (run.outcome.clashOn == ClashOn::None) break;
        // Another workstation took the value meanwhile: asked again.
        KeyClash late{run.outcome.clashOn == ClashOn::Card, run.outcome.clashValues, {}};
        if (late.byCard) {
            const auto cost = cardMoveCost(cn, req);
            if (!cost.report(&run.error)) return run;
            late.cost = *cost;
        }
        if (!hooks.confirmClashes || !hooks.confirmClashes({late}, &run.declined)) return declined({late});
        (late.byCard ? consent.card : consent.id) = true;
    }
    // applyKeyChange has logged this already; going through refuse would add a second entry.
    if (run.outcome.refused) {
        run.stage = KeyChangeRun::Refused;
        run.error = run.outcome.error;
        return run;
    }
    run.stage = run.outcome.ok ? KeyChangeRun::Changed : KeyChangeRun::Failed;
    if (!run.outcome.ok) run.error = run.outcome.error;
    return run;
}

// An applied change reads like "ok PersInfo.EmpID=1 InOutReco.CardID=3 merged=2", with merged left
// out when zero. Otherwise the reason comes first, then the steps that had run before the
// rollback.
Result<qint64> recordKeyChange(Connection &cn, const ChangeRequest &req, const ChangeOutcome &outcome)
{
    QStringList steps;
    // Punches merged away are told with the table they left, as attendctl prints them.
    for (const ChangeStep &s : outcome.steps)
        steps << QStringLiteral("%1.%2=%3").arg(s.table, s.column).arg(s.rows) + (s.merged ? QStringLiteral(" merged=%1").arg(s.merged) : QString());
    return audit(cn, QStringLiteral("change-id"), QStringLiteral("%1/%2 -> %3/%4").arg(req.curId, req.curCard, req.newId, req.newCard),
                 (outcome.ok ? QStringLiteral("ok ")
                             : (outcome.refused || outcome.clashValues.size() ? QStringLiteral("refused: ") : QStringLiteral("failed: ")) + outcome.message() +
                                   QLatin1Char(' ')) +
                     steps.join(QLatin1Char(' ')));
}

} // namespace att
