#include "frmquery.h"

namespace att::ui {
void FrmQuery::PrintExcel() {}
} // namespace att::ui
