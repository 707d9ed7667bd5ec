#!/usr/bin/env python3
"""Re-records the reference streams of the terminal engine's check against tmux.

Each stream is the output of a real program run in a pseudo-terminal of a
fixed size, saved byte for byte to tests/terminal/reference/<name>.bytes; the
list of streams with their sizes goes to tests/terminal/reference/streams.txt.
The programs see TERM=xterm-256color, LANG=C.UTF-8 and a scratch home, so no
user configuration leaks in. Interactive programs are driven by keys sent once
their output has gone quiet; most recordings stop before the program quits
(the screen of interest is the one it draws), the others run to the end.

Needs bash, vim, less, man, top, git, diff and grep. Usage:
    tools/record_reference_streams.py [NAME...]
"""

import fcntl
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "terminal", "reference")

QUIET = 0.6       # seconds without output that count as "drawn"
DEADLINE = 20.0   # longest a single wait may take


class Pty:
    def __init__(self, argv, cols, rows, env, cwd):
        self.master, slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     cwd=cwd, start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.out = bytearray()
        self.eof = False

    def pump(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.out += data
        return True

    def settle(self):
        """Reads until the program has been quiet for QUIET seconds."""
        end = time.monotonic() + DEADLINE
        while not self.eof and time.monotonic() < end:
            if not self.pump(QUIET):
                break

    def to_exit(self):
        end = time.monotonic() + DEADLINE
        while not self.eof and time.monotonic() < end:
            self.pump(0.2)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def send(self, keys):
        os.write(self.master, keys)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def prepare(work):
    """Files and a git repository the programs show; fixed contents and dates."""
    write(os.path.join(work, "sample.c"),
          "#include <stdio.h>\n\n/* Counts the lines of its input. */\n"
          "int main(int argc, char **argv) {\n  int c, n = 0;\n"
          "  while ((c = getchar()) != EOF)\n    if (c == '\\n') ++n;\n"
          "  printf(\"%d lines\\n\", n);  // \"quoted\" text\n  return argc > 1 ? 1 : 0;\n}\n")
    lines = [f"line {i:3d}: the quick brown fox jumps over the lazy dog" + (" and keeps running far past the right edge of the window" if i % 7 == 0 else "")
             for i in range(1, 121)]
    lines[40] = "line  41: a pattern to find, PATTERN in capitals and pattern again"
    write(os.path.join(work, "sample.txt"), "\n".join(lines) + "\n")
    write(os.path.join(work, "utf8.txt"),
          "ASCII, then wide: 漢字かなカナ 한국어 ＦＵＬＬ\n"
          "combining: e\u0301 a\u0308 n\u0303 o\u0302\u0323 Z\u0335\u0321\u0327\n"
          "emoji: \U0001F600 \U0001F44D\U0001F3FD \u2764\uFE0F \U0001F468\u200D\U0001F469\u200D\U0001F467 \u231A\n"
          "box: \u250C\u2500\u2500\u252C\u2500\u2500\u2510 \u2502ab\u2502cd\u2502 \u2514\u2500\u2500\u2534\u2500\u2500\u2518\n"
          "greek \u03B1\u03B2\u03B3, cyrillic \u0436\u0449, symbols \u00A9 \u00AE \u2122 \u00B0 \u20AC\n"
          "wide at the edge: 0123456789012345678901234567890123456789漢字\n"
          "tabs:\ta\tbb\tccc\n")
    write(os.path.join(work, "old.txt"), "".join(f"row {i}\n" for i in range(1, 16)))
    write(os.path.join(work, "new.txt"),
          "".join(f"row {i}\n" if i % 5 else f"row {i} changed\n" for i in range(1, 16)) + "row 16 added\n")
    os.makedirs(os.path.join(work, "dir", "sub"))
    for name, mode in (("run.sh", 0o755), ("notes.txt", 0o644), ("archive.tar.gz", 0o644)):
        p = os.path.join(work, "dir", name)
        write(p, "x\n")
        os.chmod(p, mode)
    os.symlink("notes.txt", os.path.join(work, "dir", "link"))
    for p in ["dir", "dir/sub", "dir/run.sh", "dir/notes.txt", "dir/archive.tar.gz"]:
        os.utime(os.path.join(work, p), (1700000000, 1700000000))

    repo = os.path.join(work, "repo")
    os.makedirs(repo)
    genv = dict(os.environ, GIT_AUTHOR_NAME="A U Thor", GIT_AUTHOR_EMAIL="a@example.com",
                GIT_COMMITTER_NAME="A U Thor", GIT_COMMITTER_EMAIL="a@example.com",
                GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")

    def git(*args, n=[0]):
        n[0] += 1
        env = dict(genv, GIT_AUTHOR_DATE=f"{1700000000 + n[0] * 3600} +0000",
                   GIT_COMMITTER_DATE=f"{1700000000 + n[0] * 3600} +0000")
        subprocess.run(["git", *args], cwd=repo, env=env, check=True, capture_output=True)

    git("init", "-q", "-b", "main")
    for i in range(3):
        write(os.path.join(repo, "f.txt"), f"{i}\n")
        git("add", ".")
        git("commit", "-q", "-m", f"main commit {i}")
    git("checkout", "-q", "-b", "topic")
    for i in range(3):
        write(os.path.join(repo, "t.txt"), f"{i}\n")
        git("add", ".")
        git("commit", "-q", "-m", f"topic work {i}")
    git("checkout", "-q", "main")
    write(os.path.join(repo, "g.txt"), "g\n")
    git("add", ".")
    git("commit", "-q", "-m", "main moves on")
    git("merge", "-q", "--no-ff", "-m", "Merge branch 'topic'", "topic")
    git("tag", "v1.0")
    write(os.path.join(repo, "h.txt"), "h\n")
    git("add", ".")
    git("commit", "-q", "-m", "after the merge")
    return genv


VIM = ["vim", "-u", "NONE", "-N", "-i", "NONE", "-n", "--noplugin"]
BASH = ["bash", "--norc", "--noprofile", "-i"]
FLAG = "\U0001F1EB\U0001F1F7".encode()

# name, cols, rows, argv, steps. Steps: ("keys", bytes) sends keys once the
# output is quiet; "cut" ends the stream there (the program is then killed);
# "exit" reads until the program ends.
STREAMS = [
    ("vim_c_syntax", 80, 24, VIM + ["+syntax on", "+set number", "sample.c"], ["cut"]),
    ("vim_insert_wrap", 40, 12, VIM + ["+set number", "sample.txt"],
     [("keys", b"15GA and then some more typed text that wraps around\x1b"), "cut"]),
    ("vim_split_windows", 80, 24, VIM + ["-o", "sample.c", "sample.txt"], [("keys", b"\x17j20G"), "cut"]),
    ("vim_quit_restores_screen", 60, 15,
     ["sh", "-c", "printf 'before vim\\n'; vim -u NONE -N -i NONE -n sample.c; printf 'after vim\\n'"],
     [("keys", b":q\r"), "exit"]),
    ("less_file", 80, 24, ["less", "sample.txt"], ["cut"]),
    ("less_search", 60, 20, ["less", "sample.txt"], [("keys", b" "), ("keys", b"/pattern\r"), "cut"]),
    ("man_ls", 80, 24, ["man", "ls"], [("keys", b" "), "cut"]),
    ("top_one_frame", 100, 30, ["top", "-n", "1", "-d", "1", "-p", "1"], ["exit"]),
    ("git_log_graph", 80, 24, ["git", "--no-pager", "log", "--graph", "--color=always", "--decorate",
                               "--all", "--format=%C(auto)%h%d %s %C(blue)%an"], ["exit"]),
    ("ls_color", 80, 12, ["ls", "-l", "--color=always", "--time-style=+%Y", "dir"], ["exit"]),
    ("diff_color", 60, 24, ["diff", "-u", "--color=always", "old.txt", "new.txt"], ["exit"]),
    ("grep_color", 80, 10, ["grep", "-n", "--color=always", "-i", "pattern", "sample.txt"], ["exit"]),
    ("utf8_wide_combining", 40, 12, ["cat", "utf8.txt"], ["exit"]),
    ("vim_utf8_file", 50, 12, VIM + ["+set nowrap", "utf8.txt"], [("keys", b"3G$"), "cut"]),
    ("less_utf8_file", 40, 12, ["less", "utf8.txt"], ["cut"]),
    ("seq_scroll", 20, 10, ["seq", "1", "50"], ["exit"]),
    ("bash_bracketed_paste", 60, 10, BASH,
     [("keys", b"\x1b[200~echo pasted text\x1b[201~"), ("keys", b"\r"), ("keys", b"exit\r"), "exit"]),
    ("bash_long_line_wrap", 30, 8, BASH,
     [("keys", b"echo " + b"abcdefghij" * 7), ("keys", b"\x01"), ("keys", b"\x05\x08\x08\x08"),
      ("keys", b"\r"), ("keys", b"exit\r"), "exit"]),
    ("bash_flag_edit", 40, 6, BASH,
     [("keys", b"echo " + FLAG + b" ok"), ("keys", b"\x01" + b"\x06" * 6), ("keys", b"X"), "cut"]),
    ("printf_del", 20, 4, ["printf", "x\\177y|\\nab\\177\\177cd\\n"], ["exit"]),
    ("keycaps", 30, 5, ["printf", "1\\357\\270\\217\\342\\203\\243 #\\357\\270\\217\\342\\203\\243 "
                        "*\\357\\270\\217\\342\\203\\243 end\\n"], ["exit"]),
]


def record_one(work, genv, name, cols, rows, argv, steps):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TERM": "xterm-256color",
           "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "PS1": "$ ", "COLUMNS": str(cols),
           "LINES": str(rows), "MANPAGER": "less", "PAGER": "less", "LESSHISTFILE": "-",
           "INPUTRC": "/dev/null", "HISTFILE": "/dev/null", "TZ": "UTC"}
    for k in ("GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"):
        env[k] = genv[k]
    cwd = os.path.join(work, "repo") if argv[0] == "git" else work
    p = Pty(argv, cols, rows, env, cwd)
    try:
        for step in steps:
            if step == "cut":
                p.settle()
                break
            if step == "exit":
                p.to_exit()
                break
            p.settle()
            p.send(step[1])
        return bytes(p.out)
    finally:
        p.close()


def main():
    wanted = set(sys.argv[1:])
    os.makedirs(OUT, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kel-reference-")
    try:
        genv = prepare(work)
        for name, cols, rows, argv, steps in STREAMS:
            if wanted and name not in wanted:
                continue
            data = record_one(work, genv, name, cols, rows, argv, steps)
            with open(os.path.join(OUT, name + ".bytes"), "wb") as f:
                f.write(data)
            print(f"{name}: {len(data)} bytes", file=sys.stderr)
        with open(os.path.join(OUT, "streams.txt"), "w") as f:
            f.write("# name cols rows: one recorded stream per line, written by\n"
                    "# tools/record_reference_streams.py\n")
            for name, cols, rows, _, _ in STREAMS:
                f.write(f"{name} {cols} {rows}\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
