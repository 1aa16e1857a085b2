"""The application shell (src/main) sits on top of every other layer: nothing below it may
include its headers. Anything the lower layers need from the shell is handed down to them.

Usage: includes_from_main.py SRC ; prints each place and exits 1 when there is one."""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"main/', re.M)


def findings(text):
    """The line numbers of the includes of shell headers in the text."""
    for match in INCLUDE.finditer(text):
        yield text.count("\n", 0, match.start()) + 1


def main(src):
    found = False
    src = pathlib.Path(src)
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path.relative_to(src).parts[0] == "main":
            continue
        for line in findings(path.read_text(encoding="utf-8")):
            print(f"{path}:{line}: includes a header of the application shell above it")
            found = True
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
