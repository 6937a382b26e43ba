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
std::optional<QString> findClash(Connection &cn, bool byCard, const QString &value, Error *err);

// The clash warning's four lines.
QString clashWarning(bool byCard, const QString &values);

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
    QString table;  // as the catalogue names it
    QString column;
    qint64 rows = 0;
};

struct ChangeOutcome {
    bool ok = false;
    QList<ChangeStep> steps;
    Error error;        // the failure's description
    QString failedTable; // the catalogue row's table at the failure
    // The text the operator sees: the description followed by "表:" and the table.
    QString message() const { return error.text + QStringLiteral("表:") + failedTable; }
};

// Runs one update per catalogue row inside one transaction; on any failure
// everything is rolled back. A dry run reports the same counts and rolls back.
ChangeOutcome applyKeyChange(Connection &cn, const QList<CatalogueRow> &catalogue, const ChangeRequest &req, bool dryRun,
                             const std::function<void(int done)> &progress = {});

} // namespace att
