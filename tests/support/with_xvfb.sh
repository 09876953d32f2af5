#!/usr/bin/env bash
# Runs a command on a virtual display of its own and exits with its status.
# Xvfb picks the display itself (-displayfd: it tries numbers until one binds,
# which is atomic, where xvfb-run -a only looks for a free lock file and two
# starts at once can pick the same), so runs from any number of trees at the
# same time each get their own. The server goes when the command ends, when
# this script is signalled, and (through the parent-death signal) when it is
# killed outright.
#
#   with_xvfb.sh [--screen WxHxD] COMMAND ARGS...
set -euo pipefail

screen=1280x1024x24
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
[ "$#" -gt 0 ] || { echo "usage: with_xvfb.sh [--screen WxHxD] COMMAND ARGS..." >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX")
server= command=
cleanup() {
  if [ -n "$command" ]; then kill -TERM "$command" 2>/dev/null || true; fi
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A cookie, as xvfb-run gives one: the server takes every cookie in its file
# whatever display the entry names, and the client's entry follows once the
# number is known.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
auth=$dir/Xauthority
touch "$auth"
xauth -q -f "$auth" add :0 . "$cookie"
mkfifo "$dir/display"
setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -auth "$auth" \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 </dev/null &
server=$!
# The server writes the number once it accepts clients; end of file means it
# gave up.
number=
read -r number <"$dir/display" || true
if ! [[ "$number" =~ ^[0-9]+$ ]]; then
  echo "with_xvfb.sh: Xvfb gave no display" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$auth" add ":$number" . "$cookie"

# In the background so that a signal reaches the traps at once; stdin stays
# the caller's.
DISPLAY=:$number XAUTHORITY=$auth "$@" <&0 &
command=$!
status=0
wait "$command" || status=$?
command=
exit "$status"
