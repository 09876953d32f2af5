# shellcheck shell=bash disable=SC2154  # the test's own variables
# The person's own launch: `scripts/run --no-build` run by them from their own
# clone, in their own session, with no root anywhere; and the checks every
# launch goes through (its processes' ids, WebKit's page sandbox, what it
# leaves). Sourced by desktop_run_test.sh once the session is up; uses its
# variables (uid, gid, name, home, runtime, work, display, xauthority,
# project, build, state, pids) and its helpers (log, fail, until_true, tree,
# window_on, check_person_files).

clone=$home/fennelstow

# The clone as a person has one: the scripts and an installed build, all
# theirs. Copied, as the tree under test need not be a git checkout here.
make_clone() {
  mkdir -p "$clone/build/install"
  cp -a "$project/scripts" "$clone/"
  cp -a "$build/install/fennelstow" "$clone/build/install/"
  chown -R "$uid:$gid" "$clone"
}

# Every session process of the person's (and what they started: the
# compositor's shell, a bus-activated service), whatever its name.
session_pids=("${pids[@]}")
session_processes() {
  ps -e -o pid=,ppid= | awk -v roots=" ${session_pids[*]} " '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (index(roots, " " q " ")) { print p; break }
      }
    }'
}

# The person's processes that are not their session's: what a launch left.
launch_leftovers() {
  local session
  session=" $(session_processes | tr '\n' ' ') "
  ps -e -o pid=,ruid=,euid=,stat=,comm= | awk -v u="$uid" -v s="$session" -v self="$$" '
    ($2 == u || $3 == u) && $4 !~ /^Z/ && !index(s, " " $1 " ") && $1 != self { print $1, $5 }'
}
no_launch_leftovers() { [ -z "$(launch_leftovers)" ]; }

mounts_before=
mount_points() { awk '{print $5}' /proc/self/mountinfo | sort; }

# After a launch has ended (or was killed): its processes go with it, it
# leaves no mount behind, and nothing in the home (the clone included) that
# is not the person's.
check_launch_gone() {
  local what=$1
  until_true "the processes of $what to end" no_launch_leftovers
  [ "$(mount_points)" = "$mounts_before" ] ||
    fail "$what left mounts: $(diff <(printf '%s\n' "$mounts_before") <(mount_points) | grep '^[<>]')"
  local foreign
  foreign=$(find "$home" -not -uid "$uid" 2>/dev/null | head -n 5)
  [ -z "$foreign" ] || fail "$what left files in $home that are not $name's: $foreign"
}

# Every process of the launch is the person's, in all four of its user ids:
# none as root, none that gained another id.
check_own_processes() {
  local launch=$1 pid _u comm ids app=
  tree "$launch" >"$work/processes"
  while read -r pid _u comm; do
    ids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$pid/status" 2>/dev/null) || continue
    [ -n "$ids" ] || continue
    [ "$ids" = "$uid $uid $uid $uid" ] || fail "$comm (pid $pid) has user ids $ids, not only $name's ($uid): $(cat "$work/processes")"
    [ "$comm" = fennelstow ] && app=$pid
  done <"$work/processes"
  [ -n "$app" ] || fail "no fennelstow process: $(cat "$work/processes")"
  tr '\0' '\n' <"/proc/$app/environ" >"$work/environ"
  local v
  for v in LD_LIBRARY_PATH GTK_PATH GIO_MODULE_DIR; do
    if grep -q "^$v=" "$work/environ"; then fail "the application got $v from the caller"; fi
  done
  for v in "HOME=$home" "USER=$name" "XDG_RUNTIME_DIR=$runtime" "DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"; do
    grep -qxF "$v" "$work/environ" || fail "the application lacks $v: $(cat "$work/environ")"
  done
  app_pid=$app
}

web_process() { tree "$1" | awk '$3 ~ /^WebKitWebProces/ {print $1; found = 1; exit} END {exit !found}'; }

# WebKit's page sandbox holds: the web process is in a user namespace of
# its own (neither the launcher's nor the application's), under a seccomp
# filter, with no new privileges.
check_page_sandbox() {
  local launch=$1 app=$2 web field
  # The window can map before its page's process has started; bubblewrap
  # has made the sandbox by the time the process bears its own name.
  until_true "the page's web process" web_process "$launch"
  web=$(web_process "$launch")
  local web_ns launcher_ns app_ns
  web_ns=$(readlink "/proc/$web/ns/user") && launcher_ns=$(readlink "/proc/$launch/ns/user") &&
    app_ns=$(readlink "/proc/$app/ns/user") ||
    fail "the web process ($web) or the application ($app) ended while its sandbox was read"
  [ "$web_ns" != "$launcher_ns" ] || fail "the web process shares the launcher's user namespace ($web_ns): the page runs without WebKit's sandbox"
  [ "$web_ns" != "$app_ns" ] || fail "the web process shares the application's user namespace ($web_ns): the page runs without WebKit's sandbox"
  for field in "Seccomp:2" "NoNewPrivs:1"; do
    grep -qx "${field%%:*}:[[:space:]]*${field#*:}" "/proc/$web/status" ||
      fail "the web process has $(grep "^${field%%:*}:" "/proc/$web/status" | tr -s '\t ' ' '), not ${field%%:*} ${field#*:}"
  done
  if grep -q 'without WebKit.s sandbox' "$state/fennelstow.log" 2>/dev/null; then
    fail "the application says its page runs without WebKit's sandbox"
  fi
  log "the page sandbox holds: web process $web in $web_ns (the application's $app_ns, the launcher's $launcher_ns), seccomp on, no new privileges"
}

# The person's environment as their desktop gives it, plus what a host may
# carry that must not reach the application. The build root is this test's
# view of it, used even though this root has every package itself.
person_env=(setpriv --reuid="$uid" --regid="$gid" --clear-groups
  env -i HOME="$home" USER="$name" LOGNAME="$name" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 TERM=dumb
  XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
  LD_LIBRARY_PATH=/opt/host-libraries GTK_PATH=/opt/host-gtk GIO_MODULE_DIR=/opt/host-gio
  FENNELSTOW_SYSROOT_DIR=/mnt/sysroot FENNELSTOW_SYSROOT_ALWAYS=1)
own_run() {  # LOG ENV...: scripts/run --no-build from the clone, as the person
  local out=$1; shift
  (cd "$clone" && exec "${person_env[@]}" "$@" bash scripts/run --no-build) >"$out" 2>&1 &
}

# CHECK (a command) as a condition to wait on while any of PIDS (launches)
# still runs: once they have all ended it never comes.
while_running() {
  local pids=$1 pid; shift
  "$@" && return 0
  for pid in $pids; do kill -0 "$pid" 2>/dev/null && return 1; done
  fail "the launch ended before $*"
}

# The application's one window on the compositor, mapped (a view in one of
# its layers), from the compositor's own account of its scene.
window_on_wayland() {
  "${as_person[@]}" WAYLAND_DISPLAY="$wayland" weston-debug scene-graph >"$work/scene" 2>/dev/null || return 1
  grep -q "role xdg_toplevel.*'top-level window 'Fennelstow'" "$work/scene"
}

one_ended() { ! kill -0 "$1" 2>/dev/null || ! kill -0 "$2" 2>/dev/null; }
app_started() { tree "$1" | grep -q ' fennelstow$'; }

run_own_launches() {
  make_clone
  if window_on "$display" "$xauthority"; then fail "a window of the application's is on $display before any launch"; fi

  # --- Twice at once, on the X display --------------------------------------------
  # One becomes the running instance; the other hands its start to it and
  # ends, as the single-instance rule has it.
  log "scripts/run --no-build as $name, twice at once, on display $display"
  own_run "$work/own-1.log" DISPLAY="$display" XAUTHORITY="$xauthority"
  local first=$!
  own_run "$work/own-2.log" DISPLAY="$display" XAUTHORITY="$xauthority"
  local second=$!
  until_true "the window on $display" while_running "$first $second" window_on "$display" "$xauthority"
  log "the window is mapped on $display"
  local status=0 own other
  until_true "one of the two starts to end" one_ended "$first" "$second"
  if kill -0 "$first" 2>/dev/null; then own=$first other=$second; else own=$second other=$first; fi
  wait "$other" || status=$?
  [ "$status" = 0 ] || fail "the second start ended with status $status: $(cat "$work"/own-*.log)"
  until_true "the running instance to hear of the second start" \
    grep -q 'Second app instance requested' "$state/fennelstow.log"
  check_own_processes "$own"
  [ "$(grep -c ' fennelstow$' "$work/processes")" = 1 ] || fail "more than one application runs: $(cat "$work/processes")"
  check_person_files
  grep -qxF "DISPLAY=$display" "$work/environ" || fail "the application's DISPLAY is not $display"
  if grep -qE ' (Xvfb|xvfb-run)$' "$work/processes"; then fail "a virtual display runs: $(cat "$work/processes")"; fi
  check_page_sandbox "$own" "$app_pid"
  log "killing the launcher"
  kill -KILL "$own"
  wait "$own" 2>/dev/null || true
  check_launch_gone "the launch on $display"

  # --- Killed half-way ------------------------------------------------------------
  log "scripts/run --no-build as $name, killed as the application starts"
  own_run "$work/own-killed.log" DISPLAY="$display" XAUTHORITY="$xauthority"
  own=$!
  until_true "the application to start" while_running "$own" app_started "$own"
  kill -KILL "$own"
  wait "$own" 2>/dev/null || true
  check_launch_gone "the launch killed half-way"

  # --- On a Wayland compositor ----------------------------------------------------
  log "starting a Wayland compositor (weston, headless) for $name"
  wayland="wayland-1"
  "${as_person[@]}" weston --backend=headless --renderer=pixman --no-config --debug --idle-time=0 \
    --socket="$wayland" --width=1280 --height=1024 >"$work/weston.log" 2>&1 &
  pids+=($!)
  session_pids+=($!)
  until_true "the compositor" test -S "$runtime/$wayland"
  until_true "the compositor to answer" "${as_person[@]}" WAYLAND_DISPLAY="$wayland" weston-debug scene-graph >/dev/null 2>&1
  log "scripts/run --no-build as $name on Wayland ($wayland, no DISPLAY)"
  own_run "$work/own-wayland.log" WAYLAND_DISPLAY="$wayland" XDG_SESSION_TYPE=wayland
  own=$!
  until_true "the window on $wayland" while_running "$own" window_on_wayland
  log "the window is mapped on $wayland"
  check_own_processes "$own"
  check_person_files
  grep -qxF "WAYLAND_DISPLAY=$wayland" "$work/environ" || fail "the application's WAYLAND_DISPLAY is not $wayland"
  if grep -q '^DISPLAY=' "$work/environ"; then fail "the application has a DISPLAY on Wayland: $(grep '^DISPLAY=' "$work/environ")"; fi
  if grep -qE ' (Xvfb|xvfb-run)$' "$work/processes"; then fail "a virtual display runs beside the compositor: $(cat "$work/processes")"; fi
  if window_on "$display" "$xauthority"; then fail "the window is on the X display, which this run did not have"; fi
  check_page_sandbox "$own" "$app_pid"
  kill -KILL "$own"
  wait "$own" 2>/dev/null || true
  check_launch_gone "the launch on $wayland"
}
