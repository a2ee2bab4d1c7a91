#!/bin/sh
# Runs a command beside a throw-away PostgreSQL cluster of its own
# (pg_virtualenv -t), on a free TCP port and with its socket in a folder of
# its own, so that a PostgreSQL already running here (on 5432, its socket in
# /var/run/postgresql) is neither met nor disturbed. The command gets the
# cluster's PG* variables as pg_virtualenv sets them. A port taken between
# choosing it and the cluster's start is chosen again.
set -u
if ! command -v pg_virtualenv >/dev/null; then
    echo "pg_virtualenv is missing (postgresql-common): run scripts/install-deps.sh" >&2
    exit 1
fi
for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') || exit 1
    sockets=$(mktemp -d -t qm462-pg.XXXXXX) || exit 1
    if [ "$(id -u)" = 0 ]; then
        chown postgres:postgres "$sockets"
    fi
    # The command's own start tells a failed cluster from a failed command.
    PGPORT=$port pg_virtualenv -t -o "unix_socket_directories=$sockets" \
        sh -c 'touch "$0/.command-started" && exec "$@"' "$sockets" "$@"
    status=$?
    started=0
    [ -e "$sockets/.command-started" ] && started=1
    rm -rf "$sockets"
    if [ "$started" = 1 ]; then
        exit "$status"
    fi
    echo "pg_cluster.sh: no cluster on port $port (attempt $attempt), trying another port" >&2
done
echo "pg_cluster.sh: could not start a PostgreSQL cluster" >&2
exit 1
