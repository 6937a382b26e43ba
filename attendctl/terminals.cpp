// attendctl: Terminals: the list, their collection history, an emulated terminal.
#include "command.h"

#include "common/core/clock.h"
#include "common/core/site.h"
#include "terminal/collect.h"
#include "common/core/paths.h"
#include "terminal/heldback.h"
#include "emulator/emulatedterminal.h"
#include <QFile>
#include <thread>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

namespace att::ctl {

namespace {

// Gives the offset an explicit sign: 5 becomes "+5", 0 becomes "+0" and -3 stays "-3". An offset
// that was not measured becomes an empty string, so it can't be read as a measured zero.
QString offsetText(const std::optional<qint64> &offset)
{
    return offset ? (*offset >= 0 ? QStringLiteral("+") : QString()) + QString::number(*offset) : QString();
}

// Dispatches on its one positional word. A usage error returns 2; status also uses the exit code
// as its verdict, returning 1 when a terminal counts as failing and 0 otherwise. The status, list
// and history branches return before the check that demands both --addr and --port.
int cmdTerminals(Context &ctx, const Args &a)
{
    const QString sub = a.positional.value(0);
    Error e;
    if (a.positional.size() != 1) {
        err(QStringLiteral(
            "用法：terminals list | status [--stale HOURS] | history [--addr A] [--limit N] | add --addr A --port P [--role TEXT] | remove --addr A --port P"));
        return 2;
    }
    // Checked ahead of the dispatch, so a bad --format also stops add and remove before they touch
    // the database.
    Format format;
    if (!formatOf(a, &format)) return 2;
    if (sub == QLatin1String("status")) {
        // One line per in/out terminal (those collect --all collects): a
        // monitoring check fails when any has no successful collection within
        // --stale hours (checked before the database was opened).
        const double hours = a.has(QStringLiteral("stale")) ? a.value(QStringLiteral("stale")).toDouble() : 24;
        const auto states = inOutTerminalStates(*ctx.cn, &e);
        if (!states) return failWith(e);
        // Taken once, so every terminal in the listing is measured against the same moment.
        const QDateTime now = Clock::now();
        int stale = 0;
        // In this block the name hides the out() function used further down for plain lines. The
        // cells of each row must stay in the order of these column names.
        Listing out(format, {QStringLiteral("addr"), QStringLiteral("port"), QStringLiteral("last_success"), QStringLiteral("last_outcome"),
                             QStringLiteral("clock_offset"), QStringLiteral("connected"), QStringLiteral("last_event"), QStringLiteral("state_since"),
                             QStringLiteral("complete_to"), QStringLiteral("state")});
        for (const TerminalState &s : *states) {
            // A live watch stores punches as they come; one catching up is
            // about to. A watch away from its terminal or its database counts
            // by its last success like any terminal.
            const QString watch = s.watchState();
            const bool live = watch == QLatin1String("live") || watch == QLatin1String("catching-up");
            // The limit is inclusive and may be a fraction of an hour: --stale 1.5 allows 5400
            // seconds, so a success that ended exactly 5400 seconds ago still counts as fresh. A
            // terminal with no success on record is fresh only through a live watch.
            const bool fresh = live || (s.lastSuccess && s.lastSuccess->ended.secsTo(now) <= qint64(hours * 3600));
            // The watch's session, when a watch is there.
            const CollectRecord *session = !watch.isEmpty() && s.liveSession ? &*s.liveSession : nullptr;
            // The last collection could not enable the terminal again: staff
            // may be unable to punch there, whatever came before.
            const bool disabled = s.last && s.last->result == QLatin1String("left-disabled");
            // A disabled terminal counts even with a live watch or a recent success, and one that
            // is both disabled and out of date counts once.
            if (!fresh || disabled) ++stale;
            // The last_event cell is filled only when the session has stored lines. For a stalled
            // watch state_since shows freshUntil when that is valid, and otherwise falls back to
            // stateSince. The state cell goes by precedence: disabled first, then the watch's own
            // state, then ok or stale.
            out.row({QString::number(s.terminal.addr), QString::number(s.terminal.comX), s.lastSuccess ? momentText(s.lastSuccess->ended) : QString(),
                     s.last ? s.last->outcome : QString(), s.last ? offsetText(s.last->clockOffset) : QString(),
                     session ? momentText(session->started) : QString(), session && session->lines > 0 ? momentText(session->ended) : QString(),
                     watch == QLatin1String("stalled") && session && session->freshUntil.isValid() ? momentText(session->freshUntil)
                     : session && session->stateSince.isValid()                                    ? momentText(session->stateSince)
                                                                                                   : QString(),
                     s.completeTo().isValid() ? momentText(s.completeTo()) : QString(),
                     disabled           ? QStringLiteral("disabled")
                     : !watch.isEmpty() ? watch
                     : fresh            ? QStringLiteral("ok")
                                        : QStringLiteral("stale")});
        }
        // A monitoring check that fails says why, in one line.
        if (stale) err(QStringLiteral("%1 台考勤機在 %2 小時內沒有成功采集，或可能仍停在暫停打卡").arg(stale).arg(hours));
        // The full listing has been handed over by now, so a caller gets the rows along with the
        // failing exit code.
        return stale ? 1 : 0;
    }
    if (sub == QLatin1String("list")) {
        const auto list = listTerminals(*ctx.cn, &e);
        // Tests whether the query succeeded, not whether it found anything: an empty list is a
        // normal result and returns 0.
        if (!list) return failWith(e);
        Listing out(format, {QStringLiteral("addr"), QStringLiteral("port"), QStringLiteral("role")});
        for (const TerminalLine &t : *list)
            out.row({QString::number(t.addr), QString::number(t.port), t.role});
        return 0;
    }
    bool okA = false, okP = false;
    // Parsed here but judged later, because history can do without both numbers while add and
    // remove need them.
    const int addr = a.value(QStringLiteral("addr")).toInt(&okA), port = a.value(QStringLiteral("port")).toInt(&okP);
    if (sub == QLatin1String("history")) {
        bool okL = true;
        const int limit = a.has(QStringLiteral("limit")) ? a.value(QStringLiteral("limit")).toInt(&okL) : 0;
        // toInt gives 0 when it fails, so without this check a mistyped --addr would ask for the
        // history of address 0. The address flag matters only if the option was given; okL starts
        // true so that a missing --limit passes.
        if ((a.has(QStringLiteral("addr")) && !okA) || !okL) {
            err(QStringLiteral("--addr 與 --limit 須為整數"));
            return 2;
        }
        // A missing --addr is passed as -1, because 0 is a valid address, and a missing --limit as
        // 0.
        const auto list = collectionHistory(*ctx.cn, a.has(QStringLiteral("addr")) ? addr : -1, limit, &e);
        if (!list) return failWith(e);
        Listing out(format, {QStringLiteral("started"), QStringLiteral("ended"), QStringLiteral("addr"), QStringLiteral("port"), QStringLiteral("lines"),
                             QStringLiteral("added"), QStringLiteral("outcome"), QStringLiteral("clock_offset"), QStringLiteral("held_back")});
        for (const CollectRecord &r : *list)
            out.row({momentText(r.started), momentText(r.ended), QString::number(r.addr), QString::number(r.port), QString::number(r.lines),
                     QString::number(r.added), r.outcome, offsetText(r.clockOffset), QString::number(r.heldBack)});
        return 0;
    }
    // The range alone would not catch bad text, since a failed toInt leaves 0, which lies within
    // it; hence the two flags are tested as well.
    if (!okA || !okP || addr < 0 || addr > 32767 || port < 0 || port > 32767) {
        err(QStringLiteral("--addr 與 --port 須為 0 到 32767 的整數"));
        return 2;
    }
    if (sub == QLatin1String("add")) {
        // The default goes by the option's presence, not by its text. It is also quoted in the
        // help of terminalsCommand, so change both together.
        const QString role = a.has(QStringLiteral("role")) ? a.value(QStringLiteral("role")) : QStringLiteral("進出登記");
        if (!addTerminal(*ctx.cn, addr, port, role, &e)) return failWith(e);
        out(QStringLiteral("added"));
        return 0;
    }
    if (sub == QLatin1String("remove")) {
        if (!removeTerminal(*ctx.cn, addr, port, &e)) return failWith(e);
        out(QStringLiteral("removed"));
        return 0;
    }
    err(QStringLiteral("不認識的 terminals 子命令「%1」").arg(sub));
    return 2;
}

// Records a collection held back: listed, and those held back for a clock
// that ran ahead filed once the operator confirms.
int cmdHeldBack(Context &ctx, const Args &a)
{
    const QString sub = a.positional.value(0);
    // -1 marks that no address was given: list passes it on to the query, while file refuses it.
    const int addr = a.has(QStringLiteral("addr")) ? a.value(QStringLiteral("addr")).toInt() : -1; // checked by its option's rule
    Format format;
    if (!formatOf(a, &format)) return 2;
    Error e;
    if (sub == QLatin1String("list")) {
        const auto records = heldBackRecords(*ctx.cn, addr, &e);
        if (!records) return failWith(e);
        Listing out(format,
                    {QStringLiteral("addr"), QStringLiteral("user"), QStringLiteral("card"), QStringLiteral("moment"), QStringLiteral("reason"),
                     QStringLiteral("state"), QStringLiteral("held_at"), QStringLiteral("filed_at"), QStringLiteral("filed_by"), QStringLiteral("audit_no")});
        // A record whose time is not valid shows its raw value after a "#" instead of a moment.
        // The filed_at and audit_no cells stay empty until the record carries a valid filing time
        // and a positive log number.
        for (const HeldBackRecord &r : *records)
            out.row({QString::number(r.addr), r.userId, r.card, r.time.isValid() ? momentText(r.time) : QStringLiteral("#%1").arg(r.raw), r.reason,
                     r.filed ? QStringLiteral("filed") : QStringLiteral("held"), momentText(r.heldAt), r.filedAt.isValid() ? momentText(r.filedAt) : QString(),
                     r.filedBy, r.filedLog > 0 ? QString::number(r.filedLog) : QString()});
        return 0;
    }
    // Everything below this check is the filing path.
    if (sub != QLatin1String("file")) {
        err(QStringLiteral("用法：held-back list [--addr A] [--format F] | file --addr A [--shift SECONDS] [--yes]"));
        return 2;
    }
    // A plan carries a single clock offset for all its records, so it has to be made for one
    // terminal.
    if (addr < 0) {
        err(QStringLiteral("held-back file 須以 --addr 指出考勤機"));
        return 2;
    }
    // Left empty when --shift is missing, which tells the planner to find the offset itself. An
    // explicit --shift 0 is a different request: file with no correction.
    std::optional<qint64> shift;
    if (a.has(QStringLiteral("shift"))) {
        bool ok = false;
        shift = a.value(QStringLiteral("shift")).toLongLong(&ok);
        // A failed parse leaves 0 in shift, which would otherwise pass as a deliberate zero
        // offset.
        if (!ok) {
            err(QStringLiteral("--shift 須為秒數：考勤機的時鐘比電腦快多少（慢則為負數）"));
            return 2;
        }
    }
    // Planning comes apart from storing, so that the operator can see the outcome first;
    // fileHeldBack below does the storing.
    const auto plan = planHeldBackFiling(*ctx.cn, addr, shift, &e);
    if (!plan) return failWith(e);
    // Nothing to file is a success. The line keeps the same filed= and added= form as a real
    // filing, so a script can read both alike.
    if (plan->records.isEmpty()) {
        out(QStringLiteral("filed=0 added=0"));
        err(nothingToFileText(addr, shift.has_value()));
        return 0;
    }
    // records and moments run in parallel by index. Each line shows the time as recorded and then
    // the time to be stored: with an offset of +120, a punch recorded at 08:02:00 is to be stored
    // as 08:00:00.
    for (qsizetype i = 0; i < plan->records.size(); ++i)
        out(tsvLine({plan->records[i].userId, plan->records[i].card, momentText(plan->records[i].time), momentText(plan->moments[i])}));
    const QString shiftText = QStringLiteral("%1%2").arg(plan->shiftS >= 0 ? QStringLiteral("+") : QString()).arg(plan->shiftS);
    if (!a.has(QStringLiteral("yes"))) {
        // With no terminal on stdin there is nobody to ask, so the run ends as a preview. It
        // returns 0 although nothing was stored; a script must tell would-file= from filed=.
        if (!isatty(fileno(stdin))) {
            out(QStringLiteral("would-file=%1 clock-offset=%2").arg(plan->records.size()).arg(shiftText));
            err(QStringLiteral("未儲存：確認上列時間無誤後，加上 --yes 再執行一次"));
            return 0;
        }
        // The question goes to stderr, so stdout carries just the rows and the result line.
        std::fprintf(stderr, "%s",
                     QStringLiteral("以上 %1 筆記錄的時間將減去考勤機的時鐘差 %2 秒後儲存，確定嗎？[y/N] ")
                         .arg(plan->records.size())
                         .arg(shiftText)
                         .toLocal8Bit()
                         .constData());
        // The prompt ends without a newline, so it is pushed out before the read blocks.
        std::fflush(stderr);
        char answer[16] = {};
        // Anything but a leading y or Y declines, including an empty line and end of input. Only
        // the first character counts, so "yes" is accepted and " y" is not.
        if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
            err(QStringLiteral("未儲存"));
            return 1;
        }
    }
    // Passes on the very plan that was listed, not a new one, so records held back in the meantime
    // are not filed unseen.
    const auto done = fileHeldBack(*ctx.cn, addr, *plan, &e);
    if (!done) return failWith(e);
    out(QStringLiteral("filed=%1 added=%2").arg(done->filed).arg(done->added));
    // If 10 records were planned and 7 filed, this reports 3. It is a notice, not a failure: the
    // command still returns 0.
    if (done->filed < plan->records.size()) err(QStringLiteral("%1 筆已由同時進行的另一個歸檔處理，未再歸檔").arg(plan->records.size() - done->filed));
    return 0;
}

// An emulated network terminal holding a record file's punches, until stopped.
int cmdServeTerminal(Context &, const Args &a)
{
    const QString listen = a.value(QStringLiteral("listen"));
    // Splits at the last colon because an IPv6 host contains colons itself: "[::1]:4370" gives
    // "[::1]" and 4370, and the brackets are then removed, leaving "::1".
    const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
    QString host = colon > 0 ? listen.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const int port = colon > 0 ? listen.mid(colon + 1).toInt(&ok) : 0;
    // ok stays false when there is no usable colon, so a value without a port is refused here, as
    // is ":4370" with its empty host. Port 0 is let through and asks for any free port.
    if (host.isEmpty() || !ok || port < 0 || port > 65535) {
        err(QStringLiteral("--listen 須為 主機:埠號，例如 127.0.0.1:4370"));
        return 2;
    }
    if (!a.has(QStringLiteral("records"))) {
        err(QStringLiteral("--records 須指出記錄檔"));
        return 2;
    }
    const int addr = a.has(QStringLiteral("addr")) ? a.value(QStringLiteral("addr")).toInt() : -1; // checked by its option's rule
    EmulatedTerminal::Options options;
    if (a.has(QStringLiteral("key-file"))) {
        // The key comes from a file, so it shows in no process list.
        QFile f(a.value(QStringLiteral("key-file")));
        if (!f.open(QIODevice::ReadOnly)) {
            err(QStringLiteral("無法開啟 %1：%2").arg(f.fileName(), f.errorString()));
            return 1;
        }
        // Trimming lets the file end in a newline. An empty file fails to parse and is refused,
        // not taken as key 0.
        const qulonglong key = QString::fromLatin1(f.readAll()).trimmed().toULongLong(&ok);
        // Checked before the narrowing to 32 bits below, where 4294967296 would silently turn into
        // 0.
        if (!ok || key > 0xffffffffULL) {
            err(QStringLiteral("%1 不是 0 到 4294967295 的通訊密碼").arg(f.fileName()));
            return 1;
        }
        options.key = quint32(key);
    }
    if (a.has(QStringLiteral("clock-offset"))) {
        options.clockOffsetS = a.value(QStringLiteral("clock-offset")).toLongLong(&ok);
        if (!ok) {
            err(QStringLiteral("--clock-offset 須為秒數（可為負數）"));
            return 2;
        }
    }
    Error e;
    // The input files are read before the socket opens, so a bad one ends the command before it
    // announces that it is listening.
    const auto punches = EmulatedTerminal::readRecordFile(a.value(QStringLiteral("records")), addr, &e);
    if (!punches) return failWith(e);
    EmulatedTerminal terminal(*punches, options);
    if (a.has(QStringLiteral("users"))) {
        const auto users = EmulatedTerminal::readUsersFile(a.value(QStringLiteral("users")), &e);
        if (!users) return failWith(e);
        // Set before listen(), so no client can connect to a terminal that still lacks its users.
        terminal.setUsers(*users);
    }
    QString why;
    if (!terminal.listen(host, quint16(port), &why)) {
        err(why);
        return 1;
    }
    // Puts back the brackets removed above, so the printed address of an IPv6 host can be used
    // again as a --listen value.
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    // Prints the port the terminal reports, not the one requested; with port 0 this is how the
    // caller learns the real one.
    out(QStringLiteral("listening %1:%2").arg(shownHost).arg(terminal.port()));
    // run() blocks next, and stdout into a pipe is buffered, so a program waiting for this line
    // would otherwise not see it.
    std::fflush(stdout);
    // Shared by run() and both follower threads. The threads capture it, the terminal and the
    // arguments by reference, so they must be joined before this function returns.
    std::atomic<bool> stop{false};
    // --follow: lines appended to the records file are punches made now.
    std::thread follower;
    // With --users too: a change to the users file is a change made at the terminal.
    std::thread usersFollower;
    if (a.has(QStringLiteral("follow"))) follower = std::thread([&] { terminal.follow(a.value(QStringLiteral("records")), addr, stop); });
    if (a.has(QStringLiteral("follow")) && a.has(QStringLiteral("users")))
        usersFollower = std::thread([&] { terminal.followUsers(a.value(QStringLiteral("users")), stop); });
    terminal.run(stop); // until a signal ends the process
    // Set before the joins, since the followers take this flag as their signal to end and a join
    // could otherwise wait forever.
    stop.store(true);
    // A thread that was never started is not joinable and is skipped. One left unjoined would end
    // the process through std::terminate when its object is destroyed.
    if (follower.joinable()) follower.join();
    if (usersFollower.joinable()) usersFollower.join();
    return 0;
}

} // namespace

// Pairs the command's help and options with cmdTerminals. The handler converts --stale without
// checking the result, so it relies on the numberAbove rule given here. The default of 24 hours
// and the usage text are repeated in the handler and must be kept in step.
Command terminalsCommand()
{
    return Command{
        {QStringLiteral("terminals"),
         QStringLiteral(
             "terminals list | status [--stale HOURS] | history [--addr A] [--limit N] | add --addr A --port P [--role TEXT] | remove --addr A --port P"),
         QStringLiteral("the terminals of MachineInfo, and the collection history"),
         {addrOption(),
          portOption(),
          {QStringLiteral("role"), true, QStringLiteral("MachDesc (default 進出登記)")},
          limitOption(QStringLiteral("at most this many collections")),
          {QStringLiteral("stale"), true, QStringLiteral("status: hours without a successful collection before a terminal counts as failing (default 24)"),
           numberAbove(false, QStringLiteral("--stale 須為正數"))},
          formatOption()},
         1,
         1},
        cmdTerminals};
}
// cmdHeldBack reads --addr without testing the conversion and so depends on the rule that comes
// with recordAddrOption. --shift has no rule here, which is why the handler checks it itself.
Command heldBackCommand()
{
    return Command{
        {QStringLiteral("held-back"),
         QStringLiteral("held-back list [--addr A] [--format F] | file --addr A [--shift SECONDS] [--yes]"),
         QStringLiteral("records a collection held back: lists them, or files those of a clock that ran ahead, shifted by the offset the history measured"),
         {recordAddrOption(),
          {QStringLiteral("shift"), true, QStringLiteral("file: seconds the terminal's clock was ahead (default: as the collection history measured)")},
          {QStringLiteral("yes"), false, QStringLiteral("file: store them without asking")},
          formatOption()},
         1,
         1},
        cmdHeldBack};
}
// --listen, --records and --clock-offset carry no rule of their own here; cmdServeTerminal tests
// them. --addr, in contrast, is left to the rule of recordAddrOption.
Command serveTerminalCommand()
{
    return Command{
        {QStringLiteral("serve-terminal"),
         QStringLiteral("serve-terminal --listen HOST:PORT --records FILE [--follow] [--addr A] [--key-file FILE] [--users FILE] [--clock-offset SECONDS]"),
         QStringLiteral("runs an emulated network terminal holding the records of a record-line file, over TCP and UDP, until stopped. As a real "
                        "terminal does, it answers a UDP request repeated under the same reply number from its last answer (one under a new "
                        "number is carried out again), sends a real-time event again until it is acknowledged, and files users by the card "
                        "the users file gives them, which may differ from their ID"),
         {{QStringLiteral("listen"), true, QStringLiteral("address and port to answer on, e.g. 127.0.0.1:4370 (port 0: any free one)")},
          {QStringLiteral("records"), true, QStringLiteral("the record-line file whose punches the terminal holds")},
          {QStringLiteral("follow"), false,
           QStringLiteral("a line appended to the records file is a new punch, sent as a real-time event to registered clients; with --users, "
                          "a change to the users file changes the terminal's users")},
          recordAddrOption(QStringLiteral("hold only the lines of this terminal address")),
          {QStringLiteral("key-file"), true, QStringLiteral("a file holding the communication key the terminal asks for")},
          {QStringLiteral("users"), true, QStringLiteral("the terminal's users, lines user-id,card,name; a record line's card names its user by user ID")},
          {QStringLiteral("clock-offset"), true, QStringLiteral("seconds the terminal's clock is ahead of this machine's (negative: behind)")}}},
        cmdServeTerminal,
        false};
}

} // namespace att::ctl
