#!/usr/bin/env python3
"""Keeps the qxctl output shown in docs/scenarios.md true.

Every ```console block of the document holds commands, each a line
"$ qxctl ARGS" followed by what qxctl prints (standard output and standard
error together), and "[exit N]" when it exits with N other than 0. This
script runs each command from the repository's top directory and compares.

    scripts/scenario-docs.py --qxctl build/default/tools/qxctl/qxctl           # check
    scripts/scenario-docs.py --qxctl build/default/tools/qxctl/qxctl --update  # rewrite the output

The commands run in a fixed environment (80 columns, UTC, the C locale, no
QUORIX_SIM_SCENARIO, a throw-away system directory), so what they print
depends on the scenario and qxctl alone.
"""

from __future__ import annotations

import argparse
import difflib
import os
import re
import shlex
import subprocess
import sys
import tempfile
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "docs", "scenarios.md")
PROMPT = "$ qxctl "
FENCE = re.compile(r"^```console\n(.*?)^```\n", re.S | re.M)
EXIT = re.compile(r"^\[exit (\d+)\]$")


@dataclass
class Shown:
    line: int          # of the command, 1-based, in the document
    command: str       # what follows "$ qxctl "
    output: str        # as the document shows it, one "\n" after each line
    status: int


def parse(text: str) -> list[Shown]:
    shown = []
    for block in FENCE.finditer(text):
        first = text.count("\n", 0, block.start(1)) + 1
        current = None
        for i, line in enumerate(block.group(1).splitlines()):
            if line.startswith(PROMPT):
                current = Shown(first + i, line[len(PROMPT):], "", 0)
                shown.append(current)
            elif current is None:
                raise SystemExit("%s:%d: a console block starts with something other than %r"
                                 % (DOC, first + i, PROMPT))
            elif EXIT.match(line):
                current.status = int(EXIT.match(line).group(1))
            else:
                current.output += line + "\n"
    return shown


def run(qxctl: str, command: str, system_dir: str) -> tuple[str, int]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORIX_")}
    env.update(COLUMNS="80", TZ="UTC", LC_ALL="C", QUORIX_SYSTEM_DIR=system_dir)
    p = subprocess.run([qxctl] + shlex.split(command), cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return p.stdout, p.returncode


def render(command: str, output: str, status: int) -> str:
    if output and not output.endswith("\n"):
        output += "\n"
    return PROMPT + command + "\n" + output + ("[exit %d]\n" % status if status else "")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--qxctl", required=True, help="the qxctl to run")
    ap.add_argument("--doc", default=DOC, help="the document (docs/scenarios.md)")
    ap.add_argument("--update", action="store_true", help="rewrite the shown output with what qxctl prints")
    a = ap.parse_args()
    qxctl = os.path.abspath(a.qxctl)
    with open(a.doc, encoding="utf-8") as f:
        text = f.read()
    shown = parse(text)
    if not shown:
        print("%s: no console blocks" % a.doc, file=sys.stderr)
        return 1
    wrong = 0
    with tempfile.TemporaryDirectory() as system_dir:
        results = []
        for s in shown:
            out, status = run(qxctl, s.command, system_dir)
            results.append((out, status))
            want, got = render(s.command, s.output, s.status), render(s.command, out, status)
            if want != got:
                wrong += 1
                if not a.update:
                    sys.stdout.writelines(difflib.unified_diff(
                        want.splitlines(True), got.splitlines(True),
                        "%s:%d (shown)" % (a.doc, s.line), "qxctl %s (printed)" % s.command))
    if a.update:
        printed = iter(results)  # in document order, as the blocks are visited

        def block(m: re.Match) -> str:
            body = "".join(render(s.command, *next(printed)) for s in parse(m.group(0)))
            return "```console\n" + body + "```\n"
        new = FENCE.sub(block, text)
        if new != text:
            with open(a.doc, "w", encoding="utf-8") as f:
                f.write(new)
        print("%s: %d of %d commands updated" % (a.doc, wrong, len(shown)))
        return 0
    print("%s: %d commands, %d differ from what qxctl prints" % (a.doc, len(shown), wrong))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
