#!/usr/bin/env bash
# Runs the PostgreSQL bank's tests against a throwaway server.
#
# Starts a server of its own (data folder under a temporary directory, a free port on 127.0.0.1,
# password login for a test role), builds and runs tests/postgres (through libovra_kb.so, the ovra-kb
# command and the package's unit tests, with /usr/bin/python3 first on PATH), then stops the server and
# removes its files, on failure too. Exits with the tests' status.
#
# Needs the main build (scripts/test.sh makes it; OVRA_KB_BUILD_DIR as there) and Debian's postgresql
# and python3-psycopg packages (scripts/setup.sh installs them). As root, the server runs as the
# postgres user, which cannot be root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OVRA_KB_BUILD_DIR:-$root/build}"
started_at=$SECONDS
export PATH="/usr/bin:/bin:$PATH"

say() { echo "ci_postgres: $*"; }

bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)"
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  say "no PostgreSQL server found under /usr/lib/postgresql; install it: apt-get install postgresql" >&2
  exit 1
fi
if ! /usr/bin/python3 -c 'import psycopg' 2>/dev/null; then
  say "/usr/bin/python3 cannot import psycopg; install it: apt-get install python3-psycopg" >&2
  exit 1
fi

run_as=()
server_user="$(id -un)"
if [ "$(id -u)" -eq 0 ]; then
  server_user=postgres
  if ! id "$server_user" >/dev/null 2>&1; then
    say "as root the server needs the postgres user, which the postgresql package creates" >&2
    exit 1
  fi
  run_as=(runuser -u "$server_user" --)
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/ovra-kb-pg.XXXXXX")"
chown "$server_user" "$work"
data="$work/data"
server_log="$work/server.log"

# pg_ctl for this server, also used by the tests to stop and start it.
cat >"$work/pg_ctl" <<EOF
#!/bin/sh
cd "$work" || exit 1
exec ${run_as[*]} "$bindir/pg_ctl" -D "$data" -l "$server_log" "\$@"
EOF
chmod 755 "$work/pg_ctl"

cleanup() {
  status=$?
  if [ -f "$data/postmaster.pid" ]; then
    "$work/pg_ctl" stop -m immediate -w -t 30 >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
password="$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(12))')"
role=ovra_kb_test
database=ovra_kb_test

say "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on 127.0.0.1:$port, files in $work"
(cd "$work" && "${run_as[@]}" "$bindir/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
  --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$work/initdb.log" 2>&1) || { cat "$work/initdb.log" >&2; exit 1; }
# The settings live in the server's configuration, so that the tests can stop and start it again.
cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$work'
max_connections = 200
EOF
# TLS with a throwaway certificate for 127.0.0.1 (openssl comes with the postgresql package), so that the
# tests can use sslmode=require and verify-full for real.
if command -v openssl >/dev/null && openssl req -new -x509 -days 2 -nodes -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$data/server.key" -out "$data/server.crt" >/dev/null 2>&1; then
  chown "$server_user" "$data/server.key" "$data/server.crt"
  chmod 600 "$data/server.key"
  cp "$data/server.crt" "$work/root.crt"
  chmod 644 "$work/root.crt"
  echo "ssl = on" >>"$data/postgresql.conf"
  export OVRA_KB_TEST_PG_SSL_ROOT="$work/root.crt"
else
  say "openssl could not make a certificate: the server runs without TLS and the TLS tests skip"
fi
"$work/pg_ctl" start -w -t 60 >/dev/null || { cat "$server_log" >&2; exit 1; }

psql_admin() {
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$work" -p "$port" -U postgres -d postgres "$@"
}
psql_admin -c "CREATE ROLE $role LOGIN CREATEDB PASSWORD '$password'"
# An ICU database collation that does not sort by code point, so that the tests see the bank compare
# keywords the way the SQLite bank does whatever the database's collation is.
if ! psql_admin -c "CREATE DATABASE $database OWNER $role TEMPLATE template0 ENCODING 'UTF8'
                      LOCALE_PROVIDER icu ICU_LOCALE 'en-US' LOCALE 'C.UTF-8'" 2>/dev/null; then
  psql_admin -c "CREATE DATABASE $database OWNER $role TEMPLATE template0 ENCODING 'UTF8'"
fi

export OVRA_KB_TEST_POSTGRES_URL="postgresql://$role:$password@127.0.0.1:$port/$database?sslmode=disable"
export OVRA_KB_TEST_PG_CTL="$work/pg_ctl"

cmake -S "$root/tests/postgres" -B "$build/postgres" -G Ninja \
  -DOVRA_KB_SOURCE_DIR="$root" -DOVRA_KB_BUILD_DIR="$build" >/dev/null
cmake --build "$build/postgres" >/dev/null
status=0
ctest --test-dir "$build/postgres" -L postgres -j 2 --output-on-failure --timeout 150 || status=$?
if [ "$status" -ne 0 ]; then
  say "the server's log ends with:"
  tail -n 40 "$server_log" || true
fi
say "finished in $((SECONDS - started_at)) s, status $status"
exit "$status"
