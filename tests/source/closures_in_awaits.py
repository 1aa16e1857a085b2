"""GCC 12 destroys a closure made as a temporary inside a co_await expression twice. A closure
that captures only references survives that; one that holds a value (a handle, a shared or weak
pointer, a string) releases it twice. This check finds such closures in the sources: name the
closure before the await and move it in instead.

Usage: closures_in_awaits.py ROOT... ; prints each place and exits 1 when there is one."""

import pathlib
import re
import sys

LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b|->)")


COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blanked(text):
    """The text with comments and literals turned to spaces, lines kept."""
    return COMMENT_OR_TEXT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def awaited_expressions(text):
    """Each co_await expression up to the end of its statement, with its offset."""
    for match in re.finditer(r"\bco_await\b", text):
        depth = 0
        end = match.end()
        while end < len(text):
            c = text[end]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    break
            elif c == ";" and depth == 0:
                break
            end += 1
        yield match.start(), text[match.start():end]


def holds_values(captures):
    parts = [p.strip() for p in captures.split(",") if p.strip()]
    return any(not (p.startswith("&") or p in ("this", "*this")) for p in parts)


def findings(text):
    text = blanked(text)
    for start, expression in awaited_expressions(text):
        for lam in LAMBDA.finditer(expression):
            # A closure made inside another closure's body is no temporary of this expression.
            before = expression[:lam.start()]
            if before.count("{") > before.count("}"):
                continue
            if holds_values(lam.group(1)):
                yield text.count("\n", 0, start) + 1, lam.group(0)


def main(roots):
    found = False
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            for line, closure in findings(path.read_text(encoding="utf-8")):
                print(f"{path}:{line}: a closure holding values inside co_await: {closure}")
                found = True
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
