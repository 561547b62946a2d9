/*
 * Takes DHCPv6 datagrams apart, puts relayed replies back together, and turns names, DUIDs and
 * codes into text. unwrap_relays peels the relay layers and records offsets on the way down;
 * wrap_relay_reply patches a copy of the same header bytes at those offsets, so both must agree on
 * the layout. A relay_chain and the collected options only point into the datagram, which must
 * outlive them, while keep_relay_path copies the bytes for use after it is gone.
 */
#include "dhcpv6_wire.h"

#include <libvane/reader.h>

namespace dhcpv6 {

const char *status_word(std::uint16_t code)
{
	switch (code) {
	case STATUS_OK:
		return "ok";
	case STATUS_NOADDRSAVAIL:
		return "no addresses available";
	case STATUS_NOBINDING:
		return "no binding";
	case STATUS_NOTONLINK:
		return "not on-link";
	case STATUS_NOPREFIXAVAIL:
		return "no prefix available";
	default:
		return "UNKNOWN";
	}
}

const char *msg_word(std::uint8_t type)
{
	switch (type) {
	case SOLICIT:
		return "SOLICIT";
	case REQUEST:
		return "REQUEST";
	case CONFIRM:
		return "CONFIRM";
	case RENEW:
		return "RENEW";
	case REBIND:
		return "REBIND";
	case RELEASE:
		return "RELEASE";
	case DECLINE:
		return "DECLINE";
	default:
		return "UNKNOWN";
	}
}

std::vector<option> options(std::span<const std::uint8_t> buf)
{
	std::vector<option> out;
	for_each_option(buf, [&](const option &o) {
		out.push_back(o);
		return true;
	});
	return out;
}

std::optional<relay_chain> unwrap_relays(std::span<const std::uint8_t> datagram)
{
	relay_chain chain;
	std::size_t base = 0; // offset of the current message within the datagram
	std::span<const std::uint8_t> msg = datagram;
	std::size_t trailer_from = datagram.size();

	while (!msg.empty() && msg[0] == RELAY_FORW) {
		if (chain.hdr_offsets.size() >= relay_depth_max || msg.size() < relay_header_len)
			return std::nullopt;
		std::optional<option> relay_msg;
		// Ends up just past the last whole option, so it falls short of relay_opts.size() when the
		// walk stopped early on a zero code or an overrunning length.
		std::size_t walked = 0;
		auto relay_opts = msg.subspan(relay_header_len);
		for_each_option(relay_opts, [&](const option &o) {
			walked = o.offset + 4 + o.data.size();
			if (o.code == OPT_RELAY_MSG && !relay_msg)
				relay_msg = o;
			return true;
		});
		// The relay options are echoed back: they must be whole options.
		if (!relay_msg || walked != relay_opts.size())
			return std::nullopt;
		chain.hdr_offsets.push_back(base);
		// With the outer header at 0 and an 8-byte option ahead of the relay message, opt_off is 0
		// + 34 + 8 = 42 and the inner message starts at 46, past the option's code and length.
		std::size_t opt_off = base + relay_header_len + relay_msg->offset;
		chain.relay_opt_offsets.push_back(opt_off);
		base = opt_off + 4;
		// Overwritten by each deeper layer, so the final trailer starts after the innermost
		// message and takes in the trailing options of the outer layers too.
		trailer_from = base + relay_msg->data.size();
		msg = relay_msg->data;
	}
	chain.headers = datagram.first(base);
	chain.msg = msg;
	chain.trailer = datagram.subspan(trailer_from);
	return chain;
}

relay_path keep_relay_path(const relay_chain &chain)
{
	relay_path p;
	p.headers.assign(chain.headers.begin(), chain.headers.end());
	p.trailer.assign(chain.trailer.begin(), chain.trailer.end());
	p.hdr_offsets = chain.hdr_offsets;
	p.relay_opt_offsets = chain.relay_opt_offsets;
	p.msg_len = chain.msg.size();
	return p;
}

std::vector<std::uint8_t> wrap_relay_reply(const relay_chain &chain, std::span<const std::uint8_t> reply)
{
	return wrap_relay_reply(keep_relay_path(chain), reply);
}

std::vector<std::uint8_t> wrap_relay_reply(const relay_path &chain, std::span<const std::uint8_t> reply)
{
	std::vector<std::uint8_t> out(chain.headers.begin(), chain.headers.end());
	// Every relay message option encloses the client message, so all their lengths shift by the
	// same amount. A 100-byte message answered with 160 bytes gives 60: an inner length of 100
	// becomes 160, an outer one of 138 becomes 198.
	long diff = static_cast<long>(reply.size()) - static_cast<long>(chain.msg_len);
	for (auto off : chain.hdr_offsets)
		out[off] = RELAY_REPL;
	for (auto off : chain.relay_opt_offsets) {
		long len = (out[off + 2] << 8 | out[off + 3]) + diff;
		if (len < 0 || len > 0xffff)
			return {};
		out[off + 2] = static_cast<std::uint8_t>(len >> 8);
		out[off + 3] = static_cast<std::uint8_t>(len);
	}
	out.insert(out.end(), reply.begin(), reply.end());
	out.insert(out.end(), chain.trailer.begin(), chain.trailer.end());
	return out;
}

namespace {

// Shared by expand_name and fqdn_hostname; `implicit_end` lets a name run
// to the end of the buffer without its zero byte (a partial FQDN).
std::optional<std::string> expand(std::span<const std::uint8_t> buf, std::size_t pos, bool implicit_end)
{
	std::string out;
	// Every pointer must lead strictly backwards, so a chain of them ends.
	std::size_t limit = pos;
	bool jumped = false;
	for (;;) {
		if (pos >= buf.size()) {
			// Running off the end is accepted only for a name read straight through; after a
			// pointer the zero byte is required even for a partial name.
			if (implicit_end && !jumped)
				return out;
			return std::nullopt;
		}
		std::uint8_t len = buf[pos];
		if (len == 0)
			return out;
		if ((len & 0xc0) == 0xc0) {
			if (pos + 1 >= buf.size())
				return std::nullopt;
			std::size_t to = static_cast<std::size_t>(len & 0x3f) << 8 | buf[pos + 1];
			if (to >= limit)
				return std::nullopt;
			// After a jump the limit stays at the target while labels advance pos, so a further
			// pointer must aim below that target. A pointer at offset 12 aimed at 12 is refused at
			// once.
			limit = to;
			pos = to;
			jumped = true;
			continue;
		}
		// The top bits 01 and 10 mark neither a label nor a pointer; past this test len is 1 to
		// 63.
		if (len & 0xc0)
			return std::nullopt;
		if (pos + 1 + len > buf.size())
			return std::nullopt;
		if (!out.empty())
			out += '.';
		out.append(reinterpret_cast<const char *>(buf.data() + pos + 1), len);
		if (out.size() > 255)
			return std::nullopt;
		pos += 1 + len;
		if (!jumped)
			limit = pos;
	}
}

} // namespace

std::optional<std::string> expand_name(std::span<const std::uint8_t> buf, std::size_t start)
{
	return expand(buf, start, false);
}

std::optional<std::vector<std::uint8_t>> encode_name(std::string_view name, std::size_t max)
{
	if (!name.empty() && name.back() == '.')
		name.remove_suffix(1);
	std::vector<std::uint8_t> out;
	while (!name.empty()) {
		auto dot = name.find('.');
		auto label = name.substr(0, dot);
		if (label.empty() || label.size() > 63)
			return std::nullopt;
		out.push_back(static_cast<std::uint8_t>(label.size()));
		out.insert(out.end(), label.begin(), label.end());
		name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
		// One trailing dot is already gone, so this catches "lan..", where the loop would
		// otherwise end normally on the empty rest.
		if (dot != std::string_view::npos && name.empty())
			return std::nullopt;
	}
	out.push_back(0);
	// The bound counts the length bytes and the final zero: "lan" takes 5 bytes.
	if (out.size() > max)
		return std::nullopt;
	return out;
}

std::optional<std::string> fqdn_hostname(std::span<const std::uint8_t> data)
{
	if (data.size() < 2 || data.size() > 255)
		return std::nullopt;
	// The flags byte is cut off first, so a compression pointer in the name counts from the byte
	// after it.
	auto name = expand(data.subspan(1), 0, true);
	if (!name || name->empty())
		return std::nullopt;
	return name->substr(0, name->find('.'));
}

std::array<std::uint8_t, 6> duid_mac(std::span<const std::uint8_t> duid)
{
	// The address follows a 2-byte type and a 2-byte hardware type, plus 4 bytes of time in the
	// longer form, hence the offsets 8 and 4. The hardware type is not compared.
	std::array<std::uint8_t, 6> mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	if (duid.size() == 14 && duid[0] == 0 && duid[1] == 1)
		std::copy(duid.begin() + 8, duid.begin() + 14, mac.begin());
	else if (duid.size() == 10 && duid[0] == 0 && duid[1] == 3)
		std::copy(duid.begin() + 4, duid.begin() + 10, mac.begin());
	return mac;
}

std::string hexlify(std::span<const std::uint8_t> data)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(data.size() * 2);
	for (auto b : data) {
		out += digits[b >> 4];
		out += digits[b & 15];
	}
	return out;
}

} // namespace dhcpv6
