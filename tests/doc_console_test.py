"""The console blocks of README.md and doc/velto.md print what they show.

Each ```console block is a run of lines: "$ COMMAND" and the lines that
COMMAND prints (standard output, then standard error). The blocks of one
document run in order in one scratch folder, so a later block may use the
files an earlier one wrote; `velto` and `build/release/tools/velto` name the
built program. A block whose commands are not all velto's (a Python run, a
consumer program) is left to the tests of those. The rate of a batch's
summary ("411.0 frames/s") is the one figure that changes from run to run and
is not compared.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

RATE = re.compile(r"\d+(\.\d+)? frames/s")


def blocks(text: str) -> list[list[str]]:
    return [body.splitlines() for body in re.findall(r"```console\n(.*?)```", text, flags=re.S)]


def ours(command: str) -> bool:
    return command.startswith(("velto ", "build/release/tools/velto ", "echo $?"))


def commands(block: list[str]) -> list[tuple[str, list[str]]]:
    runs: list[tuple[str, list[str]]] = []
    for line in block:
        if line.startswith("$ "):
            runs.append((line[2:], []))
        elif runs:
            runs[-1][1].append(line)
    return runs


def normal(lines: list[str]) -> list[str]:
    # Debug builds of the library announce their loading on standard error.
    return [RATE.sub("N frames/s", line.rstrip()) for line in lines if "VELTOBUFFER.DLL" not in line]


def check(document: Path, velto: str) -> list[str]:
    failures = []
    found = blocks(document.read_text())
    if not found:
        return [f"{document}: no console block"]
    with tempfile.TemporaryDirectory(prefix="velto-doc-") as folder:
        env = dict(os.environ, LC_ALL="C")
        prelude = f'velto() {{ "{velto}" "$@"; }}\n'
        status = 0
        checked = 0
        for block in found:
            runs = commands(block)
            if not runs or not all(ours(command) for command, _ in runs):
                continue
            for command, shown in runs:
                line = command.replace("build/release/tools/velto", "velto")
                script = prelude + f"(exit {status})\n" + line + "\n"
                done = subprocess.run(["bash", "-c", script], cwd=folder, env=env, capture_output=True, text=True)
                if not line.startswith("echo $?"):
                    status = done.returncode
                checked += 1
                printed = normal((done.stdout + done.stderr).splitlines())
                if printed != normal(shown):
                    failures.append(
                        f"{document.name}: $ {command}\n--- shown\n" + "\n".join(normal(shown)) +
                        "\n--- printed\n" + "\n".join(printed))
    # A document whose blocks all fell through the filter would pass without
    # checking anything.
    assert checked > 0, f"{document}: no velto command of its console blocks was run"
    return failures


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--velto", required=True)
    parser.add_argument("documents", nargs="+", type=Path)
    args = parser.parse_args()
    failures = []
    for document in args.documents:
        failures += check(document, args.velto)
    for failure in failures:
        print(failure + "\n", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
