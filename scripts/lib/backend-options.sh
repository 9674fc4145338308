# The backend a released or packaged build talks to by default, for scripts/package and
# scripts/release (sourced, not run). A build for users must name its backend: without these
# values it would look for its backend and its updates on the devserver's loopback address.
#
#   --supabase-url URL       the Supabase project's base URL
#   --publishable-key KEY    its publishable API key
#   --portal-url URL         the portal's base URL
#   --backend-file FILE      the same as lines SUPABASE_URL=…, SUPABASE_PUBLISHABLE_KEY=…,
#                            PORTAL_URL=… (read as data, never run); options given too win
#   --allow-loopback         accept loopback URLs, and the devserver's defaults for values not
#                            given (a build for this machine only)
#
# backend_option "$@" consumes one option and sets BACKEND_SHIFT to the words it used (0 when
# the word is not one of these); backend_check then validates and fills BACKEND_CMAKE_ARGS.

backend_supabase_url="" backend_publishable_key="" backend_portal_url="" backend_file=""
backend_allow_loopback=0
BACKEND_CMAKE_ARGS=()
BACKEND_SHIFT=0

backend_option() {
  BACKEND_SHIFT=2
  case "$1" in
    --supabase-url) backend_supabase_url=${2:?"$1 needs a value"} ;;
    --publishable-key) backend_publishable_key=${2:?"$1 needs a value"} ;;
    --portal-url) backend_portal_url=${2:?"$1 needs a value"} ;;
    --backend-file) backend_file=${2:?"$1 needs a value"} ;;
    --allow-loopback) backend_allow_loopback=1; BACKEND_SHIFT=1 ;;
    *) BACKEND_SHIFT=0 ;;
  esac
}

backend_read_file() {
  local line name value
  [ -r "$backend_file" ] || { echo "$BACKEND_PROGRAM: cannot read the backend file $backend_file" >&2; exit 2; }
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    case "$line" in ''|'#'*) continue ;; esac
    name=${line%%=*}
    value=${line#*=}
    [ "$name" != "$line" ] || { echo "$BACKEND_PROGRAM: $backend_file: not NAME=VALUE: $line" >&2; exit 2; }
    case "$name" in
      SUPABASE_URL) [ -n "$backend_supabase_url" ] || backend_supabase_url=$value ;;
      SUPABASE_PUBLISHABLE_KEY) [ -n "$backend_publishable_key" ] || backend_publishable_key=$value ;;
      PORTAL_URL) [ -n "$backend_portal_url" ] || backend_portal_url=$value ;;
      *) echo "$BACKEND_PROGRAM: $backend_file: unknown name $name" >&2; exit 2 ;;
    esac
  done <"$backend_file"
}

# Whether a URL's host is this machine: 127.0.0.0/8, localhost, ::1 or 0.0.0.0.
backend_is_loopback() {
  local rest=${1#*://} host
  rest=${rest%%/*}
  rest=${rest##*@}
  case "$rest" in
    \[*\]*) host=${rest%%]*}; host=${host#[} ;;
    *) host=${rest%%:*} ;;
  esac
  host=$(printf '%s' "$host" | tr '[:upper:]' '[:lower:]')
  case "$host" in
    localhost|localhost.|*.localhost|::1|0.0.0.0|0:0:0:0:0:0:0:1) return 0 ;;
  esac
  [[ $host =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]
}

backend_check_url() {
  local what=$1 url=$2
  case "$url" in
    http://?*|https://?*) ;;
    *) echo "$BACKEND_PROGRAM: $what is not an http(s) URL: $url" >&2; exit 2 ;;
  esac
  if backend_is_loopback "$url" && [ "$backend_allow_loopback" -ne 1 ]; then
    echo "$BACKEND_PROGRAM: $what $url is this machine's loopback address; a build for users" \
         "needs the real backend (pass --allow-loopback for a build that stays on this machine)" >&2
    exit 2
  fi
}

backend_check() {
  [ -z "$backend_file" ] || backend_read_file
  if [ "$backend_allow_loopback" -ne 1 ]; then
    local missing=()
    [ -n "$backend_supabase_url" ] || missing+=(--supabase-url)
    [ -n "$backend_publishable_key" ] || missing+=(--publishable-key)
    [ -n "$backend_portal_url" ] || missing+=(--portal-url)
    if [ ${#missing[@]} -gt 0 ]; then
      echo "$BACKEND_PROGRAM: name the backend this build talks to: ${missing[*]}" \
           "(or --backend-file FILE; --allow-loopback for the local devserver)" >&2
      exit 2
    fi
  fi
  # Every value is passed, so that a build folder configured before keeps none of its own.
  backend_supabase_url=${backend_supabase_url:-http://127.0.0.1:54321}
  backend_portal_url=${backend_portal_url:-http://127.0.0.1:54321}
  backend_publishable_key=${backend_publishable_key:-sb_publishable_quorvel_devserver_local}
  backend_check_url "the Supabase URL" "$backend_supabase_url"
  backend_check_url "the portal URL" "$backend_portal_url"
  BACKEND_CMAKE_ARGS=(-DQUORVEL_DEFAULT_SUPABASE_URL="${backend_supabase_url%/}"
                      -DQUORVEL_DEFAULT_PORTAL_URL="${backend_portal_url%/}"
                      -DQUORVEL_DEFAULT_PUBLISHABLE_KEY="$backend_publishable_key")
}
