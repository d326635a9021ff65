#!/usr/bin/python3
"""Checks each line of a zntest report file against the records' JSON Schema.

Usage: validate_records.py SCHEMA REPORT
Prints one line for each line of REPORT that is not a valid record and ends with
status 1; status 0 when every line is one (and there is at least one line).
"""
import json
import sys

import jsonschema


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    count = 0
    shown = 10  # the first few problems; the rest are counted
    with open(sys.argv[2], "rb") as f:
        for number, raw in enumerate(f, 1):
            count += 1
            try:
                record = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, json.JSONDecodeError) as e:
                if bad < shown:
                    print(f"line {number}: not a JSON object: {e}")
                bad += 1
                continue
            for error in validator.iter_errors(record):
                path = "/".join(str(p) for p in error.absolute_path)
                if bad < shown:
                    print(f"line {number}: {path or '(record)'}: {error.message}")
                bad += 1
    if bad > shown:
        print(f"... {bad - shown} more problems")
    if count == 0:
        print("no records")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
