#!/bin/sh
# The Windows installer under Wine, as a user meets it: a silent install,
# then the files, the Start-menu shortcut, the Add/Remove Programs entry and
# the version block; the installed agent started once from Program Files (it
# must find kolu.dll, Setting.ini and the language files beside itself, and
# on a user's first run writes its settings and its Run value); a second
# start shows the already-running dialog with the German text of the
# installed language file; a silent update over the running agent; then a
# silent uninstall, which ends the running agent, and nothing of it left
# behind.
#
#   tools/wine-run -- sh tests/installer/installer_test.sh \
#       SETUP.exe PROBE.exe VERSION DIST AGENT.exe LIBRARY.dll CTL.exe
#
# It uses the prefix's Program Files, HKLM, the current user's settings and
# Run key and the desktop (the agent's single-instance window), and needs
# the test hub driver (the agent's library opens it): ctest runs it with the
# softhub_driver fixture and locks.
set -eu
setup=$1 probe=$2 version=$3 dist=$4 agent=$5 library=$6 ctl=$7
here_ns=$(readlink /proc/self/ns/net)
[ "${KOLU_WINE_ENV:-}" = "$here_ns" ] || { echo "installer_test: run me through tools/wine-run" >&2; exit 2; }

# No desktop entries in the Unix user's home for the Start-menu shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEDEBUG=-all
export LC_ALL=C

dir_win='C:\Program Files\zanthe'
exe_win="$dir_win\\zanthe.exe"
dir="$WINEPREFIX/drive_c/Program Files/zanthe"
lnk="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/zanthe.lnk"
uninst='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\zanthe'
run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
settings='HKCU\Software\Malvex\MalvexTV'

tmp=$(mktemp -d)
first="" second=""
fails=0 section_fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
# Closes a group of checks: "ok" only when none of the group failed.
ok() {
  if [ "$fails" -eq "$section_fails" ]; then echo "ok: $*"; else echo "not ok: $*"; fi
  section_fails=$fails
}

# Registry reads go through Wine: its writes reach the prefix's files only
# when the wineserver exits. Wine's reg query succeeds for a missing value
# too (printing only the key): the value's own line is what counts.
reg_value() { # KEY NAME -> the value's data; status 1 when there is none
  wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name && $2 ~ /^REG_/ { sub(/^ *[^ ]+ +REG_[A-Z_]+ */, ""); print; found = 1 }
                      END { exit !found }'
}
reg_key_exists() { wine reg query "$1" </dev/null >/dev/null 2>&1; }

# Waits for a process of ours to end, at most $2 seconds; its exit code, or
# 124 when it is still running (it is then ended).
wait_exit() {
  n=0
  while kill -0 "$1" 2>/dev/null; do
    n=$((n + 1))
    if [ "$n" -gt $(($2 * 10)) ]; then
      kill "$1" 2>/dev/null || true
      wait "$1" 2>/dev/null || true
      return 124
    fi
    sleep 0.1
  done
  rc=0
  wait "$1" || rc=$?
  return "$rc"
}

# Waits at most $3 seconds for a line holding $2 in the file $1, while the
# process $4 runs.
wait_trace() {
  n=0
  until grep -qF "$2" "$1"; do
    kill -0 "$4" 2>/dev/null || return 1
    n=$((n + 1))
    [ "$n" -le $(($3 * 10)) ] || return 1
    sleep 0.1
  done
}

remove_installation() {
  rm -rf "$dir" "$lnk"
  wine reg delete "$uninst" /f </dev/null >/dev/null 2>&1 || true
  wine reg delete "$run" /v zanthe /f </dev/null >/dev/null 2>&1 || true
  wine reg delete "$settings" /f </dev/null >/dev/null 2>&1 || true
}

cleanup() {
  for pid in $first $second; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  # Leave the shared prefix as we found it, also after a failure.
  remove_installation
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The installed files are the built ones, and nothing else is there.
check_files() {
  for pair in "zanthe.exe:$agent" "kolu.dll:$library" "koluctl.exe:$ctl" "Setting.ini:$dist/Setting.ini"; do
    name=${pair%%:*} src=${pair#*:}
    cmp -s "$src" "$dir/$name" || fail "$name is not installed as built ($src)"
  done
  for src in "$dist"/lang/*.ini; do
    name=lang/$(basename "$src")
    cmp -s "$src" "$dir/$name" || fail "$name is not installed"
  done
  [ -f "$dir/uninstall.exe" ] || fail "no uninstaller"
  # Nothing else: the installer ships exactly these files.
  extra=$(cd "$dir" && find . -type f | sed 's|^\./||' | grep -v -x -e zanthe.exe -e kolu.dll -e koluctl.exe \
    -e Setting.ini -e uninstall.exe -e 'lang/DeriRov_[a-z]*\.ini' || true)
  [ -z "$extra" ] || fail "unexpected files installed: $extra"
}

# A clean start: no earlier installation, and a user who never ran the agent.
remove_installation

# --- Install ------------------------------------------------------------------
rc=0
wine "$setup" /S </dev/null || rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: the silent install ended with $rc" >&2; exit 1; }
ok "silent install"

check_files
ok "files in $dir_win"

# The shortcut names the installed agent (its local path is kept in ANSI).
if [ -f "$lnk" ]; then
  grep -qaF "$exe_win" "$lnk" || fail "the Start-menu shortcut does not name $exe_win"
else
  fail "no Start-menu shortcut"
fi
ok "Start-menu shortcut"

check_value() { # NAME EXPECTED
  got=$(reg_value "$uninst" "$1") || { fail "Add/Remove entry: no $1"; return; }
  [ "$got" = "$2" ] || fail "Add/Remove entry: $1 is '$got', not '$2'"
}
check_value DisplayName zanthe
check_value DisplayVersion "$version"
check_value Publisher Malvex
check_value UninstallString "\"$dir_win\\uninstall.exe\""
check_value QuietUninstallString "\"$dir_win\\uninstall.exe\" /S"
check_value DisplayIcon "$exe_win,0"
check_value InstallLocation "$dir_win"
check_value NoModify 0x1
check_value NoRepair 0x1
# In the 64-bit view only: not under the 32-bit programs' node.
! reg_key_exists 'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\zanthe' ||
  fail "Add/Remove entry in the 32-bit view"
# EstimatedSize: the installed files in KiB (each file's size rounded down).
est=$(reg_value "$uninst" EstimatedSize || true)
kib=$(find "$dir" -type f -printf '%s\n' | awk '{ s += int($1 / 1024) } END { print s }')
files=$(find "$dir" -type f | wc -l)
if [ -z "$est" ]; then
  fail "Add/Remove entry: no EstimatedSize"
elif [ $((est)) -lt "$kib" ] || [ $((est)) -gt $((kib + files)) ]; then
  fail "Add/Remove entry: EstimatedSize $((est)) KiB, the files take $kib KiB"
fi
ok "Add/Remove Programs entry"

v=$(wine "$probe" version "Z:$setup" </dev/null | tr -d '\r')
[ "$v" = "$version $version" ] || fail "installer version block: '$v', not '$version' twice"
ok "installer version $version"

# --- The installed agent ------------------------------------------------------
# Started by its Windows path from an unrelated folder: it finds its files
# beside itself, not in the current folder.
cd "$tmp"
start_agent() { # LOG: the agent's debug output
  WINEDEBUG=-all,+debugstr wine "$exe_win" </dev/null >/dev/null 2>"$1" &
  first=$!
  # Start-with-Windows is on (the first run for a user stores it).
  wait_trace "$1" "win value = 1" 30 "$first" || fail "agent: no 'win value = 1' trace"
  # The first state evaluation runs after the library opened (kolu.dll beside it).
  wait_trace "$1" "==== OnKOLUNotify ====" 30 "$first" || fail "agent: no first state evaluation"
  kill -0 "$first" 2>/dev/null || fail "agent ended by itself"
}
start_agent "$tmp/first.log"
[ "$(reg_value "$settings" lang)" = de ] || fail "agent: first run did not store language de"
[ "$(reg_value "$run" zanthe)" = "\"$exe_win\"" ] || fail "agent: Run value is '$(reg_value "$run" zanthe)'"
ok "agent running from $dir_win, its first-run settings and Run value"

# A second start shows msg1 of the default language's installed file: the
# texts were read from Setting.ini's list and lang\DeriRov_de.ini.
want=$(tr -d '\r' <"$dist/lang/DeriRov_de.ini" | sed -n 's/^msg1=//p')
wine "$exe_win" </dev/null >/dev/null 2>&1 &
second=$!
shown=$(wine "$probe" answer-dialog Orvane 1004 30 </dev/null | tr -d '\r') || fail "no already-running dialog"
[ "$shown" = "$want" ] || fail "already-running dialog shows '$shown', not msg1 '$want'"
rc=0
wait_exit "$second" 20 || rc=$?
second=""
[ "$rc" -eq 0 ] || fail "second agent ended with $rc after OK"
ok "already-running dialog with the installed German text: $shown"

# --- Update over the running agent ------------------------------------------
# The installer ends the running agent before it replaces its files.
rc=0
wine "$setup" /S </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "the silent update ended with $rc"
rc=0
wait_exit "$first" 20 || rc=$?
first=""
[ "$rc" -eq 0 ] || fail "the running agent ended with $rc (124: still running) after the update"
check_files
ok "silent update over the running agent"
start_agent "$tmp/updated.log"
ok "updated agent running"

# --- Uninstall ----------------------------------------------------------------
# As the uninstaller itself does for /S, a copy outside the folder runs with
# _?= naming it, so that the run is waited for and can remove the folder.
cp "$dir/uninstall.exe" "$tmp/uninstall-copy.exe"
rc=0
wine "$probe" run 60 "Z:$tmp/uninstall-copy.exe" /S "_?=$dir_win" </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "the silent uninstall ended with $rc"
# The uninstaller ended the running agent.
rc=0
wait_exit "$first" 20 || rc=$?
first=""
[ "$rc" -eq 0 ] || fail "the running agent ended with $rc (124: still running) after the uninstall"
ok "silent uninstall"

[ ! -e "$dir" ] || fail "left behind: $(cd "$dir" && find . | tr '\n' ' ')"
[ ! -e "$lnk" ] || fail "left behind: the Start-menu shortcut"
! reg_key_exists "$uninst" || fail "left behind: the Add/Remove entry"
left=$(reg_value "$run" zanthe) && fail "left behind: the Run value $left"
ok "nothing left"

[ "$fails" -eq 0 ] || { echo "$fails checks failed" >&2; exit 1; }
echo "installer test passed"
