#!/usr/bin/env bash
# scripts/run on a person's own desktop. A user of the test's own (known
# only inside this test's mount namespace) has a session as a desktop gives
# one: a runtime folder /run/user/UID, an X display that wants the cookie in
# XAUTHORITY, a PulseAudio server with a null sink and a pipe source of
# names no other server has, and a session bus. Then, as sudo would leave
# it, root runs `scripts/run --no-build` from a build root (here a view of
# this one) and the test checks that the application:
#   - maps its window on that display, and did not take the virtual one;
#   - keeps its data folder in that user's home, theirs, mode 0700;
#   - runs as that user, no process of it as root, with nothing of the
#     caller's environment beyond the session (no library paths);
#   - has WebKit's page sandbox, and leaves no process, mount or file not
#     the person's once stopped;
# and that the back end, started the same way, lists that server's source
# and sink. Then the same without a display: the virtual one is used.
# Then the person runs `scripts/run --no-build` themselves, from a clone of
# their own, with no root anywhere (own_launch.sh): twice at once on their X
# display, once killed as it starts, and once on a Wayland compositor of
# theirs; each time every process is theirs, WebKit's page sandbox holds, and
# nothing is left behind: no process, no mount, no file not theirs.
#
#   desktop_run_test.sh PROJECT_DIR BUILD_DIR   (as root; makes its own namespace)
set -euo pipefail
project=$1 build=$2

if [ -z "${DESKTOP_RUN_PRIVATE:-}" ]; then
  export DESKTOP_RUN_PRIVATE=1
  exec unshare --mount --propagation unchanged bash "$0" "$@"
fi

# Only a hang runs into these: a busy machine takes its time.
patience=600

log() { printf '[desktop_run %s] %s\n' "$(date +%T)" "$*"; }
pids=()
work=
# A run ends with the first process of its namespace: unshare itself ignores
# SIGTERM, and every process in the namespace dies with that one.
stop_run() {
  local init
  for init in $(ps -o pid= --ppid "$1"); do kill -KILL "$init" 2>/dev/null || true; done
  wait "$1" 2>/dev/null || true
}
run=
cleanup() {
  local p
  # The person's own launches, and whatever of theirs outlived one.
  if [ -n "${uid:-}" ]; then
    for p in $(ps -e -o pid=,ruid= | awk -v u="$uid" '$2 == u {print $1}'); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  if [ -n "$run" ]; then stop_run "$run"; fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
dump() {
  local f
  for f in "$work"/*.log "$home"/.local/state/com.fennelstow.app/fennelstow.log; do
    [ -f "$f" ] || continue
    echo "--- $f (last 60 lines) ---"
    tail -n 60 "$f"
  done
}
fail() { echo "FAIL: $*" >&2; dump >&2; exit 1; }

for program in Xvfb xauth xwininfo pulseaudio pactl dbus-daemon setpriv unshare nsenter weston weston-debug; do
  command -v "$program" >/dev/null || fail "$program is not installed"
done
[ "$(id -u)" = 0 ] || fail "runs as root, as sudo leaves scripts/run"
for target in fennelstow llama-helper fennelstow-harness; do
  [ -x "$build/src/$target" ] || fail "build $target first ($build/src/$target)"
done
log "installing the build into $build/install/fennelstow"
bash "$project/scripts/install-folder" "$build" >/dev/null

work=$(mktemp -d /tmp/desktop-run.XXXXXX)
chmod 0755 "$work"

# --- The person ----------------------------------------------------------------
# Not from $$: each build-root run has a PID namespace of its own, so runs
# at the same time would all pick the same account.
uid=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
gid=$uid name=desk$uid home=/home/desk$uid
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
printf '%s:x:%s:%s:Desk Person:%s:/bin/bash\n' "$name" "$uid" "$gid" "$home" >>"$work/passwd"
printf '%s:x:%s:\n' "$name" "$gid" >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
mount -t tmpfs -o mode=0755 tmpfs /home
mkdir -m 0700 "$home"
chown "$uid:$gid" "$home"
mkdir -p /run/user
mount -t tmpfs -o mode=0755 tmpfs /run/user
runtime=/run/user/$uid
mkdir -m 0700 "$runtime"
chown "$uid:$gid" "$runtime"
mkdir -m 0700 "$work/person"
chown "$uid:$gid" "$work/person"

# A prefix, not a function: started in the background, $! is then the program.
as_person=(setpriv --reuid="$uid" --regid="$gid" --clear-groups
  env -i HOME="$home" USER="$name" LOGNAME="$name" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8)

# Polls CHECK (a command) until it succeeds, for up to $patience seconds.
until_true() {
  local what=$1; shift
  local deadline=$((SECONDS + patience))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
    sleep 0.5
  done
}

# --- The person's session ---------------------------------------------------------
log "starting the session bus, the display and the sound server of $name (uid $uid)"
"${as_person[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$runtime/bus" >"$work/dbus.log" 2>&1 &
pids+=($!)

# The display wants a cookie, as a desktop's does; the client's copy sits in
# the runtime folder, where display managers put it.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"${as_person[@]}" touch "$work/person/server-auth"
"${as_person[@]}" xauth -q -f "$work/person/server-auth" add :0 . "$cookie"
"${as_person[@]}" Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth "$work/person/server-auth" \
  3>"$work/person/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
until_true "the display" grep -q '[0-9]' "$work/person/display"
display=:$(tr -dc 0-9 <"$work/person/display")
mkdir -m 0700 "$runtime/gdm"
chown "$uid:$gid" "$runtime/gdm"
xauthority=$runtime/gdm/Xauthority
"${as_person[@]}" touch "$xauthority"
"${as_person[@]}" xauth -q -f "$xauthority" add "$display" . "$cookie"
x() { XAUTHORITY="$xauthority" DISPLAY="$display" "$@"; }
until_true "the display to answer" x xwininfo -root >/dev/null 2>&1
if DISPLAY="$display" XAUTHORITY=/nonexistent xwininfo -root >/dev/null 2>&1; then
  fail "the test display lets in clients without its cookie"
fi

sink=desk_speakers_$uid source=desk_microphone_$uid
sink_text=Desk-Speakers-$uid source_text=Desk-Microphone-$uid
cat >"$work/person/session.pa" <<PA
load-module module-native-protocol-unix
load-module module-null-sink sink_name=$sink sink_properties=device.description=$sink_text
load-module module-pipe-source source_name=$source file=$work/person/microphone format=s16le rate=16000 channels=1 source_properties=device.description=$source_text
set-default-sink $sink
set-default-source $source
PA
"${as_person[@]}" pulseaudio --daemonize=no -n -F "$work/person/session.pa" --exit-idle-time=-1 --disallow-exit \
  --log-target=stderr >"$work/pulseaudio.log" 2>&1 &
pids+=($!)
until_true "the sound server" "${as_person[@]}" pactl info >/dev/null 2>&1
until_true "the session bus" test -S "$runtime/bus"

# --- A build root to start from ---------------------------------------------------
# This build root, seen at another path, stands for the one on a person's
# machine: a plain bind (no submounts), so the launcher's own mounts (the
# project, /tmp, /run, the person's home and runtime folder, the account)
# are all that the application sees beyond it.
mount -t tmpfs -o mode=0755 tmpfs /mnt
mkdir -p /mnt/sysroot/root
mount --bind / /mnt/sysroot/root
[ -e /mnt/sysroot/root/.fennelstow-bootstrapped ] || fail "the test runs inside the build root"

# Root's environment as sudo leaves it, plus variables that must not reach
# the application.
caller_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb
  SUDO_USER="$name" SUDO_UID="$uid" SUDO_GID="$gid" SUDO_COMMAND=scripts/run
  XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" LANG=C.UTF-8
  LD_LIBRARY_PATH=/opt/host-libraries GTK_PATH=/opt/host-gtk GIO_MODULE_DIR=/opt/host-gio
  FENNELSTOW_SYSROOT_DIR=/mnt/sysroot FENNELSTOW_SYSROOT_ALWAYS=1)

# PID and every process below it, one "pid uid comm" a line (uid: the real
# one, or the effective one when they differ and it is root).
tree() {
  ps -e -o pid=,ppid=,ruid=,euid=,comm= | awk -v top="$1" '
    { parent[$1] = $2; uid[$1] = ($4 == 0 ? 0 : $3); comm[$1] = $5 }
    END {
      for (p in parent) {
        for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (q == top) { print p, uid[p], comm[p]; break }
      }
    }'
}

# DISPLAY XAUTHORITY [PID]: a window of the application's, mapped; seen
# from PID's mount namespace when given (a display inside a launch's
# sandbox, whose socket and cookie are in its own /tmp).
window_on() {
  local id look=()
  [ -z "${3:-}" ] || look=(nsenter --target "$3" --mount --)
  for id in $("${look[@]}" env XAUTHORITY="$2" xwininfo -display "$1" -root -tree 2>/dev/null | awk '/"Fennelstow"/ {print $1}'); do
    "${look[@]}" env XAUTHORITY="$2" xwininfo -display "$1" -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}

data=$home/.local/share/com.fennelstow.app
state=$home/.local/state/com.fennelstow.app

check_person_files() {
  until_true "the data folder" test -d "$data"
  [ "$(stat -c '%u %a' "$data")" = "$uid 700" ] || fail "data folder $data is $(stat -c '%U %a' "$data"), not $name's with mode 700"
  until_true "the log file" test -f "$state/fennelstow.log"
  [ "$(stat -c '%u %a' "$state/fennelstow.log")" = "$uid 600" ] || fail "log file is $(stat -c '%U %a' "$state/fennelstow.log")"
  if find "$home" ! -user "$uid" | grep -q .; then
    fail "files in $home that are not $name's: $(find "$home" ! -user "$uid" | head -n 5)"
  fi
}

# Every process of the run: root only for the namespace's plumbing (unshare
# and the shell that reaps as PID 1), the person for everything else.
check_processes() {
  local run=$1 pid puid comm app=
  tree "$run" >"$work/processes"
  while read -r pid puid comm; do
    [ -n "$puid" ] || continue
    if [ "$puid" = 0 ]; then
      case "$comm" in unshare|bash) ;; *) fail "$comm (pid $pid) runs as root: $(cat "$work/processes")" ;; esac
    elif [ "$puid" != "$uid" ]; then
      fail "$comm (pid $pid) runs as uid $puid"
    fi
    [ "$comm" = fennelstow ] && app=$pid
  done <"$work/processes"
  [ "$(awk '$2 == 0' "$work/processes" | wc -l)" -le 2 ] || fail "more root processes than the namespace needs: $(cat "$work/processes")"
  [ -n "$app" ] || fail "no fennelstow process: $(cat "$work/processes")"
  tr '\0' '\n' <"/proc/$app/environ" >"$work/environ"
  local v
  for v in LD_LIBRARY_PATH GTK_PATH GIO_MODULE_DIR SUDO_USER FENNELSTOW_SYSROOT_DIR; do
    if grep -q "^$v=" "$work/environ"; then fail "the application got $v from the caller"; fi
  done
  for v in "HOME=$home" "USER=$name" "XDG_RUNTIME_DIR=$runtime" "DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"; do
    grep -qxF "$v" "$work/environ" || fail "the application lacks $v: $(cat "$work/environ")"
  done
}

# --- On the person's display --------------------------------------------------------
# shellcheck source=tests/desktop_run/own_launch.sh
source "$(dirname "${BASH_SOURCE[0]}")/own_launch.sh"
mounts_before=$(mount_points)

if window_on "$display" "$xauthority"; then fail "a window of the application's is on $display before any launch"; fi
log "scripts/run --no-build on display $display"
(cd "$project" && exec env -i "${caller_env[@]}" DISPLAY="$display" XAUTHORITY="$xauthority" \
  bash scripts/run --no-build --build-dir "$build") >"$work/run-display.log" 2>&1 &
run=$!
until_true "the window on $display" window_on "$display" "$xauthority"
log "the window is mapped on $display"
check_person_files
check_processes "$run"
grep -q 'has no display' "$work/run-display.log" && fail "the virtual display was used although the session has one"
if grep -qE ' (Xvfb|xvfb-run)$' "$work/processes"; then fail "a virtual display runs: $(cat "$work/processes")"; fi
grep -qxF "DISPLAY=$display" "$work/environ" || fail "the application's DISPLAY is not $display"
grep -qxF "XAUTHORITY=$xauthority" "$work/environ" || fail "the application's XAUTHORITY is not $xauthority"
check_page_sandbox "$run" "$(awk '$3 == "fennelstow" {print $1; exit}' "$work/processes")"

log "the back end's audio devices, started the same way"
printf '%s\n' '{"id":1,"cmd":"get_audio_devices","args":{}}' >"$work/harness.in"
(cd "$project" && exec env -i "${caller_env[@]}" DISPLAY="$display" XAUTHORITY="$xauthority" \
  bash scripts/sysroot launch "$build/src/fennelstow-harness" --data-dir "$home/harness") \
  <"$work/harness.in" >"$work/harness.out" 2>"$work/harness.log" || true
grep '"id":1' "$work/harness.out" >"$work/devices" || fail "the back end gave no device list: $(cat "$work/harness.out")"
grep -q '"ok":true' "$work/devices" || fail "listing devices failed: $(cat "$work/devices")"
for device in "\"name\":\"$source_text\",\"device_type\":\"Input\"" "\"name\":\"$sink_text\",\"device_type\":\"Output\""; do
  tr -d ' ' <"$work/devices" | grep -qF "$device" || fail "the back end does not list $device: $(cat "$work/devices")"
done
stop_run "$run"
run=
check_launch_gone "the launch through sudo on $display"

# --- Without a display -----------------------------------------------------------------
log "scripts/run --no-build without a display"
(cd "$project" && exec env -i "${caller_env[@]}" bash scripts/run --no-build --build-dir "$build") \
  >"$work/run-virtual.log" 2>&1 &
run=$!
# The virtual display picks its own number, which only the application's
# environment names; its cookie is in the file the server was given. Both
# its socket and that file are in the launch's own /tmp.
virtual_window() {
  local pid app args virtual_display= auth
  tree "$run" >"$work/processes"
  pid=$(awk '$3 == "Xvfb" {print $1; exit}' "$work/processes")
  [ -n "$pid" ] || return 1
  args=$(tr '\0' ' ' <"/proc/$pid/cmdline")
  for app in $(awk '$3 == "fennelstow" {print $1}' "$work/processes"); do
    virtual_display=$(tr '\0' '\n' <"/proc/$app/environ" 2>/dev/null | sed -n 's/^DISPLAY=//p')
    [ -z "$virtual_display" ] || break
  done
  auth=$(grep -oE -- '-auth [^ ]+' <<<"$args" | cut -d' ' -f2)
  [ -n "$virtual_display" ] && window_on "$virtual_display" "${auth:-/nonexistent}" "$pid"
}
until_true "the window on a virtual display" virtual_window
grep -q 'has no display' "$work/run-virtual.log" || fail "the launcher did not say that the session has no display"
check_processes "$run"
grep -qE " $uid Xvfb$" "$work/processes" || fail "the virtual display does not run as $name: $(cat "$work/processes")"
if window_on "$display" "$xauthority"; then fail "the window is on the person's display, which this run did not have"; fi
check_person_files
stop_run "$run"
run=
check_launch_gone "the launch through sudo without a display"

# --- The person's own launch -------------------------------------------------------------
run_own_launches

log "passed"
