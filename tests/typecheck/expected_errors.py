"""Compares a type checker's report (standard input) on SOURCE with the
errors SOURCE expects: each line that ends in an expect comment (see
misuses.py) must be reported, and no other line, of SOURCE or of another
file, may be. mypy's report (the default) must give each line a message that
contains the comment's text; pyright's (`--pyright`, its --outputjson
report), whose messages are its own, only an error. Exits non-zero, naming
each difference, when they disagree."""

import json
import re
import sys
from pathlib import Path

pyright = "--pyright" in sys.argv[1:]
source = Path(next(arg for arg in sys.argv[1:] if arg != "--pyright"))
checker = "pyright" if pyright else "mypy"
expected = {number: match.group(1).strip()
            for number, line in enumerate(source.read_text().splitlines(), start=1)
            if (match := re.search(r"\s#\s*expect:\s*(.+)$", line))}
reported: dict[int, list[str]] = {}
problems = []
if pyright:
    errors = [(d["file"], d["range"]["start"]["line"] + 1, d["message"])
              for d in json.load(sys.stdin)["generalDiagnostics"] if d["severity"] == "error"]
else:
    # mypy names the file relative to where it runs.
    errors = [(m.group(1), int(m.group(2)), m.group(3)) for line in sys.stdin
              if (m := re.match(r"^(.+?):(\d+): error: (.*)$", line.rstrip("\n")))]
for file, number, message in errors:
    if Path(file).resolve() == source.resolve():
        reported.setdefault(number, []).append(message)
    else:
        problems.append(f"an error outside {source.name}: {file}:{number}: {message}")
for number, text in sorted(expected.items()):
    messages = reported.get(number, [])
    if not messages or not pyright and not any(text in message for message in messages):
        problems.append(f"{source.name}:{number}: expected an error containing {text!r}, got {messages}")
for number, messages in sorted(reported.items()):
    if number not in expected:
        problems.append(f"{source.name}:{number}: unexpected error {messages}")
for problem in problems:
    print("check-wheel:", problem, file=sys.stderr)
if not problems:
    print(f"check-wheel: {checker} reports each of the {len(expected)} misuses in {source.name}")
sys.exit(1 if problems else 0)
