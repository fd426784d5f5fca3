"""The ovra-kb command, run as a real process against the real library, package and bank directories.

CTest runs every test case in a process of its own (see tools/CMakeLists.txt); `test_cli.py --list` prints
their names. The environment names the command (OVRA_KB_CLI), the interpreter put first on PATH as python3
(OVRA_KB_TEST_PYTHON), the reference package (OVRA_KB_PACKAGE_DIR) and the project version (OVRA_KB_VERSION).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unicodedata
import unittest

CLI = os.environ.get("OVRA_KB_CLI", "")
TEST_PYTHON = os.environ.get("OVRA_KB_TEST_PYTHON", "")
PACKAGE_DIR = os.environ.get("OVRA_KB_PACKAGE_DIR", "")
VERSION = os.environ.get("OVRA_KB_VERSION", "")
PYENV_SHIM = os.path.expanduser("~/.pyenv/shims/python3")
MODULES = ("oxe.common.repository_manager.interface",
           "oxe.common.repository_manager.utils.repository_manager_log")


class CliTestCase(unittest.TestCase):
    """A temporary home, bank and TMPDIR, and a PATH whose python3 is the test interpreter."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ovra-kb-cli.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = self.make_dir("bin")
        os.symlink(TEST_PYTHON, os.path.join(self.bin, "python3"))
        self.bank = os.path.join(self.tmp, "bank")
        self.env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": self.make_dir("home"),
            "TMPDIR": self.make_dir("scratch"),
            "LANG": "C.UTF-8",
        }

    def make_dir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        return path

    def write_file(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def run_cli(self, *args, status=0, env=None, cli=None, stdin=None):
        full_env = dict(self.env, **(env or {}))
        result = subprocess.run([cli or CLI] + list(args), env=full_env, stdout=subprocess.PIPE, input=stdin,
                                stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertTrue(status is None or result.returncode == status,
                         "ovra-kb %s\nstdout:\n%s\nstderr:\n%s" % (" ".join(map(str, args)), result.stdout, result.stderr))
        return result

    def kb(self, *args, **kwargs):
        """Runs ovra-kb on this test's bank."""
        return self.run_cli(*(args + ("--bank", self.bank)), **kwargs)

    def search_json(self, *args, **kwargs):
        return json.loads(self.kb("search", "--json", *args, **kwargs).stdout)

    def export_lines(self, bank=None):
        if not os.path.exists(bank or self.bank):
            return []
        out = self.run_cli("export", "--bank", bank or self.bank).stdout
        return sorted(out.splitlines())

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
    def test_write_search_delete_in_separate_processes(self):
        self.kb("write", "tile_m128", "split M by 128", "--op-type", "MatMul")
        self.kb("write", "tile_m64", "split M by 64", "--op-type", "MatMul")

        found = self.kb("search", "tile_m128", "--op-type", "MatMul")
        self.assertEqual(table_rows(found.stdout), [("tile_m128", "MatMul", "split M by 128")])
        self.assertEqual(found.stderr, "")

        self.kb("write", "tile_m128", "split M by 128, then N by 64", "--op-type", "MatMul")
        self.assertEqual(table_rows(self.kb("search", "tile_m128", "--op-type", "MatMul").stdout),
                         [("tile_m128", "MatMul", "split M by 128, then N by 64")])

        deleted = self.kb("delete", "tile_m128", "--op-type", "MatMul")
        self.assertIn("deleted tile_m128", deleted.stdout)
        self.assertEqual(self.search_json("tile_m128", "--op-type", "MatMul"), [])
        self.assertEqual(self.kb("search", "tile_m128", "--op-type", "MatMul").stdout, "no record found\n")
        again = self.kb("delete", "tile_m128", "--op-type", "MatMul")
        self.assertIn("nothing to delete", again.stdout)
        self.assertEqual(len(self.search_json("tile_m64", "--op-type", "MatMul")), 1)

    def test_json_carries_every_field_and_escapes_text(self):
        knowledge = 'quote " backslash \\ newline \n tab \t bell \x07 unicode \u00e9\u4e2d \U0001F600'
        self.kb("write", "k1", knowledge, "--op-type", "Conv2D", "--soc", "soc-b2", "--cores", "16")
        rows = self.search_json("k1", "--op-type", "Conv2D", "--soc", "soc-b2", "--cores", "16")
        self.assertEqual(rows, [{"keyword": "k1", "knowledge": knowledge, "op_type": "Conv2D",
                                 "soc_version": "soc-b2", "core_num": "16"}])

    def test_chip_options_scope_the_records(self):
        self.kb("write", "k1", "for 16 cores", "--cores", "16")
        self.assertEqual(len(self.search_json("k1", "--cores", "16")), 1)
        self.assertEqual(self.search_json("k1"), [])
        self.assertEqual(self.search_json("k1", "--cores", "16", "--soc", "soc-b2"), [])

    def test_search_types(self):
        for keyword, op_type in (("a1", "MatMul"), ("a2", "MatMul"), ("b1", "MatMul"), ("a1", "Conv2D")):
            self.kb("write", keyword, "%s of %s" % (keyword, op_type), "--op-type", op_type)
        cases = [
            (("a1", "--op-type", "MatMul"), [("a1", "MatMul")]),
            (("a1", "--type", "exact", "--op-type", "MatMul"), [("a1", "MatMul")]),
            (("a", "--type", "exact", "--op-type", "MatMul"), []),
            (("a", "--type", "prefix", "--op-type", "MatMul"), [("a1", "MatMul"), ("a2", "MatMul")]),
            (("--type", "all", "--op-type", "MatMul"), [("a1", "MatMul"), ("a2", "MatMul"), ("b1", "MatMul")]),
            (("--type", "all", "--op-type", "*"),
             [("a1", "Conv2D"), ("a1", "MatMul"), ("a2", "MatMul"), ("b1", "MatMul")]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                rows = self.search_json(*args)
                self.assertEqual(sorted((row["keyword"], row["op_type"]) for row in rows), expected)
        table = table_rows(self.kb("search", *cases[-1][0]).stdout)
        self.assertEqual([row[:2] for row in table], cases[-1][1])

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
        whole = self.kb("search", "--type", "all").stdout
        self.assertEqual(sorted(table_rows(whole)), sorted((k, "generic", v) for k, v in records.items()))


class ExportImportTest(CliTestCase):
    RECORDS = [
        {"keyword": "m128", "knowledge": "split M by 128", "op_type": "MatMul"},
        {"keyword": "m64", "knowledge": 'line one\nline "two" \\ \u00e9', "op_type": "MatMul"},
        {"keyword": "c64", "knowledge": "img2col", "op_type": "Conv2D"},
    ]

    def test_export_then_import_into_a_fresh_bank_keeps_every_chip(self):
        for record in self.RECORDS:
            self.kb("write", record["keyword"], record["knowledge"], "--op-type", record["op_type"])
        self.kb("write", "m128", "other chip", "--op-type", "MatMul", "--soc", "soc-b2", "--cores", "16")
        dump = os.path.join(self.tmp, "dump.jsonl")
        exported = self.kb("export", dump)
        self.assertIn("exported 4 records", exported.stdout)
        with open(dump, encoding="utf-8") as lines:
            self.assertEqual(sorted((r["soc_version"], r["keyword"]) for r in map(json.loads, lines)),
                             [("soc-a1", "c64"), ("soc-a1", "m128"), ("soc-a1", "m64"), ("soc-b2", "m128")])

        fresh = os.path.join(self.tmp, "fresh")
        self.run_cli("import", dump, "--bank", fresh)
        self.assertEqual(self.export_lines(fresh), self.export_lines())
        self.assertEqual(self.run_cli("stats", "--bank", fresh).stdout.splitlines(),
                         ["soc_version  core_num  records", "soc-a1       8         3", "soc-b2       16        1",
                          "4 records in 2 chips"])

    def test_export_of_one_op_type_or_one_chip(self):
        for record in self.RECORDS:
            self.kb("write", record["keyword"], record["knowledge"], "--op-type", record["op_type"])
        self.kb("write", "c64", "other chip", "--op-type", "Conv2D", "--soc", "soc-b2", "--cores", "16")
        for args, expected in ((["--op-type", "Conv2D", "--soc", "soc-b2", "--cores", "16", "--one-chip"],
                                [{"keyword": "c64", "knowledge": "other chip", "op_type": "Conv2D"}]),
                               (["--op-type", "Conv2D"], [dict(self.RECORDS[2], soc_version="soc-a1", core_num="8"),
                                                          {"keyword": "c64", "knowledge": "other chip",
                                                           "op_type": "Conv2D", "soc_version": "soc-b2",
                                                           "core_num": "16"}])):
            with self.subTest(args=args):
                lines = self.kb("export", *args).stdout.splitlines()
                self.assertEqual([json.loads(line) for line in lines], expected)

    def test_standard_streams_files_and_a_byte_order_mark(self):
        self.kb("write", "from-stdin", "-", stdin="line one\nline two\n")
        self.kb("write", "from-file", "--file", self.write_file("knowledge.txt", "x" * 200000))
        imported = self.kb("import", "-", stdin='\ufeff{"keyword": "bom", "knowledge": "v"}\n')
        self.assertEqual(imported.stdout, "imported 1 record from standard input\n")
        rows = dict((r["keyword"], r["knowledge"]) for r in map(json.loads, self.kb("export", "-").stdout.splitlines()))
        self.assertEqual(rows, {"from-stdin": "line one\nline two\n", "from-file": "x" * 200000, "bom": "v"})
        # Like export | head: the reader goes while more than a pipe's buffer is still to come.
        export = subprocess.Popen([CLI, "export", "--bank", self.bank], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        export.stdout.read(1)
        export.stdout.close()
        with export.stderr:
            self.assertEqual(export.stderr.read(), b"")
        self.assertIn(export.wait(timeout=120), (0, -signal.SIGPIPE))

    def test_ctrl_c_stops_an_import_between_records_and_says_what_was_written(self):
        lines = [json.dumps({"keyword": "k%06d" % i, "knowledge": "v"}) for i in range(200000)]
        big = self.write_file("big.jsonl", "\n".join(lines) + "\n")
        process = subprocess.Popen([CLI, "import", big, "--bank", self.bank], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, universal_newlines=True)
        for line in process.stderr:
            if "imported" in line:  # the first progress line: writing has begun
                break
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 130, err)
        written = int(re.search(r"interrupted: (\d+) records? of 200000 were imported", err).group(1))
        self.assertEqual(len(self.export_lines()), written)

    def test_two_processes_importing_at_once_lose_nothing(self):
        files = []
        for writer in ("a", "b"):
            lines = [json.dumps({"keyword": "%s%04d" % (writer, i), "knowledge": "k%d" % i, "op_type": "MatMul"})
                     for i in range(1000)]
            files.append(self.write_file(writer + ".jsonl", "\n".join(lines) + "\n"))
        env = dict(self.env)
        imports = [subprocess.Popen([CLI, "import", name, "--bank", self.bank], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, universal_newlines=True) for name in files]
        for process in imports:
            out, err = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, err)
            self.assertIn("imported 1000 records", out)
            self.assertIn("imported 500 of 1000 records", err)
        keywords = [json.loads(line)["keyword"] for line in self.export_lines()]
        self.assertEqual(sorted(keywords), sorted(["a%04d" % i for i in range(1000)] + ["b%04d" % i for i in range(1000)]))

    def test_import_takes_the_default_op_type_and_skips_blank_lines(self):
        dump = self.write_file("in.jsonl", '{"keyword": "k1", "knowledge": "v1"}\n\n'
                                           '{"keyword": "k2", "knowledge": "v2", "op_type": "Conv2D", "x": "y"}\n')
        self.kb("import", dump, "--op-type", "MatMul")
        rows = self.search_json("--type", "all", "--op-type", "*")
        self.assertEqual(sorted((row["keyword"], row["op_type"]) for row in rows), [("k1", "MatMul"), ("k2", "Conv2D")])

    def test_a_refused_record_stops_the_import_there(self):
        dump = self.write_file("in.jsonl", '{"keyword": "k1", "knowledge": "v1"}\n'
                                           '{"keyword": "k2", "knowledge": "v2", "op_type": ""}\n'
                                           '{"keyword": "k3", "knowledge": "v3"}\n')
        result = self.kb("import", dump, status=2)
        self.assert_one_line(result.stderr, r"in\.jsonl:2: a required setting is missing \(status 2\): the op type "
                                            r"is empty")
        self.assertEqual([json.loads(line)["keyword"] for line in self.export_lines()], ["k1"])

    def test_a_malformed_file_writes_nothing(self):
        cases = [
            ('{"keyword": "k1", "knowledge": "v1"}\n{"keyword": "k2"\n', r"bad\.jsonl:2: expected"),
            ('{"keyword": "k1", "knowledge": 7}\n', r"bad\.jsonl:1: the value of \"knowledge\" is not a string"),
            ('{"keyword": "k1"}\n', r"bad\.jsonl:1: a record needs"),
            ('{"keyword": "k1", "knowledge": "\\ud800"}\n', r"bad\.jsonl:1: unpaired surrogate"),
            ('{"keyword": "k1", "knowledge": "v"}\n{"keyword": "k1\\u0000b", "knowledge": "v"}\n',
             r"bad\.jsonl:2: the keyword holds a NUL character"),
            ('{"keyword": "k1", "knowledge": "v\\u0000", "op_type": "A"}\n', r"bad\.jsonl:1: the knowledge holds a NUL"),
            ('{"keyword": "k1", "knowledge": "v", "soc_version": "soc-b2"}\n', r"bad\.jsonl:1: a record with a chip"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                result = self.kb("import", self.write_file("bad.jsonl", text), status=65)
                self.assert_one_line(result.stderr, message)
                self.assertEqual(self.export_lines(), [])

    def test_unreadable_import_file(self):
        result = self.kb("import", os.path.join(self.tmp, "missing.jsonl"), status=66)
        self.assert_one_line(result.stderr, "cannot read .*missing.jsonl: No such file")


class BadInputTest(CliTestCase):
    """Each failure exits with its status and one line on stderr, and leaves the bank as it was."""

    def setUp(self):
        super().setUp()
        self.kb("write", "kept", "must survive", "--op-type", "MatMul")
        self.before = self.export_lines()

    def assert_bank_intact(self):
        self.assertEqual(self.export_lines(), self.before)

    def test_library_statuses(self):
        no_python = self.make_dir("empty-bin")
        cases = [
            ("unknown search type", ("search", "kept", "--type", "fuzzy", "--op-type", "MatMul"), {}, 6,
             [r"refused the call \(status 6\): search_type 'fuzzy' is unknown \[OVRA_KB_E006\]",
              "try --type exact, prefix or all$"]),
            ("empty op type, write", ("write", "kept", "changed", "--op-type", ""), {}, 2,
             [r"missing \(status 2\): the op type is empty", "try --op-type NAME$"]),
            ("empty op type, delete", ("delete", "kept", "--op-type", ""), {}, 2, [r"op type is empty"]),
            ("empty op type, search", ("search", "kept", "--op-type", ""), {}, 2, [r"op type is empty"]),
            ("op type '*' outside search all", ("write", "kept", "changed", "--op-type", "*"), {}, 6,
             [r"\[OVRA_KB_E005\]", "try --op-type with an operator type$"]),
            ("bad core count", ("write", "kept", "changed", "--cores", "many"), {}, 6,
             [r"\[OVRA_KB_E002\]", "try --cores with a positive number$"]),
            ("op type not UTF-8", ("write", "kept", "changed", "--op-type", b"Mat\xffMul"), {}, 4,
             [r"could not be passed to Python \(status 4\); pass --op-type, --soc, --cores and --bank as UTF-8"]),
            ("no python3 on PATH", ("delete", "kept", "--op-type", "MatMul"), {"PATH": no_python}, 3,
             [r"Python could not be started \(status 3\): no python3 on PATH", "try ovra-kb doctor$"]),
            ("Python 2 on PATH", ("delete", "kept", "--op-type", "MatMul"), {"PATH": self.fake_python("2.7.18")}, 3,
             [r"\(status 3\): python3: .* is Python 2\.7\.18, which the library cannot use"]),
            ("only a static runtime", ("delete", "kept", "--op-type", "MatMul"),
             {"PATH": self.fake_python("3.11.4", "libpython3.11.a")}, 3,
             [r"\(status 3\): LDLIBRARY: libpython3\.11\.a is a static library", "--enable-shared"]),
            ("a free-threaded build", ("delete", "kept", "--op-type", "MatMul"),
             {"PATH": self.fake_python("3.13.0", gil_disabled=1)}, 3, [r"free-threaded build of Python 3\.13\.0"]),
        ]
        for name, args, env, status, patterns in cases:
            with self.subTest(name):
                result = self.kb(*args, env=env, status=status)
                self.assert_one_line(result.stderr, *patterns)
                self.assertEqual(result.stdout, "")
                self.assert_bank_intact()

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
""" % (ldlibrary, version, gil_disabled))
        os.chmod(os.path.join(directory, "python3"), 0o755)
        return directory + ":/usr/bin:/bin"

    def test_read_only_commands_create_no_bank(self):
        missing = os.path.join(self.tmp, "typo", "bank")
        for command in (("search", "k"), ("export",), ("stats",), ("delete", "k")):
            with self.subTest(command=command[0]):
                result = self.run_cli(*command, "--bank", missing, status=66)
                self.assert_one_line(result.stderr, "there is no bank at " + re.escape(missing))
                self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def test_unusable_bank_paths(self):
        # A path below a regular file cannot be created by anyone, root included.
        blocker = self.write_file("not-a-dir", "keep me")
        cases = [
            (os.path.join(blocker, "bank"),
             [r"cannot be created \(Not a directory\) \[OVRA_KB_E003\]", "try --bank with a writable directory$"]),
            (os.path.join(self.tmp, *["b" * 250] * 3, "bank"),
             [r"is too long for the database \(\d+ bytes, at most \d+\) \[OVRA_KB_E003\]",
              "try --bank with a shorter path$"]),
        ]
        before = sorted(os.listdir(self.tmp))
        for bank, patterns in cases:
            with self.subTest(patterns[0]):
                result = self.run_cli("write", "k", "v", "--bank", bank, status=6)
                self.assert_one_line(result.stderr, *patterns)
        with open(blocker) as kept:
            self.assertEqual(kept.read(), "keep me")
        self.assertEqual(sorted(os.listdir(self.tmp)), before, "nothing is left behind")
        self.assert_bank_intact()

    def test_users_log_level_is_kept(self):
        result = self.kb("search", "kept", "--type", "fuzzy", "--op-type", "MatMul", env={"OVRA_LOG_LEVEL": "error"},
                         status=6)
        lines = result.stderr.splitlines()
        self.assertTrue(any(line.startswith("[ERROR]") for line in lines), result.stderr)
        self.assertTrue(lines[-1].startswith("ovra-kb: the knowledge base refused the call"), lines[-1])

    def test_verbose_shows_the_library_log(self):
        result = self.kb("search", "kept", "--op-type", "MatMul", "--verbose")
        self.assertIn("[EVENT]", result.stderr)
        self.assertEqual(table_rows(result.stdout), [("kept", "MatMul", "must survive")])


class CommandLineTest(CliTestCase):
    def test_version(self):
        for option in ("--version", "-V"):
            self.assertEqual(self.run_cli(option).stdout, "ovra-kb %s\n" % VERSION)

    def test_help(self):
        general = self.run_cli("--help").stdout
        for word in ("write", "search", "delete", "import", "export", "demo", "doctor", "OVRA_KB_PYTHON_DIR",
                     "--bank", "--soc", "--cores", "--op-type", "--verbose"):
            self.assertIn(word, general)
        for args in (("help", "search"), ("search", "--help")):
            self.assertTrue(self.run_cli(*args).stdout.startswith(
                "usage: ovra-kb search KEYWORD [--type exact|prefix|all] [--json]"))

    def test_usage_errors(self):
        cases = [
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
        for args, message in cases:
            with self.subTest(args=args):
                lines = self.run_cli(*args, status=64).stderr.splitlines()
                self.assertTrue(lines[0].startswith("ovra-kb: " + message), lines)
                self.assertTrue(lines[1].startswith("usage: ovra-kb "), lines)
                self.assertEqual(len(lines), 2)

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


class DemoTest(CliTestCase):
    def test_demo_tells_each_step_and_removes_its_bank(self):
        out = self.run_cli("demo").stdout
        steps = re.findall(r"^(\d)\. ", out, re.MULTILINE)
        self.assertEqual(steps, ["1", "2", "3", "4", "5"])
        self.assertEqual(len(re.findall(r"\$ ovra-kb write ", out)), 5)
        for command in ("search m128_ --type prefix --op-type MatMul", "search --type all --op-type '*'",
                        "delete m64_n64_k32 --op-type MatMul"):
            self.assertIn("$ ovra-kb " + command, out)
        last_table = out.rsplit("$ ovra-kb search --type all --op-type MatMul\n", 1)[1]
        self.assertNotIn("m64_n64_k32", last_table)
        self.assertIn("m128_n256_k64", last_table)
        self.assertIn("temporary bank is removed", out)
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])

    def test_demo_keeps_a_named_bank_and_refuses_a_used_one(self):
        self.kb("demo")
        self.assertEqual(len(self.search_json("--type", "all", "--op-type", "*")), 4)
        result = self.kb("demo", status=64)
        self.assertIn("demo needs a fresh bank", result.stderr)


class DoctorTest(CliTestCase):
    CHECKS = ["python3", "LDLIBRARY", "LIBDIR", "runtime", MODULES[0], MODULES[1], "bank"]

    def doctor(self, status, **kwargs):
        lines = self.run_cli("doctor", "--bank", self.bank, status=status, **kwargs).stdout.splitlines()
        self.assertEqual([re.match(r"^(ok|fix) +([^:]+):", line).group(2) for line in lines], self.CHECKS)
        return {line.split(":")[0].split()[1]: line for line in lines}

    def test_all_ok_on_this_machine(self):
        lines = self.doctor(0)
        self.assertTrue(all(line.startswith("ok ") for line in lines.values()), lines)
        self.assertIn(os.path.join(self.bin, "python3") + " -> ", lines["python3"])
        self.assertRegex(lines["runtime"], r"libpython3\.\d+\.so is a shared library exporting all 47 entry points")
        self.assertIn("does not exist yet", lines["bank"])

    def test_a_shim_is_named_and_measured(self):
        python3 = os.path.join(self.bin, "python3")
        os.remove(python3)
        self.write_file("bin/python3", "#!/bin/sh\nexec %s \"$@\"\n" % TEST_PYTHON)
        os.chmod(python3, 0o755)
        lines = self.doctor(0)
        self.assertRegex(lines["python3"], r"is a script \(a shim\?\) for %s \(Python 3\.[0-9.]+\); it adds \d+ ms to "
                                           r"each of the library's two queries \(\d+ ms against \d+ ms direct\)"
                         % re.escape(TEST_PYTHON))

    @unittest.skipUnless(os.path.isfile(PYENV_SHIM), "no pyenv shim on this machine")
    def test_pyenv_shim_is_recognised(self):
        python3 = os.path.join(self.bin, "python3")
        os.remove(python3)
        os.symlink(PYENV_SHIM, python3)
        lines = self.run_cli("doctor", "--bank", self.bank, status=None).stdout.splitlines()
        self.assertRegex(lines[0], r"python3: %s is pyenv's shim for .*; it adds \d+ ms" % re.escape(python3))

    def test_missing_python3_names_the_fix(self):
        env = {"PATH": self.make_dir("empty-bin")}
        lines = self.doctor(1, env=env)
        self.assertRegex(lines["python3"], r"^fix +python3: none on PATH; install a CPython .* shared library")
        self.assertTrue(lines["bank"].startswith("ok "))
        checks = json.loads(self.run_cli("doctor", "--json", "--bank", self.bank, status=1, env=env).stdout)
        self.assertEqual({check["check"]: check["ok"] for check in checks},
                         {name: line.startswith("ok ") for name, line in lines.items()})

    def test_a_server_bank_is_checked_without_showing_its_password(self):
        # The test interpreter has no PostgreSQL driver: the check names the way to install it for that Python.
        url = "postgresql://builder:s3cret@127.0.0.1:9/bank"
        lines = self.run_cli("doctor", "--bank", url, status=1).stdout.splitlines()
        fix = "apt-get install python3-psycopg" if os.path.realpath(TEST_PYTHON).startswith("/usr/bin/") \
            else r"python3 -m pip install \"psycopg\[binary\]\""
        self.assertRegex(lines[-1], r"^fix +bank: postgresql://builder:\*\*\*@127\.0\.0\.1:9/bank .*" + fix)
        self.assertNotIn("s3cret", "\n".join(lines))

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
                lines = self.run_cli("doctor", "--bank", self.bank, status=status).stdout.splitlines()
                self.assertRegex(lines[-1], pattern)
                self.assertRegex(lines[-2], r"^ok +bank: ")
                self.assertEqual(os.listdir(self.bank), ["ovra_kb.db"], "the check left journal files behind")

    def test_a_read_only_bank_is_searched_exported_and_told_apart(self):
        self.kb("write", "kept", "v", "--op-type", "MatMul")
        view = ReadOnlyView(self)
        if not view.available:
            self.skipTest(view.why)
        self.assertEqual(table_rows(view.run("search", "kept", "--op-type", "MatMul").stdout),
                         [("kept", "MatMul", "v")])
        self.assertEqual(view.run("export").stdout, self.kb("export").stdout)
        self.assert_one_line(view.run("write", "k", "v", status=6).stderr, r"\[OVRA_KB_E017\]")
        lines = view.run("doctor", status=1).stdout.splitlines()
        self.assertRegex(lines[-2], r"^fix +bank: .* is read-only \(.*\): search and export work; to write, delete "
                                    r"or import, copy it; try --bank with a writable directory$")
        self.assertRegex(lines[-1], r"^ok +database: ")

    def test_a_package_that_does_not_import_names_the_fix(self):
        lines = self.doctor(1, cli=copy_of_cli(self.tmp, "elsewhere"))
        for module in MODULES:
            self.assertRegex(lines[module], r"^fix .*does not import .*No module named 'oxe'.*set OVRA_KB_PYTHON_DIR")
        self.assertTrue(lines["runtime"].startswith("ok "))


class ReadOnlyView(object):
    """The test's bank seen read-only: through a read-only bind mount in a mount namespace of the command's own
    when the tests run as root, else with the bank's write permissions taken away."""

    def __init__(self, test):
        self.test = test
        self.why = ""
        if os.geteuid() != 0:
            self.view = test.bank
            paths = (test.bank, os.path.join(test.bank, "ovra_kb.db"))
            modes = [os.stat(path).st_mode for path in paths]
            for path, mode in zip(paths, modes):
                os.chmod(path, mode & ~0o222)
            test.addCleanup(lambda: [os.chmod(path, mode) for path, mode in zip(paths, modes)])
            self.available = True
            return
        self.view = test.make_dir("read-only-view")
        probe = subprocess.run(self.wrap(["true"]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True)
        self.available = probe.returncode == 0
        self.why = "no read-only bind mount here: " + probe.stdout.strip()

    def wrap(self, command):
        script = 'mount --bind -o ro "$1" "$2" && shift 2 && exec "$@"'
        return ["unshare", "-m", "sh", "-c", script, "sh", self.test.bank, self.view] + command

    def run(self, *args, status=0):
        args = args + ("--bank", self.view)
        if os.geteuid() != 0:
            return self.test.run_cli(*args, status=status)
        result = subprocess.run(self.wrap([CLI] + list(args)), env=self.test.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.test.assertEqual(result.returncode, status, result.stderr)
        return result


def copy_of_cli(tmp, name):
    """ovra-kb copied out of the build tree, where the source tree's package is no fallback."""
    bin_dir = os.path.join(tmp, name, "bin")
    os.makedirs(bin_dir)
    copy = os.path.join(bin_dir, "ovra-kb")
    shutil.copy2(CLI, copy)
    return copy


def write_failing_package(root, code):
    """A package whose ovra_kb_init raises `code`, and the reference log module beside it."""
    package = os.path.join(root, "oxe", "common", "repository_manager")
    os.makedirs(os.path.join(package, "utils"))
    for directory in ("oxe", "oxe/common", "oxe/common/repository_manager", "oxe/common/repository_manager/utils"):
        open(os.path.join(root, directory, "__init__.py"), "w").close()
    with open(os.path.join(package, "interface.py"), "w") as out:
        out.write("def ovra_kb_init(sys_dict, load_dict):\n"
                  "    raise RuntimeError({'errCode': %r, 'message': 'the stand-in package answered'})\n"
                  "def ovra_kb_finalize():\n    return 0\n" % code)
    shutil.copy(os.path.join(PACKAGE_DIR, "oxe/common/repository_manager/utils/repository_manager_log.py"),
                os.path.join(package, "utils"))


class PackageLookupTest(CliTestCase):
    def test_which_package_is_used(self):
        stand_in = os.path.join(self.tmp, "stand-in")
        write_failing_package(stand_in, "STAND_IN_E1")
        cases = [
            ("OVRA_KB_PYTHON_DIR comes before the source tree", {"OVRA_KB_PYTHON_DIR": stand_in}, 6),
            ("a PYTHONPATH that imports is kept", {"OVRA_KB_PYTHON_DIR": stand_in, "PYTHONPATH": PACKAGE_DIR}, 0),
            ("a PYTHONPATH that does not import is extended", {"PYTHONPATH": os.path.join(self.tmp, "nothing")}, 0),
            ("the source tree is the last resort", {}, 0),
        ]
        for name, env, status in cases:
            with self.subTest(name):
                result = self.kb("write", "k", "v", env=env, status=status)
                if status:
                    self.assert_one_line(result.stderr, r"the stand-in package answered \[STAND_IN_E1\]")

    def test_installed_layout(self):
        cli = copy_of_cli(self.tmp, "prefix")
        os.makedirs(os.path.join(self.tmp, "prefix", "share", "ovra_kb"))
        os.symlink(PACKAGE_DIR, os.path.join(self.tmp, "prefix", "share", "ovra_kb", "python"))
        self.run_cli("write", "k", "installed", "--bank", self.bank, cli=cli)
        self.assertEqual(self.search_json("k")[0]["knowledge"], "installed")

    def test_no_package_anywhere(self):
        result = self.run_cli("write", "k", "v", "--bank", self.bank, cli=copy_of_cli(self.tmp, "bare"), status=3)
        self.assert_one_line(result.stderr, r"Python could not be started \(status 3\): .*No module named 'oxe'",
                             "try ovra-kb doctor$")


def list_tests():
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    for group in suite:
        for test in group:
            print(test.id().split(".", 1)[1])


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        list_tests()
    else:
        unittest.main()
