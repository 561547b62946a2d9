// swctl: lists the kernel's switches and reads and writes their global,
// port and VLAN attributes over the generic-netlink family "switch".
//
//   swctl list
//   swctl dev SWITCH help
//   swctl dev SWITCH show
//   swctl dev SWITCH [port N | vlan N] get ATTR
//   swctl dev SWITCH [port N | vlan N] set ATTR [VALUE...]
//
// SWITCH is a device name ("switch0") or an alias ("eth0"). Values: an
// integer; a string; a port list "0 1t 2" (t: tagged member); a link
// "autoneg", or "speed 10|100|1000 [full|half]". Errors the kernel returns
// are printed as their system error text; the exit status is 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>

#include "swctl-uapi.h"

namespace {

// These deleters tie each libnl handle to a unique_ptr, so that the many early error returns below
// release sockets, messages and callback sets.
struct sock_deleter {
	void operator()(nl_sock *s) const { nl_socket_free(s); }
};
struct msg_deleter {
	void operator()(nl_msg *m) const { nlmsg_free(m); }
};
struct cb_deleter {
	void operator()(nl_cb *c) const { nl_cb_put(c); }
};
using sock_ptr = std::unique_ptr<nl_sock, sock_deleter>;
using msg_ptr = std::unique_ptr<nl_msg, msg_deleter>;
using cb_ptr = std::unique_ptr<nl_cb, cb_deleter>;

// One attribute as the kernel describes it. The user gives the name, requests carry the id, and
// type decides how format_value() prints a value and fill_value() encodes one.
struct attr_desc {
	std::uint32_t id = 0;
	std::uint32_t type = 0;
	std::string name;
	std::string description;
};

struct port_map_entry {
	std::string segment;
	// Empty when the kernel sent no virtual port, which differs from port 0.
	std::optional<std::uint32_t> virt;
};

struct switch_desc {
	std::uint32_t id = 0;
	std::string devname, alias, chip;
	std::uint32_t ports = 0, vlans = 0, cpu_port = 0;
	std::vector<port_map_entry> portmap;
};

struct port_entry {
	std::uint32_t port = 0;
	bool tagged = false;
};

// Each flag stays false unless the kernel sent the matching attribute; speed 0 means that none was
// reported.
struct link_value {
	bool up = false, full_duplex = false, autoneg = false, tx_pause = false, rx_pause = false;
	bool eee100 = false, eee1000 = false;
	std::uint32_t speed = 0;
};

// One value as the kernel returned it.
struct value {
	// The optionals keep "not sent" apart from zero or empty text. Which member counts is decided
	// by the attribute's type and not by this struct.
	std::optional<std::uint32_t> integer;
	std::optional<std::string> text;
	std::vector<port_entry> ports;
	bool has_ports = false;
	std::optional<link_value> link;
};

// The numeric values index the command tables, the attribute lists and the titles in help(), so a
// change of order has to be made in all of them.
enum class scope { global, port, vlan };

// Talks to the kernel's switch family over one socket. open() has to succeed first, because every
// request carries the family id it resolves. The public calls return 0 or a positive errno value
// and append to or fill the caller's object. dump(), list(), get() and set() go through
// exchange(), one request at a time, while get_many() has its own batched path.
class switch_client {
      public:
	// Connects and resolves the family; errno-style code on failure.
	int open()
	{
		sock_.reset(nl_socket_alloc());
		if (!sock_ || genl_connect(sock_.get()) < 0)
			return ECONNREFUSED;
		// The kernel hands out generic-netlink family ids at run time, so the name has to be
		// resolved on each run.
		family_ = genl_ctrl_resolve(sock_.get(), SWCTL_GENL_NAME);
		if (family_ < 0)
			return ENOENT;
		// get_many() lets the replies of a whole batch queue up here before it reads them.
		nl_socket_set_buffer_size(sock_.get(), 256 * 1024, 0);
		return 0;
	}

	int dump(std::vector<switch_desc> &out)
	{
		// A dump answers with one message per switch and a closing "done" message, which
		// exchange() waits for.
		msg_ptr msg = request(CMD_SWITCH_DUMP, NLM_F_DUMP);
		if (!msg)
			return ENOMEM;
		return exchange(msg.get(), [&](nlattr **tb) { out.push_back(parse_switch(tb)); });
	}

	// Appends one entry per attribute of the given scope. An attribute field that the reply lacks
	// keeps its default.
	int list(std::uint32_t sw, scope s, std::vector<attr_desc> &out)
	{
		// In the order of enum scope, like the tables in the functions below.
		static constexpr std::uint8_t cmds[] = {CMD_LIST_GLOBAL_ATTRS, CMD_LIST_PORT_ATTRS,
							CMD_LIST_VLAN_ATTRS};
		msg_ptr msg = request(cmds[static_cast<int>(s)], 0);
		if (!msg || nla_put_u32(msg.get(), A_SWITCH_ID, sw) < 0)
			return ENOMEM;
		return exchange(msg.get(), [&](nlattr **tb) {
			attr_desc d;
			if (tb[A_ATTR_ID])
				d.id = nla_get_u32(tb[A_ATTR_ID]);
			if (tb[A_ATTR_TYPE])
				d.type = nla_get_u32(tb[A_ATTR_TYPE]);
			if (tb[A_ATTR_NAME])
				d.name = nla_get_string(tb[A_ATTR_NAME]);
			if (tb[A_ATTR_DESCRIPTION])
				d.description = nla_get_string(tb[A_ATTR_DESCRIPTION]);
			out.push_back(std::move(d));
		});
	}

	int get(std::uint32_t sw, scope s, std::uint32_t index, std::uint32_t attr, value &out)
	{
		static constexpr std::uint8_t cmds[] = {CMD_GET_GLOBAL_VALUE, CMD_GET_PORT_VALUE, CMD_GET_VLAN_VALUE};
		msg_ptr msg = addressed(cmds[static_cast<int>(s)], sw, s, index, attr);
		if (!msg)
			return ENOMEM;
		return exchange(msg.get(), [&](nlattr **tb) { parse_value(tb, out); });
	}

	// The caller fills in s, index and attr; get_many() fills in v and error.
	struct get_request {
		scope s = scope::global;
		std::uint32_t index = 0;
		std::uint32_t attr = 0;
		value v;
		int error = EIO; // until its acknowledgement arrives
	};

	// Many gets at once: the requests go out in batches of one send each
	// and the answers are matched by sequence number, which saves the round
	// trips of one exchange per value.
	int get_many(std::uint32_t sw, std::vector<get_request> &reqs)
	{
		static constexpr std::uint8_t cmds[] = {CMD_GET_GLOBAL_VALUE, CMD_GET_PORT_VALUE, CMD_GET_VLAN_VALUE};
		// small enough that the replies and acknowledgements fit the receive buffer
		constexpr std::size_t batch = 48;
		// 100 requests go out as batches of 48, 48 and 4. Each batch is answered completely before
		// the next is sent.
		for (std::size_t first = 0; first < reqs.size(); first += batch) {
			std::size_t n = std::min(batch, reqs.size() - first);
			std::vector<std::uint8_t> buf;
			std::uint32_t seq0 = 0;
			for (std::size_t i = 0; i < n; i++) {
				get_request &r = reqs[first + i];
				msg_ptr msg = addressed(cmds[static_cast<int>(r.s)], sw, r.s, r.index, r.attr);
				if (!msg)
					return ENOMEM;
				// Assigns the port, the next sequence number and the acknowledgement flag. It has
				// to come before the copy below, because the bytes are sent as they stand.
				nl_complete_msg(sock_.get(), msg.get());
				nlmsghdr *h = nlmsg_hdr(msg.get());
				// The numbers rise by one per message, so the first is enough to map a reply back
				// to its request.
				if (i == 0)
					seq0 = h->nlmsg_seq;
				const auto *bytes = reinterpret_cast<const std::uint8_t *>(h);
				// Netlink expects each header on a 4-byte boundary, so the padding is copied too:
				// a length of 41 takes up 44 bytes.
				buf.insert(buf.end(), bytes, bytes + NLMSG_ALIGN(h->nlmsg_len));
			}
			// Points straight into reqs, so the vector must not grow while answers are being read.
			batch_state st{reqs.data() + first, n, seq0, 0};
			cb_ptr cb(nl_cb_alloc(NL_CB_DEFAULT));
			if (!cb)
				return ENOMEM;
			nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_batch_valid, &st);
			nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, on_batch_ack, &st);
			// libnl expects replies to follow one request at a time; with a whole batch
			// outstanding its own sequence check would reject them. batch_request() does the
			// matching instead.
			nl_cb_set(
				cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, [](nl_msg *, void *) -> int { return NL_OK; },
				nullptr);
			nl_cb_err(cb.get(), NL_CB_CUSTOM, on_batch_error, &st);
			if (::send(nl_socket_get_fd(sock_.get()), buf.data(), buf.size(), 0) !=
			    static_cast<ssize_t>(buf.size()))
				return EIO;
			// One call may handle several answers, so the loop counts finished requests and not
			// calls. A receive error no longer matters once all of them are finished.
			while (st.done < n) {
				if (nl_recvmsgs(sock_.get(), cb.get()) < 0 && st.done < n)
					return EIO;
			}
		}
		return 0;
	}

	// Sets one attribute; `fill` adds the value attributes to the request.
	template <typename F>
	int set(std::uint32_t sw, scope s, std::uint32_t index, std::uint32_t attr, F fill)
	{
		static constexpr std::uint8_t cmds[] = {CMD_SET_GLOBAL_VALUE, CMD_SET_PORT_VALUE, CMD_SET_VLAN_VALUE};
		msg_ptr msg = addressed(cmds[static_cast<int>(s)], sw, s, index, attr);
		// A negative result from fill means that the message had no room left.
		if (!msg || fill(msg.get()) < 0)
			return ENOMEM;
		return exchange(msg.get(), [](nlattr **) {});
	}

      private:
	// Starts a message with the generic-netlink header. Port and sequence number stay on "auto"
	// until the message is completed for sending. Null if either step fails.
	msg_ptr request(std::uint8_t cmd, int flags)
	{
		msg_ptr msg(nlmsg_alloc());
		if (msg &&
		    !genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, flags, cmd, SWCTL_GENL_VERSION))
			msg.reset();
		return msg;
	}

	// Adds the switch and attribute ids, and the index just for ports and VLANs; for the global
	// scope index is ignored.
	msg_ptr addressed(std::uint8_t cmd, std::uint32_t sw, scope s, std::uint32_t index, std::uint32_t attr)
	{
		msg_ptr msg = request(cmd, 0);
		if (!msg || nla_put_u32(msg.get(), A_SWITCH_ID, sw) < 0 ||
		    nla_put_u32(msg.get(), A_ATTR_ID, attr) < 0 ||
		    (s == scope::port && nla_put_u32(msg.get(), A_PORT_INDEX, index) < 0) ||
		    (s == scope::vlan && nla_put_u32(msg.get(), A_VLAN_INDEX, index) < 0))
			msg.reset();
		return msg;
	}

	// State shared with the callbacks of one exchange. libnl takes plain function pointers, so the
	// handler is stored as an untyped pointer plus a function that knows its type.
	struct exchange_state {
		int error = 0;
		bool done = false;
		void (*call)(void *, nlattr **) = nullptr;
		void *fn = nullptr;
	};

	template <typename F>
	int exchange(nl_msg *msg, F &&on_message)
	{
		exchange_state st;
		// Storing the address is enough, because the handler is called before this function
		// returns.
		st.fn = &on_message;
		st.call = [](void *fn, nlattr **tb) { (*static_cast<F *>(fn))(tb); };

		cb_ptr cb(nl_cb_alloc(NL_CB_DEFAULT));
		if (!cb)
			return ENOMEM;
		nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &st);
		// A dump ends with FINISH and other requests with an ACK, so both lead to on_done().
		nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_done, &st);
		nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, on_done, &st);
		nl_cb_err(cb.get(), NL_CB_CUSTOM, on_error, &st);
		// Also asks for an acknowledgement, without which the loop below would not learn that a
		// set has succeeded.
		if (nl_send_auto(sock_.get(), msg) < 0)
			return EIO;
		while (!st.done) {
			int r = nl_recvmsgs(sock_.get(), cb.get());
			// A receive error counts just while the answer is incomplete.
			if (r < 0 && !st.done)
				return st.error ? st.error : EIO;
		}
		return st.error;
	}

	static int on_valid(nl_msg *msg, void *arg)
	{
		auto *st = static_cast<exchange_state *>(arg);
		// Attribute numbers serve as indices, so the array needs one slot more than the highest
		// number. Absent attributes are null after parsing.
		nlattr *tb[SWCTL_ATTR_MAX + 1];
		if (genlmsg_parse(nlmsg_hdr(msg), 0, tb, SWCTL_ATTR_MAX, nullptr) < 0)
			return NL_SKIP;
		st->call(st->fn, tb);
		return NL_OK;
	}

	static int on_done(nl_msg *, void *arg)
	{
		static_cast<exchange_state *>(arg)->done = true;
		return NL_STOP;
	}

	static int on_error(sockaddr_nl *, nlmsgerr *err, void *arg)
	{
		auto *st = static_cast<exchange_state *>(arg);
		// The kernel sends a negated errno; it is turned positive here so that strerror() can use
		// it.
		st->error = -err->error;
		st->done = true;
		return NL_STOP;
	}

	struct batch_state {
		get_request *reqs;
		std::size_t n;
		std::uint32_t seq0;
		std::size_t done;
	};

	// Finds the request that an answer belongs to. With seq0 = 100 and n = 48, sequence 103 gives
	// entry 3, while 99 wraps round to a huge unsigned number and gives null, so stray messages
	// are ignored.
	static get_request *batch_request(batch_state *st, const nlmsghdr *h)
	{
		std::uint32_t i = h->nlmsg_seq - st->seq0;
		return i < st->n ? &st->reqs[i] : nullptr;
	}

	// Stores the value but does not count the request as finished; its acknowledgement or error
	// does that.
	static int on_batch_valid(nl_msg *msg, void *arg)
	{
		auto *st = static_cast<batch_state *>(arg);
		nlattr *tb[SWCTL_ATTR_MAX + 1];
		get_request *r = batch_request(st, nlmsg_hdr(msg));
		if (r && genlmsg_parse(nlmsg_hdr(msg), 0, tb, SWCTL_ATTR_MAX, nullptr) == 0)
			parse_value(tb, r->v);
		return NL_OK;
	}

	static int on_batch_ack(nl_msg *msg, void *arg)
	{
		auto *st = static_cast<batch_state *>(arg);
		if (get_request *r = batch_request(st, nlmsg_hdr(msg))) {
			// Replaces the initial EIO, so a request counts as good just after the kernel has
			// confirmed it.
			r->error = 0;
			st->done++;
		}
		return NL_OK;
	}

	static int on_batch_error(sockaddr_nl *, nlmsgerr *err, void *arg)
	{
		auto *st = static_cast<batch_state *>(arg);
		// The error message quotes the header of the failed request, and the sequence number is
		// taken from there. NL_OK keeps the reading going for the rest of the batch, where
		// on_error() would stop it.
		if (get_request *r = batch_request(st, &err->msg)) {
			r->error = -err->error;
			st->done++;
		}
		return NL_OK;
	}

	static switch_desc parse_switch(nlattr **tb)
	{
		switch_desc d;
		auto u32 = [&](int a) { return tb[a] ? nla_get_u32(tb[a]) : 0U; };
		// Copied into a string, because the attribute points into a message that is freed after
		// the callback.
		auto str = [&](int a) { return tb[a] ? std::string(nla_get_string(tb[a])) : std::string(); };
		d.id = u32(A_SWITCH_ID);
		d.devname = str(A_DEVICE_NAME);
		d.alias = str(A_ALIAS);
		d.chip = str(A_CHIP_NAME);
		d.vlans = u32(A_VLAN_COUNT);
		d.ports = u32(A_PORTS);
		d.cpu_port = u32(A_CPU_PORT);
		if (tb[A_PORT_MAP]) {
			nlattr *entry;
			int rem;
			nla_for_each_nested(entry, tb[A_PORT_MAP], rem)
			{
				nlattr *pm[PM_LAST];
				port_map_entry e;
				if (nla_parse_nested(pm, SWCTL_PORTMAP_ATTR_MAX, entry, nullptr) == 0) {
					if (pm[PM_SEGMENT])
						e.segment = nla_get_string(pm[PM_SEGMENT]);
					if (pm[PM_VIRTUAL_PORT])
						e.virt = nla_get_u32(pm[PM_VIRTUAL_PORT]);
				}
				// Pushed even when the entry did not parse, because help() uses the position in
				// this vector as the port number.
				d.portmap.push_back(std::move(e));
			}
		}
		return d;
	}

	// Fills in just the members whose attribute is present, and appends to ports.
	static void parse_value(nlattr **tb, value &out)
	{
		if (tb[A_VALUE_INT])
			out.integer = nla_get_u32(tb[A_VALUE_INT]);
		if (tb[A_VALUE_STRING])
			out.text = nla_get_string(tb[A_VALUE_STRING]);
		if (tb[A_VALUE_PORTS]) {
			out.has_ports = true;
			nlattr *entry;
			int rem;
			nla_for_each_nested(entry, tb[A_VALUE_PORTS], rem)
			{
				nlattr *pe[PE_LAST];
				// Entries of another kind, malformed ones and those without a port number are
				// passed over.
				if (nla_type(entry) != A_PORT_ENTRY ||
				    nla_parse_nested(pe, SWCTL_PORT_ATTR_MAX, entry, nullptr) < 0 || !pe[PE_NUMBER])
					continue;
				// PE_TAGGED is a flag attribute: its presence is the value.
				out.ports.push_back({nla_get_u32(pe[PE_NUMBER]), pe[PE_TAGGED] != nullptr});
			}
		}
		if (tb[A_VALUE_LINK]) {
			nlattr *lk[LK_LAST + 1];
			link_value l;
			if (nla_parse_nested(lk, SWCTL_LINK_ATTR_MAX, tb[A_VALUE_LINK], nullptr) == 0) {
				// Flags again: a non-null pointer means that the attribute was sent and converts
				// to true.
				l.up = lk[LK_UP];
				l.full_duplex = lk[LK_FULL_DUPLEX];
				l.autoneg = lk[LK_AUTONEG];
				l.tx_pause = lk[LK_TX_PAUSE];
				l.rx_pause = lk[LK_RX_PAUSE];
				l.eee100 = lk[LK_EEE_100];
				l.eee1000 = lk[LK_EEE_1000];
				if (lk[LK_SPEED])
					l.speed = nla_get_u32(lk[LK_SPEED]);
			}
			out.link = l;
		}
	}

	sock_ptr sock_;
	int family_ = -1;
};

const char *type_name(std::uint32_t type)
{
	switch (type) {
	case SWCTL_TYPE_INT:
		return "int";
	case SWCTL_TYPE_STRING:
		return "string";
	case SWCTL_TYPE_PORTS:
		return "ports";
	case SWCTL_TYPE_LINK:
		return "link";
	case SWCTL_TYPE_NOVAL:
		return "none";
	default:
		return "unknown";
	}
}

// The type from list() picks the member to print. A value the kernel did not send gives empty
// text, and a tagged port gets a trailing t.
std::string format_value(std::uint32_t type, const value &v)
{
	switch (type) {
	case SWCTL_TYPE_INT:
		return v.integer ? std::to_string(*v.integer) : std::string();
	case SWCTL_TYPE_STRING:
		return v.text.value_or("");
	case SWCTL_TYPE_PORTS: {
		std::string s;
		for (const auto &p : v.ports) {
			if (!s.empty())
				s += ' ';
			s += std::to_string(p.port);
			if (p.tagged)
				s += 't';
		}
		return s;
	}
	case SWCTL_TYPE_LINK: {
		if (!v.link)
			return "";
		const link_value &l = *v.link;
		// Speed, duplex and the other details are left out for a link that is down.
		if (!l.up)
			return "down";
		std::string s = "up speed " + (l.speed ? std::to_string(l.speed) : std::string("unknown"));
		s += l.full_duplex ? " full" : " half";
		if (l.autoneg)
			s += " autoneg";
		if (l.tx_pause)
			s += " txpause";
		if (l.rx_pause)
			s += " rxpause";
		if (l.eee100)
			s += " eee100";
		if (l.eee1000)
			s += " eee1000";
		return s;
	}
	default:
		return "";
	}
}

void print_switch(const switch_desc &d)
{
	std::printf("%s: alias %s, chip \"%s\", %u ports (CPU port %u), %u VLANs\n", d.devname.c_str(), d.alias.c_str(),
		    d.chip.c_str(), d.ports, d.cpu_port, d.vlans);
}

// Takes a positive errno value and returns the exit status, so callers can write "return
// fail(...)". The precision argument is needed because a string_view need not end in a null byte.
int fail(std::string_view what, int err)
{
	std::fprintf(stderr, "swctl: %.*s: %s\n", static_cast<int>(what.size()), what.data(), std::strerror(err));
	return 1;
}

// Exit status 2 keeps wrong usage apart from a failed request, which gives 1.
int usage()
{
	std::fputs("usage: swctl list\n"
		   "       swctl dev SWITCH help|show\n"
		   "       swctl dev SWITCH [port N | vlan N] get ATTR\n"
		   "       swctl dev SWITCH [port N | vlan N] set ATTR [VALUE...]\n",
		   stderr);
	return 2;
}

// Accepts decimal digits alone. Ten digits at most keep the sum well inside 64 bits, after which
// the range check decides: 4294967295 passes and 4294967296 does not. out is written on success
// only.
bool parse_number(std::string_view s, std::uint32_t &out)
{
	if (s.empty() || s.size() > 10)
		return false;
	std::uint64_t v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<std::uint64_t>(c - '0');
	}
	if (v > 0xffffffffULL)
		return false;
	out = static_cast<std::uint32_t>(v);
	return true;
}

// The request values of a set, from the words after the attribute name.
int fill_value(nl_msg *msg, std::uint32_t type, const std::vector<std::string> &words, bool &bad)
{
	// Two kinds of failure are kept apart: a negative result means no room in the message, while
	// bad means that the words do not suit the type. After bad the message may hold an unfinished
	// nest and must be thrown away.
	bad = false;
	switch (type) {
	case SWCTL_TYPE_NOVAL:
		return 0;
	case SWCTL_TYPE_INT: {
		std::uint32_t v = 0;
		if (words.size() != 1 || !parse_number(words[0], v)) {
			bad = true;
			return 0;
		}
		return nla_put_u32(msg, A_VALUE_INT, v);
	}
	case SWCTL_TYPE_STRING: {
		// The shell has split the text into words, so they are joined again with single blanks.
		std::string s;
		for (const auto &w : words)
			s += (s.empty() ? "" : " ") + w;
		return nla_put_string(msg, A_VALUE_STRING, s.c_str());
	}
	case SWCTL_TYPE_PORTS: {
		// nla_nest_end() fills in the length of the nest, so each start needs its end once the
		// entries are in. With no words an empty list is sent.
		nlattr *list = nla_nest_start(msg, A_VALUE_PORTS);
		if (!list)
			return -1;
		for (const auto &w : words) {
			std::string_view s = w;
			bool tagged = false;
			// "1t" is port 1 tagged; "2u" and "2" are both port 2 untagged. A lone "t" leaves
			// nothing to parse and is rejected below.
			if (!s.empty() && (s.back() == 't' || s.back() == 'u')) {
				tagged = s.back() == 't';
				s.remove_suffix(1);
			}
			std::uint32_t port = 0;
			if (!parse_number(s, port)) {
				bad = true;
				return 0;
			}
			nlattr *entry = nla_nest_start(msg, A_PORT_ENTRY);
			if (!entry || nla_put_u32(msg, PE_NUMBER, port) < 0 ||
			    (tagged && nla_put_flag(msg, PE_TAGGED) < 0))
				return -1;
			nla_nest_end(msg, entry);
		}
		nla_nest_end(msg, list);
		return 0;
	}
	case SWCTL_TYPE_LINK: {
		nlattr *link = nla_nest_start(msg, A_VALUE_LINK);
		if (!link)
			return -1;
		bool have_speed = false;
		for (std::size_t i = 0; i < words.size(); i++) {
			const std::string &w = words[i];
			std::uint32_t speed = 0;
			if (w == "autoneg") {
				if (nla_put_flag(msg, LK_AUTONEG) < 0)
					return -1;
			} else if (w == "full") {
				if (nla_put_flag(msg, LK_FULL_DUPLEX) < 0)
					return -1;
			} else if (w == "half") {
			} else if (w == "speed" && i + 1 < words.size() && parse_number(words[i + 1], speed)) {
				if (nla_put_u32(msg, LK_SPEED, speed) < 0)
					return -1;
				have_speed = true;
				i++;
			} else {
				bad = true;
				return 0;
			}
		}
		// an autonegotiated link carries no speed of its own
		if (!have_speed && nla_put_u32(msg, LK_SPEED, 0) < 0)
			return -1;
		nla_nest_end(msg, link);
		return 0;
	}
	default:
		bad = true;
		return 0;
	}
}

// Returns a pointer into attrs, valid as long as the vector lives and is not changed.
const attr_desc *find_attr(const std::vector<attr_desc> &attrs, std::string_view name)
{
	for (const auto &a : attrs)
		if (a.name == name)
			return &a;
	return nullptr;
}

// Works in two passes: all values are requested at once, then printed from the results. Nothing is
// printed until the requests are through, so a failed transfer leaves just the error message.
int show(switch_client &c, const switch_desc &d)
{
	static constexpr scope scopes[] = {scope::global, scope::port, scope::vlan};
	std::vector<attr_desc> lists[3];
	for (scope s : scopes) {
		if (int err = c.list(d.id, s, lists[static_cast<int>(s)]))
			return fail(d.devname, err);
	}
	// every value of every list, asked for at once
	std::vector<switch_client::get_request> reqs;
	// Attributes without a value cannot be read, so none is requested. print_block() has to skip
	// the same ones.
	auto want = [&](scope s, std::uint32_t index) {
		for (const auto &a : lists[static_cast<int>(s)]) {
			if (a.type == SWCTL_TYPE_NOVAL)
				continue;
			switch_client::get_request r;
			r.s = s;
			r.index = index;
			r.attr = a.id;
			reqs.push_back(std::move(r));
		}
	};
	want(scope::global, 0);
	for (std::uint32_t p = 0; p < d.ports; p++)
		want(scope::port, p);
	for (std::uint32_t v = 0; v < d.vlans; v++)
		want(scope::vlan, v);
	if (int err = c.get_many(d.id, reqs))
		return fail(d.devname, err);

	print_switch(d);
	// Position in reqs, advanced across all blocks. Printing has to visit scopes, indices and
	// attributes in exactly the order want() queued them, or values would appear under the wrong
	// names.
	std::size_t next = 0;
	auto print_block = [&](scope s, const std::string &title) {
		std::string block;
		bool any = false, unused = false;
		for (const auto &a : lists[static_cast<int>(s)]) {
			if (a.type == SWCTL_TYPE_NOVAL)
				continue;
			// Moves on before the error check, so a refused attribute still uses up its slot.
			const switch_client::get_request &r = reqs[next++];
			if (r.error)
				continue;
			// a VLAN without members is not in use: it is left out
			if (s == scope::vlan && a.name == "ports" && r.v.ports.empty())
				unused = true;
			block += "\t" + a.name + ": " + format_value(a.type, r.v) + "\n";
			any = true;
		}
		if (any && !unused)
			std::printf("%s:\n%s", title.c_str(), block.c_str());
	};
	print_block(scope::global, "global");
	for (std::uint32_t p = 0; p < d.ports; p++)
		print_block(scope::port, "port " + std::to_string(p));
	for (std::uint32_t v = 0; v < d.vlans; v++)
		print_block(scope::vlan, "vlan " + std::to_string(v));
	return 0;
}

int help(switch_client &c, const switch_desc &d)
{
	std::vector<attr_desc> lists[3];
	for (scope s : {scope::global, scope::port, scope::vlan}) {
		if (int err = c.list(d.id, s, lists[static_cast<int>(s)]))
			return fail(d.devname, err);
	}
	print_switch(d);
	for (std::uint32_t p = 0; p < d.portmap.size(); p++) {
		const auto &e = d.portmap[p];
		// Ports for which the map gives neither a segment nor a virtual port are not listed.
		if (!e.segment.empty() || e.virt)
			std::printf("port %u: segment \"%s\", virtual port %u\n", p, e.segment.c_str(),
				    e.virt.value_or(0));
	}
	static constexpr const char *titles[] = {"global", "port", "vlan"};
	for (scope s : {scope::global, scope::port, scope::vlan}) {
		std::printf("%s attributes:\n", titles[static_cast<int>(s)]);
		for (const auto &a : lists[static_cast<int>(s)])
			std::printf("\t%s (%s)%s%s\n", a.name.c_str(), type_name(a.type),
				    a.description.empty() ? "" : ": ", a.description.c_str());
	}
	return 0;
}

} // namespace

// Connects and reads the switch list before looking at most of the arguments, then resolves the
// switch, the optional port or VLAN, and the verb. Attributes are found by name through list(),
// because their ids and types come from the kernel.
int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	if (args.empty())
		return usage();

	switch_client c;
	if (int err = c.open())
		return fail("family \"switch\"", err);

	std::vector<switch_desc> switches;
	if (int err = c.dump(switches))
		return fail("switch list", err);

	if (args[0] == "list" && args.size() == 1) {
		for (const auto &d : switches)
			print_switch(d);
		return 0;
	}
	if (args[0] != "dev" || args.size() < 3)
		return usage();

	// An unknown name is sent as a switch id the kernel never gives out, so
	// that the answer is the kernel's own.
	switch_desc unknown;
	// Keeps what the user typed, so that error messages from show() and help() can name it.
	unknown.devname = args[1];
	const switch_desc *d = &unknown;
	for (const auto &s : switches)
		if (s.devname == args[1] || s.alias == args[1])
			d = &s;

	std::size_t i = 2;
	scope s = scope::global;
	std::uint32_t index = 0;
	// i is the position of the verb: 2 without a port or VLAN, 4 with one.
	if ((args[i] == "port" || args[i] == "vlan") && i + 1 < args.size()) {
		s = args[i] == "port" ? scope::port : scope::vlan;
		if (!parse_number(args[i + 1], index))
			return usage();
		i += 2;
	}
	if (i >= args.size())
		return usage();
	const std::string &verb = args[i];
	// help and show cover the whole switch, so neither takes a port, a VLAN or further words.
	if (s == scope::global && verb == "help" && i + 1 == args.size())
		return help(c, *d);
	if (s == scope::global && verb == "show" && i + 1 == args.size())
		return show(c, *d);
	if ((verb != "get" && verb != "set") || i + 1 >= args.size())
		return usage();
	const std::string &name = args[i + 1];

	std::vector<attr_desc> attrs;
	// Names are looked up within the chosen scope, so a port attribute is not found without "port
	// N".
	if (int err = c.list(d->id, s, attrs))
		return fail(args[1], err);
	const attr_desc *a = find_attr(attrs, name);
	if (!a)
		return fail(name, EINVAL);

	if (verb == "get") {
		if (i + 2 != args.size())
			return usage();
		value v;
		if (int err = c.get(d->id, s, index, a->id, v))
			return fail(name, err);
		std::printf("%s\n", format_value(a->type, v).c_str());
		return 0;
	}
	std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(i + 2), args.end());
	// the words are checked on a scratch message before anything is sent
	bool bad = false;
	msg_ptr scratch(nlmsg_alloc());
	if (!scratch || fill_value(scratch.get(), a->type, words, bad) < 0)
		return fail(name, ENOMEM);
	if (bad)
		return fail(name + " value", EINVAL);
	// Encodes the words a second time, now into the real request. They passed on the scratch
	// message, so bad stays false here.
	int err = c.set(d->id, s, index, a->id, [&](nl_msg *msg) { return fill_value(msg, a->type, words, bad); });
	if (err)
		return fail(name, err);
	return 0;
}
