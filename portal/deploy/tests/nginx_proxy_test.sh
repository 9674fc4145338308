#!/usr/bin/env bash
# The nginx example in front of the real portal: the example as shipped, with only its names,
# ports and certificate paths changed, run unprivileged on free loopback ports with a
# certificate made here by openssl; requests go through TLS to the portal and back.
#   nginx_proxy_test.sh PORTAL_PROGRAM NGINX_EXAMPLE
# Without nginx it is skipped (exit 77), except under CI=true, where it fails.
set -u
portal=$1
example=$2
failed=0
fail() { echo "FAILED: $*"; failed=1; }

nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$nginx" ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAILED: nginx is missing (scripts/setup installs it)"
    exit 1
  fi
  echo "nginx is missing (scripts/setup installs it): skipped"
  exit 77
fi

# nginx and the portal run as "nobody" under root, so the folder must be theirs.
base=/tmp
[ "$(id -u)" -ne 0 ] && base=${TMPDIR:-/tmp}
tmp=$(mktemp -d "$base/quorvel-nginx-XXXXXX")
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(runuser -u nobody --)
  chown nobody "$tmp"
fi
portal_pid=
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$portal_pid" ] && kill "$portal_pid" 2>/dev/null && wait "$portal_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- the portal, without a database: /healthz and the token check need none ----
"${as_user[@]}" env -i PORTAL_DATABASE_URL="host=$tmp/no-database dbname=postgres" \
  SUPABASE_URL=http://127.0.0.1:9 SUPABASE_SECRET_KEY=test-secret PORTAL_LISTEN=127.0.0.1:0 \
  "$portal" > "$tmp/portal.out" 2> "$tmp/portal.err" &
portal_pid=$!
portal_url=
for _ in $(seq 1 100); do
  portal_url=$(sed -n '1s|^listening on \(http://127\.0\.0\.1:[0-9]*\)$|\1|p' "$tmp/portal.out" 2>/dev/null)
  [ -n "$portal_url" ] && break
  kill -0 "$portal_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$portal_url" ] || { echo "FAILED: the portal did not start:"; cat "$tmp/portal.out" "$tmp/portal.err"; exit 1; }
portal_port=${portal_url##*:}

# ---- a self-signed certificate for the example's name ----
name=portal.example.com
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=$name" -addext "subjectAltName=DNS:$name" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2> "$tmp/openssl.err" \
  || { echo "FAILED: openssl:"; cat "$tmp/openssl.err"; exit 1; }

# ---- the example, on free ports, inside a main configuration of this test's own ----
https_port=$(free_port)
http_port=$(free_port)
sed -e "s|server 127.0.0.1:8787;|server 127.0.0.1:$portal_port;|" \
    -e "s|^\( *\)listen 443 ssl http2;|\1listen 127.0.0.1:$https_port ssl http2;|" \
    -e "s|^\( *\)listen 80;|\1listen 127.0.0.1:$http_port;|" \
    -e '/listen \[::\]/d' \
    -e "s|/etc/letsencrypt/live/$name/fullchain.pem|$tmp/cert.pem|" \
    -e "s|/etc/letsencrypt/live/$name/privkey.pem|$tmp/key.pem|" \
    "$example" > "$tmp/site.conf"
for wanted in "server 127.0.0.1:$portal_port;" "listen 127.0.0.1:$https_port ssl http2;" \
              "listen 127.0.0.1:$http_port;" "ssl_certificate     $tmp/cert.pem;"; do
  grep -qF "$wanted" "$tmp/site.conf" || { echo "FAILED: the example no longer has the line to turn into $wanted"; exit 1; }
done
cat > "$tmp/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log info;
events { worker_connections 64; }
http {
    access_log $tmp/access.log;
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    include $tmp/site.conf;
}
CONF
[ "$(id -u)" -eq 0 ] && chown -R nobody "$tmp"

"${as_user[@]}" "$nginx" -t -q -p "$tmp" -e "$tmp/error.log" -c "$tmp/nginx.conf" > "$tmp/nginx-t" 2>&1 \
  || { echo "FAILED: nginx -t refuses the example:"; cat "$tmp/nginx-t"; exit 1; }
"${as_user[@]}" "$nginx" -p "$tmp" -e "$tmp/error.log" -c "$tmp/nginx.conf" 2> "$tmp/nginx.err" &
nginx_pid=$!
started=
curl_tls=(curl -s --cacert "$tmp/cert.pem" --resolve "$name:$https_port:127.0.0.1")
for _ in $(seq 1 100); do
  "${curl_tls[@]}" -o /dev/null "https://$name:$https_port/healthz" && { started=1; break; }
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$started" ]; then
  echo "FAILED: nginx did not start:"
  cat "$tmp/nginx.err" "$tmp/error.log" 2>/dev/null
  exit 1
fi
echo "nginx on https://$name:$https_port in front of $portal_url"

# ---- requests through nginx: method, path, extra curl arguments, status, body ----
head -c $((8 * 1024 * 1024 + 1)) /dev/zero > "$tmp/too-large"
through() {  # METHOD PATH STATUS BODY [CURL ARGUMENTS...]
  local method=$1 path=$2 status=$3 body=$4
  shift 4
  local got
  got=$("${curl_tls[@]}" -D "$tmp/headers" -o "$tmp/answer" -w '%{http_code}' -X "$method" "$@" \
        "https://$name:$https_port$path")
  [ "$got" = "$status" ] || fail "$method $path answered $got, not $status"
  grep -qxF "$body" "$tmp/answer" || { fail "$method $path body:"; head -c 300 "$tmp/answer"; echo; }
  grep -qi '^content-type: application/json' "$tmp/headers" || fail "$method $path is not JSON"
  grep -qi '^cache-control: no-store' "$tmp/headers" || fail "$method $path lacks Cache-Control: no-store"
  grep -qi '^strict-transport-security: max-age=' "$tmp/headers" || fail "$method $path lacks HSTS"
}
required='{"code":"unauthorized","message":"an access token is required"}'
not_valid='{"code":"unauthorized","message":"the access token is not valid"}'
too_large='{"code":"too_large","message":"the request body is too large"}'
through GET /healthz 200 '{"status":"ok"}'
through POST /api/tracker/session 401 "$required"
through POST /api/tracker/session 401 "$required" -H 'Authorization: Basic dXNlcjpwYXNz'
through POST /api/tracker/session 401 "$not_valid" -H 'Authorization: Bearer x.y.z'
through DELETE /api/tracker/session 401 "$required"
through PATCH /api/tracker/contracts/c1 401 "$required" -H 'Content-Type: application/json' \
  --data '{"enabled":true}'
# One byte above the portal's own limit: refused at nginx, in the portal's form.
through POST /api/tracker/summarize 413 "$too_large" -H 'Content-Type: application/json' \
  --data-binary "@$tmp/too-large"
through GET /no/such/route 404 '{"code":"not_found","message":"no such endpoint"}'
# The portal saw the requests nginx passed on, and not the one it refused.
grep -q 'POST /api/tracker/session 401' "$tmp/portal.err" || fail "the portal logged no check-in"
grep -Eq ' 413 [0-9]+ms$' "$tmp/portal.err" && fail "the too-large body reached the portal"

# Plain HTTP is sent to HTTPS.
got=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --resolve "$name:$http_port:127.0.0.1" \
      "http://$name:$http_port/healthz")
[ "$got" = "301 https://$name/healthz" ] || fail "plain HTTP answered $got"

# With the portal gone, nginx answers for it, still in JSON.
kill -TERM "$portal_pid"
wait "$portal_pid"
portal_pid=
through POST /api/tracker/session 503 '{"code":"unavailable","message":"the portal is not reachable"}'

[ "$failed" -eq 0 ] && echo "nginx example: all checks passed"
exit "$failed"
