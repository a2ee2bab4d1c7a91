#!/bin/sh
# A PostgreSQL on port 5432 with its socket in /var/run/postgresql, as
# Debian's own runs on a developer's or a line box, and then the given
# command (a PostgreSQL test through pg_cluster.sh) beside it. In a mount and
# network namespace of its own (a private tmpfs over /var/run/postgresql),
# so that the machine's own PostgreSQL, if any, is not touched. Needs root.
set -eu
if [ "$(id -u)" != 0 ]; then
    echo "needs root (unshare, mount, a server as postgres): skipped"
    exit 0
fi
if [ -z "${QM462_IN_NAMESPACE:-}" ]; then
    QM462_IN_NAMESPACE=1 exec unshare -mn -- "$0" "$@"
fi
ip link set lo up
mkdir -p /var/run/postgresql
mount -t tmpfs tmpfs /var/run/postgresql
chown postgres:postgres /var/run/postgresql
chmod 2775 /var/run/postgresql
bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
data=$(mktemp -d -t qm462-pg5432.XXXXXX)
chown postgres:postgres "$data"
trap 'runuser -u postgres -- "$bindir/pg_ctl" -D "$data/data" -m immediate stop >/dev/null 2>&1; rm -rf "$data"' EXIT
runuser -u postgres -- "$bindir/initdb" -D "$data/data" --auth=trust --no-sync >/dev/null
runuser -u postgres -- "$bindir/pg_ctl" -D "$data/data" -l "$data/log" -w \
    -o "-p 5432 -k /var/run/postgresql -c listen_addresses=" start >/dev/null
test -S /var/run/postgresql/.s.PGSQL.5432
"$@"
# The server beside is still the one on 5432, untouched.
runuser -u postgres -- "$bindir/pg_ctl" -D "$data/data" status >/dev/null
