#!/usr/bin/python3
"""doc-blocks.py: the shell blocks of the documents, as .ci/fresh-root.sh runs them.

    doc-blocks.py check DOC...          every block of every DOC classified; exit 1 on a bad marker
    doc-blocks.py plan DOC OUTDIR       OUTDIR/N.sh for each block to run, in order, with
                                        OUTDIR/N.what (how it is checked), OUTDIR/N.want (the output
                                        the document shows) and OUTDIR/N.where (DOC:LINE)
    doc-blocks.py compare N.what N.want GOT...
                                        exit 1, with a diff, when what ran differs from the document

The conventions (docs/testing.md, "Commands in the documents"):
- A shell block is an indented code block, or a fenced one with no language or sh, bash,
  shell or console. Each line is a command (a line ending in a backslash goes on); they run in
  order in one shell per document, which keeps the working folder and the exported variables
  from one block to the next, each command's exit status checked.
- A block whose first line starts with "$ " is a transcript: each "$ " line is a command, the
  lines after it what it prints (standard output and error together), compared line by line;
  a line "..." stands for any number of lines. Its commands may fail: their output is checked.
- A marker, an HTML comment on the last non-blank line before a block, changes what is done:
    <!-- not run: REASON -->         not run here (a real reader, real Windows), with why
    <!-- run by .ci/run: STEP -->     a step of .ci/run runs it in the same form (STEP: its name)
    <!-- run as: COMMAND; REASON -->  runs COMMAND, the block's one command with more words
    <!-- output -->                   the block is what the run block before it printed on
                                      standard output, all of it
    <!-- output ends -->              ... the last lines of what it printed
  A ```text block is output: it needs one of the markers.
"""
import difflib
import os
import re
import shlex
import sys

SHELL_LANGS = {"", "sh", "bash", "shell", "console"}
MARKER = re.compile(r"^\s*<!--\s*(.*?)\s*-->\s*$")


class DocError(Exception):
    pass


def blocks(path):
    """(line number, kind, language, lines, marker) for every code block of PATH."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    last_text = None  # the last non-blank line outside code: (index, text)
    content_indent = 0
    i = 0
    blank_before = True
    while i < len(lines):
        line = lines[i]
        stripped = line.lstrip(" ")
        indent = len(line) - len(stripped)
        fence = re.match(r"^(`{3,})\s*([\w+-]*)", stripped)
        if fence:
            ticks, lang = fence.group(1), fence.group(2)
            body = []
            j = i + 1
            while j < len(lines) and not lines[j].lstrip(" ").startswith(ticks):
                body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
                j += 1
            if j == len(lines):
                raise DocError(f"{path}:{i + 1}: a fenced block that does not end")
            found.append((i + 1, "fenced", lang, body, marker_of(last_text)))
            last_text = (j, "```")
            i = j + 1
            blank_before = False
            continue
        if stripped == "":
            blank_before = True
            i += 1
            continue
        if blank_before and indent >= content_indent + 4:
            base = indent
            body = []
            j = i
            while j < len(lines) and (lines[j].strip() == "" or
                                      len(lines[j]) - len(lines[j].lstrip(" ")) >= base):
                body.append(lines[j][base:])
                j += 1
            while body and body[-1].strip() == "":
                body.pop()
                j -= 1
            found.append((i + 1, "indented", "", body, marker_of(last_text)))
            last_text = (j - 1, "    ")
            i = j
            blank_before = False
            continue
        item = re.match(r"^(\s*)([-*+]|\d+\.)\s+", line)
        content_indent = len(item.group(0)) if item else indent
        last_text = (i, line)
        blank_before = False
        i += 1
    return found


def marker_of(last_text):
    if last_text is None:
        return None
    m = MARKER.match(last_text[1])
    return m.group(1) if m else None


def commands_of(body):
    """The block's commands: lines joined where one ends in a backslash."""
    out, cur = [], ""
    for line in body:
        if line.strip() == "" and not cur:
            continue
        cur += line
        if cur.endswith("\\"):
            cur = cur[:-1] + "\n"
            continue
        out.append(cur)
        cur = ""
    if cur:
        out.append(cur)
    return out


def ci_steps():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "run"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^steps=\(([^)]*)\)", text, re.M)
    if not m:
        raise DocError(".ci/run: no steps=(...) list")
    return m.group(1).split()


def classify(path):
    """The document's blocks as (where, what, commands, want, reason)."""
    steps = ci_steps()
    out = []
    for line, style, lang, body, marker in blocks(path):
        where = f"{path}:{line}"
        if style == "fenced" and lang not in SHELL_LANGS and lang != "text":
            continue  # C, CMake, JSON, Python, ...: not commands
        text = lang == "text"
        m = marker or ""
        if m.startswith("not run:"):
            reason = m[len("not run:"):].strip()
            if not reason:
                raise DocError(f"{where}: 'not run' needs its reason beside it")
            out.append((where, "skip", [], [], reason))
            continue
        if m.startswith("run by .ci/run"):
            step = m[len("run by .ci/run"):].lstrip(":").strip()
            if step and step.split()[0] not in steps + ["all"]:
                raise DocError(f"{where}: .ci/run has no step '{step.split()[0]}' (its steps: {' '.join(steps)})")
            out.append((where, "skip", [], [], "run by .ci/run" + (f" ({step})" if step else "")))
            continue
        if m in ("output", "output ends"):
            if not out or out[-1][1] != "run":
                raise DocError(f"{where}: an output block must follow a block that runs")
            out.append((where, "tail" if m == "output ends" else "stdout", [], body, ""))
            continue
        if text:
            raise DocError(f"{where}: an output block no check compares: mark it "
                           "(<!-- output -->, <!-- run by .ci/run: STEP -->, <!-- not run: REASON -->)")
        if m.startswith("run as:"):
            rest = m[len("run as:"):].strip()
            command, _, reason = rest.partition(";")
            cmds = commands_of(body)
            if len(cmds) != 1 or not command.strip().startswith(cmds[0] + " ") or not reason.strip():
                raise DocError(f"{where}: 'run as: COMMAND; REASON' takes the block's one command "
                               "with more words, and a reason")
            out.append((where, "run", [command.strip()], [], reason.strip()))
            continue
        if m:
            raise DocError(f"{where}: unknown marker <!-- {m} -->")
        if body and body[0].startswith("$ "):
            pairs = []
            for b in body:
                if b.startswith("$ "):
                    pairs.append((b[2:], []))
                elif not pairs:
                    raise DocError(f"{where}: output before the first command")
                else:
                    pairs[-1][1].append(b)
            for _, said in pairs:  # a blank line before the next command is layout
                while said and said[-1].strip() == "":
                    said.pop()
            out.append((where, "transcript", [p[0] for p in pairs], [p[1] for p in pairs], ""))
            continue
        out.append((where, "run", commands_of(body), [], ""))
    return out


def plan(path, outdir):
    os.makedirs(outdir, exist_ok=True)
    n = 0
    for where, what, cmds, want, reason in classify(path):
        n += 1
        base = os.path.join(outdir, f"{n:03d}")
        with open(base + ".where", "w") as f:
            f.write(where + "\n")
        with open(base + ".what", "w") as f:
            f.write(what + (" " + reason if reason else "") + "\n")
        if what in ("stdout", "tail"):
            with open(base + ".want", "w") as f:
                f.write("\n".join(want) + "\n")
            continue
        if what == "skip":
            continue
        # Runs in the root's clone, in one shell per document: the folder and the
        # exported variables carry over from the block before.
        s = ["state=/root/doc-run", 'cd "$(cat $state/cwd)" || exit 1',
             '[ -f $state/env ] && . $state/env']
        for k, c in enumerate(cmds):
            q = shlex.quote(c)
            if what == "transcript":
                s.append(f"eval {q} >$state/{n:03d}.{k}.got 2>&1 </dev/null")
            else:
                s.append(f"eval {q}")
                s.append("status=$?")
                s.append(f'if [ $status -ne 0 ]; then echo "doc-run: exit $status: "{q} >&2; exit $status; fi')
        s.append("export -p | grep -v -e '^declare -x \\(OLDPWD\\|PWD\\|SHLVL\\|_\\)=' >$state/env")
        s.append("pwd >$state/cwd")
        with open(base + ".sh", "w") as f:
            f.write("\n".join(s) + "\n")
        if what == "transcript":
            for k, w in enumerate(want):
                with open(f"{base}.{k}.want", "w") as f:
                    f.write("\n".join(w) + ("\n" if w else ""))
                with open(f"{base}.{k}.cmd", "w") as f:
                    f.write(cmds[k] + "\n")
    return n


def matches(want, got):
    """want's lines against got's; a line '...' stands for any number of lines."""
    want = [w.rstrip() for w in want]
    got = [g.rstrip() for g in got]

    def at(i, j):
        if i == len(want):
            return j == len(got)
        if want[i].strip() == "...":
            return any(at(i + 1, k) for k in range(j, len(got) + 1))
        return j < len(got) and want[i] == got[j] and at(i + 1, j + 1)

    return at(0, 0)


def compare(what, want_file, got_file, label):
    with open(want_file, encoding="utf-8", errors="replace") as f:
        want = f.read().split("\n")
    with open(got_file, encoding="utf-8", errors="replace") as f:
        got = f.read().replace("\r", "").split("\n")
    if want and want[-1] == "":
        want.pop()
    if got and got[-1] == "":
        got.pop()
    if what == "tail":
        got = got[-len(want):] if want else []
    if matches(want, got):
        return True
    sys.stderr.write(f"{label}: the output differs from the document's (- document, + printed)\n")
    sys.stderr.writelines(l + "\n" for l in difflib.unified_diff(want, got, "document", "printed", lineterm=""))
    return False


def main(argv):
    try:
        if argv[:1] == ["check"]:
            for d in argv[1:]:
                for where, what, cmds, want, reason in classify(d):
                    print(f"{where}: {what}{' (' + reason + ')' if reason else ''}")
            return 0
        if argv[:1] == ["plan"] and len(argv) == 3:
            print(plan(argv[1], argv[2]))
            return 0
        if argv[:1] == ["compare"] and len(argv) == 5:
            return 0 if compare(argv[1], argv[2], argv[3], argv[4]) else 1
    except DocError as e:
        sys.stderr.write(f"doc-blocks: {e}\n")
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
