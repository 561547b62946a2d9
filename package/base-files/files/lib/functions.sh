# functions.sh (/lib/functions.sh): the shell library every script sources.
#
# Configuration (one package at a time, read through the configuration tool):
#   config_load PACKAGE             read PACKAGE (committed file, changes staged
#                                   in /tmp/.cfg, volatile state in /var/state)
#                                   into shell variables; 1 when it cannot be read
#   config_get VAR SECTION OPTION [DEFAULT]
#                                   VAR = the option's value; a list gives its
#                                   entries joined by single spaces; an unset or
#                                   empty option gives DEFAULT (or ""); the
#                                   option TYPE gives the section's type
#   config_get_bool VAR SECTION OPTION [DEFAULT]
#                                   1 for 1/on/true/yes/enabled, 0 for
#                                   0/off/false/no/disabled, otherwise DEFAULT
#   config_set SECTION OPTION VALUE  change the loaded copy only (not the store)
#   config_foreach FUNCTION [TYPE [ARGS...]]
#                                   FUNCTION SECTION ARGS... for every section
#                                   (of TYPE, when given and not empty), in order
#   config_list_foreach SECTION OPTION FUNCTION [ARGS...]
#                                   FUNCTION ENTRY ARGS... per entry of a list;
#                                   nothing for a plain or missing option
#   cfg_get PACKAGE SECTION OPTION [DEFAULT]
#                                   print the stored value (or DEFAULT); 1 when
#                                   there is neither
# Callbacks, called while config_load reads when the script defines them:
#   config_cb TYPE NAME            at each section (CONFIG_SECTION = NAME)
#   option_cb NAME VALUE           after each plain option is stored
#   list_cb NAME VALUE             after each list entry is stored
# Anonymous sections carry the configuration tool's generated names, so a
# name from config_foreach can be handed to `cfg set`.
#
# Values are data: they are read from the tool's quoted output by a parser
# that re-quotes them itself, and they are only ever assigned, never run.
# Section and option names are those of the store (letters, digits, "_");
# any other name given to config_get and friends is simply not found.
# The library's own variables and locals start with "__cfg_" or "__c_", so
# those prefixes are not available as VAR.
#
# Strings:
#   append VAR VALUE [SEPARATOR]    add VALUE to VAR after SEPARATOR (" ")
#   list_contains VAR VALUE         true when VALUE is a blank-separated word of VAR
# Board:
#   board_name                      print the board name (from pre-init's
#                                   /tmp/sysinfo/board_name), "generic" without one
# The JSON helpers (json_load_file, json_select, json_get_var, ...) of
# /usr/share/libvane/jsonsh.sh and the device-tree helpers of
# /lib/functions/system.sh are loaded too.
#
# VANE_TESTROOT (tests only; unset on the device) names a directory that
# stands in for / wherever the library reads files of its own: the delta
# directories, /tmp/sysinfo, /proc/device-tree and the helper libraries.

__cfg_alnum=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789

# __cfg_isvar NAME CALLER: true when NAME can take a result.
__cfg_isvar() {
	case $1 in
	''|[0123456789]*|*[!${__cfg_alnum}_]*|__cfg_*|__c_*)
		echo "$2: '$1' is not a variable name" >&2
		return 1
		;;
	esac
	return 0
}

# __cfg_isname NAME: true for a section or option name of the store.
__cfg_isname() {
	case $1 in
	''|*[!${__cfg_alnum}_]*) return 1 ;;
	esac
	return 0
}

# __cfg_esc NAME: __cfg_e = NAME with every "_" written "_1". Variable names
# are built as __c_<section>_0<kind><option>, so the "_0" that separates the
# parts can never come out of a name and no two (section, option) pairs
# share a variable.
__cfg_esc() {
	case $1 in
	*_*) ;;
	*) __cfg_e=$1; return 0 ;;
	esac
	local rest=$1 out=
	while :; do
		case $rest in
		*_*) out="$out${rest%%_*}_1"; rest=${rest#*_} ;;
		*) break ;;
		esac
	done
	__cfg_e=$out$rest
}

# __cfg_track SECTION: note an (escaped) section whose variables the next
# load removes; __c_<section>_0K lists the variable suffixes it has.
__cfg_track() {
	eval "[ -n \"\${__c_${1}_0K+x}\" ]" && return 0
	eval "__c_${1}_0K="
	__cfg_secs="$__cfg_secs $1"
}

# __cfg_put SECTION SUFFIX VALUE: set the variable __c_<SECTION>_0<SUFFIX>.
__cfg_put() {
	eval "__c_${1}_0$2=\$3; __c_${1}_0K=\"\$__c_${1}_0K $2\""
}

__cfg_reset() {
	local ifs=$IFS s k keys
	IFS=' '
	for s in ${__cfg_secs-}; do
		eval "keys=\${__c_${s}_0K-}"
		for k in $keys; do
			unset "__c_${s}_0$k"
		done
		unset "__c_${s}_0K" "__c_${s}_0T"
	done
	IFS=$ifs
	__cfg_secs=
	__cfg_cur=
	CONFIG_SECTIONS=
	CONFIG_SECTION=
}

# The three calls the reader's output is made of.
__cfg_s() {
	CONFIG_SECTION=$2
	CONFIG_SECTIONS="${CONFIG_SECTIONS:+$CONFIG_SECTIONS }$2"
	__cfg_esc "$2"
	__cfg_cur=$__cfg_e
	__cfg_track "$__cfg_cur"
	eval "__c_${__cfg_cur}_0T=\$1"
	[ -z "$__cfg_hook_config" ] || config_cb "$1" "$2"
}

__cfg_o() {
	__cfg_esc "$1"
	eval "unset __c_${__cfg_cur}_0N$__cfg_e"
	__cfg_put "$__cfg_cur" "V$__cfg_e" "$2"
	[ -z "$__cfg_hook_option" ] || option_cb "$1" "$2"
}

__cfg_l() {
	__cfg_esc "$1"
	eval "__cfg_n=\$((\${__c_${__cfg_cur}_0N$__cfg_e:-0} + 1))"
	if [ "$__cfg_n" -eq 1 ]; then
		__cfg_put "$__cfg_cur" "V$__cfg_e" "$2"
		__cfg_put "$__cfg_cur" "N$__cfg_e" 1
	else
		eval "__c_${__cfg_cur}_0V$__cfg_e=\"\$__c_${__cfg_cur}_0V$__cfg_e \$2\""
		eval "__c_${__cfg_cur}_0N$__cfg_e=\$__cfg_n"
	fi
	__cfg_put "$__cfg_cur" "I${__cfg_n}_0$__cfg_e" "$2"
	[ -z "$__cfg_hook_list" ] || list_cb "$1" "$2"
}

# Reads the tool's `show` output (for the section names, generated ones
# included) followed by its `export` of the same package (which tells lists
# from plain options), and prints calls of __cfg_s, __cfg_o and __cfg_l whose
# arguments it quotes itself. Anything it does not expect fails the load.
__cfg_reader='
function fail(m) {
	if (!bad) print "config_load: " pkg ": " m > "/dev/stderr"
	bad = 1
	exit 1
}
function q(s,   r, i) {
	r = ""
	while ((i = index(s, "\047")) > 0) {
		r = r substr(s, 1, i - 1) "\047\\\047\047"
		s = substr(s, i + 1)
	}
	return "\047" r s "\047"
}
function endword() {
	if (started) {
		w[++nw] = cur
		wq[nw] = quoted
	}
	cur = ""
	started = 0
	quoted = 0
}
function command(   k, key, d, name) {
	if (nw == 0)
		return
	if (!phase) {
		if (nw == 2 && w[1] == "package" && !wq[1]) {
			if (w[2] != pkg)
				fail("unexpected package " w[2])
			phase = 1
			return
		}
		# only a section line of `show` is one unquoted word "pkg.name=type"
		if (nw != 1 || wq[1])
			return
		k = index(w[1], "=")
		if (!k)
			fail("unexpected line")
		key = substr(w[1], 1, k - 1)
		d = index(key, ".")
		if (!d || index(substr(key, d + 1), "."))
			return
		name = substr(key, d + 1)
		if (name !~ /^[A-Za-z0-9_]+$/)
			fail("invalid section name " name)
		names[++nsec] = name
		return
	}
	if (w[1] == "config") {
		if (nw < 2 || nw > 3)
			fail("unexpected section line")
		if (w[2] !~ /^[A-Za-z0-9_-]+$/)
			fail("invalid section type " w[2])
		if (++sec > nsec || (nw == 3 && w[3] != names[sec]))
			fail("section names do not match")
		print "__cfg_s " q(w[2]) " " q(names[sec])
	} else if (w[1] == "option" || w[1] == "list") {
		if (nw != 3 || !sec)
			fail("unexpected option line")
		if (w[2] !~ /^[A-Za-z0-9_]+$/)
			fail("invalid option name " w[2])
		print (w[1] == "option" ? "__cfg_o " : "__cfg_l ") q(w[2]) " " q(w[3])
	} else {
		fail("unexpected line")
	}
}
# Most lines need no tokenizing: whole lines without a backslash that
# open no multi-line value take a shortcut.
!inq && !index($0, "\\") {
	if (!phase) {
		t = $0
		if (gsub(/\047/, "", t) % 2 == 0) {
			if (t == $0 || $0 ~ /^package /) {
				nw = split($0, w, " ")
				for (k = 1; k <= nw; k++)
					wq[k] = 0
				command()
				nw = 0
			}
			next
		}
	} else if ($0 ~ /^\t(option|list) [A-Za-z0-9_]+ \047[^\047]*\047$/) {
		k = index(substr($0, 2), " ") + 1
		print ($0 ~ /^\toption/ ? "__cfg_o " : "__cfg_l ") q(substr($0, k + 1, index(substr($0, k + 1), " ") - 1)) \
			" " substr($0, index(substr($0, k + 1), " ") + k + 1)
		next
	}
}
{
	line = $0
	n = length(line)
	i = 1
	if (inq)
		cur = cur "\n"
	while (i <= n) {
		if (inq) {
			j = index(substr(line, i), "\047")
			if (!j) {
				cur = cur substr(line, i)
				break
			}
			cur = cur substr(line, i, j - 1)
			i += j
			inq = 0
			continue
		}
		c = substr(line, i, 1)
		if (c == "\047") {
			inq = 1
			started = 1
			quoted = 1
			i++
		} else if (c == "\\") {
			cur = cur substr(line, i + 1, 1)
			started = 1
			quoted = 1
			i += 2
		} else if (c == " " || c == "\t") {
			endword()
			i++
		} else {
			cur = cur c
			started = 1
			i++
		}
	}
	if (inq)
		next
	endword()
	command()
	nw = 0
}
END {
	if (bad)
		exit 1
	if (inq)
		fail("unterminated value")
	if (!phase)
		fail("no package data")
	if (sec != nsec)
		fail("section names do not match")
}'

config_load() {
	local code cbs
	__cfg_reset
	case $1 in
	''|*[!${__cfg_alnum}_-]*)
		echo "config_load: invalid package name '$1'" >&2
		return 1
		;;
	esac
	cbs=$(type config_cb option_cb list_cb 2>/dev/null)
	__cfg_hook_config= __cfg_hook_option= __cfg_hook_list=
	case $cbs in *"config_cb is a "*function*) __cfg_hook_config=1 ;; esac
	case $cbs in *"option_cb is a "*function*) __cfg_hook_option=1 ;; esac
	case $cbs in *"list_cb is a "*function*) __cfg_hook_list=1 ;; esac
	# Both commands run in one tool process, so they see the same package.
	code=$(printf 'show %s\nexport %s\n' "$1" "$1" |
		cfg -X -S -p "${VANE_TESTROOT-}/tmp/.cfg" -P "${VANE_TESTROOT-}/var/state" batch |
		awk -v pkg="$1" "$__cfg_reader") || return 1
	eval "$code"
	CONFIG_SECTION=
	return 0
}

config_get() {
	__cfg_isvar "$1" config_get || return 1
	if __cfg_isname "$2" && __cfg_isname "$3"; then
		__cfg_esc "$2"
		__cfg_k=__c_${__cfg_e}_0
		if [ "$3" = TYPE ]; then
			__cfg_k=${__cfg_k}T
		else
			__cfg_esc "$3"
			__cfg_k=${__cfg_k}V$__cfg_e
		fi
		eval "$1=\${$__cfg_k:-\${4-}}"
	else
		eval "$1=\${4-}"
	fi
	return 0
}

config_get_bool() {
	config_get "$1" "$2" "$3" || return 1
	eval "__cfg_b=\$$1"
	case $__cfg_b in
	1|on|true|yes|enabled) __cfg_b=1 ;;
	0|off|false|no|disabled) __cfg_b=0 ;;
	*) __cfg_b=${4-} ;;
	esac
	eval "$1=\$__cfg_b"
	return 0
}

config_set() {
	if ! __cfg_isname "$1" || ! __cfg_isname "$2"; then
		echo "config_set: invalid section or option name" >&2
		return 1
	fi
	__cfg_esc "$1"
	__cfg_k=$__cfg_e
	__cfg_track "$__cfg_k"
	__cfg_esc "$2"
	eval "unset __c_${__cfg_k}_0N$__cfg_e"
	__cfg_put "$__cfg_k" "V$__cfg_e" "$3"
}

# Its locals carry the library's prefix: the callback sees them (shell locals
# are dynamically scoped) and must not clobber them by accident.
config_foreach() {
	local __cfg_f_fn __cfg_f_type= __cfg_f_s __cfg_f_t __cfg_f_ifs=$IFS
	[ $# -ge 1 ] || { echo "config_foreach: FUNCTION wanted" >&2; return 1; }
	__cfg_f_fn=$1
	shift
	if [ $# -gt 0 ]; then
		__cfg_f_type=$1
		shift
	fi
	IFS=' '
	for __cfg_f_s in $CONFIG_SECTIONS; do
		IFS=$__cfg_f_ifs
		if [ -n "$__cfg_f_type" ]; then
			__cfg_esc "$__cfg_f_s"
			eval "__cfg_f_t=\${__c_${__cfg_e}_0T-}"
			[ "$__cfg_f_t" = "$__cfg_f_type" ] || continue
		fi
		"$__cfg_f_fn" "$__cfg_f_s" "$@"
	done
	IFS=$__cfg_f_ifs
	return 0
}

config_list_foreach() {
	local __cfg_lf_n __cfg_lf_i=1 __cfg_lf_v __cfg_lf_k __cfg_lf_o __cfg_lf_fn
	[ $# -ge 3 ] || { echo "config_list_foreach: SECTION OPTION FUNCTION wanted" >&2; return 1; }
	__cfg_isname "$1" && __cfg_isname "$2" || return 0
	__cfg_esc "$1"
	__cfg_lf_k=__c_${__cfg_e}_0
	__cfg_esc "$2"
	eval "__cfg_lf_n=\${${__cfg_lf_k}N$__cfg_e-}"
	__cfg_lf_k=${__cfg_lf_k}I
	__cfg_lf_o=_0$__cfg_e
	__cfg_lf_fn=$3
	shift 3
	[ -n "$__cfg_lf_n" ] || return 0
	while [ "$__cfg_lf_i" -le "$__cfg_lf_n" ]; do
		eval "__cfg_lf_v=\$$__cfg_lf_k$__cfg_lf_i$__cfg_lf_o"
		"$__cfg_lf_fn" "$__cfg_lf_v" "$@"
		__cfg_lf_i=$((__cfg_lf_i + 1))
	done
	return 0
}

cfg_get() {
	local v
	if [ $# -lt 3 ]; then
		echo "cfg_get: PACKAGE SECTION OPTION wanted" >&2
		return 1
	fi
	if v=$(cfg -q -- get "$1.$2.$3"); then
		printf '%s\n' "$v"
	elif [ $# -ge 4 ]; then
		printf '%s\n' "$4"
	else
		return 1
	fi
}

append() {
	__cfg_isvar "$1" append || return 1
	eval "$1=\${$1:+\${$1}\${3- }}\$2"
}

list_contains() {
	__cfg_isvar "$1" list_contains || return 1
	case $2 in
	''|*[\ \	]*) return 1 ;;
	esac
	eval "__cfg_lc=\" \${$1-} \""
	case $__cfg_lc in
	*" $2 "*) return 0 ;;
	esac
	return 1
}

board_name() {
	local name=
	[ -r "${VANE_TESTROOT-}/tmp/sysinfo/board_name" ] &&
		read -r name <"${VANE_TESTROOT-}/tmp/sysinfo/board_name"
	printf '%s\n' "${name:-generic}"
}

[ -r "${VANE_TESTROOT-}/usr/share/libvane/jsonsh.sh" ] && . "${VANE_TESTROOT-}/usr/share/libvane/jsonsh.sh"
[ -r "${VANE_TESTROOT-}/lib/functions/system.sh" ] && . "${VANE_TESTROOT-}/lib/functions/system.sh"
:
