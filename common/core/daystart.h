#pragma once
// A unit's working day: the hour and minute it starts, 00:00 unless the unit
// or a unit above it sets another (kept in UnitDayStart, by unit). A staff
// member's working day D then holds the punches from D at that time up to
// D+1 at that time, so a night shift that crosses midnight is one day's row.
#include "db.h"

#include <QHash>
#include <optional>

namespace att {

// The latest start a working day may have, in minutes after midnight.
constexpr int kLatestDayStart = 12 * 60;

// "HH:MM" from 00:00 to 12:00 as minutes after midnight; why names the range
// otherwise.
std::optional<int> parseDayStart(const QString &text, QString *why);
QString dayStartText(int minutes);

// The units' own settings: Dict_Pub's ChiID -> minutes. Empty on a database
// without the table (every day starts at midnight).
Result<QHash<qint64, int>> unitDayStarts(Connection &cn);

// Each staff member's day start, by EmpID folded to one case, when it is not
// midnight: the setting of the deepest unit whose staff they are (a unit's
// staff as its tree node lists them). Staff left out start at midnight.
Result<QHash<QString, int>> staffDayStarts(Connection &cn);

// The latest start any unit's working day has; 0 when every day starts at midnight.
Result<int> latestDayStart(Connection &cn);

// When the working day of the unit at tree key ("Root.12.7") starts: its own
// setting or the nearest one above it; 0 (midnight) when none is set.
Result<int> dayStartOfNode(Connection &cn, const QString &key);

// The working day a punch belongs to when the day starts startMinutes after
// midnight: one before that time belongs to the calendar day before. By the
// wall clock, so a working day across a change of summer time is 23 or 25
// hours long.
QDate workingDayOfPunch(const QDateTime &moment, int startMinutes);

// The text a punch of the next calendar day starts with in a working day's
// punches: "次日02:10:00[3]" sorts after the day's earlier punches.
QString nextDayMark();

} // namespace att
