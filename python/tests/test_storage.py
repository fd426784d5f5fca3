"""The SQLite bank on its own: records, keys, prefix ranges, schema, threads."""

import os
import sqlite3
import threading

from oxe.common.repository_manager import errors
from oxe.common.repository_manager.storage import open_backend, sqlite_backend
from oxe.common.repository_manager.storage.base import prefix_upper_bound

from tests.support import KbTestCase

SCOPE = ("Ascend910B", "32")


class BackendTestCase(KbTestCase):
    def setUp(self):
        super(BackendTestCase, self).setUp()
        self.backend = open_backend(self.bank)
        self.addCleanup(self.backend.close)

    def knowledge(self, op_type, keyword, scope=SCOPE):
        rows = self.backend.exact(scope, op_type, keyword)
        self.assertLessEqual(len(rows), 1)
        return rows[0]["knowledge"] if rows else None


class RecordTest(BackendTestCase):
    def test_write_then_read_returns_full_row(self):
        self.backend.write(SCOPE, "MatMul", "m=16,n=16", "tiling=4", False)
        self.assertEqual(self.backend.exact(SCOPE, "MatMul", "m=16,n=16"), [{
            "soc_version": "Ascend910B", "core_num": "32", "op_type": "MatMul",
            "keyword": "m=16,n=16", "knowledge": "tiling=4"}])

    def test_write_replaces_existing_record(self):
        for durable, text in ((False, "v1"), (True, "v2"), (False, "v3")):
            self.backend.write(SCOPE, "Add", "k", text, durable)
            self.assertEqual(self.knowledge("Add", "k"), text)
        self.assertEqual(len(self.backend.export_all()), 1)

    def test_each_key_part_separates_records(self):
        keys = [
            (SCOPE, "Add", "k"),
            (("Ascend310P", "32"), "Add", "k"),
            (("Ascend910B", "8"), "Add", "k"),
            (SCOPE, "Mul", "k"),
            (SCOPE, "Add", "K"),
            (SCOPE, "Add", "k "),
        ]
        for number, (scope, op_type, keyword) in enumerate(keys):
            self.backend.write(scope, op_type, keyword, "value%d" % number, False)
        for number, (scope, op_type, keyword) in enumerate(keys):
            with self.subTest(key=(scope, op_type, keyword)):
                self.assertEqual(self.knowledge(op_type, keyword, scope), "value%d" % number)

    def test_delete_removes_only_its_record_and_is_idempotent(self):
        self.backend.write(SCOPE, "Add", "a", "1", False)
        self.backend.write(SCOPE, "Add", "b", "2", False)
        self.assertTrue(self.backend.delete(SCOPE, "Add", "a", True))
        self.assertFalse(self.backend.delete(SCOPE, "Add", "a", False))
        self.assertFalse(self.backend.delete(SCOPE, "Add", "never", False))
        self.assertIsNone(self.knowledge("Add", "a"))
        self.assertEqual(self.knowledge("Add", "b"), "2")

    def test_text_is_kept_verbatim(self):
        samples = ["", "x" * 100000, "line1\nline2\ttab", "\u7b97\u5b50 \U0001F600", "quote ' \" %_\\"]
        for number, text in enumerate(samples):
            with self.subTest(number=number):
                self.backend.write(SCOPE, "Op", "k%d" % number, text, False)
                self.assertEqual(self.knowledge("Op", "k%d" % number), text)

    def test_all_and_export(self):
        self.backend.write(SCOPE, "Mul", "b", "1", False)
        self.backend.write(SCOPE, "Add", "z", "2", False)
        self.backend.write(SCOPE, "Add", "a", "3", False)
        self.backend.write(("Other", "1"), "Add", "a", "4", False)
        self.assertEqual([r["keyword"] for r in self.backend.all(SCOPE, "Add")], ["a", "z"])
        self.assertEqual([(r["op_type"], r["keyword"]) for r in self.backend.all(SCOPE, None)],
                         [("Add", "a"), ("Add", "z"), ("Mul", "b")])
        self.assertEqual([(r["soc_version"], r["knowledge"]) for r in self.backend.export_all()],
                         [("Ascend910B", "3"), ("Ascend910B", "2"), ("Ascend910B", "1"), ("Other", "4")])

    def test_closed_bank_refuses_work(self):
        self.backend.close()
        for call in (lambda: self.backend.exact(SCOPE, "Add", "k"),
                     lambda: self.backend.write(SCOPE, "Add", "k", "v", False)):
            with self.assertKbError(errors.NOT_INITIALISED):
                call()


class PrefixTest(BackendTestCase):
    KEYWORDS = [
        "", "a", "ab", "abc", "abd", "ab%", "ab%c", "ab_", "abXc", "a%", "a_b", "a\\b", "b",
        "ac", "\U0010FFFF", "\U0010FFFFa", "a\U0010FFFF", "a\U0010FFFFz", "\ud7ff", "\ud7ffx",
        "\ue000", "\u00e9t\u00e9", "\u00e9", "A", "aB",
    ]
    PREFIXES = ["", "a", "ab", "ab%", "ab_", "a%", "a_", "a\\", "\U0010FFFF", "a\U0010FFFF",
                "\ud7ff", "\u00e9", "zz", "abc", "A"]

    def test_prefix_matches_exactly_the_keywords_starting_with_it(self):
        for keyword in self.KEYWORDS:
            self.backend.write(SCOPE, "Op", keyword, "v", False)
        self.backend.write(SCOPE, "Other", "abc", "v", False)
        for prefix in self.PREFIXES:
            with self.subTest(prefix=prefix):
                expected = sorted(k for k in self.KEYWORDS if k.startswith(prefix))
                found = [row["keyword"] for row in self.backend.prefix(SCOPE, "Op", prefix)]
                self.assertEqual(found, expected)

    def test_limit_keeps_the_first_keywords(self):
        for number in range(10):
            self.backend.write(SCOPE, "Op", "k%d" % number, "v", False)
        self.assertEqual([r["keyword"] for r in self.backend.prefix(SCOPE, "Op", "k", 3)], ["k0", "k1", "k2"])

    def test_upper_bound(self):
        cases = [("a", "b"), ("ab", "ac"), ("a\U0010FFFF", "b"), ("\U0010FFFF", None), ("", None),
                 ("\ud7ff", "\ue000"), ("\u00ff", "\u0100")]
        for prefix, bound in cases:
            with self.subTest(prefix=prefix):
                self.assertEqual(prefix_upper_bound(prefix), bound)

    def test_lookups_use_the_key_index(self):
        queries = {
            "exact": (sqlite_backend.SQL_EXACT, SCOPE + ("Op", "k")),
            "prefix": (sqlite_backend.SQL_PREFIX_BOUNDED, SCOPE + ("Op", "a", "b", -1)),
            "prefix open": (sqlite_backend.SQL_PREFIX_OPEN, SCOPE + ("Op", "a", -1)),
            "all": (sqlite_backend.SQL_ALL_OF_TYPE, SCOPE + ("Op",)),
            "all types": (sqlite_backend.SQL_ALL_OF_SCOPE, SCOPE),
        }
        conn = sqlite3.connect(self.backend.db_path)
        self.addCleanup(conn.close)
        for name, (sql, params) in queries.items():
            with self.subTest(query=name):
                plan = " ".join(str(row[-1]) for row in conn.execute("EXPLAIN QUERY PLAN " + sql, params))
                self.assertIn("SEARCH", plan)
                self.assertNotIn("SCAN", plan)
                self.assertNotIn("TEMP B-TREE", plan)


class SchemaTest(KbTestCase):
    def db_path(self):
        return os.path.join(self.bank, sqlite_backend.DB_FILE_NAME)

    def test_new_bank_is_wal_and_versioned(self):
        open_backend(self.bank).close()
        conn = sqlite3.connect(self.db_path())
        self.addCleanup(conn.close)
        self.assertEqual(conn.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertEqual(conn.execute("PRAGMA user_version").fetchone()[0], sqlite_backend.SCHEMA_VERSION)

    def test_empty_database_file_is_upgraded(self):
        os.makedirs(self.bank)
        sqlite3.connect(self.db_path()).close()
        backend = open_backend(self.bank)
        backend.write(SCOPE, "Add", "k", "v", False)
        self.assertEqual(len(backend.exact(SCOPE, "Add", "k")), 1)
        backend.close()

    def test_newer_schema_is_refused(self):
        os.makedirs(self.bank)
        conn = sqlite3.connect(self.db_path())
        conn.execute("PRAGMA user_version=%d" % (sqlite_backend.SCHEMA_VERSION + 1))
        conn.close()
        with self.assertKbError(errors.SCHEMA_TOO_NEW):
            open_backend(self.bank)

    def test_unusable_locations(self):
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w") as handle:
            handle.write("not a directory")
        cases = [
            (os.path.join(blocker, "bank"), errors.BANK_PATH_UNUSABLE),
            (blocker, errors.BANK_PATH_UNUSABLE),
            ("postgresql://user:secret@db.local/kb", errors.BACKEND_NOT_SUPPORTED),
        ]
        for location, code in cases:
            with self.subTest(location=location):
                with self.assertKbError(code) as caught:
                    open_backend(location)
                self.assertNotIn("secret", str(caught.exception))


class ThreadTest(BackendTestCase):
    def test_threads_writing_and_reading_together_lose_nothing(self):
        threads, failures = [], []

        def worker(number):
            try:
                for item in range(150):
                    keyword = "t%d-%d" % (number, item)
                    self.backend.write(SCOPE, "Op", keyword, keyword.upper(), item % 50 == 0)
                    if self.knowledge("Op", keyword) != keyword.upper():
                        failures.append(keyword)
                    self.backend.prefix(SCOPE, "Op", "t%d-" % number, 5)
            except Exception as exc:  # reported below
                failures.append(repr(exc))

        for number in range(6):
            threads.append(threading.Thread(target=worker, args=(number,)))
            threads[-1].start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(self.backend.all(SCOPE, "Op")), 6 * 150)

    def test_durable_write_commits_with_full_sync(self):
        statements = []
        self.backend._writer.set_trace_callback(lambda statement: statements.append(statement))
        self.backend.write(SCOPE, "Op", "fast", "v", False)
        self.backend.write(SCOPE, "Op", "safe", "v", True)
        inserts = [i for i, s in enumerate(statements) if s.startswith("INSERT")]
        self.assertEqual(len(inserts), 2)
        synced = [s.lower().replace(" ", "") for s in statements[:inserts[1]]]
        self.assertNotIn("pragmasynchronous=full", synced[:inserts[0]])
        self.assertEqual(synced[-1], "pragmasynchronous=full")
        self.assertEqual(statements[-1].lower().replace(" ", ""), "pragmasynchronous=normal")
