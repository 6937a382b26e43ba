// attendctl: the clerk's day after the summary: the exceptions, and the
// corrections that mend them.
#include "command.h"

#include "gatewatch/core/corrections.h"
#include "gatewatch/core/exceptions.h"
#include "common/core/days.h"
#include "common/core/staff.h"
#include "terminal/collect.h"

namespace att::ctl {

namespace {

// The staff a command names: --emp IDs, else --node's (Root by default);
// whole: no narrower choice was given (unknown cards and held-back records
// belong to no unit).
std::optional<QStringList> chosenStaff(Context &ctx, const Args &a, bool *whole, Error *e)
{
    // --emp may be repeated, so every value is read here as a list. An empty list means the option
    // was not given, and the choice falls to the node.
    const QStringList emps = a.values.value(QStringLiteral("emp"));
    // Typing --node Root gives the same result as leaving --node out: *whole comes out true for
    // both, since the key is compared and not whether the option is present. Any --emp makes it
    // false.
    const QString node = a.has(QStringLiteral("node")) ? a.value(QStringLiteral("node")) : QStringLiteral("Root");
    *whole = emps.isEmpty() && node == QLatin1String("Root");
    // IDs win over a node here without a word, which is why listExceptions refuses the two
    // together before calling. An empty optional means failure, with the cause in *e.
    return emps.isEmpty() ? staffEntriesOfNode(*ctx.cn, node, e) : staffEntriesOfIds(*ctx.cn, emps, e);
}

// Lists exceptions in three stages: every option is checked first (status 2), then the staff and
// the site's completeness are read and the exceptions computed, and last the rows are filtered and
// printed. ctx.cn is used without a test because exceptionsCommand leaves needsDb at true, so
// runCommand has opened the database by then.
int listExceptions(Context &ctx, const Args &a)
{
    QDate from, to;
    Format format;
    if (!dayRange(a, &from, &to) || !formatOf(a, &format)) return 2;
    // Without this refusal chosenStaff would drop the node silently and the clerk would read a
    // narrower list than the one asked for.
    if (!a.values.value(QStringLiteral("emp")).isEmpty() && a.has(QStringLiteral("node"))) {
        err(QStringLiteral("--node 與 --emp 只能選一個"));
        return 2;
    }
    // Each kind is checked before the database is read: a mistyped one would otherwise match no
    // row and look like a site without exceptions.
    const QStringList kinds = a.values.value(QStringLiteral("kind"));
    for (const QString &k : kinds)
        if (!exceptionKinds().contains(k)) {
            err(QStringLiteral("--kind「%1」不是例外的種類（%2）").arg(oneLine(k), exceptionKinds().join(QStringLiteral("、"))));
            return 2;
        }
    // An option left out keeps the default that ExceptionOptions carries. The conversions below do
    // not test their result, because the permitted values are declared with the options in
    // exceptionsCommand.
    ExceptionOptions o;
    if (a.has(QStringLiteral("burst-seconds"))) o.burstSeconds = a.value(QStringLiteral("burst-seconds")).toInt();
    if (a.has(QStringLiteral("long-hours"))) o.longHours = a.value(QStringLiteral("long-hours")).toDouble();
    Error e;
    bool whole = false;
    const auto entries = chosenStaff(ctx, a, &whole, &e);
    if (!entries) return failWith(e);
    // A day some terminal's punches may still be missing from is provisional.
    const auto complete = siteCompleteTo(*ctx.cn, &e);
    if (!complete) return failWith(e);
    // Computes all kinds and states for the chosen staff; --kind and --state narrow the result
    // only afterwards. The whole flag goes along so that cards and records belonging to no unit
    // can be told apart from a narrower choice.
    const auto rows = findExceptions(*ctx.cn, *entries, whole, from, to, o, complete->to);
    if (!rows.ok()) return failWith(rows.error());
    const QString state = a.value(QStringLiteral("state"));
    // Created after the last step that can return an error, so a failed command does not leave a
    // listing begun on stdout for a script to read.
    Listing list(format, {QStringLiteral("empid"), QStringLiteral("card"), QStringLiteral("name"), QStringLiteral("dept"), QStringLiteral("day"),
                          QStringLiteral("kind"), QStringLiteral("detail"), QStringLiteral("state")});
    // The two filters combine: with --kind odd --kind burst --state open, a row must be odd or
    // burst and also open. An empty filter lets everything through.
    for (const ExceptionRow &r : *rows) {
        if (!kinds.isEmpty() && !kinds.contains(r.kind)) continue;
        if (!state.isEmpty() && r.state != state) continue;
        list.row({r.empId, r.card, r.name, r.dept, isoDayText(r.day), r.kind, r.detail, r.state});
    }
    return 0;
}

// Accepts one exception, named by its day, its kind and either an employee ID or a card. The
// kind's name and the reason are not judged here but passed on to acceptException, whose refusal
// comes back as an error.
int acceptOne(Context &ctx, const Args &a)
{
    const QDate day = parseIsoDay(a.value(QStringLiteral("day")));
    const QString kind = a.value(QStringLiteral("kind"));
    // A bad day, a missing kind, or neither --emp nor --card ends here with status 2, before the
    // database is touched. For example, --card C --day 2024-03-05 --kind unknown-card passes
    // without an --emp.
    if (!day.isValid() || kind.isEmpty() || (a.value(QStringLiteral("emp")).isEmpty() && a.value(QStringLiteral("card")).isEmpty())) {
        err(QStringLiteral("用法：exceptions accept --emp ID（未知卡號：--card C）--day YYYY-MM-DD --kind K --reason 原因"));
        return 2;
    }
    const auto done = acceptException(*ctx.cn, a.value(QStringLiteral("emp")), a.value(QStringLiteral("card")), day, kind, a.value(QStringLiteral("reason")));
    // The comma expression prints the refusal and then yields 2, so input the clerk can mend ends
    // as a usage error, while other failures go through failWith.
    if (!done.ok()) return done.error().number == ErrUsage ? (err(done.error().text), 2) : failWith(done.error());
    out(QStringLiteral("accepted %1 %2 %3")
            .arg(a.value(QStringLiteral("emp")).isEmpty() ? a.value(QStringLiteral("card")) : a.value(QStringLiteral("emp")), isoDayText(day), kind));
    return 0;
}

// Without a positional word, value(0) gives an empty string and the command lists; "accept" is the
// one word it knows.
int cmdExceptions(Context &ctx, const Args &a)
{
    const QString sub = a.positional.value(0);
    if (sub.isEmpty()) return listExceptions(ctx, a);
    if (sub == QLatin1String("accept")) return acceptOne(ctx, a);
    err(QStringLiteral("用法：exceptions --from D --to D ... | exceptions accept ..."));
    return 2;
}

// A correction's refusal that is the clerk's to mend is a usage error.
int refused(const Error &e)
{
    if (e.number == ErrUsage) {
        err(e.text);
        return 2;
    }
    return failWith(e);
}

// Relies on cmdPunch having refused an empty --emp already. The range and format are checked
// before the query, as in listExceptions.
int listPunchesOf(Context &ctx, const Args &a)
{
    QDate from, to;
    Format format;
    if (!dayRange(a, &from, &to) || !formatOf(a, &format)) return 2;
    const auto lines = listPunches(*ctx.cn, a.value(QStringLiteral("emp")), from, to);
    if (!lines.ok()) return refused(lines.error());
    Listing list(format, {QStringLiteral("at"), QStringLiteral("terminal"), QStringLiteral("mark"), QStringLiteral("reason"), QStringLiteral("by"),
                          QStringLiteral("marked_at")});
    // A punch added by hand shows addedPunchMark() where others show their terminal's address.
    // Both flags are tested together first: testing added alone first would hide that such a punch
    // was voided later. A punch with neither flag gets an empty mark, and marked_at stays empty
    // when its time is not valid.
    for (const PunchLine &p : *lines)
        list.row({isoMomentText(p.at), p.added ? addedPunchMark() : QString::number(p.addr),
                  p.added && p.voided ? QStringLiteral("added,voided")
                  : p.added           ? QStringLiteral("added")
                  : p.voided          ? QStringLiteral("voided")
                                      : QString(),
                  p.reason, p.by, p.markedAt.isValid() ? isoMomentText(p.markedAt) : QString()});
    return 0;
}

// Handles all four words of the command. --emp is checked before the word itself because each of
// them needs it, so an unknown word without --emp is answered with the missing ID first.
int cmdPunch(Context &ctx, const Args &a)
{
    const QString sub = a.positional.value(0);
    if (a.value(QStringLiteral("emp")).isEmpty()) {
        err(QStringLiteral("需要 --emp 員工編號"));
        return 2;
    }
    // Leaves before --at is parsed, since a listing takes a range and no moment.
    if (sub == QLatin1String("list")) return listPunchesOf(ctx, a);
    if (sub != QLatin1String("add") && sub != QLatin1String("void") && sub != QLatin1String("unvoid")) {
        err(QStringLiteral("用法：punch add|void|unvoid --emp ID --at \"YYYY-MM-DD HH:MM\" --reason 原因 | punch list --emp ID --from D --to D"));
        return 2;
    }
    const QDateTime at = parseCorrectionMoment(a.value(QStringLiteral("at")));
    if (!at.isValid()) {
        err(QStringLiteral("--at「%1」須為 YYYY-MM-DD HH:MM（或到秒）").arg(oneLine(a.value(QStringLiteral("at")))));
        return 2;
    }
    const QString reason = a.value(QStringLiteral("reason"));
    // Voiding and its reversal share voidPunch, told apart by the last argument: "void" passes
    // false, "unvoid" passes true. The words were checked above, so whatever is not "add" is one
    // of these two.
    const auto done = sub == QLatin1String("add") ? addPunch(*ctx.cn, a.value(QStringLiteral("emp")), at, reason)
                                                  : voidPunch(*ctx.cn, a.value(QStringLiteral("emp")), at, reason, sub == QLatin1String("unvoid"));
    if (!done.ok()) return refused(done.error());
    const QString verb = sub == QLatin1String("add")    ? QStringLiteral("added")
                         : sub == QLatin1String("void") ? QStringLiteral("voided")
                                                        : QStringLiteral("unvoided");
    // Prints the ID and moment that the correction returned, not the text typed, so the line tells
    // which punch was acted on.
    out(QStringLiteral("%1 %2 %3").arg(verb, done->empId, isoMomentText(done->at)));
    return 0;
}

} // namespace

// Listing and accept share one option table, so the parser takes options of either form with both;
// each handler reads those it needs. The closing 0 and 1 bound the positional words: none for a
// listing, one for accept.
Command exceptionsCommand()
{
    return Command{{QStringLiteral("exceptions"),
                    QStringLiteral("exceptions --from D --to D [--node KEY | --emp ID...] [--kind K]... [--state S] [--format F] | exceptions accept --emp ID "
                                   "--day D --kind K --reason TEXT"),
                    QStringLiteral("the days that need a clerk's look (single, odd, burst, long-day, unknown-card, held-back), each open, provisional, "
                                   "resolved or accepted; accept: leave one as it stands, with a reason"),
                    {fromOption(),
                     toOption(),
                     {QStringLiteral("node"), true, QStringLiteral("tree node key (default Root: the whole site, unknown cards included)")},
                     {QStringLiteral("emp"), true, QStringLiteral("an employee ID; repeat for several")},
                     {QStringLiteral("kind"), true, QStringLiteral("only this kind; repeat for several")},
                     {QStringLiteral("state"), true, QStringLiteral("only this state: open, provisional, resolved or accepted")},
                     {QStringLiteral("burst-seconds"), true, QStringLiteral("two punches closer than this are a burst (60)"),
                      wholeNumberFrom(1, 86400, QStringLiteral("--burst-seconds 須為 1 到 86400 的整數"))},
                     {QStringLiteral("long-hours"), true, QStringLiteral("a day from first to last punch longer than this is long (16)"),
                      numberAbove(false, QStringLiteral("--long-hours 須為大於 0 的數"))},
                     {QStringLiteral("day"), true, QStringLiteral("accept: the working day, YYYY-MM-DD")},
                     {QStringLiteral("card"), true, QStringLiteral("accept: the card of an unknown-card exception")},
                     {QStringLiteral("reason"), true, QStringLiteral("accept: why it stands as it is")},
                     {QStringLiteral("yes"), false, QStringLiteral("accepted for scripts: corrections are made as given")},
                     formatOption()},
                    0,
                    1},
                   cmdExceptions};
}

// The bounds 1 and 1 make the word (add, void, unvoid or list) compulsory, unlike in exceptions.
// Which options a word needs is left to cmdPunch, as one table serves all four.
Command punchCommand()
{
    return Command{{QStringLiteral("punch"),
                    QStringLiteral("punch add|void|unvoid --emp ID --at \"YYYY-MM-DD HH:MM\" --reason TEXT | punch list --emp ID --from D --to D [--format F]"),
                    QStringLiteral("corrections as data: a forgotten punch added by hand, a wrong one voided (kept, left out of every result) or made "
                                   "valid again, each audited; list: the employee's punches with their marks"),
                    {{QStringLiteral("emp"), true, QStringLiteral("the employee ID")},
                     {QStringLiteral("at"), true, QStringLiteral("the punch's moment, YYYY-MM-DD HH:MM (or to the second)")},
                     {QStringLiteral("reason"), true, QStringLiteral("why: kept with the mark and in the audit log")},
                     {QStringLiteral("yes"), false, QStringLiteral("accepted for scripts: corrections are made as given")},
                     fromOption(),
                     toOption(),
                     formatOption()},
                    1,
                    1},
                   cmdPunch};
}

} // namespace att::ctl
