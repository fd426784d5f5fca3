"""The ovra-kb command as a real process on the real library, package and banks. CTest runs each case (`--list`;
`--list-server`: the PostgreSQL bank's, see tests/postgres) alone, given OVRA_KB_CLI, OVRA_KB_TEST_PYTHON (put
first on PATH as python3), OVRA_KB_PACKAGE_DIR, OVRA_KB_VERSION and the server of python/tests/pg_support.py."""
import contextlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest
import uuid

CLI = os.environ.get("OVRA_KB_CLI", "")
TEST_PYTHON = os.environ.get("OVRA_KB_TEST_PYTHON", "")
PACKAGE_DIR = os.environ.get("OVRA_KB_PACKAGE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                     "..", "..", "python")
VERSION = os.environ.get("OVRA_KB_VERSION", "")
STAND_IN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_in")
sys.path.insert(0, PACKAGE_DIR)
from tests import pg_support  # noqa: E402 (the package's server helpers)


class CliTestCase(unittest.TestCase):
    """A temporary home, bank and TMPDIR, and a PATH whose python3 is the test interpreter."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ovra-kb-cli.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = self.make_dir("bin")
        os.symlink(TEST_PYTHON, os.path.join(self.bin, "python3"))
        self.bank = os.path.join(self.tmp, "bank")
        self.env = {"PATH": self.bin + ":/usr/bin:/bin", "HOME": self.make_dir("home"),
                    "TMPDIR": self.make_dir("scratch"), "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}

    def make_dir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        return path

    def write_file(self, name, text, mode=0o644):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as out:
            out.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        os.chmod(path, mode)
        return path

    def run_cli(self, *args, status=0, env=None, cli=None, stdin=None):
        command = (cli if isinstance(cli, list) else [cli or CLI]) + list(args)
        result = subprocess.run(command, env=dict(self.env, **(env or {})), input=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertTrue(status is None or result.returncode == status, "ovra-kb %s exited %d\nstdout:\n%s\nstderr:\n%s"
                        % (" ".join(map(str, args)), result.returncode, result.stdout, result.stderr))
        return result

    def kb(self, *args, **kwargs):
        """Runs ovra-kb on this test's bank."""
        return self.run_cli(*(args + ("--bank", self.bank)), **kwargs)

    def start(self, *args, env=None):
        return subprocess.Popen([CLI] + list(args), env=dict(self.env, **(env or {})), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True)

    def search_json(self, *args, **kwargs):
        return json.loads(self.kb("search", "--json", *args, **kwargs).stdout)

    def exported(self, bank=None):
        """The bank's (soc_version, core_num, op_type, keyword, knowledge) records, which export sorts by code point."""
        bank = bank or self.bank
        if "://" not in bank and not os.path.exists(bank):
            return []
        records = [tuple(r[f] for f in ("soc_version", "core_num", "op_type", "keyword", "knowledge"))
                   for r in map(json.loads, self.run_cli("export", "--bank", bank).stdout.splitlines())]
        self.assertEqual(records, sorted(records))
        return records

    def assert_one_line(self, stderr, *patterns):
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 1, "expected one line on stderr, got:\n" + stderr)
        self.assertTrue(lines[0].startswith("ovra-kb: "), lines[0])
        for pattern in patterns:
            self.assertRegex(lines[0], pattern)


def table_rows(stdout):
    """The table's rows as (keyword, op_type, knowledge), its header checked and dropped."""
    lines = stdout.splitlines()
    assert re.match(r"^keyword +op_type +knowledge$", lines[0]), lines[0]
    return [tuple(re.split(r"  +", line, maxsplit=2)) for line in lines[1:]]


class RoundTripTest(CliTestCase):
    def test_write_search_and_delete_in_separate_processes(self):
        for keyword, op_type in (("a1", "MatMul"), ("a2", "MatMul"), ("b1", "MatMul"), ("a1", "Conv2D")):
            self.kb("write", keyword, "%s of %s" % (keyword, op_type), "--op-type", op_type)
        knowledge = 'quote " backslash \\ newline \n tab \t bell \x07 unicode \u00e9\u4e2d \U0001F600'
        other_chip = ("--soc", "soc-b2", "--cores", "16")
        self.kb("write", "a1", "-", "--op-type", "MatMul", *other_chip, stdin=knowledge)
        matmul = [("a1", "MatMul"), ("a2", "MatMul"), ("b1", "MatMul")]
        cases = [
            (("a1", "--op-type", "MatMul"), matmul[:1]),
            (("a1", "--type", "exact", "--op-type", "MatMul"), matmul[:1]),
            (("a", "--type", "prefix", "--op-type", "MatMul"), matmul[:2]),
            (("--type", "all", "--op-type", "*"), [("a1", "Conv2D")] + matmul),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                rows = self.search_json(*args)
                self.assertEqual(sorted((row["keyword"], row["op_type"]) for row in rows), expected)
        self.assertEqual(self.search_json("a1", "--op-type", "MatMul", *other_chip),
                         [{"keyword": "a1", "knowledge": knowledge, "op_type": "MatMul", "soc_version": "soc-b2",
                           "core_num": "16"}])
        self.kb("write", "a2", "--file", self.write_file("knowledge.txt", "x" * 200000), "--op-type", "MatMul")
        found = self.kb("search", "a2", "--op-type", "MatMul")
        self.assertEqual((table_rows(found.stdout), found.stderr), ([("a2", "MatMul", "x" * 200000)], ""))
        self.assertIn("deleted a2", self.kb("delete", "a2", "--op-type", "MatMul").stdout)
        gone = self.kb("search", "a2", "--op-type", "MatMul", "--verbose")
        self.assertEqual((gone.stdout, "[EVENT]" in gone.stderr), ("no record found\n", True))
        # Without --verbose the library's log is off, unless the user set its level.
        again = self.kb("delete", "a2", "--op-type", "MatMul", env={"OVRA_LOG_LEVEL": "debug"})
        self.assertEqual(("nothing to delete" in again.stdout, "[DEBUG]" in again.stderr), (True, True))

    def test_table_cuts_long_cells_at_the_terminal_width(self):
        # A wide character fills two columns of a terminal; a long keyword gives up space too.
        records = {"long": "\u00e9" + "x" * 200, "k" * 60: "short", "\u6f22\u5b57" * 3: "\u77e5\u8b58" * 20}
        for keyword, knowledge in records.items():
            self.kb("write", keyword, knowledge)
        cut = self.kb("search", "--type", "all", env={"COLUMNS": "40"}).stdout.splitlines()
        columns = [sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line) for line in cut]
        self.assertTrue(all(width <= 40 for width in columns), cut)
        self.assertEqual(sorted(w for w, line in zip(columns, cut) if line.endswith("\u2026")), [39, 40], cut)
        self.assertTrue(any(line.startswith("k" * 12 + "\u2026 ") for line in cut), cut)


class ExportImportTest(CliTestCase):
    def test_export_then_import_into_a_fresh_bank_keeps_every_chip(self):
        records = [("m128", "split M by 128", "MatMul"), ("c64", "img2col", "Conv2D"), ("B", "upper", "matmul"),
                   ("m64", 'line one\nline "two" \\ \u00e9\t\U0001F600', "MatMul"), ("\u00e9t\u00e9", "%_", "\u00c9lu"),
                   ("_x", "x" * 100000, "matmul"), ("a b", "space", "matmul")]
        imported = self.kb("import", "-", stdin="\ufeff" + "".join(json.dumps(record) + "\n" for record in [
            {"keyword": k, "knowledge": v, "op_type": op} for k, v, op in records] + [{
                "keyword": "c64", "knowledge": "other chip", "op_type": "Conv2D", "soc_version": "soc-b2",
                "core_num": "16"}]))
        self.assertEqual(imported.stdout, "imported 8 records from standard input\n")
        dump = os.path.join(self.tmp, "dump.jsonl")
        self.assertIn("exported 8 records", self.kb("export", dump).stdout)
        conv2d = [{"keyword": "c64", "knowledge": "img2col", "op_type": "Conv2D", "soc_version": "soc-a1",
                   "core_num": "8"}, {"keyword": "c64", "knowledge": "other chip", "op_type": "Conv2D",
                                      "soc_version": "soc-b2", "core_num": "16"}]
        for args, expected in ((["--op-type", "Conv2D"], conv2d),
                               (["--op-type", "Conv2D", "--soc", "soc-b2", "--cores", "16", "--one-chip"],
                                [{k: v for k, v in conv2d[1].items() if k in ("keyword", "knowledge", "op_type")}])):
            with self.subTest(args=args):
                self.assertEqual([json.loads(line) for line in self.kb("export", *args).stdout.splitlines()], expected)
        # A blank line is skipped, an unknown field ignored, and a record without op_type takes --op-type.
        with open(dump, "a", encoding="utf-8") as out:
            out.write('\n{"keyword": "k9", "knowledge": "v9", "x": "y"}\n')
        fresh = os.path.join(self.tmp, "fresh")
        self.run_cli("import", dump, "--bank", fresh, "--op-type", "Extra")
        self.assertEqual(self.exported(fresh), sorted(self.exported() + [("soc-a1", "8", "Extra", "k9", "v9")]))
        self.assertEqual(self.run_cli("stats", "--bank", fresh).stdout.splitlines(),
                         ["soc_version  core_num  records", "soc-a1       8         8", "soc-b2       16        1",
                          "9 records in 2 chips"])
        # Like export | head: the reader goes while more than a pipe's buffer is still to come.
        export = self.start("export", "--bank", self.bank)
        export.stdout.read(1)
        export.stdout.close()
        with export.stderr:
            self.assertEqual(export.stderr.read(), "")
        self.assertIn(export.wait(timeout=120), (0, -signal.SIGPIPE))

    def test_ctrl_c_at_any_moment_of_an_import_ends_it_with_one_line_and_what_was_written(self):
        """Ctrl-C while the file is checked, while the knowledge base starts (a write too), or between two records."""
        big = self.write_file("big.jsonl", "".join(json.dumps({"keyword": "k%06d" % i, "knowledge": "v"}) + "\n"
                                                   for i in range(20000)))
        cases = [("import", big, moment) for moment in (0, 0.05, 0.1, 0.2, 0.4, 0.8, "the first progress line")]
        for args in cases + [("write", "k", "v", 0)]:
            with self.subTest(args=args):
                shutil.rmtree(self.bank, ignore_errors=True)
                process = self.start(*(args[:-1] + ("--bank", self.bank)))
                if args[-1] == "the first progress line":
                    next(line for line in process.stderr if "imported" in line)
                else:
                    self.wait_until_it_catches_sigint(process.pid)
                    time.sleep(args[-1])
                process.send_signal(signal.SIGINT)
                _, err = process.communicate(timeout=120)
                told = [line for line in err.splitlines() if not re.match(r"ovra-kb: (imported|checked) ", line)]
                self.assertIn(process.returncode, (130,) if args[-1] == 0 else (130, 0), err)  # 0: it had finished
                self.assertEqual(len(told), 1 if process.returncode else 0, err)
                written = re.match(r"ovra-kb: interrupted(: (\d+) records? of 20000 were imported)?", told[0]) \
                    if told else None
                self.assertTrue(written or process.returncode == 0, err)
                finished = {"import": 20000, "write": 1}[args[0]]
                self.assertEqual(len(self.exported()), int(written.group(2) or 0) if written else finished)

    def wait_until_it_catches_sigint(self, pid):
        """Returns once the process has its SIGINT handler (bit 2 of SigCgt in /proc/PID/status)."""
        for _ in range(1000):
            with open("/proc/%d/status" % pid) as status:
                caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)", status.read(), re.MULTILINE).group(1), 16)
            if caught & (1 << (signal.SIGINT - 1)):
                return
            time.sleep(0.005)
        self.fail("the import never caught SIGINT")

    def test_two_processes_importing_at_once_lose_nothing(self):
        own = {writer: ["%s%04d" % (writer, i) for i in range(900)] for writer in "ab"}
        imports = [self.start("import", self.write_file(writer + ".jsonl", "".join(
            json.dumps({"keyword": k, "knowledge": writer, "op_type": "MatMul"}) + "\n"
            for k in own[writer] + ["shared%04d" % i for i in range(100)])), "--bank", self.bank) for writer in "ab"]
        for process in imports:
            out, err = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, err)
            self.assertIn("imported 1000 records", out)
            self.assertIn("imported 500 of 1000 records", err)
        records = self.exported()
        self.assertEqual([r[3] for r in records], own["a"] + own["b"] + ["shared%04d" % i for i in range(100)])
        self.assertTrue(all(r[4] == r[3][0] or r[3].startswith("shared") and r[4] in "ab" for r in records))

    def test_a_file_that_the_knowledge_base_would_refuse_in_part_writes_nothing(self):
        good = '{"keyword": "k1", "knowledge": "v1"}\n' * 3
        cases = [
            ('{"keyword": "k1", "knowledge": "v1"}\n{"keyword": "k2"\n', 65, r"2: expected"),
            ('{"keyword": "k1", "knowledge": 7}\n', 65, r"1: the value of \"knowledge\" is not a string"),
            ('{"keyword": "k1"}\n', 65, r"1: a record needs"),
            ('{"keyword": "k1", "knowledge": "\\ud800"}\n', 65, r"1: unpaired surrogate"),
            (good.encode() + b'{"keyword": "k4", "knowledge": "v\xff"}\n', 65, r"4: a byte that is not UTF-8 at column 34"),
            (good.encode() + b'{"keyword": "k4", "knowledge": "\xed\xa0\x80"}\n', 65, r"4: a byte that is not UTF-8"),
            (good + '{"keyword": "k1\\u0000b", "knowledge": "v"}\n', 65, r"4: the keyword holds a NUL character"),
            ('{"keyword": "k1", "knowledge": "v\\u0000", "op_type": "A"}\n', 65, r"1: the knowledge holds a NUL"),
            (good + '{"keyword": "", "knowledge": "v"}\n', 65, r"4: the keyword is empty"),
            (good + '{"keyword": "k4", "knowledge": "v", "op_type": ""}\n', 65, r"4: the op_type is empty"),
            (good + '{"keyword": "k4", "knowledge": "v", "op_type": "*"}\n', 65, r"4: the op_type is '\*'"),
            (good + '{"keyword": "k4", "knowledge": "v", "soc_version": " \\u3000", "core_num": "8"}\n', 65,
             r"4: the soc_version is empty"),
            (good + '{"keyword": "k4", "knowledge": "v", "soc_version": "s", "core_num": " 00 "}\n', 65,
             r"4: the core_num ' 00 ' is not a positive whole number"),
            ('{"keyword": "k1", "knowledge": "v", "soc_version": "soc-b2"}\n', 65, r"1: a record with a chip"),
            (None, 66, r"cannot read .*missing\.jsonl: No such file"),
        ]
        for text, status, message in cases:
            with self.subTest(text=text):
                dump = self.write_file("in.jsonl", text) if text else os.path.join(self.tmp, "missing.jsonl")
                result = self.kb("import", dump, status=status)
                self.assert_one_line(result.stderr, (r"in\.jsonl:" if text else "") + message,
                                     "; nothing was written" if text else message)
                self.assertEqual(self.exported(), [])


class FailureTest(CliTestCase):
    """Each failure exits with its status and one line on stderr, and leaves the bank, and all else, as it was."""

    def setUp(self):
        super().setUp()
        self.kb("write", "kept", "must survive", "--op-type", "MatMul")

    def fake_python(self, version, ldlibrary="libpython3.11.so", gil_disabled=0):
        """A directory whose python3 answers like another build, for the library's and doctor's questions."""
        directory = self.make_dir("fake-" + version + ldlibrary + str(gil_disabled))
        self.write_file(os.path.join(directory, "python3"), """#!/bin/sh
case "$*" in
  *LDLIBRARY*) echo %s ;;
  *LIBDIR*) echo /nonexistent/lib ;;
  *sys.executable*) echo "$0"; echo %s; echo %d ;;
  *) exit 1 ;;
esac
""" % (ldlibrary, version, gil_disabled), 0o755)
        return directory + ":/usr/bin:/bin"

    def test_statuses_and_their_advice(self):
        blocker = self.write_file("not-a-dir", "keep me")  # no one can make a directory below a file
        missing = os.path.join(self.tmp, "typo", "bank")
        fifo, linked = os.path.join(self.tmp, "fifo"), self.make_dir("linked")
        os.mkfifo(fifo)
        os.symlink(os.path.join(self.tmp, "outside.db"), os.path.join(linked, "ovra_kb.db"))
        delete = ("delete", "kept", "--op-type", "MatMul")
        cases = [
            ("unknown search type", ("search", "kept", "--type", "fuzzy", "--op-type", "MatMul"), {}, 6,
             [r"refused the call \(status 6\): search_type 'fuzzy' is unknown \[OVRA_KB_E006\]",
              "try --type exact, prefix or all$"]),
            ("empty op type, write", ("write", "kept", "changed", "--op-type", ""), {}, 2,
             [r"missing \(status 2\): the op type is empty", "try --op-type NAME$"]),
            ("op type '*' outside search all", ("write", "kept", "changed", "--op-type", "*"), {}, 6,
             [r"\[OVRA_KB_E005\]", "try --op-type with an operator type$"]),
            ("bad core count", ("write", "kept", "changed", "--cores", "many"), {}, 6,
             [r"\[OVRA_KB_E002\]", "try --cores with a positive number$"]),
            ("a refused value shown whole", ("write", "kept", "changed", "--cores", "8; x"), {}, 6,
             [r"core_num '8; x' is not a positive integer of at most 18 digits \[OVRA_KB_E002\]"]),
            ("a number too long", ("write", "kept", "changed", "--cores", "9" * 5000), {}, 6, [r"\[OVRA_KB_E002\]"]),
            ("a bank that is a device", ("write", "k", "v", "--bank", "/dev/null"), {}, 6,
             [r"/dev/null is a character device, not a directory \[OVRA_KB_E003\]"]),
            ("a bank that is a pipe", ("search", "k", "--bank", fifo), {}, 66,
             ["no bank at .*fifo: it is not a directory"]),
            ("a database linked elsewhere", ("write", "k", "v", "--bank", linked), {}, 6,
             [r"ovra_kb\.db is a symbolic link to .*outside\.db, not a regular file, so the bank is not opened "
              r"\[OVRA_KB_E003\]; put the database file itself in its place"]),
            ("a backup into a directory that is not empty", ("backup", self.tmp), {}, 6,
             [r"is not empty \(it holds .*\) \[OVRA_KB_E009\]; try backup with a new or empty directory$"]),
            ("op type not UTF-8", ("write", "kept", "changed", "--op-type", b"Mat\xffMul"), {}, 4,
             [r"could not be passed to Python \(status 4\); pass --op-type, --soc, --cores and --bank as UTF-8"]),
            ("no python3 on PATH", delete, {"PATH": self.make_dir("empty-bin")}, 3,
             [r"Python could not be started \(status 3\): no python3 on PATH", "try ovra-kb doctor$"]),
            ("OVRA_KB_PYTHON names no interpreter", delete, {"OVRA_KB_PYTHON": "/nonexistent/python3"}, 3,
             [r"\(status 3\): OVRA_KB_PYTHON names /nonexistent/python3, which is not an executable file"]),
            ("Python 2 on PATH", delete, {"PATH": self.fake_python("2.7.18")}, 3,
             [r"\(status 3\): python3: .* is Python 2\.7\.18, which the library cannot use"]),
            ("only a static runtime", delete, {"PATH": self.fake_python("3.11.4", "libpython3.11.a")}, 3,
             [r"\(status 3\): LDLIBRARY: libpython3\.11\.a is a static library", "--enable-shared"]),
            ("a free-threaded build", delete, {"PATH": self.fake_python("3.14.0", gil_disabled=1)}, 3,
             [r"free-threaded build of Python 3\.14\.0 \(3\.14t\), which the library cannot load"]),
            ("a bank below a file", ("write", "k", "v", "--bank", os.path.join(blocker, "bank")), {}, 6,
             [r"cannot be created \(Not a directory\) \[OVRA_KB_E003\]", "try --bank with a writable directory$"]),
            ("a bank path too long", ("write", "k", "v", "--bank", os.path.join(self.tmp, *["b" * 250] * 3)), {}, 6,
             [r"is too long for the database \(\d+ bytes, at most \d+\) \[OVRA_KB_E003\]",
              "try --bank with a shorter path$"]),
        ] + [("no bank for " + command[0], command + ("--bank", missing), {}, 66, ["no bank at " + re.escape(missing)])
             for command in (("search", "k"), ("export",), ("stats",), ("delete", "k"))]
        before, files = self.exported(), sorted(os.listdir(self.tmp))
        for name, args, env, status, patterns in cases:
            with self.subTest(name):
                result = self.run_cli(*(args if "--bank" in args else args + ("--bank", self.bank)), env=env,
                                      status=status)
                self.assert_one_line(result.stderr, *patterns)
                self.assertEqual(result.stdout, "")
                self.assertEqual((self.exported(), sorted(os.listdir(self.tmp))), (before, files))
        with open(blocker) as kept:
            self.assertEqual(kept.read(), "keep me")


class CommandLineTest(CliTestCase):
    def test_version_help_and_usage_errors(self):
        usage_errors = [
            ((), "no command given"),
            (("frobnicate",), "unknown command 'frobnicate'"),
            (("write", "k"), "missing KNOWLEDGE"),
            (("write", "k", "v", "--file", "f"), "give KNOWLEDGE or --file FILE, not both"),
            (("delete", "k", "extra"), "unexpected operand 'extra'"),
            (("search",), "missing KEYWORD"),
            (("write", "k", "v", "--json"), "option --json applies only to search, stats and doctor"),
            (("search", "k", "--color"), "unknown option --color"),
            (("search", "k", "--bank"), "option --bank needs a value"),
            (("search", "k", "--bank="), "option --bank needs a directory or a postgresql:// URL"),
            (("search", "k", "--type", "--bank", "b"), "option --type needs a value"),
        ]
        version = r"^ovra-kb %s\nproven on CPython 3\.6 to 3\.15, shared builds with the global interpreter lock\n$" % (
            re.escape(VERSION))
        search_usage = r"^usage: ovra-kb search KEYWORD \[--type exact\|prefix\|all\] \[--json\]"
        cases = [(("--version",), 0, version), (("-V",), 0, version), (("help", "search"), 0, search_usage),
                 (("search", "--help"), 0, search_usage)] + [
                     (args, 64, r"^ovra-kb: %s[^\n]*\nusage: ovra-kb [^\n]*\n$" % re.escape(message))
                     for args, message in usage_errors]
        for args, status, pattern in cases:
            with self.subTest(args=args):
                result = self.run_cli(*args, status=status)
                self.assertRegex(result.stderr if status else result.stdout, pattern)
        general = self.run_cli("--help").stdout
        for word in ("write", "search", "delete", "import", "export", "demo", "doctor", "OVRA_KB_PYTHON_DIR",
                     "--bank", "--soc", "--cores", "--op-type", "--verbose"):
            self.assertIn(word, general)

    def test_default_bank_follows_the_environment(self):
        cases = [
            ({"OVRA_KB_BANK": os.path.join(self.tmp, "env-bank")}, os.path.join(self.tmp, "env-bank")),
            ({"XDG_DATA_HOME": os.path.join(self.tmp, "data")}, os.path.join(self.tmp, "data", "ovra-kb", "bank")),
            ({}, os.path.join(self.env["HOME"], ".local", "share", "ovra-kb", "bank")),
        ]
        for env, bank in cases:
            with self.subTest(bank=bank):
                self.run_cli("write", "k", "v", env=env)
                self.assertTrue(os.path.isfile(os.path.join(bank, "ovra_kb.db")), os.listdir(self.tmp))

    def test_demo_tells_each_step_removes_its_bank_and_keeps_a_named_one(self):
        out = self.run_cli("demo").stdout
        self.assertEqual(re.findall(r"^(\d)\. ", out, re.MULTILINE), ["1", "2", "3", "4", "5"])
        self.assertIn("$ ovra-kb delete m64_n64_k32 --op-type MatMul", out)
        last_table = out.rsplit("$ ovra-kb search --type all --op-type MatMul\n", 1)[1]
        self.assertEqual(("m64_n64_k32" in last_table, "m128_n256_k64" in last_table), (False, True))
        self.assertIn("temporary bank is removed", out)
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])
        self.kb("demo")
        self.assertEqual(len(self.search_json("--type", "all", "--op-type", "*")), 4)
        self.assertIn("demo needs a fresh bank", self.kb("demo", status=64).stderr)


class CopyTest(CliTestCase):
    """The copies of a bank that are files: a backup and an export."""

    def test_backups_taken_during_an_import_are_whole_banks_of_one_moment(self):
        lines = "".join(json.dumps({"keyword": "k%06d" % n, "knowledge": "v" * 50}) + "\n" for n in range(200000))
        process = self.start("import", self.write_file("big.jsonl", lines), "--bank", self.bank)
        self.addCleanup(process.communicate)
        self.addCleanup(process.kill)
        for line in process.stderr:
            if "imported" in line:  # the first progress line: writing has begun
                break
        taken = []
        for number in range(3):
            copy = os.path.join(self.tmp, "copy%d" % number)
            if number == 1:  # what an interrupted backup left goes
                os.makedirs(copy)
                self.write_file(os.path.join(copy, "ovra_kb.db.partial-3f9a0c"), "half")
            self.assertRegex(self.kb("backup", copy).stdout,
                             r"^backed up \d+ records \(\d+ bytes\) to .*; it is a bank of its own: --bank ")
            self.assertEqual(os.listdir(copy), ["ovra_kb.db"])
            with contextlib.closing(sqlite3.connect(os.path.join(copy, "ovra_kb.db"))) as db:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
                keys = [key for key, in db.execute("SELECT keyword FROM records ORDER BY keyword")]
            self.assertEqual(keys, ["k%06d" % n for n in range(len(keys))], "not the bank of one moment")
            taken.append(len(keys))
        self.assertEqual(taken, sorted(taken))
        self.assertGreater(taken[0], 0)
        self.assertEqual(self.run_cli("stats", "--bank", copy).stdout.splitlines()[-1],
                         "%d records in 1 chip" % taken[-1])

    def test_an_export_file_appears_whole_with_its_mode_and_links_kept(self):
        self.kb("import", self.write_file("in.jsonl", "".join(
            json.dumps({"keyword": "k%05d" % n, "knowledge": "v" * 500}) + "\n" for n in range(20000))))
        whole = self.kb("export").stdout
        dump, link, target = (os.path.join(self.tmp, name) for name in ("dump.jsonl", "link.jsonl", "target.jsonl"))
        os.symlink(target, link)
        cases = [  # (name, file, umask, its mode before or None, the written file's mode)
            ("a new file gets the umask's mode", dump, 0o027, None, 0o640),
            ("an existing file keeps its mode", dump, 0o077, 0o604, 0o604),
            ("a link's missing target is written", link, 0o022, None, 0o644),
        ]
        for name, path, umask, before, mode in cases:
            with self.subTest(name):
                if before is not None:
                    os.chmod(path, before)
                written = target if path == link else path
                for partial in (written, "other.jsonl"):  # a killed export's partial goes, another file's stays
                    self.write_file(partial + ".partial-Xy12ab", "half")
                self.run_cli("export", path, "--bank", self.bank,
                             cli=["sh", "-c", 'umask %o && exec "$@"' % umask, "sh", CLI])
                with open(written, encoding="utf-8") as content:
                    self.assertTrue(content.read() == whole, "the file is not the export")
                self.assertEqual((os.stat(written).st_mode & 0o777, os.path.islink(link)), (mode, True))
                self.assertEqual([n for n in os.listdir(self.tmp) if ".partial-" in n], ["other.jsonl.partial-Xy12ab"])
        for _ in range(3):  # killed while it writes, the export leaves the old file
            self.write_file(dump, "old\n")
            export = self.start("export", dump, "--bank", self.bank)
            deadline = time.monotonic() + 60
            while export.poll() is None and time.monotonic() < deadline and all(
                    os.stat(os.path.join(self.tmp, name)).st_size in (0, 4)
                    for name in os.listdir(self.tmp) if name.startswith("dump.jsonl")):
                time.sleep(0.001)
            export.kill()
            export.communicate()
            with open(dump, encoding="utf-8") as content:
                self.assertTrue(content.read() in ("old\n", whole), "a killed export left a file cut short")


INTERFACE = "oxe.common.repository_manager.interface"


class DoctorTest(CliTestCase):
    CHECKS = ["python3", "LDLIBRARY", "LIBDIR", "runtime", INTERFACE,
              "oxe.common.repository_manager.utils.repository_manager_log", "bank", "release mode"]

    def doctor(self, status, bank=None, **kwargs):
        """The lines by check, once their order is checked ("database" comes only with a bank's database)."""
        out = self.run_cli("doctor", "--bank", bank or self.bank, status=status, **kwargs).stdout
        lines = {match.group(2): match.group(0) for match in re.finditer(r"^(ok|warn|fix) +([^:]+): .*$", out, re.M)}
        self.assertEqual([name for name in lines if name != "database"], self.CHECKS, out)
        return lines

    def test_the_python3_on_path_is_named_and_measured(self):
        python3 = os.path.join(self.bin, "python3")
        broken = "#!/bin/sh\nexit 1\n"
        proven = r", in the proven CPython 3\.6 to 3\.15\)"
        cases = [  # (what python3 is, a target to link or a script to write, environment, status, {check: pattern});
            # each with another OVRA_KB_RELEASE_KEPT (unset, 1, or another value)
            ("the test interpreter", TEST_PYTHON, {}, 0,
             {"python3": "^ok +python3: %s -> .*%s, the first python3 on PATH" % (re.escape(python3), proven),
              INTERFACE: r"imports from .*, put in front of PYTHONPATH by ovra-kb: the source tree of ovra-kb's build$",
              "runtime": r"libpython3\.\d+\.so is a shared library exporting all 47 entry points",
              "bank": "does not exist yet", "release mode": r"^ok +release mode: off \(OVRA_KB_RELEASE_KEPT is not "
                                                            r"set\): .*set OVRA_KB_RELEASE_KEPT=1"}),
            ("a script", "#!/bin/sh\nexec %s \"$@\"\n" % TEST_PYTHON,
             {"OVRA_KB_RELEASE_KEPT": "1", "OVRA_KB_PYTHONPATH": STAND_IN_DIR, "PYTHONPATH": PACKAGE_DIR}, 0,
             {"python3": r"is a script \(a shim\?\) for %s \(Python 3\.[0-9.]+%s, .*; it adds \d+ ms to each of the "
                         r"library's two queries \(\d+ ms against \d+ ms direct\)" % (re.escape(TEST_PYTHON), proven),
              "release mode": r"^ok +release mode: on \(OVRA_KB_RELEASE_KEPT=1\)",
              INTERFACE: "imports from %s, from OVRA_KB_PYTHONPATH$" % re.escape(STAND_IN_DIR)}),
            ("a newer CPython", "#!/bin/sh\ncase \"$*\" in *sys.executable*) echo \"$0\"; echo 3.16.0; echo 0 ;; "
             "*) exec %s \"$@\" ;; esac\n" % TEST_PYTHON, {}, 0,
             {"python3": r"\(Python 3\.16\.0, newer than the proven CPython 3\.6 to 3\.15: it may work, but no test"}),
            ("pyenv's shim", os.path.expanduser("~/.pyenv/shims/python3"), {}, None,
             {"python3": "python3: %s is pyenv's shim for .*; it adds" % python3}),
            ("CPython 3.12.1, whose second start in a process crashes", os.path.expanduser(
                "~/.pyenv/versions/3.12.1/bin/python3"), {"OVRA_KB_RELEASE_KEPT": "yes", "OVRA_KB_PYTHON_DIR": STAND_IN_DIR}, 0,
             {"python3": r"^warn +python3: .*\(Python 3\.12\.1%s, .*; on CPython 3\.12\.1 a second start of the "
                         r"interpreter in one process crashes" % proven,
              "release mode": r"^warn +release mode: off: OVRA_KB_RELEASE_KEPT=yes is not 1",
              INTERFACE: "imports from %s, put in front of PYTHONPATH by ovra-kb: OVRA_KB_PYTHON_DIR$" % STAND_IN_DIR}),
            ("OVRA_KB_PYTHON's, before a broken one on PATH", broken, {"OVRA_KB_PYTHON": TEST_PYTHON,
                                                                        "PYTHONPATH": PACKAGE_DIR}, 0,
             {"python3": "^ok +python3: %s .*, named by OVRA_KB_PYTHON$" % re.escape(TEST_PYTHON),
              INTERFACE: "imports from %s, from PYTHONPATH$" % re.escape(PACKAGE_DIR)}),
            ("OVRA_KB_PYTHON's, which does not exist", TEST_PYTHON, {"OVRA_KB_PYTHON": self.tmp + "/none"}, 1,
             {"python3": "^fix +python3: OVRA_KB_PYTHON names %s/none, which is not an executable" % self.tmp}),
            ("none", None, {"PATH": self.bin}, 1,
             {"python3": r"^fix +python3: none on PATH; install a CPython .* shared library", "bank": "^ok "}),
        ]
        for name, target, env, status, patterns in cases:
            with self.subTest(name):
                if os.path.lexists(python3):
                    os.remove(python3)
                if target and target.startswith("#!"):
                    self.write_file(python3, target, 0o755)
                elif target and os.path.exists(target):
                    os.symlink(target, python3)
                elif target:
                    continue  # no pyenv here
                lines = self.doctor(status, env=env)
                for check, pattern in patterns.items():
                    self.assertRegex(lines[check], pattern)
        checks = json.loads(self.run_cli("doctor", "--json", "--bank", self.bank, status=1, env=env).stdout)
        self.assertEqual({check["check"]: (check["ok"], check["warning"]) for check in checks},
                         {name: (not line.startswith("fix "), line.startswith("warn ")) for name, line in lines.items()},
                         "the last case, in JSON")

    def test_a_server_bank_without_its_driver_names_the_fix_and_never_the_password(self):
        # A psycopg that fails to import, first on the path, hides the driver; the fix is for this python3.
        hidden = {"PYTHONPATH": os.path.dirname(self.write_file("psycopg.py", "raise ImportError('no psycopg')\n"))
                  + ":" + PACKAGE_DIR}
        bank = "postgresql://builder:s3cret@127.0.0.1:9/bank"
        lines = self.doctor(1, bank=bank, env=hidden)
        fix = "apt-get install python3-psycopg" if os.path.realpath(TEST_PYTHON).startswith("/usr/bin/") \
            else r"python3 -m pip install \"psycopg\[binary\]\""
        self.assertRegex(lines["bank"], r"^fix +bank: postgresql://builder:\*\*\*@127\.0\.0\.1:9/bank .*" + fix)
        err = self.run_cli("write", "k", "v", "--bank", bank, env=hidden, status=6).stderr
        self.assert_one_line(err, r"\[OVRA_KB_E012\]", fix)
        self.assertNotIn("s3cret", "\n".join(lines.values()) + err)

    def test_the_database_is_opened_and_checked_and_nothing_is_left_behind(self):
        self.kb("write", "k", "v")
        database = os.path.join(self.bank, "ovra_kb.db")
        with open(database, "rb") as original:
            healthy = original.read()
        cases = [
            ("healthy", healthy, 0, r"^ok +database: .*ovra_kb\.db passes a quick integrity check \(1 records\)$"),
            ("not a database", b"no database here" * 600, 1,
             r"^fix +database: .*ovra_kb\.db is damaged \(.*file is not a database\); move it aside with its -wal "
             r"and -shm files and import the last export"),
            ("pages overwritten", healthy[:100] + b"\xff" * (len(healthy) - 100), 1,
             r"^fix +database: .*ovra_kb\.db is damaged \("),
        ]
        for name, content, status, pattern in cases:
            with self.subTest(name):
                with open(database, "wb") as out:
                    out.write(content)
                lines = self.doctor(status)
                self.assertRegex(lines["database"], pattern)
                self.assertRegex(lines["bank"], r"^ok +bank: ")
                self.assertEqual(os.listdir(self.bank), ["ovra_kb.db"], "the check left journal files behind")

    def test_a_read_only_bank_is_searched_exported_and_told_apart(self):
        self.kb("write", "kept", "v", "--op-type", "MatMul")
        run = self.read_only_view()
        self.assertEqual(table_rows(run("search", "kept", "--op-type", "MatMul").stdout), [("kept", "MatMul", "v")])
        self.assertEqual(run("export").stdout, self.kb("export").stdout)
        self.assert_one_line(run("write", "k", "v", status=6).stderr, r"\[OVRA_KB_E017\]")
        lines = run("doctor", status=1).stdout
        self.assertRegex(lines, r"(?m)^fix +bank: .* is read-only \(.*\): search and export work; to write, delete "
                                r"or import, copy it; try --bank with a writable directory\nok +database: ")

    def read_only_view(self):
        """A runner of ovra-kb on the test's bank seen through a read-only bind mount, made in a user and mount
        namespace of the command's own (so without root too)."""
        view = self.make_dir("read-only-view")
        mount = ["unshare", "-r", "-m", "sh", "-c", 'mount --bind -o ro "$1" "$2" && shift 2 && exec "$@"', "sh",
                 self.bank, view]
        if subprocess.run(mount + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no read-only bind mount here")

        def run(*args, status=0):
            return self.run_cli(*(list(args) + ["--bank", view]), status=status, cli=mount + [CLI])
        return run


def copy_of_cli(tmp, name):
    """ovra-kb copied out of the build tree, where the source tree's package is no fallback."""
    bin_dir = os.path.join(tmp, name, "bin")
    os.makedirs(bin_dir)
    return shutil.copy2(CLI, os.path.join(bin_dir, "ovra-kb"))


class PackageTest(CliTestCase):
    """Which knowledge-base package the command uses, and the calls it makes, seen through a stand-in package
    that notes every call."""

    def test_which_package_answers_and_the_calls_it_gets(self):
        log = os.path.join(self.tmp, "calls.jsonl")
        self.env["OVRA_KB_STAND_IN_LOG"] = log
        installed = copy_of_cli(self.tmp, "prefix")
        os.makedirs(os.path.join(self.tmp, "prefix", "share", "ovra_kb"))
        os.symlink(STAND_IN_DIR, os.path.join(self.tmp, "prefix", "share", "ovra_kb", "python"))
        chips = (("k1", {}), ("k2", {"soc_version": "soc-b2", "core_num": "16"}), ("k3", {}))
        records = self.write_file("in.jsonl", "".join(json.dumps(dict(chip, keyword=keyword, knowledge="v")) + "\n"
                                                      for keyword, chip in chips))
        stand_in = {"OVRA_KB_PYTHON_DIR": STAND_IN_DIR}
        write, opened = ("write", "k", "v", "--op-type", "MatMul"), ["init", "soc-a1", "8"]
        written = [opened, ["write", "k", "MatMul", 1], ["finalize"]]
        cases = [
            # (name, command, environment, status, the stand-in's calls or None when the real package answered)
            ("OVRA_KB_PYTHON_DIR comes before the source tree", write, stand_in, 0, written),
            ("an installed command finds its package", (installed,) + write, {}, 0, written),
            ("a PYTHONPATH that imports is kept", write, dict(stand_in, PYTHONPATH=PACKAGE_DIR), 0, None),
            ("OVRA_KB_PYTHONPATH comes before it", write, {"OVRA_KB_PYTHONPATH": STAND_IN_DIR, "PYTHONPATH": PACKAGE_DIR},
             0, written),
            ("OVRA_KB_PYTHON names the interpreter, whatever python3 PATH has", write,
             {"OVRA_KB_PYTHON": TEST_PYTHON, "PATH": os.path.dirname(self.write_file(
                 os.path.join(self.make_dir("broken"), "python3"), "#!/bin/sh\nexit 1\n", 0o755)) + ":/usr/bin:/bin"},
             0, None),
            ("a PYTHONPATH that does not import is extended", write,
             {"PYTHONPATH": os.path.join(self.tmp, "nothing")}, 0, None),
            ("the source tree is the last resort", write, {}, 0, None),
            ("delete looks the record up and deletes durably", ("delete", "k", "--op-type", "MatMul"), stand_in, 0,
             [opened, ["search", "k", "MatMul", "exact"], ["delete", "k", "MatMul", 1], ["finalize"]]),
            ("search passes its type", ("search", "k", "--type", "prefix"), stand_in, 0,
             [opened, ["search", "k", "generic", "prefix"], ["finalize"]]),
            ("import writes in the file's order, each record on its chip, the last one durably", ("import", records),
             stand_in, 0, [opened, ["write", "k1", "generic", 0], ["init", "soc-b2", "16"], ["finalize"],
                           ["write", "k2", "generic", 0], opened, ["finalize"], ["write", "k3", "generic", 1],
                           ["finalize"]]),
            ("a refused record stops the import there", ("import", records), dict(stand_in, OVRA_KB_STAND_IN_FAIL="k2"),
             6, [opened, ["write", "k1", "generic", 0], ["init", "soc-b2", "16"], ["finalize"],
                 ["write", "k2", "generic", 0], ["finalize"]]),
            ("a refused init is not finalised", write, dict(stand_in, OVRA_KB_STAND_IN_FAIL="init"), 6, [opened]),
            ("a failed finalisation fails the command", write, dict(stand_in, OVRA_KB_STAND_IN_FAIL="finalize"), 6,
             written),
        ]
        for name, args, env, status, calls in cases:
            with self.subTest(name):
                shutil.rmtree(self.bank, True)
                if os.path.exists(log):
                    os.remove(log)
                os.makedirs(self.bank)
                cli = args[0] if args[0] == installed else None
                result = self.run_cli(*(args[1:] if cli else args), "--bank", self.bank, env=env, status=status,
                                      cli=cli)
                if status:  # an import names the line of the refused record
                    self.assert_one_line(result.stderr, r"the stand-in refused \w+ \[STAND_IN_E1\]",
                                         *[r"in\.jsonl:2: "][:args[0] == "import"])
                if calls is None:
                    self.assertFalse(os.path.exists(log), "the stand-in answered")
                    self.assertEqual([r[3] for r in self.exported()], ["k"])
                else:
                    with open(log, encoding="utf-8") as noted:
                        self.assertEqual([json.loads(line) for line in noted], calls)

    def test_no_package_anywhere_names_the_fix(self):
        bare = copy_of_cli(self.tmp, "bare")
        result = self.run_cli("write", "k", "v", "--bank", self.bank, cli=bare, status=3)
        self.assert_one_line(result.stderr, r"Python could not be started \(status 3\): .*No module named 'oxe'",
                             "try ovra-kb doctor$")
        lines = self.run_cli("doctor", "--bank", self.bank, cli=bare, status=1).stdout.splitlines()
        self.assertTrue(lines[3].startswith("ok "), lines)
        for line in lines[4:6]:
            self.assertRegex(line, r"^fix .*does not import .*No module named 'oxe'.*set OVRA_KB_PYTHONPATH")


@unittest.skipIf(pg_support.skip_reason(), pg_support.skip_reason())
class ServerBankTest(ExportImportTest):
    """The export and import tests, and logins, on a PostgreSQL bank. The test interpreter has the driver."""

    # What the command does before and around the bank is tested once, on a directory.
    test_ctrl_c_at_any_moment_of_an_import_ends_it_with_one_line_and_what_was_written = None

    def setUp(self):
        super().setUp()
        schema = pg_support.Schema()
        self.addCleanup(schema.drop)
        self.bank, self.password = schema.url, pg_support.password()

    def test_refused_connections_and_logins_name_the_fix_and_never_the_password(self):
        params = pg_support.psycopg.conninfo.conninfo_to_dict(pg_support.URL)
        host, port, user, db = params["host"], params.get("port", "5432"), params["user"], params["dbname"]
        free = pg_support.free_port()
        wrong = "Wr0ng-pa55-%s" % uuid.uuid4().hex[:6]
        cases = [
            ("postgresql://%s:%s@127.0.0.1:%d/%s?sslmode=disable" % (user, self.password, free, db),
             "OVRA_KB_E013", ["127.0.0.1:%d" % free, "Connection refused"]),
            ("postgresql://%s:%s@%s:%s/%s?sslmode=disable&connect_timeout=5" % (user, wrong, host, port, db),
             "OVRA_KB_E014", ["user and password", user]),
            ("postgres://%s@%s:%s/%s?password=%s" % (user, host, port, db, wrong), "OVRA_KB_E014",
             ["user and password"]),
            ("postgresql://%s:%s@%s:%s/no_such_db_x?sslmode=disable" % (user, self.password, host, port),
             "OVRA_KB_E013", ["has no database no_such_db_x"]),
        ]
        for url, code, phrases in cases:
            with self.subTest(code=code, phrase=phrases[0]):
                # --verbose: the library's log lines, the traceback among them, go to standard error too.
                err = self.run_cli("write", "k", "v", "--bank", url, "--verbose", status=6).stderr
                self.assertIn("Failed to call ovra_kb_init.", err)
                for phrase in ["[%s]" % code] + phrases:
                    self.assertIn(phrase, err.splitlines()[-1])
                for secret in (wrong, self.password):
                    self.assertNotIn(secret, err)


if __name__ == "__main__":
    if sys.argv[1:] in (["--list"], ["--list-server"]):
        for group in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]):
            for test in group:
                if isinstance(test, ServerBankTest) == (sys.argv[1] == "--list-server"):
                    print(test.id().split(".", 1)[1])
    else:
        unittest.main()
