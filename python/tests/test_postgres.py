"""The PostgreSQL bank: same answers as the SQLite bank, schema versions, durability, lost connections.

The classes marked "server" need OVRA_KB_TEST_POSTGRES_URL and psycopg 3 (see tests/pg_support.py) and
skip otherwise; the others run on every interpreter.
"""

import contextlib
import os
import sys
import textwrap
import threading
import unittest

from oxe.common.repository_manager import errors, interface
from oxe.common.repository_manager.errors import error_info
from oxe.common.repository_manager.storage import open_backend, postgres_backend
from oxe.common.repository_manager.storage.postgres_backend import _Target, redact_location
from oxe.common.repository_manager.utils import repository_manager_log

from tests import pg_support
from tests.support import SYS, KbTestCase, run_python, search, start_python, wait_for

SCOPE = ("soc-a1", "32")
SERVER_SKIP = pg_support.skip_reason()
needs_server = unittest.skipIf(SERVER_SKIP is not None, SERVER_SKIP or "")


def report_of(exc):
    """Everything the native library would log or report for ``exc``."""
    return repository_manager_log.get_py_exception_dict(type(exc), exc, exc.__traceback__)


class PgTestCase(KbTestCase):
    def assertPgError(self, code, secret=None):
        """Like assertKbError; the report (traceback included) must not hold ``secret``."""
        outer = self

        @contextlib.contextmanager
        def checking():
            with outer.assertKbError(code) as caught:
                yield caught
            if secret:
                for key, value in report_of(caught.exception).items():
                    outer.assertNotIn(secret, value, "%s of the report shows the password" % key)

        return checking()


# ---------------------------------------------------------------- offline
class LocationTest(unittest.TestCase):
    def test_passwords_never_show_in_the_redacted_location(self):
        cases = [
            ("postgresql://kb:s3cr3t@db.example:5432/kb?sslmode=require",
             "postgresql://kb:***@db.example:5432/kb?sslmode=require"),
            ("postgres://kb@db/kb?password=s3cr3t&sslmode=verify-full",
             "postgres://kb@db/kb?password=***&sslmode=verify-full"),
            ("postgresql://kb:s3cr3t@h1:5432,h2:5433/kb?PASSWORD=s3cr3t#frag",
             "postgresql://kb:***@h1:5432,h2:5433/kb?PASSWORD=***#frag"),
            ("postgresql://kb:s%40cr3t@db/kb", "postgresql://kb:***@db/kb"),
            ("postgresql://db.example/kb", "postgresql://db.example/kb"),
            ("postgresql://kb:s3cr3t@db", "postgresql://kb:***@db"),
            ("postgresql://kb:p@ss@db/kb?application_name=farm", "postgresql://kb:***@db/kb?application_name=farm"),
        ]
        for location, expected in cases:
            with self.subTest(location=location):
                self.assertEqual(redact_location(location), expected)
                self.assertNotIn("s3cr3t", redact_location(location))

    def test_messages_name_the_server(self):
        cases = [
            ({"host": "db.example", "port": "6543", "user": "kb", "dbname": "bank"}, "db.example:6543", "kb", "bank"),
            ({"host": "db.example"}, "db.example:5432", "(the login user)", "(the login user)"),
            ({"hostaddr": "10.0.0.5", "user": "kb"}, "10.0.0.5:5432", "kb", "kb"),
            ({"host": "h1,h2", "port": "1,2"}, "h1:1, h2:2", "(the login user)", "(the login user)"),
            ({"host": "/run/postgresql", "port": "5433"}, "the local socket /run/postgresql port 5433",
             "(the login user)", "(the login user)"),
        ]
        for params, server, user, dbname in cases:
            with self.subTest(params=params):
                target = _Target("postgresql://x", params)
                self.assertEqual((target.server, target.user, target.dbname), (server, user, dbname))

    def test_scrub_removes_the_password_from_any_text(self):
        target = _Target("postgresql://kb:hunter22@db/kb", {"password": "hunter22"})
        self.assertEqual(target.scrub("FATAL:  no\n luck for hunter22"), "FATAL: no luck for ***")


class DriverTest(KbTestCase):
    def test_a_directory_bank_never_imports_the_driver(self):
        out = run_python("""
            import sys
            from oxe.common.repository_manager import interface as kb
            kb.ovra_kb_init({"soc_version": "A", "core_num": "1"}, {"op_bank_path": sys.argv[1]})
            kb.ovra_kb_write("k", "v", {"op_type": "Add"}, 1)
            kb.ovra_kb_finalize()
            print(sorted(m for m in sys.modules if "psycopg" in m or m.endswith("postgres_backend")))
        """, self.bank)
        self.assertEqual(out.strip(), "[]")


# ----------------------------------------------------------------- server
@needs_server
class ServerTestCase(PgTestCase):
    def setUp(self):
        super(ServerTestCase, self).setUp()
        self.schema = pg_support.Schema()
        self.addCleanup(self.schema.drop)
        self.url = self.schema.url
        self.password = pg_support.driver().conninfo.conninfo_to_dict(self.url).get("password")

    def open(self, url=None):
        backend = open_backend(url or self.url)
        self.addCleanup(backend.close)
        return backend

    def init_pg(self, url=None, **sys_overrides):
        self.assertEqual(interface.ovra_kb_init(dict(SYS, **sys_overrides), {"op_bank_path": url or self.url}), 0)


class ParityTest(ServerTestCase):
    """Whatever is written, both banks answer every question alike, in the same order."""

    KEYWORDS = ["a", "ab", "abc", "ab%", "ab%c", "ab_", "abXc", "a%", "a_b", "a\\b", "b", "ac", "B", "Z", "_x",
                "\U0010FFFF", "\U0010FFFFa", "a\U0010FFFF", "a\U0010FFFFz", "\ud7ff", "\ud7ffx", "\ue000",
                "\u00e9t\u00e9", "\u00e9", "e", "E", "A", "aB", "a b", "a\tb", "\u4e2d\u6587", "'quote", "10", "9"]
    PREFIXES = ["", "a", "ab", "ab%", "ab_", "a%", "a_", "a\\", "\U0010FFFF", "a\U0010FFFF", "\ud7ff",
                "\u00e9", "zz", "A", "e", "1"]

    def fill(self, backend):
        for number, keyword in enumerate(self.KEYWORDS):
            backend.write(SCOPE, "Op", keyword, "v%d \u00e9 %s" % (number, keyword), number % 3 == 0)
        for op_type in ("Op2", "op", "_Op", "\u00c9p"):
            backend.write(SCOPE, op_type, "k", op_type, False)
        backend.write(("soc-b2", "8"), "Op", "a", "other chip", True)
        backend.write(("soc-a1", "8"), "Op", "a", "other core count", False)
        backend.write(SCOPE, "Op", "ab", "replaced", False)
        self.assertTrue(backend.delete(SCOPE, "Op", "ac", True))
        self.assertFalse(backend.delete(SCOPE, "Op", "never", False))

    def answers(self, backend):
        out = {"export": backend.export_all(), "all": backend.all(SCOPE, None), "chips": backend.chips()}
        for op_type in ("Op", "op", "Op2", "none"):
            out["all " + op_type] = backend.all(SCOPE, op_type)
            out["export " + op_type] = backend.export_all(op_type)
        for keyword in self.KEYWORDS + ["never", "AB"]:
            out["exact " + keyword] = backend.exact(SCOPE, "Op", keyword)
        for prefix in self.PREFIXES:
            out["prefix " + prefix] = backend.prefix(SCOPE, "Op", prefix)
            out["prefix 3 " + prefix] = backend.prefix(SCOPE, "Op", prefix, 3)
        return out

    def test_same_answers_as_sqlite(self):
        postgres, sqlite = self.open(), self.open(self.bank)
        self.fill(postgres)
        self.fill(sqlite)
        expected, got = self.answers(sqlite), self.answers(postgres)
        self.assertEqual(sorted(got), sorted(expected))
        for question in sorted(expected):
            with self.subTest(question=question):
                self.assertEqual(got[question], expected[question])
        keywords = [row["keyword"] for row in got["all Op"]]
        self.assertEqual(keywords, sorted(keywords))  # by code point, not by the database's collation
        self.assertEqual(len(got["export"]), len(self.KEYWORDS) - 1 + 4 + 2)
        self.assertEqual(got["exact ab"][0]["knowledge"], "replaced")

    def test_prefix_brute_force(self):
        backend = self.open()
        for keyword in self.KEYWORDS:
            backend.write(SCOPE, "Op", keyword, "v", False)
        for prefix in self.PREFIXES:
            with self.subTest(prefix=prefix):
                self.assertEqual([r["keyword"] for r in backend.prefix(SCOPE, "Op", prefix)],
                                 sorted(k for k in self.KEYWORDS if k.startswith(prefix)))


class InterfaceTest(ServerTestCase):
    def test_large_prefix_and_all_run_on_the_worker_threads(self):
        self.init_pg()
        backend = interface._KB.session.backend
        for number in range(interface.INLINE_PREFIX_LIMIT + 5):
            backend.write(("soc-a1", "32"), "Big", "p%04d" % number, "v", False)
        seen = []
        real_prefix = backend.prefix

        def recording_prefix(*args, **kwargs):
            seen.append((threading.current_thread().name, kwargs.get("limit", args[3] if len(args) > 3 else None)))
            return real_prefix(*args, **kwargs)

        backend.prefix = recording_prefix
        rows = search("p", "Big", "prefix")
        self.assertEqual(len(rows), interface.INLINE_PREFIX_LIMIT + 5)
        self.assertEqual(seen[0], (threading.current_thread().name, interface.INLINE_PREFIX_LIMIT + 1))
        self.assertTrue(seen[1][0].startswith("ovra-kb-search"), seen)

    def test_switching_between_directory_and_server_banks(self):
        add = {"op_type": "Add"}
        self.init()
        interface.ovra_kb_write("k", "in sqlite", add, 0)
        self.init_pg()
        self.assertEqual(search("k", "Add"), [])
        interface.ovra_kb_write("k", "in postgres", add, 0)
        self.init()
        self.assertEqual([r["knowledge"] for r in search("k", "Add")], ["in sqlite"])
        self.init_pg(soc_version="Other")
        self.assertEqual(search("k", "Add"), [])
        self.init_pg()
        self.assertEqual([r["knowledge"] for r in search("k", "Add")], ["in postgres"])

    @unittest.skipUnless(hasattr(os, "fork"), "needs fork")
    def test_a_forked_child_connects_anew_and_leaves_the_parents_connections_open(self):
        import signal
        import warnings

        add = {"op_type": "Add"}
        self.init_pg()
        interface.ovra_kb_write("parent", "v", add, 1)
        search("", "Add", "all")  # a worker thread and pooled connections exist in the parent
        idle = set(map(id, interface._KB.session.backend._idle))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: fork() with threads
            pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            status = 1
            try:
                interface.ovra_kb_write("child", "v", add, 1)
                keywords = sorted(r["keyword"] for r in search("", "Add", "all"))
                interface.ovra_kb_finalize()  # closes the child's own connections, and only those
                status = 0 if keywords == ["child", "parent"] else 2
            finally:
                os._exit(status)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        # Had the child used or closed the parent's connections, the next statement would find one broken and
        # replace it.
        interface.ovra_kb_write("parent", "still connected", add, 1)
        self.assertEqual(sorted(r["keyword"] for r in search("", "Add", "all")), ["child", "parent"])
        self.assertTrue(idle <= set(map(id, interface._KB.session.backend._idle)),
                        "a connection of the parent was replaced")

    def test_text_the_server_cannot_store_is_an_argument_error(self):
        self.init_pg()
        add = {"op_type": "Add"}
        long_key = "".join(chr(0x4E00 + (n * 7919) % 20000) for n in range(4000))
        for keyword, knowledge in (("k\x00", "v"), ("k", "v\x00"), ("\ud800", "v"), ("k", "\udfff"), (long_key, "v")):
            with self.subTest(keyword=keyword[:8], knowledge=knowledge):
                with self.assertPgError(errors.INVALID_ARGUMENT, self.password):
                    interface.ovra_kb_write(keyword, knowledge, add, 1)
        interface.ovra_kb_write("k", "still works", add, 1)
        self.assertEqual(search("k\x00", "Add"), [])
        self.assertEqual(search("k\x00", "Add", "prefix"), [])
        self.assertEqual([r["knowledge"] for r in search(long_key, "Add")], [])
        self.assertEqual([r["knowledge"] for r in search("k", "Add")], ["still works"])


class SchemaTest(ServerTestCase):
    def test_first_use_creates_the_current_version(self):
        self.open()
        self.assertEqual(self.schema.execute("SELECT name, value FROM ovra_kb_meta"), [("schema_version", "1")])
        collations = self.schema.execute(
            "SELECT a.attname, c.collname FROM pg_attribute a JOIN pg_collation c ON c.oid = a.attcollation "
            "WHERE a.attrelid = 'ovra_kb_records'::regclass AND a.attnum > 0 ORDER BY a.attnum")
        self.assertEqual([c for c in collations if c[0] != "knowledge"],
                         [("soc_version", "C"), ("core_num", "C"), ("op_type", "C"), ("keyword", "C")])

    def test_newer_schema_is_refused(self):
        self.open().close()
        self.schema.execute("UPDATE ovra_kb_meta SET value = '2' WHERE name = 'schema_version'")
        with self.assertPgError(errors.SCHEMA_TOO_NEW, self.password) as caught:
            interface.ovra_kb_init(SYS, {"op_bank_path": self.url})
        self.assertIn("version 2", error_info(caught.exception)["message"])

    def test_a_table_of_someone_else_is_refused(self):
        self.schema.execute("CREATE TABLE ovra_kb_records (id int)")
        with self.assertPgError(errors.BANK_PATH_UNUSABLE, self.password):
            interface.ovra_kb_init(SYS, {"op_bank_path": self.url})
        self.assertEqual(self.schema.execute("SELECT to_regclass('ovra_kb_meta')::text"), [(None,)])

    def test_older_schema_is_migrated(self):
        self.open().write(SCOPE, "Op", "k", "kept", True)

        def add_index(conn):
            conn.execute("CREATE INDEX ovra_kb_records_by_knowledge ON ovra_kb_records (knowledge)")

        saved = postgres_backend.SCHEMA_VERSION
        postgres_backend.SCHEMA_VERSION = 2
        postgres_backend.MIGRATIONS[1] = add_index
        try:
            backend = self.open()
        finally:
            postgres_backend.SCHEMA_VERSION = saved
            del postgres_backend.MIGRATIONS[1]
        self.assertEqual(backend.exact(SCOPE, "Op", "k")[0]["knowledge"], "kept")
        self.assertEqual(self.schema.execute("SELECT value FROM ovra_kb_meta"), [("2",)])
        self.assertEqual(self.schema.execute("SELECT to_regclass('ovra_kb_records_by_knowledge')::text"),
                         [("ovra_kb_records_by_knowledge",)])

    def test_processes_create_one_bank_at_once(self):
        children = [pg_support_child("""
            kb.ovra_kb_write("from-%s" % sys.argv[2], "v", {"op_type": "Add"}, 1)
            kb.ovra_kb_finalize()
        """, self.url, number) for number in range(4)]
        for child in children:
            out, err = child.communicate(timeout=120)
            self.assertEqual(child.returncode, 0, err)
        self.assertEqual(self.schema.execute("SELECT keyword FROM ovra_kb_records ORDER BY keyword"),
                         [("from-%d" % n,) for n in range(4)])

    def test_lookups_use_the_key_index(self):
        queries = [(postgres_backend.SQL_EXACT, SCOPE + ("Op", "k")),
                   (postgres_backend.SQL_PREFIX_BOUNDED, SCOPE + ("Op", "a", "b", None)),
                   (postgres_backend.SQL_PREFIX_OPEN, SCOPE + ("Op", "a", 5)),
                   (postgres_backend.SQL_ALL_OF_TYPE, SCOPE + ("Op",)),
                   (postgres_backend.SQL_ALL_OF_SCOPE, SCOPE)]
        self.open()
        with pg_support.admin_connect(self.url) as conn:
            conn.execute("SET enable_seqscan = off")
            for sql, params in queries:
                with self.subTest(sql=sql):
                    plan = " ".join(r[0] for r in conn.execute("EXPLAIN " + sql, params).fetchall())
                    self.assertIn("Index", plan)
                    self.assertNotIn("Sort", plan)
                    self.assertNotIn("Seq Scan", plan)


def pg_support_child(body, url, *args):
    """A child interpreter that has opened the bank at ``url`` (argv[1]) and then runs ``body``."""
    return start_python(textwrap.dedent("""
        import sys
        from oxe.common.repository_manager import interface as kb
        kb.ovra_kb_init({"soc_version": "soc-a1", "core_num": "32"}, {"op_bank_path": sys.argv[1]})
    """) + textwrap.dedent(body), url, *args)


class DurabilityTest(ServerTestCase):
    def server_setting(self, backend):
        link = backend._idle[-1]
        return link.conn.execute("SHOW synchronous_commit").fetchone()[0]

    def test_the_flag_chooses_the_commit_kind(self):
        backend = self.open()
        for durable, expected in ((False, "off"), (True, "on"), (True, "on"), (False, "off")):
            backend.write(SCOPE, "Op", "k", "v", durable)
            self.assertEqual(self.server_setting(backend), expected)
            backend.delete(SCOPE, "Op", "k", durable)
            self.assertEqual(self.server_setting(backend), expected)

    def test_close_flushes_after_fast_writes_only(self):
        def meta_version_row():
            return self.schema.execute("SELECT xmin::text FROM ovra_kb_meta")[0][0]

        for writes, flushed in (((True, True), False), ((True, False, True), True), ((False,), True), ((), False)):
            with self.subTest(writes=writes):
                backend = open_backend(self.url)
                for number, durable in enumerate(writes):
                    backend.write(SCOPE, "Op", "k%d" % number, "v", durable)
                before = meta_version_row()
                backend.close()
                self.assertEqual(meta_version_row() != before, flushed)

    def test_fast_writes_are_visible_to_others_at_once(self):
        writer, reader = self.open(), self.open()
        writer.write(SCOPE, "Op", "k", "fast", False)
        self.assertEqual(reader.exact(SCOPE, "Op", "k")[0]["knowledge"], "fast")


class ConnectionTest(ServerTestCase):
    def setUp(self):
        super(ConnectionTest, self).setUp()
        self.proxy = pg_support.TcpProxy(pg_support.url_parts(self.url))
        self.addCleanup(self.proxy.close)
        self.proxied = pg_support.url_via(self.url, "127.0.0.1", self.proxy.port)

    def test_a_lost_connection_is_made_again_and_the_statement_replayed(self):
        backend = self.open(self.proxied)
        backend.write(SCOPE, "Op", "before", "1", True)
        for number, operation in enumerate((
                lambda: backend.write(SCOPE, "Op", "after", "2", True),
                lambda: backend.write(SCOPE, "Op", "fast", "3", False),
                lambda: backend.exact(SCOPE, "Op", "before"),
                lambda: backend.all(SCOPE, None),
                lambda: backend.delete(SCOPE, "Op", "fast", True))):
            with self.subTest(operation=number):
                self.proxy.cut()
                operation()
                self.assertEqual(self.proxy.connections(), 1)
        self.assertEqual([(r["keyword"], r["knowledge"]) for r in backend.all(SCOPE, "Op")],
                         [("after", "2"), ("before", "1")])

    def test_a_server_gone_for_good_is_reported_and_later_found_again(self):
        self.init_pg(self.proxied)
        add = {"op_type": "Add"}
        interface.ovra_kb_write("k", "1", add, 1)
        self.proxy.accepting = False
        self.proxy.cut()
        for call in (lambda: interface.ovra_kb_write("k", "2", add, 1),
                     lambda: interface.ovra_kb_search_async("k", {"op_type": "Add"}),
                     lambda: wait_for(interface.ovra_kb_search_async("", {"op_type": "*", "search_type": "all"}))):
            with self.assertPgError(errors.CONNECTION_LOST, self.password) as caught:
                call()
            message = error_info(caught.exception)["message"]
            self.assertIn("127.0.0.1:%d is running" % self.proxy.port, message)
        self.proxy.accepting = True
        interface.ovra_kb_write("k", "3", add, 1)
        self.assertEqual([r["knowledge"] for r in search("k", "Add")], ["3"])
        self.assertEqual(interface.ovra_kb_finalize(), 0)

    def test_a_connection_interrupted_mid_call_is_not_reused(self):
        for error, kept in ((ValueError("checked before sending"), 1), (KeyboardInterrupt(), 0)):
            with self.subTest(error=type(error).__name__):
                backend = self.open()

                def action(link, error=error):
                    raise error

                with self.assertRaises(type(error)):
                    backend._run(action, "write")
                self.assertEqual((len(backend._idle), backend._open_links), (kept, kept))
                backend.write(SCOPE, "Op", "k", "fine", True)  # a fresh connection when needed
                self.assertEqual(backend.exact(SCOPE, "Op", "k")[0]["knowledge"], "fine")

    def test_backends_ended_by_the_server_are_replaced(self):
        name = "ovra_kb_t_" + self.schema.name
        backend = self.open(pg_support.with_query(self.url, application_name=name))
        backend.write(SCOPE, "Op", "k", "1", True)
        ended = self.schema.execute(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s", (name,))
        self.assertEqual(ended, [(True,)])
        backend.write(SCOPE, "Op", "k", "2", True)
        self.assertEqual(backend.exact(SCOPE, "Op", "k")[0]["knowledge"], "2")

    def test_threads_share_a_pool_of_a_few_connections(self):
        name = "ovra_kb_" + self.schema.name
        backend = self.open(pg_support.with_query(self.url, application_name=name))
        failures, done = [], threading.Event()

        def work(number):
            try:
                for item in range(200):
                    backend.write(SCOPE, "Op", "t%d-%d" % (number, item), "v", item % 50 == 0)
                    backend.exact(SCOPE, "Op", "t%d-%d" % (number, item))
            except Exception as exc:  # reported below
                failures.append(repr(exc))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        peak = 0
        with pg_support.admin_connect() as conn:
            while any(thread.is_alive() for thread in threads):
                (count,), = conn.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                                         (name,)).fetchall()
                peak = max(peak, count)
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertTrue(1 <= peak <= postgres_backend.POOL_SIZE, peak)
        self.assertEqual(len(backend.all(SCOPE, "Op")), 8 * 200)

    @unittest.skipUnless(os.environ.get("OVRA_KB_TEST_PG_CTL"), "needs a pg_ctl wrapper (OVRA_KB_TEST_PG_CTL)")
    def test_durable_writes_acknowledged_across_a_crash_restart_are_kept(self):
        import subprocess
        import time
        backend = self.open()
        acknowledged, failed, stop = [], [], threading.Event()

        def writer():
            number = 0
            while not stop.is_set():
                try:
                    backend.write(SCOPE, "Farm", "r%06d" % number, "v", True)
                    acknowledged.append("r%06d" % number)
                except RuntimeError as exc:
                    failed.append(error_info(exc)["errCode"])
                number += 1

        def wait_for_acknowledged(count):
            deadline = time.monotonic() + 60
            while len(acknowledged) < count and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(len(acknowledged), count)

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            wait_for_acknowledged(100)
            # No shutdown checkpoint: the server recovers from its write-ahead log, as after a crash.
            restart = subprocess.run([os.environ["OVRA_KB_TEST_PG_CTL"], "restart", "-m", "immediate", "-w", "-t",
                                      "60"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=90)
            self.assertEqual(restart.returncode, 0, restart.stdout)
            wait_for_acknowledged(len(acknowledged) + 100)
        finally:
            stop.set()
            thread.join()
        stored = {keyword for (keyword,) in self.schema.execute(
            "SELECT keyword FROM ovra_kb_records WHERE op_type = 'Farm'")}
        self.assertEqual([key for key in acknowledged if key not in stored], [])
        self.assertLessEqual(set(failed), {errors.CONNECTION_LOST})


class OptionsTest(ServerTestCase):
    def parameters(self, url):
        return self.open(url)._idle[0].conn.info.get_parameters()

    def test_the_urls_options_win_over_the_packages_defaults(self):
        defaults = self.parameters(self.url)
        for name, value in postgres_backend.CONNECT_DEFAULTS:
            self.assertEqual(defaults.get(name), value, name)
        chosen = self.parameters(pg_support.with_query(self.url, connect_timeout="3", application_name="farm-7",
                                                       keepalives_idle="45", tcp_user_timeout="5000"))
        self.assertEqual((chosen["connect_timeout"], chosen["application_name"], chosen["keepalives_idle"],
                          chosen["tcp_user_timeout"]), ("3", "farm-7", "45", "5000"))
        self.assertEqual(chosen["keepalives_count"], "3")

    def test_an_option_libpq_does_not_know_is_refused(self):
        url = pg_support.with_query(self.url, colour="blue")
        with self.assertPgError(errors.BANK_PATH_UNUSABLE, self.password) as caught:
            interface.ovra_kb_init(SYS, {"op_bank_path": url})
        self.assertIn("colour", error_info(caught.exception)["message"])


TLS_ROOT = os.environ.get("OVRA_KB_TEST_PG_SSL_ROOT", "")


@unittest.skipUnless(TLS_ROOT, "the test server has no TLS (OVRA_KB_TEST_PG_SSL_ROOT is unset)")
class TlsTest(ServerTestCase):
    def tls_url(self, host="127.0.0.1", **options):
        base = pg_support.url_via(self.url, host, pg_support.url_parts(self.url)[1])
        base = base.replace("sslmode=disable&", "").replace("?sslmode=disable", "?").replace("&sslmode=disable", "")
        return pg_support.with_query(base, **options)

    def test_sslmode_options_reach_the_server(self):
        for options in ({"sslmode": "require"}, {"sslmode": "verify-full", "sslrootcert": TLS_ROOT}):
            with self.subTest(options=options):
                backend = self.open(self.tls_url(**options))
                conn = backend._idle[0].conn
                self.assertEqual(conn.execute("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").fetchone(),
                                 (True,))
                backend.write(SCOPE, "Op", "k", "over TLS", True)
                self.assertEqual(backend.exact(SCOPE, "Op", "k")[0]["knowledge"], "over TLS")

    def test_a_server_that_fails_verification_is_not_used(self):
        cases = [
            (self.tls_url("localhost", sslmode="verify-full", sslrootcert=TLS_ROOT), "does not match host name"),
            (self.tls_url(sslmode="verify-full", sslrootcert=TLS_ROOT + ".missing"), "root certificate file"),
        ]
        for url, reason in cases:
            with self.subTest(reason=reason):
                with self.assertPgError(errors.CANNOT_CONNECT, self.password) as caught:
                    interface.ovra_kb_init(SYS, {"op_bank_path": url})
                message = error_info(caught.exception)["message"]
                self.assertIn(reason, message)
                self.assertIn("sslmode", message)


if __name__ == "__main__":
    unittest.main()
