/*
 * Answers with a fixed text; neither argument is read or changed.
 */
#include "permission.h"

namespace att {

QVariant Permission::CheckDataValue(Connection *&, QString &)
{
    return QStringLiteral("信息提示:此單位沒有員工資料.");
}

} // namespace att
