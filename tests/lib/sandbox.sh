# sandbox.sh: run commands on the device's file tree (tools/sandbox) from a
# shell test. Source common.sh first; needs root (call vt_need_root).
#
#   sandbox_run [SANDBOX OPTIONS] [--] COMMAND...
#       runs COMMAND in tools/sandbox over the staging root $VANE_ROOT with a
#       fresh keep directory, returning its exit status; afterwards
#       $SANDBOX_KEEP/tmp and $SANDBOX_KEEP/etc hold the device's /tmp and the
#       files it changed under /etc (removed when the test ends)
#   SANDBOX        the path of tools/sandbox

SANDBOX=${top:?set top to the source tree before sourcing the test helpers}/tools/sandbox

# The keep directories live under one directory made (and removed at exit) by
# the test's own shell, so that a sandbox_run in a background subshell, whose
# exit traps never run, leaves nothing behind either.
vt_tmpdir _sandbox_keeps keep

sandbox_run() {
	SANDBOX_KEEP=$(mktemp -d "$_sandbox_keeps/run.XXXXXX") || fail "cannot make a keep directory"
	"$SANDBOX" --root "${VANE_ROOT:?VANE_ROOT must name the staging root}" --keep "$SANDBOX_KEEP" "$@"
}
