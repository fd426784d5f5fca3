"""The PostgreSQL bank: every bank's tests on a server, and what only a server brings (redacted locations,
durability, lost connections, options, TLS). The server classes skip without one (pg_support.py); the rest don't."""

import os
import shlex
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # CTest runs this file
from oxe.common.repository_manager import errors, interface
from oxe.common.repository_manager.errors import error_info
from oxe.common.repository_manager.storage import open_backend, postgres_backend
from oxe.common.repository_manager.storage.postgres_backend import _Target, redact_location

from tests import pg_support, test_interface
from tests.support import ADD, SCOPE, SYS, KbTestCase, keywords, search, wait_for
from tests.test_storage import BankContract

SERVER_SKIP = pg_support.skip_reason()


class LocationTest(unittest.TestCase):
    def test_passwords_never_show_in_the_redacted_location(self):
        cases = [  # (location, its password as written there)
            ("postgresql://kb:s3cr3t@db.example:5432/kb?sslmode=require", "s3cr3t"),
            ("postgres://kb@db/kb?password=s3cr3t&sslmode=verify-full", "s3cr3t"),
            ("postgresql://kb:s3cr3t@h1:5432,h2:5433/kb?PASSWORD=s3cr3t#frag", "s3cr3t"),
            ("postgresql://kb:s%40cr3t@db/kb", "s%40cr3t"),
            ("postgresql://kb:s3cr3t@db", "s3cr3t"),
            ("postgresql://kb:p@ss@db/kb?application_name=farm", "p@ss"),
            ("postgresql://db.example/kb", None),
        ]
        for location, password in cases:
            with self.subTest(location=location):
                self.assertEqual(redact_location(location), location.replace(password, "***") if password else location)
        target = _Target("postgresql://kb:hunter22@db/kb", {"password": "hunter22"})
        self.assertEqual(target.scrub("FATAL:  no\n luck for hunter22"), "FATAL: no luck for ***")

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


@unittest.skipIf(SERVER_SKIP is not None, SERVER_SKIP or "")
class ServerTestCase(KbTestCase):
    """The bank is a schema of its own on the server; errors must not show the server's password."""

    def make_location(self):
        self.schema = pg_support.Schema()
        self.addCleanup(self.schema.drop)
        self.secret = pg_support.password()
        return self.schema.url


class PostgresBankTest(ServerTestCase, BankContract):
    def check_plan(self, sql, params):
        with pg_support.admin_connect(self.location) as conn:
            conn.execute("SET enable_seqscan = off")
            plan = " ".join(row[0] for row in conn.execute("EXPLAIN " + sql, params).fetchall())
        self.assertIn("Index", plan)
        self.assertNotIn("Sort", plan)
        self.assertNotIn("Seq Scan", plan)

    def set_schema_version(self, number):
        self.schema.execute("UPDATE ovra_kb_meta SET value = %s WHERE name = 'schema_version'", (str(number),))

    def test_a_table_of_someone_else_is_refused(self):
        self.schema.execute("CREATE TABLE ovra_kb_records (id int)")
        with self.assertKbError(errors.BANK_PATH_UNUSABLE, self.secret):
            interface.ovra_kb_init(dict(SYS), {"op_bank_path": self.location})
        self.assertEqual(self.schema.execute("SELECT to_regclass('ovra_kb_meta')::text"), [(None,)])

    def test_the_flag_chooses_the_commit_kind_fast_writes_are_seen_at_once_and_close_flushes_only_them(self):
        reader = self.open()

        def meta_version_row():
            return self.schema.execute("SELECT xmin::text FROM ovra_kb_meta")[0][0]

        for writes, flushed in (((True, True), False), ((True, False, True), True), ((False,), True), ((), False)):
            with self.subTest(writes=writes):
                backend = open_backend(self.location)
                for number, durable in enumerate(writes):
                    backend.write(SCOPE, "Op", "k%d" % number, str(writes), durable)
                    self.assertEqual(backend._idle[-1].conn.execute("SHOW synchronous_commit").fetchone()[0],
                                     "on" if durable else "off")
                    self.assertEqual(reader.exact(SCOPE, "Op", "k%d" % number)[0]["knowledge"], str(writes))
                before = meta_version_row()
                backend.close()
                self.assertEqual(meta_version_row() != before, flushed)

    def test_text_the_server_cannot_store_is_an_argument_error(self):
        self.init()
        long_key = "".join(chr(0x4E00 + (n * 7919) % 20000) for n in range(4000))
        for keyword, knowledge in (("k\x00", "v"), ("k", "v\x00"), ("\ud800", "v"), ("k", "\udfff"), (long_key, "v")):
            with self.subTest(keyword=keyword[:8], knowledge=knowledge):
                with self.assertKbError(errors.INVALID_ARGUMENT, self.secret):
                    interface.ovra_kb_write(keyword, knowledge, dict(ADD), 1)
        interface.ovra_kb_write("k", "still works", dict(ADD), 1)
        for keyword, search_type, found in (("k\x00", None, []), ("k\x00", "prefix", []), (long_key, None, []),
                                            ("k", None, ["still works"])):
            self.assertEqual([r["knowledge"] for r in search(keyword, "Add", search_type)], found)

    def test_the_urls_options_win_over_the_packages_defaults_and_unknown_ones_are_refused(self):
        def parameters(url):
            return self.open(url)._idle[0].conn.info.get_parameters()

        defaults = parameters(self.location)
        for name, value in postgres_backend.CONNECT_DEFAULTS:
            self.assertEqual(defaults.get(name), value, name)
        chosen = parameters(pg_support.with_query(self.location, connect_timeout="3", application_name="farm-7",
                                                  keepalives_idle="45", tcp_user_timeout="5000"))
        self.assertEqual([chosen[name] for name in ("connect_timeout", "application_name", "keepalives_idle",
                                                    "tcp_user_timeout", "keepalives_count")],
                         ["3", "farm-7", "45", "5000", "3"])
        with self.assertKbError(errors.BANK_PATH_UNUSABLE, self.secret) as caught:
            interface.ovra_kb_init(dict(SYS), {"op_bank_path": pg_support.with_query(self.location, colour="blue")})
        self.assertIn("colour", error_info(caught.exception)["message"])


    def test_a_backup_is_left_to_the_servers_tools_and_the_error_names_the_command(self):
        self.init()
        interface.ovra_kb_write("kept", "v", dict(ADD), 1)
        copy = os.path.join(self.tmp, "copy")
        with self.assertKbError(errors.NOT_SUPPORTED_BY_BANK, self.secret) as caught:
            wait_for(interface.ovra_kb_search_async(copy, {"op_type": "*", "search_type": "backup"}))
        message = error_info(caught.exception)["message"]
        command = shlex.split(message[message.index("pg_dump "):message.index(" -f ovra_kb.sql")])
        self.assertIn("%s.ovra_kb_records" % self.schema.name, command)
        self.assertFalse(os.path.exists(copy))
        if shutil.which("pg_dump"):  # the command works as it stands, the password coming from the environment
            dump = subprocess.run(command, env=dict(os.environ, PGPASSWORD=self.secret), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
            self.assertEqual(dump.returncode, 0, dump.stderr)
            self.assertIn("kept\tv", dump.stdout)


class PostgresLifecycleTest(ServerTestCase, test_interface.LifecycleTest):
    pass


class PostgresOperationTest(ServerTestCase, test_interface.OperationTest):
    pass


class ConnectionTest(ServerTestCase):
    def test_a_connection_ended_by_the_server_is_made_again_and_the_statement_replayed(self):
        name = "ovra_kb_t_" + self.schema.name
        backend = self.open(pg_support.with_query(self.location, application_name=name))
        backend.write(SCOPE, "Op", "before", "1", True)
        for number, operation in enumerate((
                lambda: backend.write(SCOPE, "Op", "after", "2", True),
                lambda: backend.write(SCOPE, "Op", "fast", "3", False),
                lambda: backend.exact(SCOPE, "Op", "before"),
                lambda: backend.all(SCOPE, None),
                lambda: backend.delete(SCOPE, "Op", "fast", True))):
            with self.subTest(operation=number):
                self.assertEqual(self.schema.execute("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                                                     "WHERE application_name = %s", (name,)), [(True,)])
                operation()
                self.assertEqual((len(backend._idle), backend._open_links), (1, 1))
        self.assertEqual([(r["keyword"], r["knowledge"]) for r in backend.all(SCOPE, "Op")],
                         [("after", "2"), ("before", "1")])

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

    def test_threads_share_a_pool_of_a_few_connections(self):
        name = "ovra_kb_" + self.schema.name
        backend = self.open(pg_support.with_query(self.location, application_name=name))
        found, peak = [], 0

        def work(number):  # a call that raises leaves its record unfound
            for item in range(200):
                backend.write(SCOPE, "Op", "t%d-%d" % (number, item), "v", item % 50 == 0)
                found.extend(backend.exact(SCOPE, "Op", "t%d-%d" % (number, item)))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        with pg_support.admin_connect() as conn:
            while any(thread.is_alive() for thread in threads):
                peak = max(peak, conn.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                                              (name,)).fetchone()[0])
        self.assertEqual(len(found), 8 * 200)
        self.assertTrue(1 <= peak <= postgres_backend.POOL_SIZE, peak)

    @unittest.skipUnless(os.environ.get("OVRA_KB_TEST_PG_CTL"), "needs a pg_ctl wrapper (OVRA_KB_TEST_PG_CTL)")
    def test_a_crash_restart_keeps_every_acknowledged_write_and_calls_fail_only_while_the_server_is_down(self):
        def pg_ctl(*args):
            done = subprocess.run([os.environ["OVRA_KB_TEST_PG_CTL"]] + list(args) + ["-w", "-t", "60"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=90)
            self.assertEqual(done.returncode, 0, done.stdout)

        self.init()
        server = pg_support.psycopg.conninfo.conninfo_to_dict(pg_support.URL)
        for number in range(300):
            interface.ovra_kb_write("r%03d" % number, "v", dict(ADD), 1)
        pg_ctl("stop", "-m", "immediate")  # no shutdown checkpoint: the server recovers from its write-ahead log
        try:
            for call, outcome in (
                    (lambda: interface.ovra_kb_write("k", "v", dict(ADD), 1), "may or may not have been stored"),
                    (lambda: interface.ovra_kb_search_async("k", {"op_type": "Add"}), "was not done"),
                    (lambda: wait_for(interface.ovra_kb_search_async("", {"op_type": "*", "search_type": "all"})),
                     "was not done")):
                with self.assertKbError(errors.CONNECTION_LOST, self.secret) as caught:
                    call()
                self.assertIn("%(host)s:%(port)s" % server, error_info(caught.exception)["message"])
                self.assertIn(outcome, error_info(caught.exception)["message"])
        finally:
            pg_ctl("start")
        interface.ovra_kb_write("k", "v", dict(ADD), 1)  # the same session finds the server again
        self.assertEqual(keywords(search("", "Add", "all")), ["k"] + ["r%03d" % n for n in range(300)])
        self.assertEqual(interface.ovra_kb_finalize(), 0)


TLS_ROOT = os.environ.get("OVRA_KB_TEST_PG_SSL_ROOT", "")


@unittest.skipUnless(TLS_ROOT, "the test server has no TLS (OVRA_KB_TEST_PG_SSL_ROOT is unset)")
class TlsTest(ServerTestCase):
    def test_sslmode_options_reach_the_server_and_one_that_fails_verification_is_not_used(self):
        # The last of an option given twice wins, so these override the URL's sslmode; the certificate names 127.0.0.1.
        localhost = self.location.replace("@127.0.0.1:", "@localhost:")
        verify = {"sslmode": "verify-full", "sslrootcert": TLS_ROOT}
        cases = [  # (bank, its TLS options, what its refusal says; None when it works)
            (self.location, {"sslmode": "require"}, None),
            (self.location, verify, None),
            (localhost, verify, "does not match host name"),
            (self.location, dict(verify, sslrootcert=TLS_ROOT + ".missing"), "root certificate file"),
        ]
        for bank, options, reason in cases:
            url = pg_support.with_query(bank, **options)
            with self.subTest(url=url):
                if reason:
                    with self.assertKbError(errors.CANNOT_CONNECT, self.secret) as caught:
                        interface.ovra_kb_init(dict(SYS), {"op_bank_path": url})
                    self.assertIn(reason, error_info(caught.exception)["message"])
                    self.assertIn("sslmode", error_info(caught.exception)["message"])
                    continue
                backend = self.open(url)
                self.assertEqual(backend._idle[0].conn.execute(
                    "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").fetchone(), (True,))


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:  # the server's cases, for CTest (tests/postgres)
        for group in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]):
            for test in group:
                if isinstance(test, ServerTestCase):
                    print(test.id().split(".", 1)[1])
    else:
        unittest.main()
