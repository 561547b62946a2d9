# svcd.sh: describing a service to the supervisor svcd (bus object
# `service`) from an init script run through /etc/rc.common with USE_SVCD=1.
#
# Inside start_service:
#   svcd_open_instance [NAME]        start an instance (default instance1, 2...)
#   svcd_set_param KEY VALUES...     command ARGS / file PATHS (restart the
#                                    instance when their content changed) /
#                                    env NAME=VALUE... / respawn [THRESHOLD
#                                    DELAY RETRY] / any other KEY VALUE
#   svcd_append_param KEY VALUES...  add to command, file or env
#   svcd_add_jail NAME [cbus] [log]  svcd_add_jail_mount PATHS...
#   svcd_add_jail_mount_rw PATHS...  (no effect without a jail tool)
#   svcd_add_mdns SERVICE PROTO PORT [TXT...]
#   svcd_close_instance
# Inside service_triggers:
#   svcd_add_reload_trigger PACKAGE...       reload on "config.change" of them
#   svcd_add_config_trigger config.change PACKAGE COMMAND...
#   svcd_add_interface_trigger interface.* INTERFACE COMMAND...
#   svcd_add_validation FUNCTION             FUNCTION calls cfg_load_validate
# Anywhere:
#   svcd_send_signal SERVICE [INSTANCE|*] [SIGNAL]   default: SIGHUP
#   cfg_load_validate PACKAGE TYPE SECTION CALLBACK NAME:DATATYPE[:DEFAULT]...
#       sets one shell variable per option, then runs CALLBACK SECTION STATUS
#       (status 0: every option valid); without a callback returns STATUS

. /usr/share/libvane/jsonsh.sh

SVCD_RELOAD_DELAY=1000
_svcd_instance_open=
_svcd_instance_count=0
_svcd_validations=
_svcd_describe=

_svcd_call() {
	cbus call service "$1" "$(json_dump)" >/dev/null
}

# svcd_open_service NAME [SCRIPT]
svcd_open_service() {
	json_init
	json_add_string name "$1"
	[ -n "${2:-}" ] && json_add_string script "$2"
	json_add_object instances
	_svcd_instance_open=
	_svcd_instance_count=0
	_svcd_validations=
}

svcd_close_instances() {
	svcd_close_instance
	json_close_object
}

svcd_close_service() {
	local f
	if [ -n "$_svcd_validations" ]; then
		json_add_array validate
		_svcd_describe=1
		for f in $_svcd_validations; do
			"$f"
		done
		_svcd_describe=
		json_close_array
	fi
	_svcd_call set
}

svcd_open_instance() {
	svcd_close_instance
	_svcd_instance_count=$((_svcd_instance_count + 1))
	json_add_object "${1:-instance$_svcd_instance_count}"
	_svcd_instance_open=1
}

svcd_close_instance() {
	[ -n "$_svcd_instance_open" ] || return 0
	json_close_object
	_svcd_instance_open=
}

_svcd_add_values() {
	local key="$1"
	shift
	case $key in
	env)
		local kv
		for kv in "$@"; do
			case $kv in
			*=*) json_add_string "${kv%%=*}" "${kv#*=}" ;;
			*) echo "svcd: env entry '$kv' is not NAME=VALUE" >&2 ;;
			esac
		done
		;;
	*)
		local v
		for v in "$@"; do
			json_add_string "" "$v"
		done
		;;
	esac
}

svcd_set_param() {
	local key="$1"
	shift
	case $key in
	command|file|netdev)
		json_add_array "$key"
		_svcd_add_values "$key" "$@"
		json_close_array
		;;
	env)
		json_add_object env
		_svcd_add_values env "$@"
		json_close_object
		;;
	respawn)
		json_add_array respawn
		[ $# -gt 0 ] || set -- 3600 5 5
		_svcd_add_values respawn "$@"
		json_close_array
		;;
	*)
		json_add_string "$key" "$*"
		;;
	esac
}

svcd_append_param() {
	local key="$1"
	shift
	if json_select "$key" 2>/dev/null; then
		_svcd_add_values "$key" "$@"
		json_select ..
	else
		svcd_set_param "$key" "$@"
	fi
}

svcd_add_jail() {
	local flag
	json_add_object jail
	json_add_string name "$1"
	shift
	for flag in "$@"; do
		json_add_boolean "$flag" 1
	done
	json_close_object
}

_svcd_jail_mounts() {
	local mode="$1" path
	shift
	json_select jail 2>/dev/null || json_add_object jail
	json_select mount 2>/dev/null || json_add_object mount
	for path in "$@"; do
		json_add_string "$path" "$mode"
	done
	json_select ..
	json_select ..
}

svcd_add_jail_mount() {
	_svcd_jail_mounts 0 "$@"
}

svcd_add_jail_mount_rw() {
	_svcd_jail_mounts 1 "$@"
}

svcd_add_mdns() {
	local service="$1" proto="$2" port="$3" txt
	shift 3
	json_select mdns 2>/dev/null || json_add_object mdns
	json_add_object "${service}_$port"
	json_add_string service "_$service._$proto.local"
	json_add_int port "$port"
	json_add_array txt
	for txt in "$@"; do
		json_add_string "" "$txt"
	done
	json_close_array
	json_close_object
	json_select ..
}

# One trigger: EVENT, the data key that must equal VALUE, the command.
_svcd_add_trigger() {
	local event="$1" key="$2" value="$3" word
	shift 3
	json_add_array ""
	json_add_string "" "$event"
	json_add_array ""
	json_add_string "" if
	json_add_array ""
	json_add_string "" eq
	json_add_string "" "$key"
	json_add_string "" "$value"
	json_close_array
	json_add_array ""
	json_add_string "" run_script
	for word in "$@"; do
		json_add_string "" "$word"
	done
	json_close_array
	json_close_array
	json_add_int "" "$SVCD_RELOAD_DELAY"
	json_close_array
}

svcd_add_config_trigger() {
	local event="$1" package="$2"
	shift 2
	_svcd_add_trigger "$event" package "$package" "$@"
}

svcd_add_interface_trigger() {
	local event="$1" iface="$2"
	shift 2
	_svcd_add_trigger "$event" interface "$iface" "$@"
}

svcd_add_reload_trigger() {
	local package
	for package in "$@"; do
		svcd_add_config_trigger "config.change" "$package" "/etc/init.d/$name" reload
	done
}

svcd_add_validation() {
	_svcd_validations="$_svcd_validations $1"
}

# svcd_kill SERVICE [INSTANCE]: remove the service (or one instance).
svcd_kill() {
	json_init
	json_add_string name "$1"
	[ -n "${2:-}" ] && json_add_string instance "$2"
	cbus call service delete "$(json_dump)" >/dev/null 2>&1
	return 0
}

svcd_send_signal() {
	local service="$1" instance="${2:-}" signal="${3:-}"
	json_init
	json_add_string name "$service"
	[ -n "$instance" ] && [ "$instance" != "*" ] && json_add_string instance "$instance"
	if [ -n "$signal" ]; then
		case $signal in
		*[!0-9]*)
			signal=$(kill -l "${signal#SIG}" 2>/dev/null)
			case $signal in
			''|*[!0-9]*) echo "svcd_send_signal: unknown signal $3" >&2; return 1 ;;
			esac
			;;
		esac
		json_add_int signal "$signal"
	fi
	cbus call service signal "$(json_dump)" >/dev/null
}

cfg_load_validate() {
	local _package="$1" _type="$2" _section="$3" _callback="$4" _out _status _spec _dt
	shift 4
	if [ -n "$_svcd_describe" ]; then
		json_add_object ""
		json_add_string package "$_package"
		json_add_string type "$_type"
		json_add_object data
		for _spec in "$@"; do
			_dt=${_spec#*:}
			json_add_string "${_spec%%:*}" "${_dt%%:*}"
		done
		json_close_object
		json_close_object
		return 0
	fi
	_out=$(/sbin/validate_data "$_package" "$_type" "$_section" "$@")
	_status=$?
	# Status 2 is a usage error: the output is then not to be trusted.
	[ "$_status" -le 1 ] && eval "$_out"
	if [ -n "$_callback" ]; then
		"$_callback" "$_section" "$_status"
	else
		return "$_status"
	fi
}
