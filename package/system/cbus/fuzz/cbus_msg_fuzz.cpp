// Feeds arbitrary bytes to the message checks every received message passes:
// the prefix, the attribute table and the tlvmsg tables inside.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	cbus_msghdr hdr;
	std::size_t total;
	if (size < cbus_wire::prefix_len || !cbus_wire::parse_prefix({data, size}, hdr, total) || total > size)
		return 0;
	// Received messages sit 4-byte aligned in the reader's buffer.
	std::vector<std::uint32_t> buf((total - cbus_wire::header_len + 3) / 4);
	std::memcpy(buf.data(), data + cbus_wire::header_len, total - cbus_wire::header_len);
	auto *root = reinterpret_cast<tlv_attr *>(buf.data());
	cbus_wire::attr_table tb;
	for (bool from_peer : {false, true}) {
		if (!cbus_wire::parse_attrs(root, tb, from_peer))
			continue;
		// What the daemon and the library then read from a checked message.
		for (tlv_attr *a : tb) {
			if (!a)
				continue;
			tlv_attr *pos;
			std::size_t rem;
			tlv_for_each_attr(pos, a, rem)(void) tlvmsg_name(pos);
		}
	}
	return 0;
}
