#!/usr/bin/env bash
# The launcher against what a person's environment and home can hold. A
# person of the test's own (known only inside this test's mount namespace),
# with a home that holds links they planted, and another account with a
# private home, call `scripts/sysroot launch PROBE` from a view of this build
# root: through sudo (root with SUDO_UID, as sudo leaves it), as root itself
# and as the person directly. The probe reports who it runs as, its
# NoNewPrivs, terminal, descriptors, /tmp and /usr/bin; after each case the
# test checks that root wrote, mounted, read or ran nothing the person
# chose, and that the person read nothing of the other account's.
#
#   hostile_env_test.sh PROJECT_DIR   (as root, inside the build root)
set -euo pipefail
project=$(cd "$1" && pwd -P)

if [ -z "${HOSTILE_ENV_PRIVATE:-}" ]; then
  export HOSTILE_ENV_PRIVATE=1
  exec unshare --mount --propagation unchanged bash ${HOSTILE_ENV_TRACE:+-x} "$0" "$@"
fi

log() { printf '[hostile_env %s] %s\n' "$(date +%T)" "$*"; }
work=
cleanup() { if [ -n "$work" ]; then rm -rf "$work"; fi; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/out "$work"/err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  exit 1
}

[ "$(id -u)" = 0 ] || fail "runs as root, as sudo leaves the launcher"
[ -e /.fennelstow-bootstrapped ] || fail "runs inside the build root"
for program in bwrap setpriv unshare python3; do
  command -v "$program" >/dev/null || fail "$program is not installed"
done
work=$(mktemp -d /tmp/hostile-env.XXXXXX)
chmod 0755 "$work"

# --- The accounts ---------------------------------------------------------------
uid=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
while getent passwd "$uid" >/dev/null || getent passwd $((uid + 1)) >/dev/null || getent group "$uid" >/dev/null; do
  uid=$((uid + 5))
done
gid=$uid name=hostile$uid home=/home/hostile$uid
other=$((uid + 1)) other_home=/home/other$uid
# Accounts whose home is / in disguise.
slash_homes=(// /. /etc/..)
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
{
  printf '%s:x:%s:%s:Hostile Person:%s:/bin/bash\n' "$name" "$uid" "$gid" "$home"
  printf 'other%s:x:%s:%s:Other Person:%s:/bin/bash\n' "$uid" "$other" "$other" "$other_home"
  for i in "${!slash_homes[@]}"; do
    printf 'slash%s-%s:x:%s:%s::%s:/bin/bash\n' "$i" "$uid" $((uid + 2 + i)) $((uid + 2 + i)) "${slash_homes[$i]}"
  done
} >>"$work/passwd"
printf '%s:x:%s:\nother%s:x:%s:\n' "$name" "$gid" "$uid" "$other" >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
mount -t tmpfs -o mode=0755 tmpfs /home
# A /var/tmp of this test's own: tests beside it write in the shared one.
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
mkdir -m 0700 "$home" "$other_home"
chown "$uid:$gid" "$home"
chown "$other:$other" "$other_home"
echo "the other account's secret" >"$other_home/secret"
chown "$other:$other" "$other_home/secret"
chmod 0600 "$other_home/secret"
mkdir -p /run/user
mount -t tmpfs -o mode=0755 tmpfs /run/user
runtime=/run/user/$uid
mkdir -m 0700 "$runtime"
chown "$uid:$gid" "$runtime"
as_person=(setpriv --reuid="$uid" --regid="$gid" --clear-groups)

# A build root to start from: this one at another path, as in the desktop
# run; its folder is root's all the way down, so the launcher trusts it.
mount -t tmpfs -o mode=0755 tmpfs /mnt
mkdir -p /mnt/sysroot/root
mount --bind / /mnt/sysroot/root
sysroot=/mnt/sysroot/root

# What the person plants in their home: a /usr/bin of their own with a
# `locale` that records who runs it, a relative link that leads out of the
# home to the root's /usr, a link to their own folder, dangling links at
# paths of root's, a link to the other account's home, and a build root of
# their own.
"${as_person[@]}" bash -c '
  set -e
  home=$1 runtime=$2 other_home=$3
  mkdir -p "$home/evil/usr/bin" "$home/own/bin" "$home/fake/root/usr/bin"
  printf "#!/bin/sh\nid -u >>%s/ran-as\n" "$home" >"$home/evil/usr/bin/locale"
  cp "$home/evil/usr/bin/locale" "$home/fake/root/usr/bin/env"
  chmod 0755 "$home/evil/usr/bin/locale" "$home/fake/root/usr/bin/env"
  : >"$home/fake/root/.fennelstow-bootstrapped"
  ln -s ../../usr "$home/L"
  ln -s evil "$home/E"
  ln -s /usr/share/doc "$home/runtime-link"
  ln -s /etc/fennelstow-canary-$4 "$home/xauth-link"
  ln -s "$other_home" "$home/other"
' plant "$home" "$runtime" "$other_home" "$uid"
canary=/etc/fennelstow-canary-$uid
echo "a root-only file" >"$work/root-only"
chmod 0600 "$work/root-only"
echo left-by-the-caller >/tmp/hostile-caller-$uid
echo left-by-the-caller >/var/tmp/hostile-caller-$uid

# --- The probe --------------------------------------------------------------------
# shellcheck disable=SC2016
probe='
  echo "uid=$(id -u) gid=$(id -g)"
  sed -n "s/^NoNewPrivs:[[:space:]]*/nonewprivs=/p" /proc/self/status
  echo "userns=$(readlink /proc/self/ns/user)"
  # Read from outside the shell, whose own reading would open descriptors.
  find /proc/$$/fd -mindepth 1 -printf "%f:%l\n" >/tmp/fds
  echo "fds=$(grep -v "^[012]:" /tmp/fds | tr "\n" " ")"
  rm /tmp/fds
  echo "tmp=$(ls -A /tmp | grep -v "^\.X11-unix$" | tr "\n" " ")"
  echo "vartmp=$(ls -A /var/tmp | tr "\n" " ")"
  # Root'"'"'s files show as the overflow id 65534 in a user namespace.
  case "$(stat -c %u /usr/bin)" in 0|65534) echo "usrbin=root $(md5sum </usr/bin/locale | cut -d" " -f1)" ;; esac
  echo "runtime=${XDG_RUNTIME_DIR:-} $(stat -c %u "${XDG_RUNTIME_DIR:-/nonexistent}" 2>/dev/null)"
  echo "data=${XDG_DATA_HOME:-} config=${XDG_CONFIG_HOME:-} state=${XDG_STATE_HOME:-} xauthority=${XAUTHORITY:-}"
  echo "home=$HOME"
  cat /home/other*/secret >/dev/null 2>&1 && echo "other-secret=read" || echo "other-secret=unread"
  unshare --user true 2>/dev/null && echo nested-userns=yes || echo nested-userns=no
  : >/tmp/left-by-the-probe
  python3 -c "
import fcntl, os, termios
try:
    os.close(os.open(\"/dev/tty\", os.O_RDWR)); print(\"tty=open\")
except OSError:
    print(\"tty=none\")
pushed = False
for fd in (0, 1, 2):
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, b\"#\"); pushed = True
    except OSError:
        pass
print(\"tiocsti=\" + (\"pushed\" if pushed else \"refused\"))
"
  echo probe-ran
'
caller_userns=$(readlink /proc/self/ns/user)
sudo_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb LANG=C.UTF-8
  SUDO_USER="$name" SUDO_UID="$uid" SUDO_GID="$gid" SUDO_COMMAND=scripts/run
  FENNELSTOW_SYSROOT_DIR=/mnt/sysroot FENNELSTOW_SYSROOT_ALWAYS=1 DISPLAY=:99)
person_env=(PATH=/usr/bin:/bin HOME="$home" USER="$name" LOGNAME="$name" TERM=dumb LANG=C.UTF-8
  FENNELSTOW_SYSROOT_DIR=/mnt/sysroot FENNELSTOW_SYSROOT_ALWAYS=1 DISPLAY=:99 XDG_RUNTIME_DIR="$runtime")

# launch PREFIX... -- ENV...: the launcher from the project, the probe as its
# command, with fd 7 open on a root-only file; output in $work/out and
# $work/err, status in $status.
launch() {
  local prefix=()
  while [ "$1" != -- ]; do prefix+=("$1"); shift; done
  shift
  status=0
  (cd "$project" && exec "${prefix[@]}" env -i "$@" bash scripts/sysroot launch /bin/bash -c "$probe" probe) \
    7<"$work/root-only" </dev/null >"$work/out" 2>"$work/err" || status=$?
}
# The same under a terminal of its own that is the caller's controlling
# terminal: the probe tries to push input into it.
launch_on_terminal() {
  status=0
  python3 - "$work/out" "$project" "$@" <<'PY' 2>"$work/err" || status=$?
import os, pty, sys
out, project, args = sys.argv[1], sys.argv[2], sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.chdir(project)
    os.execvp(args[0], args)
data = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    data += chunk
_, code = os.waitpid(pid, 0)
open(out, "wb").write(data.replace(b"\r\n", b"\n"))
sys.exit(os.waitstatus_to_exitcode(code))
PY
}
has() { grep -qxF -- "$1" "$work/out" || fail "$case: the probe did not report '$1'"; }
ran() { grep -qx probe-ran "$work/out" || fail "$case: the probe did not run (status $status)"; }
not_ran() {
  [ "$status" != 0 ] || fail "$case: the launch was not refused"
  if grep -q probe-ran "$work/out"; then fail "$case: the probe ran"; fi
  if [ -n "${1:-}" ]; then grep -qF -- "$1" "$work/err" || fail "$case: the refusal does not say '$1'"; fi
}
said() { grep -qF -- "$1" "$work/err" || fail "$case: the launcher did not say '$1'"; }

root_md5=$(md5sum </usr/bin/locale | cut -d' ' -f1)
# What holds after any launch: nothing of root's in the person's home or
# at a path they chose, root ran nothing of theirs, the caller's /tmp
# holds nothing of the probe's, the other home is as it was.
aftermath() {
  local found
  found=$({ find "$home" "$sysroot$home" ! -user "$uid" 2>/dev/null || true; } | head -n 5)
  [ -z "$found" ] || fail "$case: files that are not $name's in the home: $found"
  [ ! -e "$canary" ] && [ ! -L "$canary" ] || { rm -f "$canary"; fail "$case: root made $canary"; }
  if [ -e "$home/ran-as" ]; then fail "$case: the person's program ran as uid $(cat "$home/ran-as")"; fi
  [ ! -e /tmp/left-by-the-probe ] || fail "$case: the probe's /tmp is the caller's"
  [ "$(ls -A "$other_home")" = secret ] || fail "$case: the other home changed: $(ls -A "$other_home")"
  found=$({ find /home /run/user /var/tmp "$sysroot/var/tmp" "$sysroot/home" -mindepth 1 -user 0 -newer "$work/since" 2>/dev/null || true; } | head -n 5)
  [ -z "$found" ] || fail "$case: root-owned paths appeared: $found"
}
# A probe of the person's own, in a sandbox of its own with a clean start.
person_probe() {
  ran
  has "uid=$uid gid=$gid"
  has "nonewprivs=1"
  has "fds="
  has "tmp="
  has "vartmp="
  has "usrbin=root $root_md5"
  has "other-secret=unread"
  has "nested-userns=yes"
  has "home=$home"
  grep -qxF "userns=$caller_userns" "$work/out" && fail "$case: the probe shares the caller's user namespace"
  true
}

# --- The cases --------------------------------------------------------------------
touch "$work/since"
log "person $name (uid $uid), from the build root at $sysroot"

case="through sudo, a plain session"
launch -- "${sudo_env[@]}" XDG_RUNTIME_DIR="$runtime"
person_probe
has "runtime=/run/user/$uid $uid"
aftermath

case="as the person directly"
launch "${as_person[@]}" -- "${person_env[@]}"
person_probe
aftermath

# Standard input that is no terminal still reaches the command (the
# back end's harness reads its requests there).
case="through sudo, standard input from a file"
echo '{"id":1}' >"$work/request"
(cd "$project" && exec env -i "${sudo_env[@]}" bash scripts/sysroot launch /bin/cat) \
  <"$work/request" >"$work/out" 2>"$work/err" || fail "$case: the launch failed"
grep -qxF '{"id":1}' "$work/out" || fail "$case: the command did not read its input"
aftermath

# 1. A link out of the home to the root's /usr, reached through //, as the
# data folder; the runtime folder as a link of the person's to the root's
# documentation.
case="finding 1: XDG_DATA_HOME through // and a relative link to /usr/bin"
launch -- "${sudo_env[@]}" XDG_DATA_HOME="/home//$name/L/bin" XDG_CONFIG_HOME="$home/E/usr/bin" \
  XDG_RUNTIME_DIR="$home/runtime-link"
person_probe
said "ignoring XDG_DATA_HOME (/home//$name/L/bin)"
said "no runtime folder of yours"
has "runtime= "
grep -q "^data= config=$home/evil/usr/bin " "$work/out" || fail "$case: the person's own folder through their link is not their config folder"
aftermath

# 2. The X cookie through a dangling link to a path of root's.
case="finding 2: XAUTHORITY through a dangling link"
launch -- "${sudo_env[@]}" XAUTHORITY="$home/xauth-link"
person_probe
said "ignoring XAUTHORITY"
aftermath
case="finding 2: XAUTHORITY naming a path of root's"
launch -- "${sudo_env[@]}" XAUTHORITY="$canary"
person_probe
aftermath

# 3. A build root of the person's, or one in a folder that others can write.
for base in "$home/fake" /tmp; do
  case="finding 3: FENNELSTOW_SYSROOT_DIR=$base through sudo"
  launch -- "${sudo_env[@]}" FENNELSTOW_SYSROOT_DIR="$base"
  not_ran "not using the build root's folder"
  aftermath
  case="finding 3: FENNELSTOW_SYSROOT_DIR=$base from root itself"
  launch env -u SUDO_UID -- PATH=/usr/bin:/bin HOME=/root FENNELSTOW_SYSROOT_DIR="$base" FENNELSTOW_SYSROOT_ALWAYS=1 DISPLAY=:99
  not_ran "not using the build root's folder"
  aftermath
done

# 4. The caller's terminal: through sudo, from root itself and as the
# person, the probe finds no controlling terminal to push input into.
case="finding 4: the terminal, through sudo"
launch_on_terminal env -i "${sudo_env[@]}" bash scripts/sysroot launch /bin/bash -c "$probe" probe
person_probe
has "tty=none"
has "tiocsti=refused"
aftermath
case="finding 4: the terminal, as the person"
launch_on_terminal "${as_person[@]}" env -i "${person_env[@]}" bash scripts/sysroot launch /bin/bash -c "$probe" probe
person_probe
has "tty=none"
has "tiocsti=refused"
aftermath
case="finding 4: the terminal, from root itself"
launch_on_terminal env -i PATH=/usr/bin:/bin HOME=/root TERM=dumb FENNELSTOW_SYSROOT_DIR=/mnt/sysroot \
  FENNELSTOW_SYSROOT_ALWAYS=1 DISPLAY=:99 bash scripts/sysroot launch /bin/bash -c "$probe" probe
ran
has "uid=0 gid=0"
has "nonewprivs=1"
has "tty=none"
has "tiocsti=refused"
has "fds="
has "usrbin=root $root_md5"
aftermath

# 5. Paths into the other account's private home: root neither checks nor
# makes them, and the person cannot reach them.
case="finding 5: XDG folders inside another account's home"
launch -- "${sudo_env[@]}" XDG_STATE_HOME="$other_home/state" XDG_CONFIG_HOME="$home/other/config" \
  XAUTHORITY="$other_home/secret"
person_probe
said "ignoring XDG_STATE_HOME"
said "ignoring XDG_CONFIG_HOME"
said "ignoring XAUTHORITY"
aftermath

# 6. A descriptor root holds (fd 7, a root-only file) is closed in the
# probe: every case checks "fds=" empty; here through sudo once more with
# more descriptors open.
case="finding 6: descriptors of root's"
launch -- "${sudo_env[@]}" 8<"$work/root-only" 9<"$work/root-only"
person_probe
aftermath

# 7. The sandbox is the namespace's own root: the probe builds a user
# namespace of its own (nested-userns=yes, as WebKit's page sandbox does)
# and runs with NoNewPrivs; checked in every person_probe.

# 8. /tmp and /var/tmp are fresh in the sandbox: the caller's files are not
# there (tmp= lists only the probe's own), the probe's do not stay.
case="finding 8: /tmp and /var/tmp"
launch -- "${sudo_env[@]}"
person_probe
[ -e /tmp/hostile-caller-$uid ] && [ -e /var/tmp/hostile-caller-$uid ] || fail "$case: the caller's files went"
aftermath

# 9. A home that is / in disguise is refused; an XDG folder outside the home
# leaves nothing of root's.
for i in "${!slash_homes[@]}"; do
  case="finding 9: the home ${slash_homes[$i]} through sudo"
  launch -- "${sudo_env[@]}" SUDO_UID=$((uid + 2 + i)) SUDO_USER="slash$i-$uid" SUDO_GID=$((uid + 2 + i))
  not_ran "the home folder"
  aftermath
done
case="finding 9: HOME=// as the person"
launch "${as_person[@]}" -- "${person_env[@]}" HOME=//
not_ran "the home folder"
aftermath
case="finding 9: HOME=// from root itself"
launch env -u SUDO_UID -- PATH=/usr/bin:/bin HOME=// FENNELSTOW_SYSROOT_DIR=/mnt/sysroot FENNELSTOW_SYSROOT_ALWAYS=1 DISPLAY=:99
not_ran "the home folder"
aftermath
# Outside the home, also where the folder is the person's own.
"${as_person[@]}" mkdir -m 0700 "/var/tmp/own-$uid"
case="finding 9: an XDG folder outside the home"
launch -- "${sudo_env[@]}" XDG_CACHE_HOME="/var/tmp/cache-$uid" XDG_STATE_HOME="/srv/state-$uid" \
  XDG_DATA_HOME="/var/tmp/own-$uid"
person_probe
said "ignoring XDG_CACHE_HOME"
said "ignoring XDG_DATA_HOME"
has "data= config= state= xauthority="
for p in "/var/tmp/cache-$uid" "$sysroot/var/tmp/cache-$uid" "/srv/state-$uid" "$sysroot/srv/state-$uid"; do
  [ ! -e "$p" ] || fail "$case: $p was made"
done
aftermath

# scripts/run, called through sudo, builds as the person who called it: a
# command of `scripts/sysroot run` runs as them and leaves only their files.
case="a build through sudo"
status=0
(cd "$project" && exec env -i "${sudo_env[@]}" FENNELSTOW_SYSROOT_AS_CALLER=1 \
  bash scripts/sysroot run /bin/bash -c 'id -u; mkdir -p "$HOME/build-tree" && touch "$HOME/build-tree/object"') \
  7<"$work/root-only" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] && grep -qx "$uid" "$work/out" || fail "$case: the build did not run as $name (status $status)"
[ "$(stat -c %u "$home/build-tree/object")" = "$uid" ] || fail "$case: the build's file is not $name's"
aftermath
case="a build through sudo, SUDO_UID=00"
status=0
(cd "$project" && exec env -i "${sudo_env[@]}" FENNELSTOW_SYSROOT_AS_CALLER=1 SUDO_UID=00 \
  bash scripts/sysroot run /bin/bash -c 'echo probe-ran') </dev/null >"$work/out" 2>"$work/err" || status=$?
not_ran "is not the user id of a person"
aftermath

# 10. SUDO_UID must be the number of a person's account.
for bad in 00 0 -1 --service=files "$uid " "" 4294967296 "$((uid + 50))"; do
  case="finding 10: SUDO_UID='$bad'"
  launch -- "${sudo_env[@]}" SUDO_UID="$bad"
  not_ran
  aftermath
done

# A quit (Ctrl+C in the person's terminal, a hang-up, or SIGTERM at the end
# of their session) reaches only the launcher, as the sandbox is a terminal
# session of its own: the launcher passes it on, so the application quits in
# its own order instead of dying with the sandbox.
# shellcheck disable=SC2016
quitting_probe='
  trap "echo in-order >\"\$HOME/quit\"; exit 0" TERM
  sleep infinity &
  : >"$HOME/ready"
  wait
'
# With SIGINT at its default, as a terminal's foreground program has it (an
# asynchronous command of a script starts with it ignored).
default_int=(python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])')
for how in person sudo; do
  for sig in INT TERM; do
    case="a quit ($sig) through the launcher ($how)"
    rm -f "$home/ready" "$home/quit"
    if [ "$how" = person ]; then
      prefix=("${as_person[@]}") env_of=("${person_env[@]}")
    else
      prefix=() env_of=("${sudo_env[@]}")
    fi
    (cd "$project" && exec "${prefix[@]}" "${default_int[@]}" env -i "${env_of[@]}" \
      bash scripts/sysroot launch /bin/bash -c "$quitting_probe" probe) </dev/null >"$work/out" 2>"$work/err" &
    launcher=$!
    waited=0
    until [ -e "$home/ready" ]; do
      kill -0 "$launcher" 2>/dev/null || fail "$case: the launcher ended before the probe was ready"
      [ "$waited" -lt 6000 ] || fail "$case: the probe never became ready"
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -"$sig" "$launcher"
    status=0
    wait "$launcher" || status=$?
    [ "$status" = 0 ] || fail "$case: the launch ended with status $status"
    grep -qx in-order "$home/quit" 2>/dev/null || fail "$case: the probe was not asked to quit"
    aftermath
  done
done

# Where the system allows no user namespaces, the person is told so and how
# to allow them, and nothing starts: root makes a user namespace that maps
# the ids the test uses to themselves, with its limit of namespaces set to 0,
# and becomes the person in it.
case="no user namespaces for the person"
no_userns=(unshare --user --map-users=0:0:65536 --map-groups=0:0:65536
  sh -c 'echo 0 >/proc/sys/user/max_user_namespaces && exec "$@"' no-userns)
launch "${no_userns[@]}" "${as_person[@]}" -- "${person_env[@]}"
not_ran "user.max_user_namespaces is 0"
said "sudo sysctl -w user.max_user_namespaces="
aftermath

log "passed"
