"""Compares mypy's report (standard input) on SOURCE with the errors SOURCE
expects: each line that ends in an expect comment (see misuses.py) must be
reported with a message that contains the comment's text, and no other line,
of SOURCE or of another file, may be reported. Exits non-zero, naming each
difference, when they disagree."""

import re
import sys
from pathlib import Path

source = Path(sys.argv[1])
expected = {number: match.group(1).strip()
            for number, line in enumerate(source.read_text().splitlines(), start=1)
            if (match := re.search(r"\s#\s*expect:\s*(.+)$", line))}
reported: dict[int, list[str]] = {}
problems = []
for line in sys.stdin:
    # mypy names the file relative to where it runs.
    match = re.match(r"^(.+?):(\d+): error: (.*)$", line.rstrip("\n"))
    if not match:
        continue
    if Path(match.group(1)).resolve() == source.resolve():
        reported.setdefault(int(match.group(2)), []).append(match.group(3))
    else:
        problems.append(f"an error outside {source.name}: {line.strip()}")
for number, text in sorted(expected.items()):
    messages = reported.get(number, [])
    if not any(text in message for message in messages):
        problems.append(f"{source.name}:{number}: expected an error containing {text!r}, got {messages}")
for number, messages in sorted(reported.items()):
    if number not in expected:
        problems.append(f"{source.name}:{number}: unexpected error {messages}")
for problem in problems:
    print("check-wheel:", problem, file=sys.stderr)
if not problems:
    print(f"check-wheel: mypy reports each of the {len(expected)} misuses in {source.name}")
sys.exit(1 if problems else 0)
