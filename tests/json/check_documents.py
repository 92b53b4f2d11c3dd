#!/usr/bin/env python3
"""Validates the --json documents and --progress=json lines that the unit
tests kept against docs/update.schema.json, with the python3-jsonschema
validator (independent of the program's own JSON code).

Usage: check_documents.py SCHEMA DIRECTORY

DIRECTORY holds NAME.doc.json files (one document each) and
NAME.progress.jsonl files (one progress line per line). Fails when a file
does not validate, or when there is no document at all (then the tests did
not keep any, and nothing would have been checked).
"""
import json
import pathlib
import sys

import jsonschema


def validator(schema, ref=None):
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    if ref is not None:
        schema = {"$schema": schema["$schema"], "$ref": ref, "$defs": schema["$defs"]}
    return cls(schema)


def errors_of(check, value, where):
    return [f"{where}: {e.message} (at {'/'.join(map(str, e.absolute_path)) or 'the top'})"
            for e in check.iter_errors(value)]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: check_documents.py SCHEMA DIRECTORY")
    schema = json.loads(pathlib.Path(sys.argv[1]).read_text())
    docs = validator(schema)
    lines = validator(schema, "#/$defs/progress_line")
    directory = pathlib.Path(sys.argv[2])
    problems = []
    n_docs = n_lines = 0
    for path in sorted(directory.glob("*.doc.json")):
        n_docs += 1
        problems += errors_of(docs, json.loads(path.read_text(encoding="utf-8")), path.name)
    for path in sorted(directory.glob("*.progress.jsonl")):
        for number, text in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            n_lines += 1
            problems += errors_of(lines, json.loads(text), f"{path.name}:{number}")
    for p in problems:
        print(p)
    print(f"{n_docs} documents and {n_lines} progress lines checked, {len(problems)} problems")
    if n_docs == 0:
        sys.exit(f"no documents in {directory}: the tests kept none")
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
