#!/bin/sh
# Runs a command against a private secret store: its own D-Bus session bus and a
# gnome-keyring whose unlocked "login" collection is the default, with every keyring file
# in a temporary folder that is removed afterwards. The user's own keyrings are never seen.
#
#   with_keyring.sh COMMAND [ARG...]
set -eu

if [ "$#" -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi

if [ "${1}" != "--inside-session" ]; then
    # The bus, and with it the keyring daemon, ends when the command does.
    exec dbus-run-session -- sh "$0" --inside-session "$@"
fi
shift

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# --unlock reads the password from standard input and creates the "login" collection
# with it when there is none.
printf '%s' test | gnome-keyring-daemon --unlock --components=secrets >/dev/null

secrets() {
    dbus-send --session --print-reply --dest=org.freedesktop.secrets "$@" 2>/dev/null
}
login=/org/freedesktop/secrets/collection/login

# Wait for the daemon to own its bus name, so no query starts a second one by activation
# (up to 30 s: a loaded machine starts it slowly).
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
        echo "with_keyring.sh: the keyring daemon did not appear on the session bus" >&2
        exit 1
    fi
    sleep 0.1
done

tries=0
until secrets "$login" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | grep -q 'boolean false'; do
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
        echo "with_keyring.sh: no unlocked login collection in the private keyring" >&2
        exit 1
    fi
    sleep 0.1
done

if ! secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
    string:default | grep -q "object path \"$login\""; then
    secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.SetAlias \
        string:default objpath:"$login" >/dev/null
fi
if ! secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
    string:default | grep -q "object path \"$login\""; then
    echo "with_keyring.sh: the login collection is not the default collection" >&2
    exit 1
fi

status=0
"$@" || status=$?
exit "$status"
