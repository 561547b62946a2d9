/*
 * Adds names and types to the attributes of a tlv_buf: a field is an extended attribute whose id
 * is its type and whose data begins with a 16-bit big-endian name length, the name, a NUL and
 * padding. Writers go through new_field, which lays out that prefix, and close tables and arrays
 * with tlv_nest_end. Readers go through check_field, which recurses by way of check_payload into
 * containers; the parse functions then sort the checked fields into slots by name or position.
 */
#include <libvane/reader.h>
#include <libvane/tlvmsg.h>

namespace {

constexpr unsigned int hdr_len = sizeof(tlv_attr);

constexpr unsigned int pad4(unsigned int n)
{
	return (n + TLV_ATTR_ALIGN - 1) & ~unsigned(TLV_ATTR_ALIGN - 1);
}

unsigned int offset_of(const tlv_buf *buf, const void *p)
{
	return unsigned(static_cast<const char *>(p) - static_cast<const char *>(buf->buf));
}

tlv_attr *at_offset(const tlv_buf *buf, unsigned int off)
{
	return reinterpret_cast<tlv_attr *>(static_cast<char *>(buf->buf) + off);
}

// Exact payload size of the fixed-size types, -1 for the others.
int fixed_size(int type)
{
	switch (type) {
	case TLVMSG_TYPE_UNSPEC:
		return 0;
	case TLVMSG_TYPE_INT8:
		return 1;
	case TLVMSG_TYPE_INT16:
		return 2;
	case TLVMSG_TYPE_INT32:
		return 4;
	case TLVMSG_TYPE_INT64:
	case TLVMSG_TYPE_DOUBLE:
		return 8;
	default:
		return -1;
	}
}

bool check_field(const tlv_attr *attr, size_t avail, bool name_required, int depth);

// A table or array payload: well-formed fields that exactly fill it.
bool check_payload(vane::byte_reader r, int depth)
{
	// Bounds the recursion, so deeply nested input cannot use up the stack.
	if (depth > TLVMSG_MAX_DEPTH)
		return false;
	while (!r.empty()) {
		auto rest = r.rest();
		vane::byte_reader h(rest);
		auto hdr = h.be32();
		if (!hdr)
			return false;
		unsigned int raw = *hdr & TLV_ATTR_LEN_MASK;
		if (raw < hdr_len || raw > rest.size())
			return false;
		if (!check_field(reinterpret_cast<const tlv_attr *>(rest.data()), raw, false, depth))
			return false;
		unsigned int step = pad4(raw);
		// The last field may come without its padding, so the step stops at the end of the data.
		r.skip(step <= rest.size() ? step : rest.size());
	}
	return true;
}

// avail is the number of readable bytes at attr. The length in the header is compared with it
// before the name and payload are read.
bool check_field(const tlv_attr *attr, size_t avail, bool name_required, int depth)
{
	vane::byte_reader r(attr, avail);
	auto hdr = r.be32();
	if (!hdr || !(*hdr & TLV_ATTR_EXTENDED))
		return false;
	unsigned int raw = *hdr & TLV_ATTR_LEN_MASK;
	int type = int((*hdr & TLV_ATTR_ID_MASK) >> TLV_ATTR_ID_SHIFT);
	if (raw > avail || type > TLVMSG_TYPE_LAST)
		return false;
	vane::byte_reader f(attr, raw);
	f.skip(hdr_len);
	auto namelen = f.be16();
	if (!namelen || (name_required && *namelen == 0))
		return false;
	auto name = f.bytes(*namelen);
	auto nul = f.u8();
	// Refusing a NUL inside the name means that strcmp in tlvmsg_parse sees the whole of it.
	if (!name || !nul || *nul != 0 || memchr(name->data(), 0, name->size()))
		return false;
	// With a 4-byte header and alignment 4, the name "id" gives 4 + 2 + 2 + 1 = 9, padded to 12,
	// so a whole INT32 field is 16 bytes long.
	unsigned int hlen = pad4(hdr_len + 2 + *namelen + 1);
	// Keeps raw - hlen from wrapping around.
	if (hlen > raw)
		return false;
	vane::byte_reader payload(reinterpret_cast<const uint8_t *>(attr) + hlen, raw - hlen);
	size_t len = raw - hlen;

	int want = fixed_size(type);
	if (want >= 0)
		return len == size_t(want);
	if (type == TLVMSG_TYPE_STRING) {
		auto s = payload.bytes(len);
		return len > 0 && (*s)[len - 1] == 0;
	}
	// Whatever has no fixed size and is no string is checked as a container, one level deeper.
	return check_payload(payload, depth + 1);
}

bool head_is_array(const tlv_buf *buf)
{
	return tlv_is_extended(buf->head) && tlv_id(buf->head) == TLVMSG_TYPE_ARRAY;
}

tlv_attr *new_field(tlv_buf *buf, int type, const char *name, unsigned int len)
{
	if (!buf->head || type < 0 || type > TLVMSG_TYPE_LAST)
		return nullptr;
	// Elements of an array have no name, so one given for them is dropped. The root written by
	// tlv_buf_init is not extended and thus keeps its fields' names.
	if (!name || head_is_array(buf))
		name = "";
	size_t namelen = strlen(name);
	// The stored name length has two bytes.
	if (namelen > 0xffff)
		return nullptr;
	unsigned int hlen = pad4(unsigned(hdr_len + 2 + namelen + 1));
	if (len > TLV_BUF_MAX)
		return nullptr;
	tlv_attr *attr = tlv_new_ext(buf, type, hlen - hdr_len + len, true);
	if (!attr)
		return nullptr;
	auto *p = reinterpret_cast<uint8_t *>(attr->data);
	p[0] = uint8_t(namelen >> 8);
	p[1] = uint8_t(namelen);
	// The NUL and the padding after the name are already there, because tlv_new_ext zeroes the
	// attribute.
	memcpy(p + 2, name, namelen);
	return attr;
}

} // namespace

// Takes the bound from the attribute's own header, so the caller must know that this many bytes
// are readable. With name set, an empty name is refused.
bool tlvmsg_check_attr(const tlv_attr *attr, bool name)
{
	if (!attr)
		return false;
	return check_field(attr, tlv_raw_len(attr), name, 0);
}

bool tlvmsg_check_attr_len(const tlv_attr *attr, bool name, size_t len)
{
	if (!attr)
		return false;
	return check_field(attr, len, name, 0);
}

// Accepts tables as well as arrays. TLVMSG_TYPE_UNSPEC lets elements of mixed types pass, and an
// empty container passes for whichever type is asked.
bool tlvmsg_check_array(const tlv_attr *attr, int type)
{
	if (!tlvmsg_check_attr(attr, false))
		return false;
	int t = tlvmsg_type(attr);
	if (t != TLVMSG_TYPE_ARRAY && t != TLVMSG_TYPE_TABLE)
		return false;
	const tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_attr(pos, attr, rem)
	{
		if (type != TLVMSG_TYPE_UNSPEC && tlvmsg_type(pos) != type)
			return false;
	}
	return true;
}

// Puts into tb[i] a pointer into data for the field that matches policy[i], or null. A missing
// field or one of the wrong type is no error, so callers have to test the slots. A malformed field
// makes the result -1, yet the others are still sorted in.
int tlvmsg_parse(const tlvmsg_policy *policy, int policy_len, tlv_attr **tb, const void *data, unsigned int len)
{
	for (int i = 0; i < policy_len; i++)
		tb[i] = nullptr;
	if (!data)
		return len ? -1 : 0;
	bool bad = false;
	tlv_attr *pos;
	size_t rem;
	tlv_for_each_attr_in(pos, data, len, rem)
	{
		if (!check_field(pos, tlv_raw_len(pos), false, 0)) {
			bad = true;
			continue;
		}
		const char *name = tlvmsg_name(pos);
		int type = tlvmsg_type(pos);
		// The search goes on after a match, so one field can fill several slots; for a repeated
		// name the last match wins.
		for (int i = 0; i < policy_len; i++) {
			if (!policy[i].name || strcmp(policy[i].name, name) != 0)
				continue;
			if (policy[i].type != TLVMSG_TYPE_UNSPEC && policy[i].type != type)
				continue;
			tb[i] = pos;
		}
	}
	return (bad || rem) ? -1 : 0;
}

int tlvmsg_parse_array(const tlvmsg_policy *policy, int policy_len, tlv_attr **tb, const void *data, unsigned int len)
{
	for (int i = 0; i < policy_len; i++)
		tb[i] = nullptr;
	if (!data)
		return len ? -1 : 0;
	bool bad = false;
	int i = 0;
	tlv_attr *pos;
	size_t rem;
	tlv_for_each_attr_in(pos, data, len, rem)
	{
		// Counted before the check, so a malformed element does not shift those after it. Elements
		// beyond the policy are still checked.
		int idx = i++;
		if (!check_field(pos, tlv_raw_len(pos), false, 0)) {
			bad = true;
			continue;
		}
		if (idx >= policy_len)
			continue;
		if (policy[idx].type != TLVMSG_TYPE_UNSPEC && policy[idx].type != tlvmsg_type(pos))
			continue;
		tb[idx] = pos;
	}
	return (bad || rem) ? -1 : 0;
}

// data is copied as it is, so numbers must already be big-endian. Without data the payload stays
// zeroed.
int tlvmsg_add_field(tlv_buf *buf, int type, const char *name, const void *data, unsigned int len)
{
	tlv_attr *attr = new_field(buf, type, name, len);
	if (!attr)
		return -1;
	if (len && data)
		memcpy(tlvmsg_data(attr), data, len);
	return 0;
}

int tlvmsg_add_string(tlv_buf *buf, const char *name, const char *str)
{
	if (!str)
		return -1;
	return tlvmsg_add_field(buf, TLVMSG_TYPE_STRING, name, str, unsigned(strlen(str) + 1));
}

int tlvmsg_add_u8(tlv_buf *buf, const char *name, uint8_t val)
{
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT8, name, &val, sizeof(val));
}

int tlvmsg_add_u16(tlv_buf *buf, const char *name, uint16_t val)
{
	val = htobe16(val);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT16, name, &val, sizeof(val));
}

int tlvmsg_add_u32(tlv_buf *buf, const char *name, uint32_t val)
{
	val = htobe32(val);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT32, name, &val, sizeof(val));
}

int tlvmsg_add_u64(tlv_buf *buf, const char *name, uint64_t val)
{
	val = htobe64(val);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT64, name, &val, sizeof(val));
}

int tlvmsg_add_double(tlv_buf *buf, const char *name, double val)
{
	uint64_t bits;
	// Copying the bits lets the double be byte-swapped as an integer; 1.0 is 0x3ff0000000000000
	// and is stored with 3f first.
	memcpy(&bits, &val, sizeof(bits));
	bits = htobe64(bits);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_DOUBLE, name, &bits, sizeof(bits));
}

// Has no type of its own on the wire: it becomes an INT8 of 0 or 1.
int tlvmsg_add_bool(tlv_buf *buf, const char *name, bool val)
{
	return tlvmsg_add_u8(buf, name, val ? 1 : 0);
}

int tlvmsg_add_null(tlv_buf *buf, const char *name)
{
	return tlvmsg_add_field(buf, TLVMSG_TYPE_UNSPEC, name, nullptr, 0);
}

void *tlvmsg_open_nested(tlv_buf *buf, const char *name, bool array)
{
	if (!buf->head)
		return nullptr;
	// Kept as an offset and taken before new_field, which may move the buffer.
	unsigned int parent = offset_of(buf, buf->head);
	tlv_attr *attr = new_field(buf, array ? TLVMSG_TYPE_ARRAY : TLVMSG_TYPE_TABLE, name, 0);
	if (!attr)
		return nullptr;
	buf->head = attr;
	// Same cookie as tlv_nest_start: the parent's offset plus one.
	return reinterpret_cast<void *>(uintptr_t(parent) + 1);
}

// Reserves maxlen bytes, NUL included, for the caller to write a string into. The pointer holds
// until the next append; tlvmsg_add_string_buffer then cuts the field down to the text.
char *tlvmsg_alloc_string_buffer(tlv_buf *buf, const char *name, unsigned int maxlen)
{
	if (maxlen == 0)
		return nullptr;
	tlv_attr *attr = new_field(buf, TLVMSG_TYPE_STRING, name, maxlen);
	return attr ? static_cast<char *>(tlvmsg_data(attr)) : nullptr;
}

void tlvmsg_add_string_buffer(tlv_buf *buf)
{
	if (!buf->head)
		return;
	unsigned int end = tlv_buf_len(buf);
	tlv_attr *attr = at_offset(buf, buf->last);
	// Only the string field just allocated, still the last one of the open
	// attribute, can be trimmed (the open attribute's length is the one fixed).
	if (attr == buf->head || buf->last_parent != offset_of(buf, buf->head) || !tlv_is_extended(attr) ||
	    tlv_id(attr) != TLVMSG_TYPE_STRING || buf->last + tlv_pad_len(attr) != end)
		return;
	char *data = static_cast<char *>(tlvmsg_data(attr));
	unsigned int area = tlvmsg_data_len(attr);
	size_t len = strnlen(data, area);
	// With no NUL in the area, the last byte is given up for one.
	if (len == area) {
		len = area - 1;
		data[len] = '\0';
	}
	// With an 8-byte prefix and 64 bytes reserved, "hello" cuts the length from 72 to 8 + 5 + 1 =
	// 14; padded that is 16, so the parent shrinks by 56.
	unsigned int raw = tlvmsg_hdrlen(attr) + unsigned(len) + 1;
	unsigned int old_pad = tlv_pad_len(attr);
	// The text's tail becomes padding or free space and is zeroed.
	memset(reinterpret_cast<char *>(attr) + raw, 0, old_pad - raw);
	tlv_set_hdr(attr, (tlv_hdr(attr) & ~TLV_ATTR_LEN_MASK) | raw);
	unsigned int shrink = old_pad - pad4(raw);
	// The length sits in the low bits and is at least shrink, so the subtraction does not touch id
	// or flag.
	tlv_set_hdr(buf->head, tlv_hdr(buf->head) - shrink);
}

// Widens with the sign: an INT8 of 0xff gives -1. Types other than the four integer ones give 0,
// which cannot be told from a stored 0.
int64_t tlvmsg_cast_s64(const tlv_attr *attr)
{
	switch (tlvmsg_type(attr)) {
	case TLVMSG_TYPE_INT8:
		return int8_t(tlvmsg_get_u8(attr));
	case TLVMSG_TYPE_INT16:
		return int16_t(tlvmsg_get_u16(attr));
	case TLVMSG_TYPE_INT32:
		return int32_t(tlvmsg_get_u32(attr));
	case TLVMSG_TYPE_INT64:
		return int64_t(tlvmsg_get_u64(attr));
	default:
		return 0;
	}
}
