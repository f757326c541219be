#!/bin/sh
# wine-run.sh PROGRAM [ARGUMENTS...]   runs a Windows program under wine
# wine-run.sh --boot                   makes the prefix and starts the server
# wine-run.sh --stop                   stops the server (and every program in it)
#
# The build tree's launcher (the toolchain copies this file there): the wine
# prefix lives beside it, so every build tree has one, made once and reused.
# The prefix and the server are started with their output detached, under a
# lock: wine's server and helper processes (services, explorer) outlive the
# program that started them, and must hold neither a test runner's output
# pipe nor the lock open.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$here/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompt when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs only: no display, no window.
unset DISPLAY WAYLAND_DISPLAY 2>/dev/null || true

# Seconds the server stays up once the last program ended: long enough to
# serve a whole test run without a restart, short enough to clean up after
# itself when nobody stops it.
linger=60

boot_once() {
  (
    flock 9
    mkdir -p "$WINEPREFIX"
    # The server first, persistent: exit status 0 when none was running.
    if wineserver -p"$linger" 9>&-; then started=yes; else started=no; fi
    # A new prefix is made once (the registry reaches the disk only when
    # the server stops, hence a marker of our own); otherwise a fresh
    # server gets the session's services now, not from the caller's program.
    if [ ! -f "$WINEPREFIX/.prefix-made" ]; then
      wineboot -i 9>&-
      touch "$WINEPREFIX/.prefix-made"
    elif [ "$started" = yes ]; then
      wineboot 9>&-
    fi
  ) 9>"$here/wine-prefix.lock" </dev/null >/dev/null 2>&1
}

# A server that is still ending when a new one starts can make wineboot
# fail once (seen about once in twenty suite runs): nothing has run yet,
# so the start is tried again.
boot() {
  for attempt in 1 2 3; do
    boot_once && return 0
    sleep "$attempt"
  done
  echo "wine-run.sh: could not make or start the wine prefix $WINEPREFIX" >&2
  exit 1
}

case "${1:-}" in
  --boot)
    boot
    ;;
  --stop)
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    ;;
  "")
    echo "usage: wine-run.sh PROGRAM [ARGUMENTS...] | --boot | --stop" >&2
    exit 2
    ;;
  *)
    boot
    # Wine now and then exits at once with status 1 and no output, before
    # the program starts (about 10 ms, where no program of the build ends in
    # less than 45 under wine; seen about once in five suite runs): such a
    # start is made again, twice at most.  A program that ran keeps its
    # status.  Wine dies with this script (a caller that kills the process
    # it started must still end the program, as it did when wine was exec'd).
    for attempt in 1 2 3; do
      started=$(date +%s%N)
      status=0
      setpriv --pdeathsig KILL wine "$@" || status=$?
      elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
      if [ "$status" -ne 1 ] || [ "$elapsed_ms" -ge 25 ] || [ "$attempt" -eq 3 ]; then
        exit "$status"
      fi
    done
    ;;
esac
