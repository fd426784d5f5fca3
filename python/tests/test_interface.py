"""The six module functions as the native library calls them."""

import errno
import os
import resource
import signal
import sys
import threading
import time
import traceback
import unittest.mock
import warnings

from oxe.common.repository_manager import errors, interface, tasks
from oxe.common.repository_manager.storage import open_backend
from oxe.common.repository_manager.tasks import WorkerPool

from tests.support import ADD, SCOPE, SYS, KbTestCase, config, keywords, search, wait_for


def worker_threads():
    return [t for t in threading.enumerate() if t.name.startswith(WorkerPool.THREAD_NAME)]


def damaged_banks(tmp):
    """Banks whose damage SQLite meets only when it reads the damaged pages, {what: directory}: copies of a bank in
    use whose log is of a later time than their database file (as cp -r makes them), and files cut or overwritten."""
    source = os.path.join(tmp, "source")

    def write(first, count):
        for number in range(first, first + count):
            backend.write(SCOPE, "Add", "k%05d" % number, "v" * 200, False)
        with open(os.path.join(source, "ovra_kb.db-wal"), "rb") as log:
            return log.read()

    backend = open_backend(source)
    write(0, 50)
    backend.close()
    with open(os.path.join(source, "ovra_kb.db"), "rb") as db:
        early = db.read()
    backend = open_backend(source)
    write(50, 350)
    backend.flush()  # the log starts anew: the pages written since the early file are only in the late one
    logs = [write(400, 1), write(401, 100)]  # then the header page, holding the page count, is in the log too
    backend.close()
    with open(os.path.join(source, "ovra_kb.db"), "rb") as db:
        late = db.read()
    banks = {"log newer than its file": (early, logs[0]), "log newer, its pages missing": (early, logs[1]),
             "cut in a page": (late[:-1000], None), "last page overwritten": (late[:-4096] + b"\xab" * 4096, None)}
    for name, files in banks.items():
        banks[name] = os.path.join(tmp, name)
        os.makedirs(banks[name])
        for suffix, content in zip(("", "-wal"), files):
            if content is not None:
                with open(os.path.join(banks[name], "ovra_kb.db" + suffix), "wb") as out:
                    out.write(content)
    return banks


class LifecycleTest(KbTestCase):
    def test_init_count_finalize_without_init_and_a_restart(self):
        interface.ovra_kb_finalize()
        interface.ovra_kb_finalize()
        for _ in range(2):
            result = interface.ovra_kb_init(dict(SYS), {"op_bank_path": self.location})
            self.assertEqual((type(result), result), (int, 0))
        interface.ovra_kb_finalize()
        self.assertEqual(interface.ovra_kb_write("k", "v", dict(ADD), 1), 0)
        self.assertEqual(len(search("", "Add", "all")), 1)
        self.assertTrue(worker_threads())
        pending = interface.ovra_kb_search_async("k", config("Add"))
        interface.ovra_kb_finalize()
        self.assertEqual(worker_threads(), [])
        interface.ovra_kb_finalize()
        with self.assertKbError(errors.NOT_INITIALISED):
            interface.ovra_kb_write("k", "v", dict(ADD), 0)
        self.init()  # the count never went below zero: one init is enough again
        with self.assertKbError(errors.UNKNOWN_TASK):
            interface.ovra_kb_search_get(pending)
        self.assertEqual([r["knowledge"] for r in search("k", "Add")], ["v"])

    def test_the_latest_init_chooses_bank_and_chip(self):
        for soc, cores, op_type, keyword in (("soc-a1", "32", "Add", "k1"), ("soc-b2", "016", "Add", "k2"),
                                             ("soc-b2", "16", "Mul", "k3")):
            self.init(soc_version=soc, core_num=cores)
            interface.ovra_kb_write(keyword, soc, {"op_type": op_type}, 0)
        cases = [  # (bank, chip, (soc_version, keyword) of each record it lists); the other bank is a directory
            (os.path.join(self.tmp, "other"), ("soc-b2", "16"), []),
            (None, ("soc-b2", "16"), [("soc-b2", "k2"), ("soc-b2", "k3")]),
            (None, ("soc-a1", "32"), [("soc-a1", "k1")]),
        ]
        for bank, (soc, cores), expected in cases:
            with self.subTest(bank=bank, soc=soc):
                self.init(bank=bank, soc_version=soc, core_num=cores)
                self.assertEqual([(r["soc_version"], r["keyword"]) for r in search("", "*", "all")], expected)


class OperationTest(KbTestCase):
    """The operations on an initialised bank (the PostgreSQL variant is in test_postgres.py)."""

    def setUp(self):
        super(OperationTest, self).setUp()
        self.init()
        for op_type, keyword in (("Add", "a1"), ("Add", "a2"), ("Add", "b1"), ("Mul", "a1"), ("Mul", "c")):
            interface.ovra_kb_write(keyword, "%s/%s" % (op_type, keyword), {"op_type": op_type}, 0)

    def test_search_types_each_answered_once_and_a_record_replaced_then_deleted(self):
        cases = [
            ("a1", "Add", None, [("Add", "a1")]),
            ("a", "Add", "exact", []),
            ("a", "Add", "prefix", [("Add", "a1"), ("Add", "a2")]),
            ("", "*", "all", [("Add", "a1"), ("Add", "a2"), ("Add", "b1"), ("Mul", "a1"), ("Mul", "c")]),
        ]
        for keyword, op_type, search_type, expected in cases:
            with self.subTest(op_type=op_type, search_type=search_type):
                handle = interface.ovra_kb_search_async(keyword, config(op_type, search_type))
                finished, rows = interface.ovra_kb_search_get(handle)
                self.assertTrue(finished or search_type == "all", "an index lookup is answered at once")
                rows = rows if finished else wait_for(handle)
                self.assertEqual([(r["op_type"], r["keyword"]) for r in rows], expected)
                with self.assertKbError(errors.UNKNOWN_TASK):
                    interface.ovra_kb_search_get(handle)
        # More prefix matches than are answered at once: a worker returns them all.
        count = interface.INLINE_PREFIX_LIMIT + 20
        for number in range(count):
            interface.ovra_kb_write("p%05d" % number, "v", dict(ADD), 0)
        self.assertEqual(keywords(search("p", "Add", "prefix")), ["p%05d" % n for n in range(count)])
        for flag in (0, 1, True, False):
            self.assertEqual(interface.ovra_kb_write("a1", "v%s" % flag, dict(ADD), flag), 0)
            self.assertEqual([r["knowledge"] for r in search("a1", "Add")], ["v%s" % flag])
        for flag in (1, 0):  # the second finds nothing to delete
            self.assertEqual(interface.ovra_kb_delete("a1", dict(ADD), flag), 0)
        self.assertEqual(search("a1", "Add"), [])

    def test_bad_requests_and_configurations_are_refused_with_their_code_and_change_nothing(self):
        write, delete, start = interface.ovra_kb_write, interface.ovra_kb_delete, interface.ovra_kb_search_async
        blocker, damaged = os.path.join(self.tmp, "plain_file"), os.path.join(self.tmp, "damaged")
        linked, outside = os.path.join(self.tmp, "linked"), os.path.join(self.tmp, "outside.db")
        open(blocker, "w").close()
        for directory in (damaged, linked):
            os.makedirs(directory)
        with open(os.path.join(damaged, "ovra_kb.db"), "wb") as db:
            db.write(b"not a database" * 300)
        os.symlink(outside, os.path.join(linked, "ovra_kb.db"))

        def init(sys_dict, load_dict=None):
            return lambda: interface.ovra_kb_init(sys_dict, load_dict or {"op_bank_path": self.location})

        def without_descriptors(call):
            """``call`` when no file can be opened for want of a descriptor: its error names the limit."""
            lowest = os.open(os.devnull, os.O_RDONLY)
            os.close(lowest)  # every descriptor below it is in use
            limits = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (lowest, limits[1]))
            try:
                call()
            except RuntimeError as exc:
                self.assertIn("ulimit -n, is %d" % lowest, exc.args[0]["message"])
                raise
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, limits)

        def failing_search(exc):
            with unittest.mock.patch.object(type(interface._KB.session.backend), "exact", side_effect=exc):
                start("k", config("Add"))

        cases = [
            (init({"soc_version": "  ", "core_num": "32"}), errors.INVALID_SOC_VERSION),
            (init({"core_num": "32"}), errors.INVALID_SOC_VERSION),
            (init({"soc_version": "A"}), errors.INVALID_CORE_NUM),
        ] + [(init({"soc_version": "A", "core_num": bad}), errors.INVALID_CORE_NUM)
             for bad in ("", "0", "-4", "abc", "1.5", "\u0663", "9" * 5000)] + [
            (init(dict(SYS), {"op_bank_path": ""}), errors.BANK_PATH_UNUSABLE),
            (init(dict(SYS), {"path": "wrong key"}), errors.BANK_PATH_UNUSABLE),
            (init(dict(SYS), {"op_bank_path": os.path.join(blocker, "bank")}), errors.BANK_PATH_UNUSABLE),
            (init(dict(SYS), {"op_bank_path": blocker}), errors.BANK_PATH_UNUSABLE),
            (init(dict(SYS), {"op_bank_path": damaged}), errors.BANK_DAMAGED),
            (init(dict(SYS), {"op_bank_path": linked}), errors.BANK_PATH_UNUSABLE),
            (lambda: without_descriptors(init(dict(SYS), {"op_bank_path": os.path.join(self.tmp, "fresh")})),
             errors.STORAGE_FAILURE),
            (lambda: failing_search(OSError(errno.EMFILE, "Too many open files")), errors.STORAGE_FAILURE),
        ] + [(init(dict(SYS), {"op_bank_path": bank}), errors.BANK_DAMAGED)
             for bank in damaged_banks(self.tmp).values()] + [
            (init(dict(SYS), {"op_bank_path": "mysql://kb:secret@localhost/kb?password=secret"}),
             errors.BACKEND_NOT_SUPPORTED),
            (init("soc"), errors.INVALID_ARGUMENT),
            (lambda: write("k", "v", {"op_type": ""}, 0), errors.INVALID_OP_TYPE),
            (lambda: write("k", "v", {"op_type": "*"}, 0), errors.INVALID_OP_TYPE),
            (lambda: delete("k", {"op_type": 3}, 0), errors.INVALID_OP_TYPE),
            (lambda: start("k", config("*", "prefix")), errors.INVALID_OP_TYPE),
            (lambda: start("k", config("")), errors.INVALID_OP_TYPE),
            (lambda: start("k", config("Add", "fuzzy")), errors.UNKNOWN_SEARCH_TYPE),
            (lambda: start("k", config("Add", "EXACT")), errors.UNKNOWN_SEARCH_TYPE),
            (lambda: write("k", "v", "Add", 0), errors.INVALID_ARGUMENT),
            (lambda: write("", "v", dict(ADD), 0), errors.INVALID_ARGUMENT),
            (lambda: write("k", None, dict(ADD), 0), errors.INVALID_ARGUMENT),
            (lambda: write("k", "v", dict(ADD), 2), errors.INVALID_ARGUMENT),
            (lambda: delete("k", dict(ADD), "1"), errors.INVALID_ARGUMENT),
            (lambda: write("k\ud800", "v", dict(ADD), 0), errors.INVALID_ARGUMENT),
            (lambda: start("k", dict(config("Add"), return_type="list")), errors.INVALID_ARGUMENT),
            (lambda: start(None, config("Add")), errors.INVALID_ARGUMENT),
        ] + [(lambda h=handle: interface.ovra_kb_search_get(h), errors.UNKNOWN_TASK)
             for handle in ("", "no-such-task", None, 17)]
        for number, (call, code) in enumerate(cases):
            with self.subTest(case=number):
                with self.assertKbError(code, "secret"):
                    call()
        self.assertFalse(os.path.lexists(outside), "the linked database's target was created")
        # A refused init neither replaced the session nor counted: one finalisation ends it.
        self.assertEqual(len(search("", "*", "all")), 5)
        interface.ovra_kb_finalize()
        for call in (lambda: write("k", "v", dict(ADD), 0), lambda: delete("k", dict(ADD), 0),
                     lambda: start("k", config("Add", "all"))):
            with self.assertKbError(errors.NOT_INITIALISED):
                call()

    def test_scans_finish_later_on_a_worker_thread_and_a_failed_one_raises_at_the_poll(self):
        gate, seen = threading.Event(), []
        backend_type = type(interface._KB.session.backend)
        real_all = backend_type.all

        def gated_all(backend, scope, op_type):
            seen.append(threading.current_thread())
            gate.wait(30)
            if op_type == "Add":
                raise ValueError("disk on fire")
            return real_all(backend, scope, op_type)

        with unittest.mock.patch.object(backend_type, "all", gated_all):
            found, failed = (interface.ovra_kb_search_async("", config(op_type, "all")) for op_type in ("Mul", "Add"))
            for _ in range(3):
                self.assertEqual([interface.ovra_kb_search_get(h) for h in (found, failed)], [(False, [])] * 2)
            # A poll waits for its task with the interpreter lock given back, and answers as soon as it finishes.
            opener = threading.Timer(0.05, gate.set)
            opener.start()
            self.addCleanup(opener.cancel)
            with unittest.mock.patch.object(tasks, "POLL_WAIT", 20.0):
                started = time.monotonic()
                finished, rows = interface.ovra_kb_search_get(found)
            self.assertEqual((finished, keywords(rows)), (True, ["a1", "c"]))
            self.assertLess(time.monotonic() - started, 10.0, "the poll waited out its time")
            with self.assertKbError(errors.INTERNAL_ERROR) as caught:
                wait_for(failed)
        self.assertIn("disk on fire", caught.exception.args[0]["message"])
        with self.assertKbError(errors.UNKNOWN_TASK):
            interface.ovra_kb_search_get(failed)
        self.assertEqual([(t is threading.current_thread(), t.daemon) for t in seen], [(False, True)] * 2)

    def test_a_refusal_keeps_no_large_argument_of_its_call_alive(self):
        # The native library keeps every error it reports, with its traceback, for the life of the process.
        write, start = interface.ovra_kb_write, interface.ovra_kb_search_async
        real_write = type(interface._KB.session.backend).write

        def failing_write(backend, scope, op_type, keyword, knowledge, durable):
            real_write(backend, scope, op_type, keyword, knowledge, durable)  # text no bank can store fails here
            raise ValueError(knowledge)

        # (name, large text, the call it refuses, code); a call pops the text, so its frame, the caller's, holds none
        cases = [
            ("op type '*'", "k" * 100000, lambda h: write("k", h.pop(), {"op_type": "*"}, 0), errors.INVALID_OP_TYPE),
            ("flag quoted", "k" * 100000, lambda h: write("k", "v", dict(ADD), h.pop()), errors.INVALID_ARGUMENT),
            ("search type quoted", "s" * 100000, lambda h: start("k", config("Add", h.pop())),
             errors.UNKNOWN_SEARCH_TYPE),
            ("core_num quoted", "7x" * 50000, lambda h: interface.ovra_kb_init(
                {"soc_version": "s", "core_num": h.pop()}, {"op_bank_path": self.location}), errors.INVALID_CORE_NUM),
            ("text that cannot be stored, chained", "\ud800" + "k" * 100000, lambda h: write("k", h.pop(), dict(ADD), 0),
             errors.INVALID_ARGUMENT),
            ("an unexpected error quoting it", "u" * 100000, lambda h: write("k", h.pop(), dict(ADD), 0), None),
        ]
        for name, big, call, code in cases:
            with self.subTest(case=name):
                holder = [big]
                before = sys.getrefcount(big) - 1  # the list's reference goes to the call
                kept = None
                with unittest.mock.patch.object(type(interface._KB.session.backend), "write", failing_write):
                    try:
                        call(holder)
                    except Exception as exc:
                        kept = exc
                self.assertEqual(errors.error_info(kept)["errCode"] if code else None, code)
                # The library keeps the traceback from the package's entry point on; this test's frames hold the text.
                tb = kept.__traceback__
                while tb is not None and tb.tb_frame.f_code.co_filename != interface.__file__:
                    tb = tb.tb_next
                kept.__traceback__ = tb
                # A refusal leaves the entry point alone and unchained; where an unexpected error failed still shows.
                self.assertEqual((len(traceback.format_tb(tb)) > 1, kept.__context__), (not code, None))
                self.assertEqual(sys.getrefcount(big), before, "the error keeps the argument alive")
                self.assertLess(len(repr(kept.args)), 3 * errors.DETAIL_LIMIT, "the error quotes it whole")

    @unittest.skipUnless(hasattr(os, "register_at_fork"), "a fork while another thread is in a call is made safe "
                         "only where Python runs fork hooks (3.7 and later)")
    def test_forked_children_work_anew_and_leave_the_parent_its_bank(self):
        backend, busy = interface._KB.session.backend, threading.Event()

        def write_until_done():
            while not busy.is_set():
                interface.ovra_kb_write("parent", "p", dict(ADD), 0)

        writer = threading.Thread(target=write_until_done, daemon=True)
        writer.start()
        self.addCleanup(busy.set)
        search("", "Add", "all")  # the worker pool runs
        for number in range(6):
            if number == 5:  # the last child comes while the parent's connections (of a server bank) are idle
                busy.set()
                writer.join()
                idle = set(map(id, getattr(backend, "_idle", ())))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # 3.12: fork() with threads
                pid = os.fork()
            if pid == 0:
                signal.alarm(20)  # a child that hangs ends by the alarm
                status = 1
                try:
                    interface.ovra_kb_write("child%d" % number, "c", dict(ADD), 1)
                    status = 0 if "child%d" % number in keywords(search("", "Add", "all")) else 2
                    interface.ovra_kb_finalize()  # closes the child's own connections, and only those
                finally:
                    os._exit(status)
            self.assertEqual(os.waitpid(pid, 0)[1], 0, "child %d" % number)
        self.assertEqual(keywords(search("child", "Add", "prefix")), ["child%d" % n for n in range(6)])
        # Had a child used or closed the parent's connections, the parent would have replaced one.
        self.assertIs(interface._KB.session.backend, backend)
        self.assertTrue(idle <= set(map(id, getattr(backend, "_idle", ()))), "a connection of the parent was replaced")
