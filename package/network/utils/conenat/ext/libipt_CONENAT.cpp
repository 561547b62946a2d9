// The iptables extension of the target CONENAT (full-cone NAT, IPv4):
// parses, prints and saves its options and writes the kernel module's
// range record (a count of 1 and one IPv4 range, 20 bytes).

// xtables.h (with the C library's net/if.h) before the kernel's headers,
// which then leave out what the C library defines.
#include <xtables.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <linux/netfilter/nf_nat.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <netinet/in.h>
#include <string>

#include "xtables_ext.h"

namespace {

// These ids link conenat_opts to conenat_parse: the id of the matched table entry comes back as
// cb->entry->id and selects the case there.
enum : unsigned int {
	O_TO_SRC = 0,
	O_TO_PORTS,
	O_RANDOM,
	O_RANDOM_FULLY,
};

void conenat_help()
{
	std::printf("CONENAT target options:\n"
		    " --to-source [<ipaddr>[-<ipaddr>]]\n"
		    "\t\t\t\tAddress to map source to.\n"
		    " --to-ports <port>[-<port>]\n"
		    "\t\t\t\tPort (range) to map to.\n"
		    " --random\n"
		    "\t\t\t\tRandomize source port.\n"
		    " --random-fully\n"
		    "\t\t\t\tFully randomize source port.\n");
}

// Addresses and ports are taken as plain strings because the ranges are split and checked here, by
// parse_to_source and parse_to_ports. The closing entry ends the table and must stay last.
const xt_option_entry conenat_opts[] = {
	xtables_ext::option("to-source", XTTYPE_STRING, O_TO_SRC),
	xtables_ext::option("to-ports", XTTYPE_STRING, O_TO_PORTS),
	xtables_ext::option("random", XTTYPE_NONE, O_RANDOM),
	xtables_ext::option("random-fully", XTTYPE_NONE, O_RANDOM_FULLY),
	xtables_ext::option_end(),
};

const nf_nat_ipv4_multi_range_compat *range_of(const xt_entry_target *t)
{
	return reinterpret_cast<const nf_nat_ipv4_multi_range_compat *>(t->data);
}

// The kernel side reads range[0] only, so the count is fixed at 1 even for a rule without options.
// The option parsers then add their flags to that one range.
void conenat_init(xt_entry_target *t)
{
	reinterpret_cast<nf_nat_ipv4_multi_range_compat *>(t->data)->rangesize = 1;
}

// Returns the address by value, because the library hands out a pointer to its own static storage,
// which parsing the second end of a range would overwrite. xtables_error does not return, so the
// dereference is reached only with a valid pointer.
in_addr parse_address(const std::string &text)
{
	const in_addr *a = xtables_numeric_to_ipaddr(text.c_str());
	if (a == nullptr)
		xtables_error(PARAMETER_PROBLEM, "Bad IP address \"%s\"", text.c_str());
	return *a;
}

// "<ipaddr>" or "<ipaddr>-<ipaddr>"; a single address is both ends.
void parse_to_source(const char *arg, nf_nat_ipv4_range &r)
{
	const std::string text(arg);
	const std::size_t dash = text.find('-');
	// Without a dash, find gives npos and substr(0, npos) is the whole text.
	const in_addr lo = parse_address(text.substr(0, dash));
	const in_addr hi = dash == std::string::npos ? lo : parse_address(text.substr(dash + 1));
	// Compared in host order, since the raw network-order words would sort wrongly on a
	// little-endian machine. The record itself keeps network order.
	if (ntohl(lo.s_addr) > ntohl(hi.s_addr))
		xtables_error(PARAMETER_PROBLEM, "Bad IP address range \"%s\"", arg);
	r.flags |= NF_NAT_RANGE_MAP_IPS;
	r.min_ip = lo.s_addr;
	r.max_ip = hi.s_addr;
}

// "<port>" or "<port>-<port>" (numbers or service names).
void parse_to_ports(const char *arg, nf_nat_ipv4_range &r)
{
	const std::string text(arg);
	const std::size_t dash = text.find('-');
	const int lo = xtables_parse_port(text.substr(0, dash).c_str(), nullptr);
	const int hi = dash == std::string::npos ? lo : xtables_parse_port(text.substr(dash + 1).c_str(), nullptr);
	// "5000" gives 5000 for both ends, "5000-5010" is kept as it is, and "5010-5000" ends with the
	// error.
	if (lo > hi)
		xtables_error(PARAMETER_PROBLEM, "Port range \"%s\" is invalid", arg);
	r.flags |= NF_NAT_RANGE_PROTO_SPECIFIED;
	r.min.all = htons(static_cast<std::uint16_t>(lo));
	r.max.all = htons(static_cast<std::uint16_t>(hi));
}

// Tells whether the rule is limited to one protocol that has ports. An inverted match such as "!
// -p tcp" covers everything else, so it does not count, and neither does a rule that names no
// protocol.
bool names_port_protocol(const ipt_entry *entry)
{
	if ((entry->ip.invflags & IPT_INV_PROTO) != 0)
		return false;
	switch (entry->ip.proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_SCTP:
	case IPPROTO_DCCP:
		return true;
	default:
		return false;
	}
}

// Called once for each option given, so the flags are ORed into the record and options add up in
// whatever order they come.
void conenat_parse(xt_option_call *cb)
{
	const auto *entry = static_cast<const ipt_entry *>(cb->xt_entry);
	nf_nat_ipv4_range &r = static_cast<nf_nat_ipv4_multi_range_compat *>(cb->data)->range[0];

	// Lets the library check the option against its table entry, for instance for a missing
	// argument, before cb->arg is used.
	xtables_option_parse(cb);
	switch (cb->entry->id) {
	case O_TO_SRC:
		parse_to_source(cb->arg, r);
		break;
	case O_TO_PORTS:
		if (!names_port_protocol(entry))
			xtables_error(PARAMETER_PROBLEM, "Need TCP, UDP, SCTP or DCCP with port specification");
		parse_to_ports(cb->arg, r);
		break;
	case O_RANDOM:
		r.flags |= NF_NAT_RANGE_PROTO_RANDOM;
		break;
	case O_RANDOM_FULLY:
		r.flags |= NF_NAT_RANGE_PROTO_RANDOM_FULLY;
		break;
	default:
		break;
	}
}

// Listing and saving differ only in their words.
struct conenat_words {
	const char *to_source;
	const char *to_ports;
	const char *random;
	const char *random_fully;
};

// Prints only the parts whose flag is set, so a rule without options prints nothing. A range with
// equal ends shrinks to one value: 5000 to 5000 is shown as "5000".
void conenat_show(const xt_entry_target *target, const conenat_words &w)
{
	const nf_nat_ipv4_range &r = range_of(target)->range[0];

	if ((r.flags & NF_NAT_RANGE_MAP_IPS) != 0) {
		in_addr a{};
		a.s_addr = r.min_ip;
		std::printf("%s%s", w.to_source, xtables_ipaddr_to_numeric(&a));
		if (r.max_ip != r.min_ip) {
			a.s_addr = r.max_ip;
			// Needs a printf of its own: xtables_ipaddr_to_numeric returns a static buffer, so two
			// calls in one printf would show the same address twice.
			std::printf("-%s", xtables_ipaddr_to_numeric(&a));
		}
	}
	if ((r.flags & NF_NAT_RANGE_PROTO_SPECIFIED) != 0) {
		std::printf("%s%hu", w.to_ports, ntohs(r.min.all));
		if (r.max.all != r.min.all)
			std::printf("-%hu", ntohs(r.max.all));
	}
	if ((r.flags & NF_NAT_RANGE_PROTO_RANDOM) != 0)
		std::printf("%s", w.random);
	if ((r.flags & NF_NAT_RANGE_PROTO_RANDOM_FULLY) != 0)
		std::printf("%s", w.random_fully);
}

void conenat_print(const void * /*ip*/, const xt_entry_target *target, int /*numeric*/)
{
	conenat_show(target, {" to:", " masq ports: ", " random", " random-fully"});
}

void conenat_save(const void * /*ip*/, const xt_entry_target *target)
{
	// These words must match the names in conenat_opts, because iptables-restore parses the saved
	// text again. Each starts with a space to separate it from what was printed before.
	conenat_show(target, {" --to-source ", " --to-ports ", " --random", " --random-fully"});
}

xtables_target conenat_target()
{
	// The size given here must equal the targetsize of the kernel module, which uses the same
	// structure.
	xtables_target t = xtables_ext::target("CONENAT", NFPROTO_IPV4, sizeof(nf_nat_ipv4_multi_range_compat));
	t.help = conenat_help;
	t.init = conenat_init;
	t.print = conenat_print;
	t.save = conenat_save;
	t.x6_parse = conenat_parse;
	t.x6_options = conenat_opts;
	return t;
}

// iptables loads the extension by file name and registers it here.
__attribute__((constructor)) void conenat_register()
{
	// built here, not as a global: constructors run before C++ initialisers may
	static xtables_target reg = conenat_target();
	// The library keeps this pointer after the call, so the structure has to be static.
	xtables_register_target(&reg);
}

} // namespace
