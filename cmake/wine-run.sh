#!/bin/sh
# Runs a Windows program under Wine for the build and the tests.
#
# Wine's first call starts a wineserver and Wine's own background processes (services, device
# drivers), which inherit the caller's standard output and error and hold them open until the
# server exits: CTest would wait for them after every test. So the first call here starts the
# server and those processes itself, with their output detached; every later call shares them. The
# server stays a minute after its last client: it outlives the gaps between tests, not the run.
export WINEDEBUG=${WINEDEBUG:--all}
if wineserver -p60 </dev/null >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; then
  wine wineboot </dev/null >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
fi
exec wine "$@"
