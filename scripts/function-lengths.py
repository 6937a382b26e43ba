#!/usr/bin/env python3
"""Lists the functions of the programs' own code longer than a limit.

A function is a line that opens a body with "{" alone on its line (the house
style puts a function's brace there), after a line that ends its parameter
list; its length is the count of lines up to the brace that closes it at the
same indentation. Exit status 1 when any is over the limit.
"""
import pathlib
import re
import sys

LIMIT = 120
ROOTS = ["common", "terminal", "gatewatch", "badgefix", "attendctl", "emulator"]
HEAD = re.compile(r"\)\s*(const)?\s*(override)?\s*(noexcept)?\s*(->\s*[\w:<>]+)?\s*$|^\s*[\w:~]+\(.*\)\s*:\s*.*$|^\s*:\s*.*$|,\s*$")


def functions(path):
    lines = path.read_text(encoding="utf-8").split("\n")
    for i, line in enumerate(lines):
        m = re.fullmatch(r"(\s*)\{", line)
        if not m or i == 0 or not HEAD.search(lines[i - 1]):
            continue
        indent = m.group(1)
        for j in range(i + 1, len(lines)):
            if lines[j] == indent + "}" or lines[j].startswith(indent + "};") and lines[j].strip() == "};":
                # the head may span several lines: find where it starts
                k = i - 1
                while k > 0 and not re.search(r"\w+\s*\(", lines[k]) and lines[k].strip():
                    k -= 1
                yield lines[k].strip(), k + 1, j - k + 1
                break


def main():
    limit = int(sys.argv[1]) if len(sys.argv) > 1 else LIMIT
    root = pathlib.Path(__file__).resolve().parent.parent
    over = []
    for top in ROOTS:
        for path in sorted((root / top).rglob("*.cpp")) + sorted((root / top).rglob("*.h")):
            for head, line, length in functions(path):
                if length > limit:
                    over.append((length, f"{path.relative_to(root)}:{line}", head))
    for length, where, head in sorted(over, reverse=True):
        print(f"{length:4} lines  {where}  {head[:90]}")
    if over:
        print(f"{len(over)} function(s) over {limit} lines", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
