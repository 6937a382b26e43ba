#pragma once
// Stand-in for the site's permission component: asked for a status text when
// a tree node lists no staff.
#include "common/core/db.h"

namespace att {

class Permission {
public:
    virtual ~Permission() = default;
    // The text put into the status panel for a staff query that found nobody.
    virtual QVariant CheckDataValue(Connection *&cn, QString &staffSql);
};

} // namespace att
