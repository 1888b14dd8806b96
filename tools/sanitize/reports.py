#!/usr/bin/env python3
"""Judges the reports of a checking run: the sanitizer logs (ASan, LSan, UBSan) or the Valgrind
XML files that every process of a test run wrote.

The processes hold the interpreter and what it loads (CPython, the Rust and OpenSSL code of the
`cryptography` package, our module), and there are the tools the suite starts. A report is
"ours" when one of its stacks (where it happened, where the memory was allocated or freed, where
an uninitialised value came from) has a frame of ours, as given by --ours: substrings of a
frame's function, source file or object path. The rules:

- Ours, of any kind: fails the run.
- A sanitizer error (not a leak) anywhere: fails the run. It has stopped its process already,
  and a bad access seen in foreign code can still be ours (an object we released once too often
  is freed by us and then read by the interpreter).
- A Valgrind fatal signal (an illegal instruction, say) anywhere: fails the run.
- A Valgrind bad access (invalid read, write or free) in foreign code: fails the run, for the
  same reason, unless KNOWN_FOREIGN names it as a false positive.
- A leak in foreign code: not judged. The interpreter and the Rust code of `cryptography`
  leave blocks behind at exit by design (type objects made once per process).
- Valgrind's uninitialised-value errors in foreign code: not judged. CPython 3.11 reads the
  unset digit of a new zero int and Memcheck then follows the taint through every later use of
  the shared zero object, in the interpreter loop and the collector; the origin stacks show it.
  Uninitialised bytes made by our code are still caught: their origin is ours.

Prints the full text of every failing report and one summary line; exits 1 if any report
fails the run.
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# How much to show: enough of a report for the stack into our code, and enough reports to see
# what is wrong without burying the summary (one fault met on every call makes hundreds).
SHOWN_LINES = 60
SHOWN_REPORTS = 10

SANITIZER_ERROR = re.compile(r"^==\d+==ERROR: (\w+Sanitizer): (.*)$")
UBSAN_ERROR = re.compile(r"^(.*): runtime error: (.*)$")
LEAK_RECORD = re.compile(r"^(Direct|Indirect) leak of \d+ byte\(s\) in \d+ object\(s\)")
FRAME = re.compile(r"^\s+#\d+ ")

# Valgrind reports in foreign code known to be false, as (kind, pattern of the innermost
# function, why).
KNOWN_FOREIGN = [
    (
        "InvalidRead",
        re.compile(r"^__\w+_(sse2|sse4_\d|ssse3|avx2|avx2_movbe|evex|evex_movbe|avx512\w*)$"),
        "the C library's vector string functions read whole aligned words past the end of a "
        "block, never across a page; Memcheck replaces most of them but not every variant",
    ),
]

UNINIT_KINDS = ("UninitCondition", "UninitValue")
BAD_ACCESS_KINDS = (
    "InvalidRead",
    "InvalidWrite",
    "InvalidFree",
    "MismatchedFree",
    "InvalidJump",
    "InvalidMemPool",
    "Overlap",
    "SyscallParam",
)


class Report:
    def __init__(self, source, kind, title, lines, ours, innermost=""):
        self.source, self.kind, self.title, self.lines = source, kind, title, lines
        self.ours, self.innermost = ours, innermost

    def show(self):
        where = "in our code" if self.ours else "outside our code"
        print("--- {} ({}), {}".format(self.title, where, self.source))
        for line in self.lines[:SHOWN_LINES]:
            print("    " + line)
        if len(self.lines) > SHOWN_LINES:
            print("    ... ({} more lines in {})".format(len(self.lines) - SHOWN_LINES, self.source))


def is_ours(texts, patterns):
    return any(pattern in text for text in texts for pattern in patterns)


def sanitizer_reports(path, patterns):
    """The reports of one sanitizer log (or of captured output holding reports): errors whole,
    leak reports split into their records."""
    with open(path, errors="replace") as handle:
        lines = handle.read().splitlines()
    source = os.path.basename(path)
    reports = []
    current = None  # [kind, title, lines]

    def close():
        if current is not None:
            kind, title, body = current
            frames = [line for line in body if FRAME.match(line)]
            # A UBSan report names its source location on its first line, frames or not.
            reports.append(Report(source, kind, title, body, is_ours(frames + [title], patterns)))

    for line in lines:
        sanitizer = SANITIZER_ERROR.match(line)
        ubsan = UBSAN_ERROR.match(line)
        leak = LEAK_RECORD.match(line)
        if sanitizer and sanitizer.group(1) == "LeakSanitizer":
            close()
            current = None  # the records follow
        elif sanitizer:
            close()
            current = ["error", "{}: {}".format(sanitizer.group(1), sanitizer.group(2)), [line]]
        elif ubsan:
            close()
            current = ["error", "UBSan: " + ubsan.group(2), [line]]
        elif leak:
            close()
            current = ["leak", leak.group(0), [line]]
        elif line.startswith("SUMMARY: ") and current is not None:
            current[2].append(line)
            close()
            current = None
        elif current is not None and (FRAME.match(line) or current[0] == "error"):
            current[2].append(line)
        elif current is not None and not line.strip():
            # A leak record ends at its blank line; what follows is not part of it.
            close()
            current = None
    close()
    return reports


def read_valgrind_xml(path):
    """The parsed file, or None for one that holds no run: a process forked from the run that
    then started a program Valgrind does not follow leaves only the preamble behind."""
    with open(path, errors="replace") as handle:
        text = handle.read()
    if "<valgrindoutput>" not in text:
        return None
    if "</valgrindoutput>" not in text:
        if "<error>" not in text and "<fatal_signal>" not in text:
            return None
        # Cut short (the process was killed): keep the whole records, close the document.
        ends = [text.rfind(tag) + len(tag) for tag in ("</error>", "</fatal_signal>")]
        text = text[: max(ends)] + "\n</valgrindoutput>\n"
    return ElementTree.fromstring(text)


def frame_texts(stack):
    texts = []
    for frame in stack.findall("frame"):
        for field in ("obj", "fn"):
            if frame.findtext(field):
                texts.append(frame.findtext(field))
        if frame.findtext("file"):
            texts.append(os.path.join(frame.findtext("dir") or "", frame.findtext("file")))
    return texts


def frame_lines(stack):
    lines = []
    for frame in stack.findall("frame"):
        if frame.findtext("file"):
            where = "{}:{}".format(frame.findtext("file"), frame.findtext("line") or "?")
        else:
            where = frame.findtext("obj") or "?"
        lines.append("  {} ({})".format(frame.findtext("fn") or "???", where))
    return lines


def valgrind_reports(path, patterns):
    """The errors, leaks and fatal signals of one Valgrind XML file, and the state and command
    line of its run (None for a file without a run)."""
    document = read_valgrind_xml(path)
    if document is None:
        return [], None
    source = os.path.basename(path)
    reports = []
    for error in document.findall("error"):
        kind = error.findtext("kind") or "?"
        lines = [error.findtext("what") or error.findtext("xwhat/text") or kind]
        texts = []
        stacks = error.findall("stack")
        # In document order: where it happened, then what auxwhat says of the memory (where it
        # was allocated or freed, or where an uninitialised value was made) and that stack.
        for child in error:
            if child.tag == "stack":
                lines += frame_lines(child)
                texts += frame_texts(child)
            elif child.tag == "auxwhat":
                lines.append(child.text or "")
        frames = stacks[0].findall("frame") if stacks else []
        innermost = (frames[0].findtext("fn") or "") if frames else ""
        title = "{}: {}".format(kind, lines[0])
        reports.append(
            Report(source, kind, title, lines, is_ours(texts, patterns), innermost)
        )
    for signal in document.findall("fatal_signal"):
        name = signal.findtext("signame") or "?"
        lines = ["fatal signal " + name]
        texts = []
        for stack in signal.findall("stack"):
            lines += frame_lines(stack)
            texts += frame_texts(stack)
        reports.append(
            Report(source, "FatalSignal", "fatal signal " + name, lines, is_ours(texts, patterns))
        )
    statuses = document.findall("status")
    state = statuses[-1].findtext("state") if statuses else None
    command = " ".join(arg.text or "" for arg in document.findall("args/argv/arg"))
    return reports, (state, command)


def known_foreign(report):
    for kind, innermost, why in KNOWN_FOREIGN:
        if report.kind == kind and innermost.match(report.innermost):
            return why
    return None


def judge_sanitizer(report):
    """'fail' or the reason it is not judged."""
    if report.kind == "error" or report.ours:
        return "fail"
    return "leak outside our code"


def judge_valgrind(report):
    if report.ours or report.kind == "FatalSignal":
        return "fail"
    if report.kind.startswith("Leak_"):
        return "leak outside our code"
    if report.kind in UNINIT_KINDS:
        return "uninitialised value outside our code"
    why = known_foreign(report)
    if why is not None:
        return "known false positive: " + why
    return "fail"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("format", choices=["sanitizer", "valgrind"])
    parser.add_argument("directory", help="the folder the run wrote its reports into")
    parser.add_argument(
        "--ours", action="append", required=True, help="a substring that marks a frame as ours"
    )
    parser.add_argument(
        "--expect-run",
        help="valgrind: a substring of the command line of a run that must have finished",
    )
    parser.add_argument(
        "--show-all", action="store_true", help="print the reports that are not judged too"
    )
    args = parser.parse_args()

    reports, runs = [], []
    for name in sorted(os.listdir(args.directory)):
        path = os.path.join(args.directory, name)
        if args.format == "sanitizer":
            reports += sanitizer_reports(path, args.ours)
            continue
        try:
            found, run = valgrind_reports(path, args.ours)
        except ElementTree.ParseError as error:
            print("{}: unreadable Valgrind report ({})".format(name, error))
            return 1
        reports += found
        if run is not None:
            runs.append(run)

    judge = judge_sanitizer if args.format == "sanitizer" else judge_valgrind
    failing, not_judged = [], {}
    for report in reports:
        verdict = judge(report)
        if verdict == "fail":
            failing.append(report)
        else:
            not_judged.setdefault(verdict, []).append(report)

    for report in failing[:SHOWN_REPORTS]:
        report.show()
    if len(failing) > SHOWN_REPORTS:
        counts = {}
        for report in failing[SHOWN_REPORTS:]:
            counts[report.title] = counts.get(report.title, 0) + 1
        print("... and {} more failing reports:".format(len(failing) - SHOWN_REPORTS))
        for title, count in sorted(counts.items(), key=lambda item: -item[1]):
            print("    {} x {}".format(count, title))
    if args.show_all:
        for group in not_judged.values():
            for report in group:
                report.show()
    print(
        "{} reports: {} failing the run ({} with a frame of ours); not judged: {}".format(
            args.format,
            len(failing),
            sum(1 for r in failing if r.ours),
            ", ".join("{} {}".format(len(g), why.split(":")[0]) for why, g in not_judged.items())
            or "none",
        )
    )
    status = 1 if failing else 0
    if args.format == "valgrind":
        signals = sum(1 for r in reports if r.kind == "FatalSignal")
        print(
            "valgrind: {} process(es) ran under Memcheck, {} ended by a fatal signal".format(
                len(runs), signals
            )
        )
        if args.expect_run and not any(
            state == "FINISHED" and args.expect_run in command for state, command in runs
        ):
            print("valgrind: no finished run of '{}' among the reports".format(args.expect_run))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
