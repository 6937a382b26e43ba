// attendctl: Setting up a site: company, units, staff, key changes, unknown cards.
#include "command.h"

#include "badgefix/core/keychange.h"
#include "common/core/audit.h"
#include "common/core/daystart.h"
#include "common/core/site.h"

namespace att::ctl {

namespace {

// The clash warning on one line, without the window's question.
QString clashNotice(const KeyClash &c)
{
    // The question goes first, while its leading newline still matches; with the newlines replaced
    // first, it would stay in the text. "A\nB\n繼續嗎？" becomes "A / B".
    return clashWarning(c.byCard, c.values, c.cost).remove(QStringLiteral("\n繼續嗎？")).replace(QLatin1Char('\n'), QStringLiteral(" / "));
}

// Checks the new keys, looks the employee up, then hands the change to changeKey and turns the
// stage it ended in into an exit status: 2 for missing options, 1 for a refusal, a declined clash
// or a reported failure, 0 when done.
int cmdChangeId(Context &ctx, const Args &a)
{
    const QString id = a.value(QStringLiteral("emp")), newId = a.value(QStringLiteral("new-emp")), newCard = a.value(QStringLiteral("new-card"));
    // Tests only that the options were given. An empty value gets past this and is left to
    // newKeysProblem and the lookup.
    if (!a.has(QStringLiteral("emp")) || !a.has(QStringLiteral("new-emp")) || !a.has(QStringLiteral("new-card"))) {
        err(QStringLiteral("需要 --emp、--new-emp 與 --new-card"));
        return 2;
    }
    const bool dryRun = a.has(QStringLiteral("dry-run")), goOn = a.has(QStringLiteral("yes"));
    // A change refused before it starts is logged too.
    const QString given = QStringLiteral("%1 -> %2/%3").arg(id, newId, newCard);
    // Returns the exit status as well as reporting, so a caller can refuse in a single return. A
    // dry run writes no audit entry. The reason is put on one line for the audit only; the
    // terminal gets it as it came.
    const auto refuse = [&](const QString &why) {
        if (!dryRun) tellUnaudited(audit(*ctx.cn, QStringLiteral("change-id"), given, QStringLiteral("refused: ") + oneLine(why)));
        err(why);
        return 1;
    };
    // Comes before the lookup because it needs no database: an unusable new key is refused without
    // a query.
    if (const QString problem = newKeysProblem(newId, newCard); !problem.isEmpty()) return refuse(problem);
    Error e;
    const auto emp = lookupEmployee(*ctx.cn, id, &e);
    // Must be tested before emp: an empty result alone does not tell a failed query from an ID
    // that has no single matching row. Only the latter is a refusal and goes to the audit through
    // refuse.
    if (e) return failWith(e);
    if (!emp) return refuse(QStringLiteral("PersInfo 中沒有唯一一位用戶ID為「%1」的員工").arg(id));
    // The old keys are taken from the row found, not from the command line, so the request also
    // carries the current card, which the user never typed.
    const ChangeRequest req{emp->empId, emp->cardId, newId, newCard};
    KeyChangeHooks hooks;
    hooks.clashStop = QStringLiteral("refused"); // without --yes
    // Every clash is told; --yes (or a dry run) goes on past them.
    hooks.confirmClashes = [&](const QList<KeyClash> &clashes, ClashOn *declined) {
        for (const KeyClash &c : clashes)
            err(clashNotice(c));
        // Comes after the loop, so the clashes are printed even when the change goes ahead. When
        // it does not, the first clash is the one reported back through declined; first() needs a
        // list with at least one entry.
        if (goOn || dryRun) return true;
        *declined = clashes.first().on();
        err(QStringLiteral("未作任何修改：如仍要修改，請加上 --yes"));
        return false;
    };
    // The hooks capture goOn and dryRun by reference, so they are valid only while this function
    // runs.
    const KeyChangeRun run = changeKey(*ctx.cn, req, dryRun, hooks);
    const ChangeOutcome &r = run.outcome;
    switch (run.stage) {
    // Prints nothing here, because confirmClashes has already told the clashes and how to go on.
    case KeyChangeRun::ClashDeclined:
        return 1;
    case KeyChangeRun::Refused:
        err(run.error.text);
        return 1;
    case KeyChangeRun::Failed:
        // With no steps, no failed table and no error of its own, the outcome has nothing to
        // describe, so the run's error is reported and failWith picks the exit status. Otherwise
        // the outcome's message is used, as it can tell how far the change got.
        if (r.steps.isEmpty() && r.failedTable.isEmpty() && !r.error) return failWith(run.error);
        err(r.message());
        return 1;
    case KeyChangeRun::EmptyCatalogue:
        // Counts as success, though no result line is printed.
        return 0;
    case KeyChangeRun::Changed:
        break;
    }
    // One line per step. The merged part appears only when the count is not zero: 3 rows with 1
    // merged end in "rows=3 merged=1", 3 rows with none merged in "rows=3".
    for (const ChangeStep &s : r.steps)
        out(QStringLiteral("%1 %2 rows=%3").arg(s.table, s.column).arg(s.rows) + (s.merged ? QStringLiteral(" merged=%1").arg(s.merged) : QString()));
    return 0;
}

int cmdCompany(Context &ctx, const Args &a)
{
    Error e;
    if (!setCompany(*ctx.cn, a.positional.value(0), &e)) return failWith(e);
    // Only this echo is trimmed here; setCompany receives the name as typed.
    out(QStringLiteral("company ") + a.positional.value(0).trimmed());
    return 0;
}

// units import and staff import: the file read whole in its encoding, one
// importer, its counts or the fault with the file's name.
using CsvImport = std::optional<ImportCounts> (*)(Connection &, const QByteArray &, const QString &, bool, Error *);
// Reads positional[1] unchecked, so a caller must first make sure there are two positionals, as
// cmdUnits and cmdStaff do. A bad encoding gives 2; an unreadable file or a failed import gives 1.
int importCsv(Context &ctx, const Args &a, CsvImport import)
{
    QString encoding;
    if (!encodingOf(a, &encoding)) return 2;
    QByteArray data;
    if (!readWholeFile(a.positional[1], &data)) return 1;
    Error e;
    const auto r = import(*ctx.cn, data, encoding, a.has(QStringLiteral("dry-run")), &e);
    if (!r) {
        err(QStringLiteral("%1：%2").arg(a.positional[1], e.text));
        return 1;
    }
    out(QStringLiteral("added=%1 updated=%2").arg(r->added).arg(r->updated));
    return 0;
}

// Each form is matched on its word and its exact number of positionals, and whatever matches none
// ends at the usage text with 2. "units list X" does, and so does set-day-start without --node.
int cmdUnits(Context &ctx, const Args &a)
{
    const QString sub = a.positional.value(0);
    Error e;
    if (sub == QLatin1String("list") && a.positional.size() == 1) {
        Format format;
        if (!formatOf(a, &format)) return 2;
        const auto units = listUnits(*ctx.cn, &e);
        if (!units) return failWith(e);
        // The column names must stay in the order in which the loop below fills each row.
        Listing list(format, {QStringLiteral("key"), QStringLiteral("id"), QStringLiteral("category"), QStringLiteral("name"), QStringLiteral("day_start")});
        for (const UnitLine &u : *units)
            list.row({u.key, u.chiId, u.category, u.name, u.ownDayStart ? dayStartText(u.dayStart) : QString()}); // empty: inherited or midnight
        return 0;
    }
    if (sub == QLatin1String("import") && a.positional.size() == 2) return importCsv(ctx, a, importUnits);
    if (sub == QLatin1String("set-day-start") && a.positional.size() == 2 && a.has(QStringLiteral("node"))) {
        QString why;
        // The time is parsed before the database is touched, so a bad one is a usage error (2)
        // with the parser's reason.
        const auto minutes = parseDayStart(a.positional[1], &why);
        if (!minutes) {
            err(why);
            return 2;
        }
        if (!setUnitDayStart(*ctx.cn, a.value(QStringLiteral("node")), *minutes, &e)) return failWith(e);
        // Prints the parsed value turned back into text, so the user sees the time as it was
        // understood.
        out(QStringLiteral("day-start %1 %2").arg(a.value(QStringLiteral("node")), dayStartText(*minutes)));
        return 0;
    }
    err(QStringLiteral("用法：units list | units import FILE [--dry-run] [--encoding ENC] | units set-day-start --node KEY HH:MM"));
    return 2;
}

int cmdStaff(Context &ctx, const Args &a)
{
    const QString sub = a.positional.value(0);
    Error e;
    if (sub == QLatin1String("list") && a.positional.size() == 1) {
        Format format;
        if (!formatOf(a, &format)) return 2;
        QStringList levels;
        // Without --node the key passed is empty. The query also fills levels, so the listing can
        // be built only after it.
        const auto rows = listStaff(*ctx.cn, a.value(QStringLiteral("node")), &levels, &e);
        if (!rows) return failWith(e);
        // Three fixed columns, then one per level. The rows are passed on whole, so listStaff has
        // to deliver its cells in this same order.
        Listing list(format, QStringList{QStringLiteral("empid"), QStringLiteral("card"), QStringLiteral("name")} + levels);
        for (const QStringList &r : *rows)
            list.row(r);
        return 0;
    }
    if (sub == QLatin1String("import") && a.positional.size() == 2) return importCsv(ctx, a, importStaff);
    err(QStringLiteral("用法：staff list [--node KEY] | staff import FILE [--dry-run] [--encoding ENC]"));
    return 2;
}

int cmdUnknownCards(Context &ctx, const Args &a)
{
    QDate from, to;
    Format format;
    // The second check runs only if the first passes, so a bad range and a bad format are not both
    // reported at once.
    if (!dayRange(a, &from, &to) || !formatOf(a, &format)) return 2;
    Error e;
    const auto cards = unknownCards(*ctx.cn, from, to, &e);
    if (!cards) return failWith(e);
    Listing list(format, {QStringLiteral("card"), QStringLiteral("first"), QStringLiteral("last"), QStringLiteral("punches"), QStringLiteral("terminals")});
    for (const UnknownCard &c : *cards)
        list.row({c.card, momentText(c.first), momentText(c.last), QString::number(c.punches), c.terminals});
    return 0;
}

int cmdGrant(Context &ctx, const Args &a)
{
    const auto work = grantForNamed(a.value(QStringLiteral("for")));
    // work is dereferenced further down, so an unrecognised --for has to stop here. Unlike the
    // check in cmdChangeId, this one also turns away an empty --role.
    if (!a.has(QStringLiteral("role")) || a.value(QStringLiteral("role")).isEmpty() || !work) {
        err(QStringLiteral("需要 --role 角色名稱 與 --for collect、watch 或 clerk"));
        return 2;
    }
    const QString role = a.value(QStringLiteral("role"));
    // Both calls yield the statements as a list, so the printing below serves both; only grantRole
    // is given the job of running them.
    const auto sql = a.has(QStringLiteral("print")) ? grantStatements(*ctx.cn, role, *work) : grantRole(*ctx.cn, role, *work);
    // The comma expression prints the text and then yields 2, which keeps usage errors apart from
    // the failures whose status failWith chooses.
    if (!sql) return sql.error().number == ErrUsage ? (err(sql.error().text), 2) : failWith(sql.error());
    for (const QString &stmt : *sql)
        out(stmt + QLatin1Char(';'));
    return 0;
}

} // namespace

Command grantCommand()
{
    return Command{{QStringLiteral("grant"),
                    QStringLiteral("grant --role NAME --for collect|watch|clerk [--print]"),
                    QStringLiteral("PostgreSQL: grants a role what that work needs on the suite's tables and sequence in the site's schema "
                                   "(a clerk: on the catalogued tables too); one line per statement run"),
                    {{QStringLiteral("role"), true, QStringLiteral("the role, made beforehand with CREATE ROLE")},
                     {QStringLiteral("for"), true, QStringLiteral("collect (the timer), watch (the live watch) or clerk (the windows and commands)")},
                     {QStringLiteral("print"), false, QStringLiteral("print the statements, run nothing")}}},
                   cmdGrant};
}

// The flag after each option name says whether it takes a value, not whether it must be given;
// cmdChangeId itself insists on the three keys.
Command changeIdCommand()
{
    return Command{{QStringLiteral("change-id"),
                    QStringLiteral("change-id --emp ID --new-emp ID --new-card CARD [--dry-run] [--yes]"),
                    QStringLiteral("rewrites one employee's ID and card in every catalogued table, all or nothing"),
                    {{QStringLiteral("emp"), true, QStringLiteral("the employee's current ID (exactly one PersInfo row)")},
                     {QStringLiteral("new-emp"), true, QStringLiteral("the new ID, at most 8 characters")},
                     {QStringLiteral("new-card"), true, QStringLiteral("the new card number, at most 8 characters")},
                     {QStringLiteral("dry-run"), false, QStringLiteral("report what would change, change nothing")},
                     {QStringLiteral("yes"), false, QStringLiteral("go on when the new ID or card is already held")}}},
                   cmdChangeId};
}
// The closing pair of numbers bounds the positionals: exactly one here, one to two for units and
// staff.
Command companyCommand()
{
    return Command{{QStringLiteral("company"), QStringLiteral("company NAME"), QStringLiteral("sets the company, the root of the organisation tree"), {}, 1, 1},
                   cmdCompany};
}
// The options are declared for the command as a whole, not per form. cmdUnits reads --node only
// for set-day-start, so giving it with list or import changes nothing.
Command unitsCommand()
{
    return Command{{QStringLiteral("units"),
                    QStringLiteral("units list [--format F] | units import FILE [--dry-run] [--encoding ENC] | units set-day-start --node KEY HH:MM"),
                    QStringLiteral("the organisation tree in pre-order with each unit's working-day start; adds and updates units from a CSV file "
                                   "id,parent,category,name; or sets when a unit's working day starts (00:00 to 12:00, for it and the units below "
                                   "that set none): a punch before it belongs to the day before"),
                    {dryRunOption(),
                     encodingOption(),
                     formatOption(),
                     {QStringLiteral("node"), true, QStringLiteral("set-day-start: the unit's key, as units list gives it")}},
                    1,
                    2},
                   cmdUnits};
}
// Here --node matters to list only; import does not look at it.
Command staffCommand()
{
    return Command{
        {QStringLiteral("staff"),
         QStringLiteral("staff list [--node KEY] [--format F] | staff import FILE [--dry-run] [--encoding ENC]"),
         QStringLiteral("the staff of a node; or adds and updates staff from a CSV file id,card,name,<level columns>"),
         {dryRunOption(), encodingOption(), formatOption(), {QStringLiteral("node"), true, QStringLiteral("tree node key such as Root.12.7 (default Root)")}},
         1,
         2},
        cmdStaff};
}
Command unknownCardsCommand()
{
    return Command{{QStringLiteral("unknown-cards"),
                    QStringLiteral("unknown-cards --from D --to D [--format F]"),
                    QStringLiteral("punches of the range whose card matches no employee, one line per card"),
                    {fromOption(), toOption(), formatOption()}},
                   cmdUnknownCards};
}

} // namespace att::ctl
