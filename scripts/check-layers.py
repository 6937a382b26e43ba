#!/usr/bin/env python3
"""Checks the rules that keep the house's layers apart. Exit status 1, with
each fault on a line of its own, when any is broken:

- the engines are told apart only in their home (common/core/dialect*,
  the schema, the site lock and the database address): anywhere else a
  statement asks the engine for what it needs (cn.engine()), never which
  engine it is on;
- no std::optional<bool> (Result<bool> says a failure apart from "no") and
  no default of nullptr for an Error* (a caller says where its error goes);
- no source file of the programs over 800 lines;
- includes run downwards only: common/ knows no other folder, terminal/
  knows common/ alone, the programs' core folders include no window code;
- outside the terminal library, its emulator and its tests, only the
  library's public headers are included.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAMS = ["common", "terminal", "gatewatch", "badgefix", "attendctl", "emulator", "bench"]
ENGINE_HOME = {"common/core/dialect.h", "common/core/dialect.cpp", "common/core/dialect_sqlite.cpp", "common/core/dialect_pg.cpp",
               "common/core/schema.cpp", "common/core/sitelock.cpp", "common/core/dburl.h", "common/core/dburl.cpp"}
TERMINAL_PUBLIC = {"terminal/collect.h", "terminal/heldback.h", "terminal/livewatch.h", "terminal/link.h", "terminal/settings.h"}
MAX_LINES = 800
WIDGETS = re.compile(r"#include\s*<(QtWidgets/|QWidget|QDialog|QMessageBox|QMainWindow|QApplication|QAbstractItemView|QTableView|QTreeWidget)")
INCLUDE = re.compile(r'#include\s*"([^"]+)"')


def sources(folders):
    for folder in folders:
        for p in sorted((ROOT / folder).rglob("*")):
            if p.suffix in (".cpp", ".h") and p.is_file():
                yield p


def main():
    faults = []
    for p in sources(PROGRAMS + ["tests"]):
        rel = p.relative_to(ROOT).as_posix()
        text = p.read_text(encoding="utf-8")
        lines = text.split("\n")
        in_tests = rel.startswith("tests/")
        for n, line in enumerate(lines, 1):
            code = line.split("//", 1)[0]
            if re.search(r"\bError\s*\*\s*\w*\s*=\s*nullptr", code):
                faults.append(f"{rel}:{n}: an Error* with a default of nullptr")
            if in_tests:
                continue
            if "optional<bool>" in code:
                faults.append(f"{rel}:{n}: std::optional<bool> (answer Result<bool>)")
            if rel not in ENGINE_HOME and re.search(r"\bDialect::|\bisSqlite\(", code):
                faults.append(f"{rel}:{n}: the engine told apart outside its home (ask cn.engine())")
            m = INCLUDE.search(code)
            if m:
                target = m.group(1)
                top = target.split("/", 1)[0] if "/" in target else rel.split("/", 1)[0]
                here = rel.split("/", 1)[0]
                if here == "common" and top not in ("common",):
                    faults.append(f"{rel}:{n}: common/ includes {target}")
                if here == "terminal" and top not in ("common", "terminal"):
                    faults.append(f"{rel}:{n}: the terminal library includes {target}")
                if "/core/" in rel and "/ui/" in target:
                    faults.append(f"{rel}:{n}: a core file includes window code {target}")
                if target.startswith("terminal/") and here not in ("terminal", "emulator") and target not in TERMINAL_PUBLIC:
                    faults.append(f"{rel}:{n}: {target} is the terminal library's own (use its public headers)")
            if "/core/" in rel or rel.startswith("terminal/"):
                if WIDGETS.search(code):
                    faults.append(f"{rel}:{n}: a core file includes Qt Widgets")
        if not in_tests and len(lines) > MAX_LINES:
            faults.append(f"{rel}: {len(lines)} lines (at most {MAX_LINES}: split it by concept)")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
