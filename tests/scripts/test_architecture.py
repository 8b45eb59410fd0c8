#!/usr/bin/env python3
"""The map of the code stays true: every top-level folder that holds code has its row in
docs/architecture.md's table of folders, and every row names a folder that exists."""

import pathlib
import re
import sys

CODE_SUFFIXES = {".cpp", ".h", ".py", ".txt"}


def folders_with_code(root):
    return {
        folder.name
        for folder in root.iterdir()
        if folder.is_dir()
        and not folder.name.startswith(".")
        and not folder.name.startswith("build")
        and any(path.suffix in CODE_SUFFIXES for path in folder.rglob("*") if path.is_file())
    }


def folders_in_table(page):
    return set(re.findall(r"^\| `([a-z_-]+)/` \|", page, re.MULTILINE))


def main():
    root = pathlib.Path(sys.argv[1])
    page = (root / "docs" / "architecture.md").read_text(encoding="utf-8")
    code = folders_with_code(root)
    rows = folders_in_table(page)
    missing = sorted(code - rows)
    stale = sorted(rows - {p.name for p in root.iterdir() if p.is_dir()})
    for folder in missing:
        print(f"docs/architecture.md has no row for {folder}/")
    for folder in stale:
        print(f"docs/architecture.md has a row for {folder}/, which does not exist")
    return 1 if missing or stale else 0


if __name__ == "__main__":
    sys.exit(main())
