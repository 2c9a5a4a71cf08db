# shellcheck shell=sh
# The swap shim: waits for the app (PID) to end, replaces the install folder DP with the verified
# staged one (STAGED, in STAGING) through a hidden copy (INCOMING) and a way back (DP.old), checks
# the end state and, when RELAUNCH is "1", starts EXE again. The app writes the values PID, LOG,
# DP, STAGED, STAGING, INCOMING, CACHES, LOCK, RELAUNCH, EXE and WAITPOLLS above this text; every
# outcome is a line in LOG, and every stand-down keeps the staging folder for the next attempt.
exec </dev/null >/dev/null 2>&1
FP=$DP

say() { printf '%s [swap pid %s] %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$PID" "$1" >>"$LOG"; }

# A value of a bundle's bundle.info ("" when unreadable).
info() { sed -n "s/^$2=//p" "$1/share/kovra-desktop/bundle.info" 2>/dev/null | head -n 1; }

# Whether a process other than the app's permission probe runs the executable of bundle $1: found
# through /proc by the executable's path (never by the short command name).
running() {
  name=$(info "$1" CFBundleExecutable)
  [ -n "$name" ] || return 1
  exe1="$1/bin/$name"
  phys=$(cd "$1" 2>/dev/null && pwd -P) || phys=$1
  exe2="$phys/bin/$name"
  for d in /proc/[0-9]*; do
    x=$(readlink "$d/exe" 2>/dev/null) || continue
    [ "$x" = "$exe1" ] || [ "$x" = "$exe2" ] || continue
    if ! rest=$(tr '\0' '\n' <"$d/cmdline" 2>/dev/null | sed 1d | tr '\n' ' '); then
      kill -0 "${d#/proc/}" 2>/dev/null && return 0
      continue
    fi
    case $rest in
      "--permission-check "*) continue ;;
    esac
    return 0
  done
  return 1
}

# Whether process $1 is alive (a zombie is not).
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ "$state" != Z ]
}

# Compares dotted numbers: 1, -1 or 0; nothing when either is not digits separated by single dots.
vcmp() {
  for v in "$1" "$2"; do
    case $v in '' | .* | *. | *..* | *[!0-9.]*) return 0 ;; esac
  done
  a=$1
  b=$2
  while [ -n "$a" ] || [ -n "$b" ]; do
    x=${a%%.*}
    y=${b%%.*}
    case $a in *.*) a=${a#*.} ;; *) a= ;; esac
    case $b in *.*) b=${b#*.} ;; *) b= ;; esac
    x=$(printf '%s' "${x:-0}" | sed 's/^0*//')
    y=$(printf '%s' "${y:-0}" | sed 's/^0*//')
    if [ "${x:-0}" -gt "${y:-0}" ]; then echo 1 && return 0; fi
    if [ "${x:-0}" -lt "${y:-0}" ]; then echo -1 && return 0; fi
  done
  echo 0
}

# Removes $1; when it will not go, moves it aside; fails (with its line) when even that fails.
clear_or_stop() {
  rm -rf "$1" 2>/dev/null
  [ -e "$1" ] || [ -L "$1" ] || return 0
  mv "$1" "$1.stuck.$$" 2>/dev/null
  [ -e "$1" ] || [ -L "$1" ] || return 0
  say "cannot clear $1; the swap stops, staging left for the next attempt"
  return 1
}

# Wait for the app.
n=0
while alive "$PID"; do
  if [ "$n" -ge "$WAITPOLLS" ]; then
    say "pid $PID still alive after $((WAITPOLLS * 3 / 10))s; swap abandoned, staging left for the next attempt"
    exit 0
  fi
  sleep 0.3
  n=$((n + 1))
done

# One swap of this install folder at a time, across processes.
mkdir -p "$CACHES" 2>/dev/null
if ! { [ -e "$LOCK" ] || : >>"$LOCK"; } 2>/dev/null; then
  say "cannot create the swap lock $LOCK; standing down, staging left for the next attempt"
  exit 0
fi
if ! exec 9>>"$LOCK"; then
  say "cannot create the swap lock $LOCK; standing down, staging left for the next attempt"
  exit 0
fi
if ! flock -w 1800 9; then
  say "another swap held the lock for 30 minutes; standing down, staging left for the next attempt"
  exit 0
fi

# The older form of lock, a folder, when nothing touched it for five minutes.
if [ -d "$DP.swaplock" ] && [ -z "$(find "$DP.swaplock" -maxdepth 0 -mmin -5 2>/dev/null)" ]; then
  rmdir "$DP.swaplock" 2>/dev/null
fi

# Recovery of a swap cut off earlier.
blocked=
clear_or_stop "$INCOMING" || blocked=1
for P in "$DP" "$FP"; do
  [ -d "$P.old" ] || continue
  if [ -d "$P" ]; then
    if clear_or_stop "$P.old"; then
      say "removed a previous bundle a finished swap left at $P.old"
    else
      blocked=1
    fi
  elif mv "$P.old" "$P" 2>/dev/null; then
    say "restored the previous bundle a cut-off swap left at $P.old"
  else
    say "cannot restore $P.old to $P; the swap stops"
    blocked=1
  fi
done

cur=$DP

# The guard: the first match stands the swap down.
go=1
if [ -n "$blocked" ]; then
  say "a leftover from an earlier swap could not be cleared. Standing down."
  go=
elif [ ! -d "$STAGED" ]; then
  say "staging is gone: another shim already installed this build. Standing down."
  go=
elif [ ! -d "$cur" ]; then
  say "no installed bundle at $DP or $FP; standing down, staging left"
  go=
elif [ ! -f "$STAGED/share/kovra-desktop/bundle.info" ]; then
  say "staging has no Info.plist, so it is incomplete; standing down (the app's next check downloads it again)"
  go=
else
  iv=$(info "$cur" CFBundleShortVersionString)
  sv=$(info "$STAGED" CFBundleShortVersionString)
  c=$(vcmp "$iv" "$sv")
  if [ "$c" = 1 ]; then
    say "installed v$iv is ahead of staged v$sv. Standing down."
    go=
  elif [ "$c" != -1 ]; then
    ib=$(info "$cur" CFBundleVersion)
    sb=$(info "$STAGED" CFBundleVersion)
    c=$(vcmp "$ib" "$sb")
    if [ "$c" = 1 ] || [ "$c" = 0 ]; then
      say "installed build $ib is already at or ahead of staged $sb. Standing down."
      go=
    fi
  fi
fi

# A copy a person or a login item started meanwhile: waited for, then left alone.
if [ -n "$go" ] && [ -n "$RELAUNCH" ] && running "$cur"; then
  wait=${VQU_COPY_WAIT:-60}
  case $wait in '' | *[!0-9]*) wait=60 ;; esac
  deadline=$(($(date +%s) + wait))
  while running "$cur"; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      say "a copy started from $cur while this swap waited and is still running; leaving it and the staging alone (it installs this build at its next check)"
      exit 0
    fi
    sleep 0.3
  done
fi

# The swap.
landed=
if [ -n "$go" ]; then
  say "pid $PID exited after $((n * 3 / 10))s; swapping"
  cp -a "$STAGED" "$INCOMING" 2>>"$LOG"
  st=$?
  if [ "$st" -ne 0 ]; then
    say "ditto FAILED (exit $st); nothing changed, the installed bundle was never touched"
  else
    ne=$(info "$INCOMING" CFBundleExecutable)
    if [ -z "$ne" ] || [ ! -x "$INCOMING/bin/$ne" ]; then
      say "the copied bundle has no main executable; nothing changed, the installed bundle was never touched"
    elif [ -n "$RELAUNCH" ] && running "$cur"; then
      say "a copy started from $cur during the copy; leaving it and the staging alone"
    elif ! clear_or_stop "$cur.old"; then
      :
    else
      mv "$cur" "$cur.old" 2>>"$LOG"
      st=$?
      if [ "$st" -ne 0 ]; then
        say "mv $cur -> .old FAILED (exit $st); nothing changed"
      else
        mv "$INCOMING" "$cur" 2>>"$LOG"
        st=$?
        if [ "$st" -eq 0 ]; then
          rm -rf "$cur.old" 2>/dev/null
          if [ -e "$cur.old" ]; then mv "$cur.old" "$cur.old.stuck.$$" 2>/dev/null; fi
          landed=1
          say "installed $cur (build $(info "$cur" CFBundleVersion))"
        else
          say "moving the new bundle into place FAILED (exit $st); restoring the previous bundle"
          mv "$cur.old" "$cur" 2>>"$LOG" \
            || say "the ROLLBACK FAILED too: the previous bundle is at $cur.old, and the next shim restores it"
        fi
      fi
    fi
  fi
  rm -rf "$INCOMING" 2>/dev/null
fi

now=$cur
if [ -d "$now" ]; then
  say "verified: a bundle is present at $now"
else
  say "VERIFIED MISSING: no bundle at $now. Reinstall from the feed."
fi
if [ -n "$landed" ]; then rm -rf "$STAGING" 2>/dev/null; fi

# Opening the app again, still under the lock, so the next shim never opens a second copy.
if [ -n "$RELAUNCH" ]; then
  target=$now
  [ -d "$target" ] || target=$DP
  if running "$target"; then
    say "a copy is already running; not opening a second one"
  else
    i=1
    while [ "$i" -le 20 ]; do
      if setsid -f env -u KOVRA_CODEC -u KOVRA_DEGRADE -u KOVRA_BWE -u KOVRA_FEED_UNGATED "$EXE" 2>>"$LOG" 9>&-; then
        sleep 2
        if running "$target"; then
          say "relaunched OK (attempt $i)"
          exit 0
        fi
        say "open returned 0 but no process yet (attempt $i)"
      else
        say "open FAILED (attempt $i)"
      fi
      sleep 1.5
      i=$((i + 1))
    done
    nohup env -u KOVRA_CODEC -u KOVRA_DEGRADE -u KOVRA_BWE -u KOVRA_FEED_UNGATED "$EXE" >/dev/null 2>&1 9>&- &
    say "open failed 20x; exec'd the binary directly (pid $!)"
    deadline=$(($(date +%s) + 10))
    while ! running "$target" && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.3; done
  fi
  say "done; relaunch requested"
else
  say "swap only (relaunch=false): install-on-quit path"
  say "done"
fi
