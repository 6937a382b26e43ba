#pragma once
#include <QString>

namespace att {

// The user's data folder of the suite (terminal memories, the default database).
QString dataDir();
// SourceRecordSet.txt: in "Source" beside the program's folder when that folder
// can be written, otherwise in "Source" under the user's data folder.
QString sourceRecordSetPath();

} // namespace att
