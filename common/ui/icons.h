#pragma once
#include <QIcon>

namespace att::ui {

// Small icons drawn at run time: images 1 (company) and 2 (unit) of the tree
// image lists.
QIcon treeImage(int index);

} // namespace att::ui
