# A throwaway PostgreSQL server, for the scripts that need one (ci_postgres.sh, bench.sh). Source it, then:
#
#   pg_server_start WORK [tls]   initdb in WORK/data (WORK must exist and be empty), a free port on 127.0.0.1,
#                                password login for a role that may create databases, and a database of its own
#                                (with an ICU collation that does not sort by code point, where the server has
#                                ICU). "tls" also turns TLS on, with a throwaway certificate for 127.0.0.1.
#                                Sets PG_SERVER_URL (the database's URL, sslmode=disable), PG_SERVER_CTL (WORK's
#                                pg_ctl for this server, which can stop and start it again), PG_SERVER_LOG, and
#                                with TLS PG_SERVER_SSL_ROOT (the certificate to trust); answers non-zero, after
#                                saying why, when no server could be started.
#   pg_server_stop WORK          stops the server if it runs; the caller removes WORK.
#
# Needs Debian's postgresql package. As root, the server runs as the postgres user, which cannot be root.

pg_server_say() { echo "pg_server: $*" >&2; }

pg_server_start() {
  local work="$1" tls="${2:-}"
  local bindir
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)"
  if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
    pg_server_say "no PostgreSQL server found under /usr/lib/postgresql; install it: apt-get install postgresql"
    return 1
  fi
  local run_as=() server_user
  server_user="$(id -un)"
  if [ "$(id -u)" -eq 0 ]; then
    server_user=postgres
    if ! id "$server_user" >/dev/null 2>&1; then
      pg_server_say "as root the server needs the postgres user, which the postgresql package creates"
      return 1
    fi
    run_as=(runuser -u "$server_user" --)
  fi
  chown "$server_user" "$work"
  local data="$work/data"
  PG_SERVER_LOG="$work/server.log"
  PG_SERVER_CTL="$work/pg_ctl"
  cat >"$PG_SERVER_CTL" <<EOF
#!/bin/sh
cd "$work" || exit 1
exec ${run_as[*]} "$bindir/pg_ctl" -D "$data" -l "$PG_SERVER_LOG" "\$@"
EOF
  chmod 755 "$PG_SERVER_CTL"

  local port password role=ovra_kb_test database=ovra_kb_test
  port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  password="$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(12))')"
  pg_server_say "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on 127.0.0.1:$port, files in $work"
  (cd "$work" && "${run_as[@]}" "$bindir/initdb" -D "$data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$work/initdb.log" 2>&1) ||
    { cat "$work/initdb.log" >&2; return 1; }
  # The settings live in the server's configuration, so that it can be stopped and started again.
  cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$work'
max_connections = 200
EOF
  PG_SERVER_SSL_ROOT=""
  if [ "$tls" = tls ]; then
    if command -v openssl >/dev/null && openssl req -new -x509 -days 2 -nodes -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" -keyout "$data/server.key" -out "$data/server.crt" >/dev/null 2>&1; then
      chown "$server_user" "$data/server.key" "$data/server.crt"
      chmod 600 "$data/server.key"
      cp "$data/server.crt" "$work/root.crt"
      chmod 644 "$work/root.crt"
      echo "ssl = on" >>"$data/postgresql.conf"
      PG_SERVER_SSL_ROOT="$work/root.crt"
    else
      pg_server_say "openssl could not make a certificate: the server runs without TLS"
    fi
  fi
  "$PG_SERVER_CTL" start -w -t 60 >/dev/null || { cat "$PG_SERVER_LOG" >&2; return 1; }

  local psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$work" -p "$port" -U postgres -d postgres)
  "${psql[@]}" -c "CREATE ROLE $role LOGIN CREATEDB PASSWORD '$password'" || return 1
  if ! "${psql[@]}" -c "CREATE DATABASE $database OWNER $role TEMPLATE template0 ENCODING 'UTF8'
                         LOCALE_PROVIDER icu ICU_LOCALE 'en-US' LOCALE 'C.UTF-8'" 2>/dev/null; then
    "${psql[@]}" -c "CREATE DATABASE $database OWNER $role TEMPLATE template0 ENCODING 'UTF8'" || return 1
  fi
  PG_SERVER_URL="postgresql://$role:$password@127.0.0.1:$port/$database?sslmode=disable"
}

pg_server_stop() {
  if [ -f "$1/data/postmaster.pid" ]; then
    "$1/pg_ctl" stop -m immediate -w -t 30 >/dev/null 2>&1 || true
  fi
}
