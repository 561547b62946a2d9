// rozud6a: command line, start-up, signal processing and the client cycle.
#include "rozud6a.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libvane/log.h>

namespace {

// Turns the command line into client state, starts the DHCPv6, RA and script parts, then repeats
// client cycles until a terminating signal. A cycle solicits a server, requests a configuration
// and stays in the stateless or stateful loop until a signal or a failed exchange ends it.
// Handlers only raise flags; process_signals, called after the exchanges, does the RA work and
// tells the caller whether to change course. Start-up order matters: signals and the random device
// come before the init calls, and daemonizing comes before the pid file is written.
[[noreturn]] void usage()
{
	std::fputs("Usage: rozud6a [options] <interface>\n"
		   "\nFeature options:\n"
		   "	-S <time>	Wait at least <time> sec for a DHCP-server (0)\n"
		   "	-N <mode>	Mode for requesting addresses [try|force|none]\n"
		   "	-P <length>	Request IPv6-Prefix (0 = auto)\n"
		   "	-F		Force IPv6-Prefix\n"
		   "	-V <class>	Set vendor-class option (base-16 encoded)\n"
		   "	-u <user-class> Set user-class option string\n"
		   "	-x <opt>:<val>	Add option opt (with value val) in sent packets (cumulative)\n"
		   "			Examples of IPv6 address, string and base-16 encoded options:\n"
		   "			-x dns:2001:2001::1,2001:2001::2 - option 23\n"
		   "			-x 15:office - option 15 (userclass)\n"
		   "			-x 0x1f4:ABBA - option 500\n"
		   "			-x 202:'\"file\"' - option 202\n"
		   "	-c <clientid>	Override client-ID (base-16 encoded 16-bit type + value)\n"
		   "	-i <iface-id>	Use a custom interface identifier for RA handling\n"
		   "	-r <options>	Options to be requested (comma-separated)\n"
		   "	-R		Do not request any options except those specified with -r\n"
		   "	-s <script>	Status update script (/usr/sbin/rozud6a-update)\n"
		   "	-a		Don't send Accept Reconfigure option\n"
		   "	-f		Don't send Client FQDN option\n"
		   "	-k		Don't send a RELEASE when stopping\n"
		   "	-t <seconds>	Maximum timeout for DHCPv6-SOLICIT (120)\n"
		   "	-m <seconds>	Minimum time between accepting RA updates (3)\n"
		   "	-L		Ignore default lifetime for RDNSS records\n"
		   "	-U		Ignore Server Unicast option\n"
		   "\nInvocation options:\n"
		   "	-p <pidfile>	Set pidfile (/var/run/rozud6a.pid)\n"
		   "	-d		Daemonize\n"
		   "	-e		Write logmessages to stderr\n"
		   "	-v		Increase logging verbosity\n"
		   "	-h		Show this help\n\n",
		   stderr);
	std::exit(1);
}

// Walks the stored options by their headers, two bytes of code and two of length, so a code that
// merely occurs inside some option's data does not match. This relies on sent_opts holding
// complete options, as make_option and option_from_text produce them.
bool sent_has(std::uint16_t code)
{
	auto &b = client.lists.sent_opts.data;
	for (std::size_t i = 0; i + 4 <= b.size();) {
		std::uint16_t c = static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
		std::size_t len = static_cast<std::size_t>(b[i + 2] << 8 | b[i + 3]);
		if (c == code)
			return true;
		i += 4 + len;
	}
	return false;
}

// Takes a complete option with its header. A code may be given once only, whichever switch it came
// from: -u together with -x 15:... ends in the usage text.
void add_sent(const std::vector<std::uint8_t> &opt)
{
	std::uint16_t code = static_cast<std::uint16_t>(opt[0] << 8 | opt[1]);
	if (sent_has(code))
		usage();
	if (!client.lists.sent_opts.add(opt)) {
		vane::log_msg(vane::severity::err, "Failed to add option %hu", code);
		std::exit(1);
	}
}

// Prepends the four-byte header in network order. The length field has 16 bits, so data must not
// exceed 65535 bytes; option_value enforces that for its results.
std::vector<std::uint8_t> make_option(std::uint16_t code, const std::vector<std::uint8_t> &data)
{
	std::vector<std::uint8_t> o(4 + data.size());
	o[0] = static_cast<std::uint8_t>(code >> 8);
	o[1] = static_cast<std::uint8_t>(code);
	o[2] = static_cast<std::uint8_t>(data.size() >> 8);
	o[3] = static_cast<std::uint8_t>(data.size());
	std::copy(data.begin(), data.end(), o.begin() + 4);
	return o;
}

// Parses "length", "length,text" or "length:hex" into a six-byte record: four bytes of IAID, then
// the length in network order. dhcpv6_build reads the records back in that layout. "60:1f" gives
// 00 00 00 1f 00 3c, and a plain "60" as the second -P gets IAID 2.
void add_prefix_request(const char *arg, std::uint32_t &counter, int &slaac_wait)
{
	char *end = nullptr;
	unsigned long len = std::strtoul(arg, &end, 10);
	std::uint8_t iaid[4] = {};
	++counter; // requests without an IAID are numbered by their position
	if (*end == ',') {
		std::size_t n = std::strlen(end + 1);
		// Copies the terminator too when the text is shorter than four bytes, and cuts longer
		// text: "ab" gives 'a', 'b', 0, 0.
		std::memcpy(iaid, end + 1, std::min<std::size_t>(n + 1, 4));
	} else if (*end == ':') {
		std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 16));
		iaid[0] = static_cast<std::uint8_t>(v >> 24);
		iaid[1] = static_cast<std::uint8_t>(v >> 16);
		iaid[2] = static_cast<std::uint8_t>(v >> 8);
		iaid[3] = static_cast<std::uint8_t>(v);
	} else if (*end == '\0') {
		std::uint32_t v = counter;
		iaid[0] = static_cast<std::uint8_t>(v >> 24);
		iaid[1] = static_cast<std::uint8_t>(v >> 16);
		iaid[2] = static_cast<std::uint8_t>(v >> 8);
		iaid[3] = static_cast<std::uint8_t>(v);
	} else {
		vane::log_msg(vane::severity::err, "invalid argument: '%s'", arg);
		std::exit(1);
	}
	if (client.prefix_mode == req_mode::none)
		client.prefix_mode = req_mode::try_;
	// Raises a wait of 0 to 9 seconds to 10 but leaves a negative one alone. Options apply in
	// order, so "-S5 -P60" ends with 10 and "-P60 -S5" with 5.
	if (slaac_wait >= 0 && slaac_wait < 10)
		slaac_wait = 10;
	std::uint8_t rec[6] = {iaid[0],
			       iaid[1],
			       iaid[2],
			       iaid[3],
			       static_cast<std::uint8_t>(len >> 8),
			       static_cast<std::uint8_t>(len)};
	if (len > 128 || !client.lists.pd_requests.add(rec, sizeof(rec))) {
		vane::log_msg(vane::severity::err, "Failed to set request IPv6-Prefix");
		std::exit(1);
	}
}

// Stores each code as two bytes in network order, the pairs dhcpv6_build walks: "23,24" becomes 00
// 17 00 18. Reading stops at the first character that is neither a digit nor a comma after a
// number.
void add_requested_list(const char *arg)
{
	const char *p = arg;
	while (*p) {
		char *end = nullptr;
		if (*p < '0' || *p > '9')
			break;
		unsigned long code = std::strtoul(p, &end, 10);
		std::uint8_t b[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
		if (code > 0xFFFF || !client.lists.req_opts.add(b, 2)) {
			vane::log_msg(vane::severity::err, "Failed to add requested option");
			std::exit(1);
		}
		p = end;
		if (*p != ',')
			break;
		++p;
	}
}

// The handlers do nothing but set a sig_atomic_t flag, since little else is allowed in signal
// context. The work happens later in process_signals and the loops.
void on_terminate(int)
{
	signal_terminate = 1;
}
void on_renew(int)
{
	signal_renew = 1;
}
void on_restart(int)
{
	signal_restart = 1;
}
void on_io(int)
{
	signal_io = 1;
}
void on_alarm(int)
{
	signal_rs = 1;
}

// SIGHUP, SIGINT and SIGTERM end the client, SIGUSR1 asks for a renewal and SIGUSR2 for a restart.
// Handlers are set before signals_block, so once a wait opens the mask a pending signal finds its
// handler rather than the default action.
void install_signals()
{
	struct sigaction sa {};
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_terminate;
	for (int s : {SIGHUP, SIGINT, SIGTERM})
		sigaction(s, &sa, nullptr);
	sa.sa_handler = on_renew;
	sigaction(SIGUSR1, &sa, nullptr);
	sa.sa_handler = on_restart;
	sigaction(SIGUSR2, &sa, nullptr);
	sa.sa_handler = on_io;
	sigaction(SIGIO, &sa, nullptr);
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, nullptr);
	signals_block();
}

// Reports errno, so call it directly after the failing step, before another call can overwrite the
// value.
[[noreturn]] void init_failed()
{
	vane::log_msg(vane::severity::err, "failed to initialize: %s", std::strerror(errno));
	std::exit(3);
}

bool stop_or_restart()
{
	return signal_restart || signal_terminate;
}

// Each round reports the configuration, waits in dhcpv6_poll_reconfigure, and then asks again with
// INFORMATION-REQUEST. A positive poll result goes straight to the next report; a negative request
// result leaves the loop, so client_cycle winds up and main starts over.
void stateless_loop()
{
	client.bound = true;
	vane::log_msg(vane::severity::notice, "entering stateless-mode on %s", client.ifname.c_str());
	while (!stop_or_restart()) {
		signal_renew = 0;
		script_call("informed", client.sync_delay, true);
		int res = dhcpv6_poll_reconfigure();
		process_signals();
		if (res > 0)
			continue;
		if (signal_renew) {
			signal_renew = 0;
			continue;
		}
		if (stop_or_restart())
			break;
		res = dhcpv6_request(MSG_INFOREQ);
		process_signals();
		if (signal_renew)
			continue;
		if (res < 0)
			break;
	}
}

// Works down from the cheapest way of keeping the leases: an accepted reconfigure, then RENEW with
// the known server, then REBIND with any server. When all fail the loop ends and the cycle starts
// afresh.
void stateful_loop()
{
	auto &l = client.lists;
	client.bound = true;
	script_call("bound", client.sync_delay, true);
	vane::log_msg(vane::severity::notice, "entering stateful-mode on %s", client.ifname.c_str());
	while (!stop_or_restart()) {
		int res = dhcpv6_poll_reconfigure();
		process_signals();
		if (res > 0) {
			script_call("updated", 0, false);
			continue;
		}
		// A pending renew signal is consumed here, as the RENEW below answers it.
		signal_renew = 0;
		if (stop_or_restart())
			break;
		res = dhcpv6_request(MSG_RENEW);
		process_signals();
		if (res > 0) {
			script_call("updated", 0, false);
			continue;
		}
		// Without the stored server ID, dhcpv6_build writes none, as REBIND addresses any server.
		// If REBIND fails too, the empty ID also keeps client_cycle from sending a RELEASE.
		l.server_id.clear();
		l.server_addr.clear();
		if (l.ia_na.empty() && l.ia_pd.empty())
			break;
		res = dhcpv6_request(MSG_REBIND);
		process_signals();
		if (res > 0) {
			script_call("rebound", 0, true);
			continue;
		}
		break;
	}
}

// One cycle: false when it restarts directly, without its end.
bool client_cycle()
{
	auto &l = client.lists;
	// Drops what the previous server supplied. The lists learned from router advertisements stay,
	// since they do not depend on the DHCPv6 exchange.
	for (auto *b : {&l.server_id, &l.server_addr, &l.sntp, &l.ntp_addr, &l.ntp_names, &l.sip_addr, &l.sip_domains})
		b->clear();
	l.ia_na.clear();
	l.ia_pd.clear();
	client.bound = false;
	vane::log_msg(vane::severity::notice, "(re)starting transaction on %s", client.ifname.c_str());
	signal_renew = 0;
	signal_restart = 0;

	// Mode 0 stands for stateless operation and skips SOLICIT. Otherwise the result of SOLICIT
	// replaces the mode: negative abandons the cycle, 0 leads to INFORMATION-REQUEST and a
	// positive value to REQUEST.
	int mode;
	if (client.addr_mode == req_mode::none && client.prefix_mode == req_mode::none)
		mode = 0;
	else if (client.addr_mode == req_mode::force || client.prefix_mode == req_mode::force)
		mode = 1;
	else
		mode = -1;
	if (mode != 0) {
		mode = dhcpv6_request(MSG_SOLICIT);
		process_signals();
		if (mode < 0)
			return false;
	}
	for (;;) {
		int res = dhcpv6_request(mode == 0 ? MSG_INFOREQ : MSG_REQUEST);
		bool sig = process_signals();
		if (res > 0)
			break;
		if (sig)
			return false;
		// The chosen server gave no usable answer, so the next offer is tried and sets the mode
		// anew. With no offer left the cycle is abandoned and main begins another.
		mode = promote_server();
		if (mode < 0)
			return false;
	}
	if (mode == 0)
		stateless_loop();
	else
		stateful_loop();

	// Aging comes first so that leases that have already run out do not cause a RELEASE.
	lists_expire(l);
	bool have_server = !l.server_id.empty();
	bool have_ia = !l.ia_na.empty() || !l.ia_pd.empty();
	client.bound = false;
	script_call("unbound", 0, true);
	if (have_server && have_ia && client.release_on_stop)
		dhcpv6_request(MSG_RELEASE);
	// Cleared only now because dhcpv6_build lists these leases in the RELEASE.
	l.ia_na.clear();
	l.ia_pd.clear();
	return true;
}

} // namespace

// Returns true when a renew, restart or terminate flag is up, which tells client_cycle to give up
// the current attempt. The flags stay set for the loops to consume; only the RA input and
// solicitation flags are cleared here.
bool process_signals()
{
	while (signal_io) {
		// Cleared before the work, so input signalled meanwhile causes another pass instead of
		// being lost.
		signal_io = 0;
		bool ra = ra_process();
		if (ra_link_check()) {
			signal_restart = 1;
			client.ra_announced = false;
		}
		if (ra && (client.bound || client.slaac_wait >= 0)) {
			// The first announcement before a binding uses sync_delay; later ones, and those made
			// while bound, use 1. A link change resets ra_announced, so the longer delay applies
			// again.
			script_call("ra-updated", !client.ra_announced && !client.bound ? client.sync_delay : 1, false);
			client.ra_announced = true;
		}
	}
	if (signal_rs) {
		signal_rs = 0;
		ra_solicit_due();
	}
	return signal_renew || signal_restart || signal_terminate;
}

int main(int argc, char **argv)
{
	std::string script = "/usr/sbin/rozud6a-update";
	std::string pidfile;
	bool daemonize = false, to_stderr = false, verbose = false;
	unsigned options = CLIENT_SEND_FQDN | CLIENT_ACCEPT_RECONFIGURE;
	std::uint32_t sol_timeout = 120;
	std::uint32_t pd_counter = 0;
	ra_options ra;
	in6_addr ifid{};
	bool have_ifid = false;
	int slaac_wait = 0;

	// Messages about the command line go to standard error as well.
	vane::log_open("rozud6a", vane::log_to_syslog | vane::log_to_stderr);
	int opt;
	while ((opt = getopt(argc, argv, "S::N:V:P:FB:c:i:r:Ru:x:s:kt:m:Lhedp:faUv")) != -1) {
		switch (opt) {
		case 'S':
			// The value is optional, so getopt accepts it only when attached: "-S5" gives 5, while
			// a bare "-S" gives -1, which keeps process_signals from reporting RA updates before a
			// binding.
			slaac_wait = optarg ? std::atoi(optarg) : -1;
			break;
		case 'N':
			if (!std::strcmp(optarg, "try")) {
				client.addr_mode = req_mode::try_;
			} else if (!std::strcmp(optarg, "force")) {
				client.addr_mode = req_mode::force;
				slaac_wait = -1;
			} else if (!std::strcmp(optarg, "none")) {
				client.addr_mode = req_mode::none;
			} else {
				usage();
			}
			break;
		case 'P':
			add_prefix_request(optarg, pd_counter, slaac_wait);
			break;
		case 'F':
			client.prefix_mode = req_mode::force;
			slaac_wait = -1;
			break;
		case 'V': {
			auto v = option_value(optarg, OPT_HEX);
			if (!v)
				usage();
			add_sent(make_option(16, *v));
			break;
		}
		case 'u': {
			auto v = option_value(optarg, OPT_USER_CLASS | OPT_ARRAY);
			if (!v)
				usage();
			add_sent(make_option(15, *v));
			break;
		}
		case 'x': {
			auto o = option_from_text(optarg);
			if (!o)
				usage();
			add_sent(*o);
			break;
		}
		case 'c': {
			auto v = hex_decode(optarg);
			if (!v || v->empty() || v->size() > duid_max)
				usage();
			// Unlike the sent options, a repeated -c replaces the earlier one. The ID is stored
			// with its option header, ready to be copied into messages.
			client.lists.client_id.clear();
			client.lists.client_id.add(make_option(1, *v));
			break;
		}
		case 'i':
			if (inet_pton(AF_INET6, optarg, &ifid) != 1)
				usage();
			have_ifid = true;
			break;
		case 'r':
			add_requested_list(optarg);
			break;
		case 'R':
			options |= CLIENT_STRICT_OPTIONS;
			break;
		case 's':
			script = optarg;
			break;
		case 'a':
			options &= ~CLIENT_ACCEPT_RECONFIGURE;
			break;
		case 'f':
			options &= ~CLIENT_SEND_FQDN;
			break;
		case 'k':
			client.release_on_stop = false;
			break;
		case 't':
			sol_timeout = static_cast<std::uint32_t>(std::strtoul(optarg, nullptr, 0));
			break;
		case 'm':
			ra.holdoff = std::atoi(optarg);
			break;
		case 'L':
			ra.rdnss_capped = false;
			break;
		case 'U':
			options |= CLIENT_IGNORE_UNICAST;
			break;
		case 'p':
			pidfile = optarg;
			break;
		case 'd':
			daemonize = true;
			break;
		case 'e':
			to_stderr = true;
			break;
		case 'v':
			verbose = true;
			break;
		default:
			usage();
		}
	}
	if (optind >= argc)
		usage();
	std::string ifname = argv[optind];
	if (pidfile.empty())
		pidfile = "/var/run/rozud6a." + ifname + ".pid";
	client.slaac_wait = slaac_wait;
	// Zero and negative waits fall back to 10: -S15 gives 15, the default 0 gives 10.
	client.sync_delay = slaac_wait > 0 ? slaac_wait : 10;

	vane::log_open("rozud6a", vane::log_to_syslog | (to_stderr ? unsigned{vane::log_to_stderr} : 0u));
	vane::log_set_level(verbose ? vane::severity::debug : vane::severity::warning);

	// Handlers must be in place before the init calls, as the default action of SIGIO and SIGALRM
	// ends the process.
	install_signals();
	urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (urandom_fd < 0)
		init_failed();
	if (dhcpv6_init(ifname, options, sol_timeout) < 0)
		init_failed();
	if (ra_init(ifname, have_ifid ? &ifid : nullptr, ra) < 0)
		init_failed();
	if (script_init(script, ifname) < 0)
		init_failed();

	if (daemonize) {
		// daemon() points standard error at /dev/null, so only syslog is kept.
		vane::log_open("rozud6a", vane::log_to_syslog);
		if (daemon(0, 0) < 0) {
			vane::log_msg(vane::severity::err, "Failed to daemonize: %s", std::strerror(errno));
			return 4;
		}
		// daemon() forks, so the process ID differs from here on. Whatever is tied to it, the
		// ownership renewed here and the pid file, has to follow the fork. The working directory
		// is now the root, from which a relative pid file path is resolved.
		ra_reown();
		if (FILE *f = std::fopen(pidfile.c_str(), "we")) {
			std::fprintf(f, "%i\n", getpid());
			std::fclose(f);
		}
	}

	script_call("started", 0, false);
	// Makes the first process_signals call look for router advertisements without waiting for a
	// SIGIO.
	signal_io = 1;
	while (!signal_terminate) {
		client_cycle();
	}
	script_call("stopped", 0, true);
	return 0;
}
