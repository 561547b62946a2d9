// First byte even: the rest is a received message (root attribute). It is
// checked, parsed by policy and by id, formatted as JSON, and the JSON must
// survive a second trip through the bridge unchanged.
// First byte odd: the rest is JSON text taken into a message and back.
#include <libvane/tlvmsg_json.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string json_of(const tlv_attr *root)
{
	char *s = tlvmsg_format_json(root, true);
	std::string out = s ? s : "";
	free(s);
	return out;
}

// Text -> message -> text must be a fixed point once the text came from us.
void check_stable(const std::string &text)
{
	tlv_buf b{};
	tlv_buf_init(&b, 0);
	if (!tlvmsg_add_json_from_string(&b, text.c_str()))
		abort();
	if (json_of(tlv_buf_root(&b)) != text)
		abort();
	tlv_buf_free(&b);
}

void touch_fields(const void *data, unsigned int len)
{
	static const tlvmsg_policy pol[] = {
		{"s", TLVMSG_TYPE_STRING}, {"i", TLVMSG_TYPE_INT32}, {"t", TLVMSG_TYPE_TABLE},
		{"a", TLVMSG_TYPE_ARRAY},  {"", TLVMSG_TYPE_UNSPEC}, {"d", TLVMSG_TYPE_DOUBLE},
	};
	tlv_attr *tb[6];
	tlvmsg_parse(pol, 6, tb, data, len);
	size_t sum = 0;
	if (tb[0])
		sum += strlen(tlvmsg_get_string(tb[0]));
	if (tb[1])
		sum += tlvmsg_get_u32(tb[1]);
	if (tb[5])
		sum += size_t(tlvmsg_get_double(tb[5]) > 0);
	volatile size_t sink = sum; // the reads above must happen
	for (int i : {2, 3}) {
		if (!tb[i])
			continue;
		tlv_attr *sub[6];
		if (i == 2)
			tlvmsg_parse(pol, 6, sub, tlvmsg_data(tb[i]), tlvmsg_data_len(tb[i]));
		else
			tlvmsg_parse_array(pol, 6, sub, tlvmsg_data(tb[i]), tlvmsg_data_len(tb[i]));
		tlvmsg_check_array(tb[i], TLVMSG_TYPE_STRING);
	}
	(void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	bool json_mode = data[0] & 1;
	data++;
	size--;

	if (json_mode) {
		std::string text(reinterpret_cast<const char *>(data), size);
		tlv_buf b{};
		tlv_buf_init(&b, 0);
		if (tlvmsg_add_json_from_string(&b, text.c_str())) {
			std::string once = json_of(tlv_buf_root(&b));
			if (once.empty())
				abort(); // what we built must format
			check_stable(once);
		}
		tlv_buf_free(&b);
		return 0;
	}

	// Copy into an exactly sized heap block so any overread is caught.
	std::vector<uint8_t> copy(data, data + size);
	auto *root = reinterpret_cast<const tlv_attr *>(copy.data());
	if (!tlv_check_len(root, copy.size()))
		return 0;
	tlv_attr *tb[8];
	static const tlv_attr_info info[8] = {
		{},
		{TLV_ATTR_STRING, 0, 0, nullptr},
		{TLV_ATTR_INT32, 0, 0, nullptr},
		{TLV_ATTR_NESTED, 0, 0, nullptr},
	};
	tlv_parse(root, tb, info, 8);
	touch_fields(tlv_data(root), tlv_len(root));

	const tlv_attr *pos;
	size_t rem;
	tlv_for_each_attr(pos, root, rem)
	{
		if (tlvmsg_check_attr(pos, false)) {
			free(tlvmsg_format_json(pos, false));
			free(tlvmsg_format_json_indent(pos, true, 1));
		}
	}
	// A root that is itself an array field formats as a JSON array, which a
	// message cannot be built from; objects must come back unchanged.
	std::string text = json_of(root);
	if (!text.empty() && text[0] == '{')
		check_stable(text);
	return 0;
}
