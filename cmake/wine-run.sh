#!/bin/sh
# Runs a Windows program under Wine for the build and the tests:
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
#
# Wine's first call starts a wineserver and Wine's own background processes (services, device
# drivers), which inherit the caller's standard output and error and hold them open until the
# server exits: CTest would wait for them after every test. So the first call here starts the
# server and those processes itself, with their output detached; every later call shares them. The
# server stays a minute after its last client: it outlives the gaps between tests, not the run.
#
# PREFIX is the build's own Wine prefix, made on first use. With the user's shared one, any other
# run of Wine on the machine could be the first call instead, or keep the server alive. The lock
# makes tests that start together wait for the first one to have started everything, rather than
# race it and start Wine's processes with their own output attached.
export WINEPREFIX="$1"
shift
export WINEDEBUG=${WINEDEBUG:--all}
# Wine turns a Windows program's file names into Unix ones through the character set of the Unix
# locale: under LANG=C, or a locale the machine lacks, a non-ASCII name cannot be made. UTF-8
# always, as a Linux program's names are; C.UTF-8 is there without any locale installed.
export LC_ALL=C.UTF-8
# A new prefix needs neither .NET (Mono) nor the HTML engine (Gecko): Wine would offer to install them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"

# Wine maps a page of its own at a fixed address in every process (the shared user data, at
# 0x7FFE0000). With the address space laid out at random, something else now and then lies there
# already, and the process dies before it starts ("failed to map the shared user data"): one
# Windows program in a few thousand, one suite run in twenty. Without the randomness (setarch -R,
# which the programs that Wine starts inherit) the layout is the same every time.
machine=$(uname -m)

# Wine's processes get none of the lock's descriptor, or they would hold the lock as long as they
# live. So the subshell must keep its own until wineboot has made the prefix: as the subshell's last
# command, wineboot would take the subshell's place (the shell runs a last command without a fork),
# with the descriptor closed, and free the lock while the prefix is still being made. The command
# after it keeps the subshell there.
(
  flock 9
  if wineserver -p60 </dev/null >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; then
    setarch "$machine" -R wine wineboot </dev/null >/dev/null 2>&1 \
      3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
  fi
  :
) 9>"$WINEPREFIX.lock"
exec setarch "$machine" -R wine "$@"
