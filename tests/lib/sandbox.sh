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

sandbox_run() {
	vt_tmpdir SANDBOX_KEEP keep
	"$SANDBOX" --root "${VANE_ROOT:?VANE_ROOT must name the staging root}" --keep "$SANDBOX_KEEP" "$@"
}
