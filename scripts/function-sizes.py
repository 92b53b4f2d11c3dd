#!/usr/bin/env python3
"""Lists the product's functions longer than a limit (default 60 lines).

A function's length counts from the first line of its signature to its
closing brace. The sources are read with comments, strings and character
literals blanked out; a block is a function when its header ends with a
parameter list (and its qualifiers) outside any other function. Lambdas and
local classes count as lines of the function that holds them.

Usage: scripts/function-sizes.py [--limit N] [--top N] [files...]
(default: every .cpp and .h under src/ except the tests). Exit status 1
when a function is over the limit.
"""
import argparse
import pathlib
import re
import sys

QUALIFIERS = re.compile(r"\)\s*(?:const|noexcept(?:\([^)]*\))?|override|final|mutable|&|&&|\s|->\s*[\w:<>,\s*&]+)*$")
CONTROL = re.compile(r"^\s*(?:if|for|while|switch|catch|do|else)\b")


def blank(text):
    """Comments, strings and character literals replaced by spaces (line ends kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j += 1
            # a digit separator (3'000) is no character literal
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)
                i += 1
                continue
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    text = blank(path.read_text(errors="replace"))
    text = re.sub(r"^\s*#.*$", "", text, flags=re.M)  # preprocessor lines
    stack = []  # (kind, start line, name)
    header_start = 0
    found = []
    line = 1
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c == "{":
            header = text[header_start:i]
            in_function = any(k == "function" for k, _, _ in stack)
            is_function = (not in_function and QUALIFIERS.search(header.rstrip()) and
                           not CONTROL.match(header) and "=" not in header.split("(")[0])
            if is_function:
                first = header_start + len(header) - len(header.lstrip())
                start = text.count("\n", 0, first) + 1
                name = re.sub(r"\s+", " ", header.split("(")[0].strip())
                stack.append(("function", start, name))
            else:
                stack.append(("block", line, ""))
            header_start = i + 1
        elif c == "}":
            if stack:
                kind, start, name = stack.pop()
                if kind == "function":
                    found.append((line - start + 1, start, name))
            header_start = i + 1
        elif c == ";" or (c == ":" and text[i - 1] != ":" and text[i + 1:i + 2] != ":" and
                          re.search(r"\b(?:public|private|protected)\s*$", text[header_start:i])):
            header_start = i + 1
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=60)
    ap.add_argument("--top", type=int, default=0, help="also list the N longest")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent
    files = [pathlib.Path(f) for f in args.files] or sorted(
        p for p in (root / "src").rglob("*") if p.suffix in (".cpp", ".h") and "_test" not in p.name)
    rows = []
    for f in files:
        for length, start, name in functions(f):
            shown = f.relative_to(root) if f.is_absolute() and f.is_relative_to(root) else f
            rows.append((length, f"{shown}:{start}", name))
    rows.sort(reverse=True)
    over = [r for r in rows if r[0] > args.limit]
    for length, where, name in rows[:args.top] if args.top else over:
        print(f"{length:5d}  {where}  {name}")
    print(f"{len(rows)} functions read, {len(over)} over {args.limit} lines", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
