#!/usr/bin/env python3
"""Reads generated PELTO objects with Python's own TOML reader and checks that
each body gives the same values as the record's JSON form.

Usage: toml_crosscheck.py <generator program> [records per type]
"""
import json
import pathlib
import subprocess
import sys
import tempfile
import tomllib


def main() -> int:
    generator = sys.argv[1]
    count = sys.argv[2] if len(sys.argv) > 2 else "500"
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([generator, tmp, count], check=True)
        for pelto_path in sorted(pathlib.Path(tmp).glob("*.pelto")):
            raw = pelto_path.read_bytes()
            if not raw.startswith(b"O:\n"):
                print(f"{pelto_path.name}: no O: line", file=sys.stderr)
                failures += 1
                continue
            body = raw[3:].decode("utf-8")
            expected = json.loads(pelto_path.with_suffix(".json").read_text(encoding="utf-8"))
            try:
                got = tomllib.loads(body)
            except tomllib.TOMLDecodeError as err:
                print(f"{pelto_path.name}: {err}\n{body}", file=sys.stderr)
                failures += 1
                continue
            if got != expected:
                print(f"{pelto_path.name}: values differ\nTOML: {got!r}\nJSON: {expected!r}", file=sys.stderr)
                failures += 1
            checked += 1
    print(f"checked {checked} objects, {failures} failures")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
