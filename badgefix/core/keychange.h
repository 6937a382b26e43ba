#pragma once
// Finding an employee, and rewriting one employee's ID and card number in
// every table the catalogue (TableA, TableInfo) lists, all or nothing.
#include "common/core/db.h"

#include <functional>

namespace att {

struct Employee {
    QString empId, cardId, name; // trimmed, as the change window shows them
};

// The employee whose empid equals id exactly (no trimming of id): nullopt when
// there is no such row or more than one (err stays empty), or on a failure.
std::optional<Employee> lookupEmployee(Connection &cn, const QString &id, Error *err);

// The first PersInfo row holding value in EmpID (byCard false) or CardID:
// its ID, card, name, department and team joined by ","; empty when none.
// The employee being changed (changedId) is nobody's clash.
std::optional<QString> findClash(Connection &cn, bool byCard, const QString &value, const QString &changedId, Error *err);

// The clash warning's four lines.
// cost: what going on does, said before the question (a card clash: the
// punches that move and those merged away).
QString clashWarning(bool byCard, const QString &values, const QString &cost = {});

struct CatalogueRow {
    QString table;
    QString info;
    int tableType = 0;
    bool idRow() const { return info == QStringLiteral("用戶ID"); }
};

std::optional<QList<CatalogueRow>> readCatalogue(Connection &cn, Error *err);

// The column a catalogue row rewrites: UpdatePay (exactly so spelled) keeps
// its ID in UserID, every other table in EmpID; cards are always CardID.
QString changeColumn(const CatalogueRow &row);

struct ChangeRequest {
    QString curId, curCard, newId, newCard;
};

struct ChangeStep {
    QString table; // as the catalogue names it
    QString column;
    qint64 rows = 0;
    qint64 merged = 0; // punches merged away before the card rows moved
};

// Which new value clashes with other staff.
enum class ClashOn { None, Id, Card };

struct ChangeOutcome {
    bool ok = false;
    QList<ChangeStep> steps;
    Error error;         // the failure's description
    QString failedTable; // the catalogue row's table at the failure
    // The change was refused before anything was written (error says why):
    // the employee is gone, or an old value is not this employee's alone.
    bool refused = false;
    // A clash the caller had not agreed to, found under the write lock: the
    // values of its first row, for the clash warning. Nothing was written.
    ClashOn clashOn = ClashOn::None;
    QString clashValues;
    // Punches of the old card left out because the new card already had a
    // punch at the same moment (the card change merges the two cards).
    qint64 merged = 0;
    // The text the operator sees: the description followed by "表:" and the table.
    QString message() const { return error.text + QStringLiteral("表:") + failedTable; }
};

// Why the new ID and card cannot be asked for at all (empty, or longer than
// the columns hold); empty when they can. Both front ends ask it first.
QString newKeysProblem(const QString &newId, const QString &newCard);

// Why the employee's current ID or card cannot be the condition of a
// cascading update: empty, blank, or held by other PersInfo rows too, or the
// employee is no longer stored under them. Empty when they can.
std::optional<QString> oldValuesProblem(Connection &cn, const ChangeRequest &req, Error *err);

// Which clashes the operator agreed to go on with.
struct ClashConsent {
    bool id = false;
    bool card = false;
};

// The whole change as one atomic step against other workstations: the write
// lock on PersInfo is taken first; under it the employee and the old values
// are checked again, and the clash checks repeated (a clash not consented to
// ends the run with clashByCard set); then one update per catalogue row, in
// catalogue order. Catalogue entries that are views, missing tables or lack
// the column are refused before anything is written. On any failure
// everything is rolled back; a dry run reports the same counts and rolls back.
ChangeOutcome applyKeyChange(Connection &cn, const QList<CatalogueRow> &catalogue, const ChangeRequest &req, bool dryRun, const ClashConsent &consent,
                             const std::function<void(int done)> &progress = {});

// Where every applied change is recorded: its steps, with the punches merged
// away; the failure when the entry cannot be written.
Result<qint64> recordKeyChange(Connection &cn, const ChangeRequest &req, const ChangeOutcome &outcome);

// A clash of a new value with other staff: the ID or the card, and its holders.
struct KeyClash {
    bool byCard = false;
    QString values;
    QString cost; // what going on past it does, in the clerk's words
    ClashOn on() const { return byCard ? ClashOn::Card : ClashOn::Id; }
};
// What going on past a card clash does to the punches: how many of the
// employee's move onto the new card, and how many of them are merged away
// because the new card already has a punch at that moment; empty when no
// punch moves.
Result<QString> cardMoveCost(Connection &cn, const ChangeRequest &req);

// The audit log's reason for a clash not gone past, with how it was stopped:
// "declined: new card held by 100013".
QString clashDeclined(const KeyClash &clash, const QString &stop = QStringLiteral("declined"));

// What a front end does at each turn of a key change: the window's boxes and
// progress bar, or attendctl's --yes and stderr.
struct KeyChangeHooks {
    // The clashes found (ID first, then card; under the write lock, one
    // that another workstation made meanwhile): true to go on anyway. On
    // false, declined says which one the operator stopped at.
    std::function<bool(const QList<KeyClash> &clashes, ClashOn *declined)> confirmClashes;
    // How the audit log names a clash not gone past: "declined" (the
    // operator answered Cancel) or "refused" (a command line without --yes).
    QString clashStop = QStringLiteral("declined");
    // The number of catalogue rows, once read, and each one done.
    std::function<void(int total)> started;
    std::function<void(int done)> progress;
    // Around the atomic step (a window shows its wait cursor).
    std::function<void(bool busy)> working;
};

struct KeyChangeRun {
    enum Stage { Changed, Refused, ClashDeclined, Failed, EmptyCatalogue };
    Stage stage = Failed;
    ChangeOutcome outcome;            // what the atomic step did, when it ran
    Error error;                      // why it was refused, or failed before that step
    ClashOn declined = ClashOn::None; // the clash the operator stopped at
};

// The key change as both front ends run it: the old values checked, the
// clashes offered to the operator, the catalogue read, then the atomic step,
// repeated when another workstation made a clash meanwhile. Refusals are
// logged in the audit log (not on a dry run).
KeyChangeRun changeKey(Connection &cn, const ChangeRequest &req, bool dryRun, const KeyChangeHooks &hooks);

} // namespace att
