"""Knowledge bank kept on a PostgreSQL server, shared by many processes and machines.

Location: a connection URL, ``postgresql://user[:password]@host[:port]/database``
(or ``postgres://...``) with libpq's query options (sslmode, connect_timeout,
application_name, options=-csearch_path%3Dschema, ...).  libpq's environment
variables and password file apply as usual, so the password need not be in
the URL.

Two tables in the connection's current schema::

    ovra_kb_meta(name, value)                -- 'schema_version' -> '1'
    ovra_kb_records(soc_version, core_num, op_type, keyword, knowledge)
        PRIMARY KEY (soc_version, core_num, op_type, keyword)

The key columns use the "C" collation, so keywords compare by code point,
whatever the database's collation: ranges, prefixes and the order of rows are
the same as in the SQLite bank.  The schema is created on first use; its
version is in ovra_kb_meta, and :data:`MIGRATIONS` upgrades an older one
under an advisory lock, so that several processes may open a new bank at once.

Durability: every write is its own transaction, committed before the call
returns.  A durable write commits with ``synchronous_commit = on`` (the
commit record is flushed to the server's disk, and this also covers every
earlier commit); a non-durable one with ``synchronous_commit = off``, which
the server flushes within a few hundred milliseconds.  :meth:`close` makes
the non-durable writes of this process durable with one synchronous commit.

Connections: a small pool, opened on demand, in autocommit mode.  Each call
takes one connection for its one statement and gives it back, so threads
never share a connection.  A connection that is found broken is replaced and
the statement sent again, once; upserts and deletes can be replayed safely.

The driver is psycopg 3 (Debian: python3-psycopg).  It is imported when a
bank of this kind is opened, never by merely importing this package.
"""

import functools
import re
import shlex
import sys
import threading

from .. import errors
from .base import SqlKnowledgeBackend, chips_sql, through_fork_gate

SCHEMA_VERSION = 1
POOL_SIZE = 4

# libpq settings this package gives unless the URL names them itself.
CONNECT_DEFAULTS = (
    ("connect_timeout", "10"),
    ("application_name", "ovra_kb"),
    ("keepalives", "1"),
    ("keepalives_idle", "30"),
    ("keepalives_interval", "10"),
    ("keepalives_count", "3"),
)
# Given too when libpq is new enough (12): how long sent data may stay
# unacknowledged before the connection counts as broken, in milliseconds.
TCP_USER_TIMEOUT_MS = "60000"

# Key of the advisory lock held while the schema is created or migrated.
SCHEMA_LOCK_KEY = 0x6F7672615F6B62  # "ovra_kb"

META_TABLE = "ovra_kb_meta"
RECORDS_TABLE = "ovra_kb_records"

SQL_UPSERT = (
    "INSERT INTO ovra_kb_records (soc_version, core_num, op_type, keyword, knowledge) "
    "VALUES (%s, %s, %s, %s, %s) "
    "ON CONFLICT (soc_version, core_num, op_type, keyword) DO UPDATE SET knowledge = EXCLUDED.knowledge"
)
SQL_DELETE = (
    "DELETE FROM ovra_kb_records WHERE soc_version = %s AND core_num = %s AND op_type = %s AND keyword = %s"
)
SQL_EXACT = (
    "SELECT knowledge FROM ovra_kb_records "
    "WHERE soc_version = %s AND core_num = %s AND op_type = %s AND keyword = %s"
)
SQL_PREFIX_BOUNDED = (
    "SELECT keyword, knowledge FROM ovra_kb_records "
    "WHERE soc_version = %s AND core_num = %s AND op_type = %s AND keyword >= %s AND keyword < %s "
    "ORDER BY keyword LIMIT %s"
)
SQL_PREFIX_OPEN = (
    "SELECT keyword, knowledge FROM ovra_kb_records "
    "WHERE soc_version = %s AND core_num = %s AND op_type = %s AND keyword >= %s "
    "ORDER BY keyword LIMIT %s"
)
SQL_ALL_OF_TYPE = (
    "SELECT keyword, knowledge FROM ovra_kb_records "
    "WHERE soc_version = %s AND core_num = %s AND op_type = %s ORDER BY keyword"
)
SQL_ALL_OF_SCOPE = (
    "SELECT op_type, keyword, knowledge FROM ovra_kb_records "
    "WHERE soc_version = %s AND core_num = %s ORDER BY op_type, keyword"
)
SQL_EXPORT = (
    "SELECT soc_version, core_num, op_type, keyword, knowledge FROM ovra_kb_records "
    "ORDER BY soc_version, core_num, op_type, keyword"
)
# A scan's rows as one JSON value: the driver reads one field instead of every field of every row.
SQL_AS_JSON = "SELECT json_agg(json_build_array(%s) ORDER BY %s) FROM (%s) AS scan"
SQL_READ_VERSION = "SELECT value FROM ovra_kb_meta WHERE name = 'schema_version'"
SQL_WRITE_VERSION = (
    "INSERT INTO ovra_kb_meta (name, value) VALUES ('schema_version', %s) "
    "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value"
)
# A write of the meta row, committed synchronously: its commit flushes the
# server's log up to this point, and so every earlier non-durable commit too.
SQL_FLUSH = "UPDATE ovra_kb_meta SET value = value WHERE name = 'schema_version'"


def _create_v1(conn):
    conn.execute(
        "CREATE TABLE IF NOT EXISTS ovra_kb_meta ("
        " name text PRIMARY KEY,"
        " value text NOT NULL)"
    )
    conn.execute(
        "CREATE TABLE ovra_kb_records ("
        ' soc_version text COLLATE "C" NOT NULL,'
        ' core_num text COLLATE "C" NOT NULL,'
        ' op_type text COLLATE "C" NOT NULL,'
        ' keyword text COLLATE "C" NOT NULL,'
        " knowledge text NOT NULL,"
        " PRIMARY KEY (soc_version, core_num, op_type, keyword))"
    )


# MIGRATIONS[n] brings a bank from schema version n to n + 1 inside the
# migration transaction.  Version 0 is a database without the tables.
MIGRATIONS = {0: _create_v1}


# ------------------------------------------------------------------ driver
def load_driver():
    """Import psycopg 3, or raise the driver-missing error."""
    try:
        import psycopg
        import psycopg.errors  # noqa: F401
    except ImportError as exc:
        reason = str(exc)
    else:
        return psycopg
    raise errors.kb_error(
        errors.DRIVER_MISSING,
        "A PostgreSQL bank needs the psycopg 3 driver, which this Python (%s, %s) cannot import (%s); "
        "install it: apt-get install python3-psycopg for Debian's /usr/bin/python3, or "
        "pip install 'psycopg[binary]' for another interpreter, or set op_bank_path to a local directory."
        % (sys.version.split()[0], sys.prefix, reason),
    )


# -------------------------------------------------------------- locations
def redact_location(location):
    """``location`` with any password replaced by ``***`` (for messages)."""
    scheme, sep, rest = location.partition("://")
    cut = len(rest)
    for mark in "/?#":
        found = rest.find(mark)
        if 0 <= found < cut:
            cut = found
    netloc, tail = rest[:cut], rest[cut:]
    if "@" in netloc:
        userinfo, _, hosts = netloc.rpartition("@")
        user, colon, _ = userinfo.partition(":")
        netloc = user + (":***" if colon else "") + "@" + hosts
    path, qmark, query = tail.partition("?")
    if qmark:
        fragment = ""
        if "#" in query:
            query, _, fragment = query.partition("#")
            fragment = "#" + fragment
        parts = []
        for item in query.split("&"):
            name = item.partition("=")[0]
            parts.append(name + "=***" if name.lower() == "password" else item)
        tail = path + "?" + "&".join(parts) + fragment
    return scheme + sep + netloc + tail


class _Target(object):
    """What a location names, in words fit for a message: no password."""

    def __init__(self, location, params):
        self.display = redact_location(location)
        self.password = params.get("password") or ""
        host = params.get("host") or params.get("hostaddr") or ""
        port = params.get("port") or "5432"
        if not host or host.startswith("/"):
            self.server = "the local socket %s port %s" % (host or "directory", port)
        else:
            hosts = host.split(",")
            ports = port.split(",")
            self.server = ", ".join(
                "%s:%s" % (h, ports[i] if i < len(ports) else ports[-1]) for i, h in enumerate(hosts))
        self.user = params.get("user") or "(the login user)"
        self.dbname = params.get("dbname") or self.user

    def scrub(self, text):
        text = " ".join(str(text).split())
        if len(self.password) >= 3:
            text = text.replace(self.password, "***")
        return text


# ---------------------------------------------------------- connections
class _Link(object):
    """One server connection and the synchronous_commit value it has in force."""

    __slots__ = ("conn", "sync")

    def __init__(self, conn):
        self.conn = conn
        self.sync = None

    def close(self):
        try:
            self.conn.close()
        except Exception:
            pass

    def set_durable(self, durable):
        value = "on" if durable else "off"
        if self.sync != value:
            self.sync = None
            self.conn.execute("SET synchronous_commit TO " + value)
            self.sync = value


_CONNECT_TEXT_AUTH = ("password authentication failed", "authentication failed", "no password supplied",
                      "fe_sendauth", "pg_hba.conf")
_LOST_SQLSTATES = ("57P01", "57P02", "57P03")


class PostgresBackend(SqlKnowledgeBackend):
    """Bank in the PostgreSQL database named by the URL ``location``."""

    SQL_UPSERT = SQL_UPSERT
    SQL_DELETE = SQL_DELETE
    SQL_EXACT = SQL_EXACT
    SQL_PREFIX_BOUNDED = SQL_PREFIX_BOUNDED
    SQL_PREFIX_OPEN = SQL_PREFIX_OPEN
    SQL_ALL_OF_TYPE = SQL_ALL_OF_TYPE
    SQL_ALL_OF_SCOPE = SQL_ALL_OF_SCOPE
    SQL_EXPORT = SQL_EXPORT
    SQL_CHIPS = chips_sql(RECORDS_TABLE)
    SCHEMA_VERSION = SCHEMA_VERSION
    OTHER_BANK = "another database"
    # json_agg's ORDER BY gives the rows in the statement's order already: no second sort.
    JSON_SCAN_ORDERED = True

    def __init__(self, location, pool_size=POOL_SIZE):
        self.location = location
        self._pool_size = pool_size
        self._cond = threading.Condition(threading.Lock())
        self._idle = []
        self._open_links = 0
        self._closed = True
        self._fast_pending = False
        self._pg = None
        self._params = {}
        self._connect_args = {}
        self.target = _Target(location, {})

    # ----------------------------------------------------------- life cycle
    @through_fork_gate
    def open(self):
        self._pg = load_driver()
        self._parse_location()
        link = self._connect()
        try:
            self._check_database(link.conn)
            self._prepare_schema(link.conn)
        except BaseException:
            link.close()
            raise
        with self._cond:
            self._idle.append(link)
            self._open_links = 1
            self._closed = False

    @through_fork_gate
    def close(self):
        with self._cond:
            if self._closed and not self._idle:
                return
            self._closed = True
            links, self._idle = self._idle, []
            self._open_links -= len(links)
            pending, self._fast_pending = self._fast_pending, False
            self._cond.notify_all()
        try:
            if pending:
                self._flush(links)
        finally:
            for link in links:
                link.close()

    @through_fork_gate
    def flush(self):
        """Make every write of this process durable now."""
        with self._cond:
            pending, self._fast_pending = self._fast_pending, False
        if pending:
            self._run(self._flush_on, "flush")

    def _flush(self, links):
        # Closing: the commits are on the server already; this only hastens
        # their flush to its disk, so a server that is gone is not an error here.
        for link in links:
            try:
                self._flush_on(link)
                return
            except Exception:
                continue
        link = None
        try:
            link = self._connect("flush")
            self._flush_on(link)
        except Exception:
            pass
        finally:
            if link is not None:
                link.close()

    @staticmethod
    def _flush_on(link):
        link.set_durable(True)
        link.conn.execute(SQL_FLUSH)

    def _parse_location(self):
        pg = self._pg
        try:
            params = pg.conninfo.conninfo_to_dict(self.location)
        except pg.Error as exc:
            self.target = _Target(self.location, {})
            raise errors.kb_error(
                errors.BANK_PATH_UNUSABLE,
                "The PostgreSQL location %s is not a valid connection URL (%s); set op_bank_path to "
                "postgresql://user@host:port/database, or to a local directory."
                % (self.target.display, self.target.scrub(_first_line(exc))),
                op_bank_path=self.target.display,
            )
        self._params = params
        self.target = _Target(self.location, params)
        args = {"autocommit": True, "client_encoding": "UTF8"}
        for name, value in CONNECT_DEFAULTS:
            if name not in params:
                args[name] = value
        if "tcp_user_timeout" not in params and pg.pq.version() >= 120000:
            args["tcp_user_timeout"] = TCP_USER_TIMEOUT_MS
        self._connect_args = args

    def _connect(self, during=None):
        """A new connection, or the error that says why there is none: that the server cannot be reached when the bank
        opens, or that the connection was lost ``during`` a call ("read", "write" or "flush") after it opened."""
        pg = self._pg
        try:
            conn = pg.connect(self.location, **self._connect_args)
        except pg.Error as exc:
            raise self._connect_error(exc, during)
        return _Link(conn)

    def _connect_error(self, exc, during=None):
        target = self.target
        reason = target.scrub(_first_line(exc))
        text = reason.lower()
        where = dict(op_bank_path=target.display)
        if any(mark in text for mark in _CONNECT_TEXT_AUTH) or ("role" in text and "does not exist" in text):
            return errors.kb_error(
                errors.AUTHENTICATION_FAILED,
                "The PostgreSQL server at %s refused the login of user %s (%s); check the user and password in "
                "op_bank_path (or in ~/.pgpass), and that the server's pg_hba.conf admits this host."
                % (target.server, target.user, reason),
                **where)
        if "database" in text and "does not exist" in text:
            return errors.kb_error(
                errors.CANNOT_CONNECT,
                "The PostgreSQL server at %s has no database %s (%s); create it (createdb -O %s %s) "
                "or fix the database name in op_bank_path."
                % (target.server, target.dbname, reason, target.user, target.dbname),
                **where)
        if during is None:
            return errors.kb_error(
                errors.CANNOT_CONNECT,
                "Cannot connect to the PostgreSQL server at %s (%s); check that the server at %s is running "
                "and accepts TCP/IP connections from this host, and the host, port and sslmode in op_bank_path."
                % (target.server, reason, target.server),
                **where)
        return self._lost_error(reason, during)

    def _lost_error(self, reason, during):
        server = self.target.server
        if during == "read":
            outcome = "so the search was not done; check that the server at %s is running, then retry" % server
        else:
            # The statement may have been committed before the connection broke; it cannot be known here.
            outcome = ("so the change may or may not have been stored; once the server at %s answers, search for "
                       "the record to see whether it was, and make the change again if not (twice does no harm)"
                       % server)
        return errors.kb_error(
            errors.CONNECTION_LOST,
            "The connection to the PostgreSQL server at %s was lost and could not be made again (%s), %s."
            % (server, reason, outcome),
            op_bank_path=self.target.display)

    def _check_database(self, conn):
        encoding = conn.info.parameter_status("server_encoding")
        if encoding is not None and encoding.upper() not in ("UTF8", "UTF-8"):
            raise errors.kb_error(
                errors.BANK_PATH_UNUSABLE,
                "The PostgreSQL database %s on %s uses the encoding %s; a bank needs UTF8: create the database "
                "with ENCODING 'UTF8' TEMPLATE template0, or name another one in op_bank_path."
                % (self.target.dbname, self.target.server, encoding),
                op_bank_path=self.target.display)

    def _read_version(self, conn):
        # A plain read of the table, not to_regclass(): naming a table in a
        # query takes its lock and so sees a table that another process has
        # just created, where a catalog lookup without a lock may not.
        try:
            with conn.transaction():
                row = conn.execute(SQL_READ_VERSION).fetchone()
        except self._pg.errors.UndefinedTable:
            return 0
        if row is None:
            return 0
        try:
            return int(row[0])
        except ValueError:
            raise self._schema_error("its schema version %r is not a number" % (row[0],))

    def _prepare_schema(self, conn):
        pg = self._pg
        try:
            version = self._read_version(conn)
            if version == SCHEMA_VERSION:
                return
            self._check_not_newer(version)
            with conn.transaction():
                # One process at a time creates or upgrades; the others wait
                # here and then find the work done.
                conn.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK_KEY,))
                version = self._read_version(conn)
                self._check_not_newer(version)
                if version == SCHEMA_VERSION:
                    return
                while version < SCHEMA_VERSION:
                    MIGRATIONS[version](conn)
                    version += 1
                conn.execute(SQL_WRITE_VERSION, (str(version),))
        except pg.errors.InsufficientPrivilege as exc:
            raise self._schema_error(
                "user %s may not create or change its tables (%s); make the user the owner of the database "
                "(CREATE DATABASE %s OWNER %s), or let an owner open the bank once and grant this user "
                "SELECT, INSERT, UPDATE, DELETE on %s and SELECT, UPDATE on %s"
                % (self.target.user, self.target.scrub(_first_line(exc)), self.target.dbname, self.target.user,
                   RECORDS_TABLE, META_TABLE))
        except pg.errors.DuplicateTable as exc:
            raise self._schema_error(
                "it holds a table %s that this package did not create (%s); name another database or schema "
                "in op_bank_path" % (RECORDS_TABLE, self.target.scrub(_first_line(exc))))
        except pg.OperationalError as exc:
            raise self._connect_error(exc)
        except pg.Error as exc:
            raise self._schema_error("its tables cannot be prepared (%s)" % self.target.scrub(_first_line(exc)))

    def _schema_error(self, why):
        return errors.kb_error(
            errors.BANK_PATH_UNUSABLE,
            "The PostgreSQL bank %s cannot be used: %s." % (self.target.display, why),
            op_bank_path=self.target.display)

    def _shown_bank(self):
        return self.target.display

    # ------------------------------------------------------------- the pool
    def _acquire(self, during):
        with self._cond:
            while True:
                if self._closed:
                    raise self._closed_error()
                if self._idle:
                    return self._idle.pop()
                if self._open_links < self._pool_size:
                    self._open_links += 1
                    break
                self._cond.wait()
        try:
            return self._connect(during)
        except BaseException:
            with self._cond:
                self._open_links -= 1
                self._cond.notify()
            raise

    def _release(self, link, keep=True):
        with self._cond:
            if keep and not self._closed and not link.conn.closed:
                self._idle.append(link)
                link = None
            else:
                self._open_links -= 1
            self._cond.notify()
        if link is not None:
            link.close()

    def _is_lost(self, link, exc):
        pg = self._pg
        if isinstance(exc, pg.InterfaceError) and link.conn.closed:
            return True
        if not isinstance(exc, pg.OperationalError):
            return False
        state = getattr(exc, "sqlstate", None)
        return (link.conn.closed or getattr(link.conn, "broken", False) or state is None
                or state.startswith("08") or state in _LOST_SQLSTATES)

    def _drop_idle(self):
        # A connection found broken usually means the server restarted or went
        # away: the idle ones are as dead, so the retry starts afresh.
        with self._cond:
            links, self._idle = self._idle, []
            self._open_links -= len(links)
            self._cond.notify_all()
        for link in links:
            link.close()

    def _run(self, action, what):
        """Run ``action(link)`` on a pooled connection; a lost connection is replaced and tried once more."""
        pg = self._pg
        for attempt in (1, 2):
            link = self._acquire(what)
            try:
                result = action(link)
            except pg.Error as exc:
                lost = self._is_lost(link, exc)
                self._release(link, keep=not lost)
                if not lost:
                    raise self._statement_error(exc, what) from None
                self._drop_idle()
                if attempt == 2:
                    raise self._lost_error(self.target.scrub(_first_line(exc)), what) from None
                continue
            except BaseException as exc:
                # An error of this package's own checks leaves the connection
                # as it was; an interruption mid-statement may not.
                self._release(link, keep=isinstance(exc, Exception))
                raise
            self._release(link)
            return result

    def _statement_error(self, exc, what):
        pg = self._pg
        reason = self.target.scrub(_first_line(exc))
        display = self.target.display
        if isinstance(exc, pg.DataError) and "nul" in reason.lower():
            return errors.kb_error(
                errors.INVALID_ARGUMENT,
                "A text argument holds a NUL character, which a PostgreSQL bank cannot store; remove it.")
        if isinstance(exc, pg.errors.ProgramLimitExceeded):
            return errors.kb_error(
                errors.INVALID_ARGUMENT,
                "The record's key is too long for the index of a PostgreSQL bank (%s); use a shorter keyword "
                "(the key must stay under about 2,700 bytes)." % reason,
                op_bank_path=display)
        if isinstance(exc, pg.errors.InsufficientPrivilege):
            advice = ("grant user %s SELECT, INSERT, UPDATE, DELETE on %s and SELECT, UPDATE on %s"
                      % (self.target.user, RECORDS_TABLE, META_TABLE))
        elif isinstance(exc, pg.errors.ReadOnlySqlTransaction):
            advice = "point op_bank_path at the primary server, not a read-only standby"
        elif isinstance(exc, pg.errors.UndefinedTable):
            advice = ("the bank's tables were dropped while in use; finalise every user of the bank and "
                      "initialise again to create them")
        else:
            advice = "check the server's log and free space, then retry"
        return errors.kb_error(
            errors.STORAGE_FAILURE,
            "Could not %s the PostgreSQL bank %s (%s); %s." % (what, display, reason, advice),
            op_bank_path=display)

    # ------------------------------------------------------------ operations
    @through_fork_gate
    def backup(self, destination):
        """A bank on a server is backed up by the server's own tools, which copy it consistently while clients go
        on: the error names the pg_dump command for this bank (its connection options without the password, and its
        schema), rather than a copy made here."""
        schema = self._run(_current_schema_on, "read")
        if not re.match(r"^[a-z_][a-z0-9_]*$", schema):
            schema = '"%s"' % schema.replace('"', '""')
        options = {name: value for name, value in self._params.items() if name != "password"}
        command = "pg_dump -d %s %s -f ovra_kb.sql" % (
            shlex.quote(self._pg.conninfo.make_conninfo(**options)),
            " ".join("-t " + shlex.quote("%s.%s" % (schema, table)) for table in (RECORDS_TABLE, META_TABLE)))
        raise errors.kb_error(
            errors.NOT_SUPPORTED_BY_BANK,
            "A bank on a PostgreSQL server is backed up with the server's own tools, not copied into %s: %s writes "
            "its two tables, consistent while clients go on, and psql -f ovra_kb.sql puts them back into an empty "
            "database; a backup of the whole server holds it too; ovra-kb export writes its records as JSON lines."
            % (destination, command),
            op_bank_path=self.target.display)

    def _modify(self, sql, params, durable):
        count = self._run(functools.partial(_change_on, sql, params, durable), "write")
        if not durable:
            with self._cond:
                self._fast_pending = True
        return count

    def _query(self, sql, params):
        return self._run(functools.partial(_rows_on, sql, params), "read")

    def _scan_as_json(self, sql, columns):
        return SQL_AS_JSON % (columns, columns, sql)

    def _never_stored(self, *texts):
        # PostgreSQL text cannot hold NUL, so no record has one.
        return _has_nul((), *texts)


# Statements as functools.partial of these rather than closures: a frame that an error's traceback keeps
# keeps its function too (CPython 3.11 on), and a closure would keep the call's arguments with it.
def _change_on(sql, params, durable, link):
    link.set_durable(durable)
    return link.conn.execute(sql, params).rowcount


def _rows_on(sql, params, link):
    return link.conn.execute(sql, params).fetchall()


def _current_schema_on(link):
    return link.conn.execute("SELECT current_schema()").fetchone()[0]


def _has_nul(scope, *texts):
    return any("\x00" in text for text in tuple(scope) + texts if isinstance(text, str))


def _first_line(exc):
    text = str(exc).strip()
    for prefix in ("connection failed: ", "connection is bad: "):
        if text.startswith(prefix):
            text = text[len(prefix):]
    return text.splitlines()[0].strip() if text else type(exc).__name__
