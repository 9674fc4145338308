#!/usr/bin/env bash
# Device-session check-in throughput and p99 latency of quorvel-portal, against pgbench
# running the same SQL (the same transaction: role, claims, portal.check_in_device_session())
# on the same throw-away PostgreSQL 15 with the migrations, over the same number of
# connections; then the portal's resident memory over 100 000 check-ins.
#   bench/portal_checkin.sh [BUILD_DIR] [ROUNDS] [SECONDS] [ALG]
# ROUNDS (default 5) interleaves portal and pgbench runs of SECONDS (default 10) at 64 and 256
# connections; ALG (default ES256, the asymmetric keys of a current project; RS256 or HS256
# for the legacy secret) signs the tokens. It prints each run, then min and median per case.
# Needs: postgresql-15, wrk, curl (scripts/setup); the build's quorvel-portal and
# portal_bench_tokens.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
seconds=${3:-10}
alg=${4:-ES256}
users=256
connections=(64 256)
bindir=${QUORVEL_PG_BINDIR:-/usr/lib/postgresql/15/bin}
portal=$build/portal/quorvel-portal
minter=$build/bench/portal_bench_tokens
for tool in "$portal" "$minter" "$bindir/initdb" "$(command -v wrk)" "$(command -v pgbench)"; do
  [ -x "$tool" ] || { echo "portal_checkin: $tool is missing (scripts/setup, scripts/build)" >&2; exit 1; }
done

# PostgreSQL refuses root: under root the cluster runs as "nobody" in a folder it owns.
work=$(mktemp -d /tmp/quorvel-portal-bench-XXXXXX)
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(runuser -u nobody --); chown nobody "$work"; fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "${as_user[@]}" "$bindir/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the database: stand-ins, migrations, the bench users ----
"${as_user[@]}" "$bindir/initdb" -D "$work/data" -U postgres --auth=trust -E UTF8 --locale=C >/dev/null
# The throw-away cluster settings of the backend tests; enough connections for 256 pgbench
# clients beside the portal's pool.
"${as_user[@]}" "$bindir/pg_ctl" -D "$work/data" -l "$work/server.log" -w -t 30 -o \
  "-k $work -c listen_addresses= -c max_connections=300 -c shared_buffers=128MB -c fsync=off -c full_page_writes=off -c synchronous_commit=off" \
  start >/dev/null
psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$work" -U postgres -d postgres)
"${psql[@]}" -f "$root/supabase/tests/supabase_stand_ins.sql" >/dev/null
for migration in "$root"/supabase/migrations/*.sql; do "${psql[@]}" -f "$migration" >/dev/null; done

# ---- the auth service's JWKS, served from a folder ----
mkdir -p "$work/auth/auth/v1/.well-known"
jwks_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
supabase_url=http://127.0.0.1:$jwks_port
secret=bench-legacy-jwt-secret-of-at-least-32-characters
"$minter" "$supabase_url/auth/v1" "$users" "$alg" "$work" "$secret"
cp "$work/jwks.json" "$work/auth/auth/v1/.well-known/jwks.json"
"${psql[@]}" -f "$work/users.sql" >/dev/null
(cd "$work/auth" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$jwks_port" >/dev/null 2>&1) &
pids+=($!)

# ---- the portal: one copy, its default limits; its log to a file as under a service ----
jwt_env=()
[ "$alg" = HS256 ] && jwt_env=(SUPABASE_JWT_SECRET="$secret")
env -i PORTAL_DATABASE_URL="host=$work user=postgres dbname=postgres" SUPABASE_URL="$supabase_url" \
  SUPABASE_SECRET_KEY=bench-secret ${jwt_env[@]+"${jwt_env[@]}"} PORTAL_LISTEN=127.0.0.1:0 \
  "$portal" > "$work/portal.out" 2> "$work/portal.log" &
portal_pid=$!
pids+=($portal_pid)
url=
for _ in $(seq 1 100); do
  url=$(sed -n '1s|^listening on \(http://.*\)$|\1|p' "$work/portal.out" 2>/dev/null)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "portal_checkin: the portal did not start" >&2; cat "$work/portal.log" >&2; exit 1; }
for _ in $(seq 1 100); do curl -sf "$supabase_url/auth/v1/.well-known/jwks.json" >/dev/null && break; sleep 0.1; done
first=$(curl -s -X POST -H "Authorization: Bearer $(head -n 1 "$work/tokens.txt")" "$url/api/tracker/session")
[ "$first" = '{"status":"current"}' ] || { echo "portal_checkin: a check-in answered $first" >&2; tail "$work/portal.log" >&2; exit 1; }

echo "portal resident memory after start and one check-in: $(awk '/^VmRSS:/ { print $2 }' "/proc/$portal_pid/status") KiB"
export PORTAL_BENCH_TOKENS=$work/tokens.txt
checkin_url=$url/api/tracker/session
# Every user checks in once, so each run meets registered sessions ("current").
while read -r token; do
  curl -s -o /dev/null -X POST -H "Authorization: Bearer $token" "$checkin_url"
done < "$work/tokens.txt"
registered=$("${psql[@]}" -t -A -c 'select count(*) from public.tracker_device_sessions')
[ "$registered" = "$users" ] || { echo "portal_checkin: $registered of $users sessions registered" >&2; exit 1; }

# The same transaction as the portal's, for user :u (1 to :users), named as the tool names
# them: the same six statements in the extended protocol, sent as one pipeline with one
# synchronisation, so one round trip as from the portal.
cat > "$work/checkin.sql" <<'SQL'
\set u random(1, :users)
\startpipeline
begin;
set local role authenticated;
set local statement_timeout = '5s';
select set_config('request.jwt.claims', format('{"sub":"00000000-0000-0000-0000-%s","role":"authenticated","aud":"authenticated","session_id":"00000000-0000-0000-0001-%s"}', lpad(cast(:u as text), 12, '0'), lpad(cast(:u as text), 12, '0')), true);
select portal.check_in_device_session();
commit;
\endpipeline
SQL

results=$work/results
: > "$results"
# Connections the kernel dropped because a listening socket's accept queue was full (all of
# this machine's sockets): a dropped connection is retried after a second, which shows in p99.
listen_overflows() { awk '$1 == "TcpExt:" && !h { for (i = 2; i <= NF; i++) n[i] = $i; h = 1; next }
                          $1 == "TcpExt:" { for (i = 2; i <= NF; i++) if (n[i] == "ListenOverflows") print $i }' /proc/net/netstat; }
# The portal's CPU time so far (user and system, in clock ticks).
portal_ticks() { awk '{ print $14 + $15 }' "/proc/$portal_pid/stat"; }
run_portal() {  # CONNECTIONS
  local out=$work/wrk.out
  local overflows ticks
  overflows=$(listen_overflows)
  ticks=$(portal_ticks)
  wrk -t2 -c"$1" -d"${seconds}s" --latency -s "$root/bench/portal_checkin.lua" "$checkin_url" > "$out"
  local rps p99 bad
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$out")
  # wrk prints these lines only when there were any; a timeout is an answer later than 2 s.
  bad=$(awk '/Non-2xx or 3xx responses:/ { printf "not 2xx: %s ", $NF }
             /Socket errors:/ { sub(/^ *Socket errors: /, ""); printf "socket errors: %s", $0 }' "$out")
  overflows=$(($(listen_overflows) - overflows))
  # CPU microseconds the portal spent per check-in, all its threads together.
  local cpu
  cpu=$(awk -v t="$(($(portal_ticks) - ticks))" -v hz="$(getconf CLK_TCK)" -v r="$rps" -v s="$seconds" \
          'BEGIN { printf "%.0f", t / hz * 1e6 / (r * s) }')
  echo "portal  c=$1  $rps/s  p99 ${p99} ms${bad:+  ($bad)}  [$(awk '$1 ~ /^(50|90|99)%$/ { printf "%s %s  ", $1, $2 }' "$out")accept-queue drops $overflows, portal CPU ${cpu} us a check-in]"
  echo "portal $1 $rps $p99" >> "$results"
}
run_pgbench() {  # CONNECTIONS
  local logs=$work/pgbench-log
  rm -rf "$logs"; mkdir -p "$logs"
  local out
  out=$(cd "$logs" && pgbench -h "$work" -U postgres -n -M extended -c "$1" -j 2 -T "$seconds" \
        -D users="$users" -f "$work/checkin.sql" -l --log-prefix=tx postgres 2>&1)
  local tps p99 failed
  tps=$(echo "$out" | awk '/^tps = / { print $3 }')
  failed=$(echo "$out" | awk '/number of failed transactions:/ { print $5 }')
  # The third column of the transaction log is each transaction's latency in microseconds.
  p99=$(cat "$logs"/tx* | awk '{ print $3 }' | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
  echo "pgbench c=$1  $tps/s  p99 ${p99} ms  (failed: ${failed:-?})"
  echo "pgbench $1 $tps $p99" >> "$results"
}

echo "quorvel-portal check-in benchmark: $alg tokens, $users users, $rounds rounds of ${seconds} s"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
for round in $(seq 1 "$rounds"); do
  echo "-- round $round"
  for c in "${connections[@]}"; do
    # Which goes first alternates, so neither always meets the warmer cache.
    if [ $((round % 2)) -eq 1 ]; then run_portal "$c"; run_pgbench "$c"; else run_pgbench "$c"; run_portal "$c"; fi
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "-- summary (min / median over $rounds rounds)"
values() {  # TOOL CONNECTIONS COLUMN: that column of those runs, ascending
  awk -v t="$1" -v c="$2" -v k="$3" '$1 == t && $2 == c { print $k }' "$results" | sort -g
}
median() { awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
stats() { echo "$(values "$@" | head -n 1) / $(values "$@" | median)"; }
for c in "${connections[@]}"; do
  echo "c=$c  portal   throughput $(stats portal "$c" 3)/s   p99 $(stats portal "$c" 4) ms"
  echo "c=$c  pgbench  throughput $(stats pgbench "$c" 3)/s   p99 $(stats pgbench "$c" 4) ms"
  ratio=$(awk -v p="$(values portal "$c" 3 | median)" -v g="$(values pgbench "$c" 3 | median)" \
            'BEGIN { printf "%.0f", 100 * p / g }')
  echo "c=$c  portal at ${ratio} % of pgbench's median throughput (goal: at least 50 %)"
done

# ---- resident memory over 100 000 more check-ins, sampled after each 2-second run ----
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$portal_pid/status"; }
answered() { grep -c 'POST /api/tracker/session' "$work/portal.log" || true; }
echo "-- resident memory of the portal (check-ins since the first sample: KiB), 64 connections"
base=$(answered)
line="0: $(rss)"
while [ $(($(answered) - base)) -lt 100000 ]; do
  wrk -t2 -c64 -d2s -s "$root/bench/portal_checkin.lua" "$checkin_url" > "$work/wrk-rss.out"
  line="$line, $(($(answered) - base)): $(rss)"
done
echo "$line"
echo "check-ins answered 200 in the whole run: $(grep -c 'POST /api/tracker/session 200' "$work/portal.log" || true);" \
     "other answers: $(grep -c 'POST /api/tracker/session [^2]' "$work/portal.log" || true)"
