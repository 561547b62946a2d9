// Named, typed TLV fields ("tlvmsg"): the argument and reply format of every
// bus method.
//
// A field is a tlv_attr with the extended flag whose id is the field type,
// then a 16-bit big-endian name length, the name, a NUL and zero bytes up to a
// multiple of 4, then the payload (padded like any attribute). Integers and
// doubles (IEEE 754 bits) are big-endian; strings carry their NUL. Table and
// array payloads are sequences of fields; array elements have empty names.
// A message root (see tlv_buf_init with id 0) holds the fields of a table.
#pragma once

#include <cstdint>
#include <libvane/tlv.h>

enum tlvmsg_type {
	TLVMSG_TYPE_UNSPEC = 0, // null; no payload
	TLVMSG_TYPE_ARRAY = 1,
	TLVMSG_TYPE_TABLE = 2,
	TLVMSG_TYPE_STRING = 3,
	TLVMSG_TYPE_INT64 = 4,
	TLVMSG_TYPE_INT32 = 5,
	TLVMSG_TYPE_INT16 = 6,
	TLVMSG_TYPE_INT8 = 7,
	TLVMSG_TYPE_BOOL = TLVMSG_TYPE_INT8,
	TLVMSG_TYPE_DOUBLE = 8,
	TLVMSG_TYPE_COUNT,
	TLVMSG_TYPE_LAST = TLVMSG_TYPE_COUNT - 1,
};

// Nesting deeper than this is refused when building from JSON and when
// checking received fields, so no recursion can exhaust the stack.
#define TLVMSG_MAX_DEPTH 64

struct tlvmsg_policy {
	const char *name;
	enum tlvmsg_type type; // TLVMSG_TYPE_UNSPEC matches any type
};

// Header of a field as it sits in memory.
struct tlvmsg_hdr {
	uint16_t namelen; // big-endian
	uint8_t name[];
};

// True when `attr` (whose raw length the caller knows to be readable) is a
// well-formed field: extended flag, a known type, a terminated name inside the
// attribute, a payload of the exact size of its type (strings: terminated;
// tables and arrays: well-formed fields, recursively, at most TLVMSG_MAX_DEPTH
// deep). `name` true additionally requires a non-empty name.
bool tlvmsg_check_attr(const struct tlv_attr *attr, bool name);
// Like tlvmsg_check_attr for a field of `len` readable bytes that may be cut off.
bool tlvmsg_check_attr_len(const struct tlv_attr *attr, bool name, size_t len);

// True when the fields of a table or array `attr` all have `type`
// (TLVMSG_TYPE_UNSPEC: any type).
bool tlvmsg_check_array(const struct tlv_attr *attr, int type);

// Accessors for a checked field.
static inline int tlvmsg_type(const struct tlv_attr *attr)
{
	return (int)tlv_id(attr);
}
static inline unsigned int tlvmsg_namelen(const struct tlv_attr *attr)
{
	const uint8_t *p = (const uint8_t *)attr->data;
	return ((unsigned int)p[0] << 8) | p[1];
}
// The field's name ("" when unnamed).
static inline const char *tlvmsg_name(const struct tlv_attr *attr)
{
	return attr->data + sizeof(uint16_t);
}
// Bytes from the start of the attribute to the payload.
static inline unsigned int tlvmsg_hdrlen(const struct tlv_attr *attr)
{
	unsigned int l = (unsigned int)sizeof(struct tlv_attr) + 2 + tlvmsg_namelen(attr) + 1;
	return (l + TLV_ATTR_ALIGN - 1) & ~(unsigned int)(TLV_ATTR_ALIGN - 1);
}
static inline void *tlvmsg_data(const struct tlv_attr *attr)
{
	return (char *)attr + tlvmsg_hdrlen(attr);
}
static inline unsigned int tlvmsg_data_len(const struct tlv_attr *attr)
{
	unsigned int raw = tlv_raw_len(attr), hdr = tlvmsg_hdrlen(attr);
	return raw > hdr ? raw - hdr : 0;
}

// Iterates the fields inside a table/array field (bounded like tlv_for_each_attr).
#define tlvmsg_for_each_attr(pos, attr, rem) \
	tlv_for_each_attr_in(pos, (attr) ? tlvmsg_data(attr) : nullptr, (attr) ? tlvmsg_data_len(attr) : 0, rem)

// Fills tb[i] with the field of the table payload (data, len) named
// policy[i].name and of type policy[i].type (any type for UNSPEC); nullptr when
// absent or of another type; the last of equal names wins. Returns 0, or -1
// when the payload is malformed (a field that does not fit or fails
// tlvmsg_check_attr); tb still holds the good fields then.
// For a received message root: tlvmsg_parse(p, n, tb, tlv_data(root), tlv_len(root)).
int tlvmsg_parse(const struct tlvmsg_policy *policy, int policy_len, struct tlv_attr **tb, const void *data,
		 unsigned int len);
// The same by position: tb[i] is the i-th element when its type matches.
int tlvmsg_parse_array(const struct tlvmsg_policy *policy, int policy_len, struct tlv_attr **tb, const void *data,
		       unsigned int len);

// Appends a field to the open table or array (inside an array the name is
// dropped). name nullptr = "". 0, or -1 when it does not fit (buffer
// unchanged), the type is unknown or the name is longer than 65535 bytes.
int tlvmsg_add_field(struct tlv_buf *buf, int type, const char *name, const void *data, unsigned int len);
int tlvmsg_add_string(struct tlv_buf *buf, const char *name, const char *str);
int tlvmsg_add_u8(struct tlv_buf *buf, const char *name, uint8_t val);
int tlvmsg_add_u16(struct tlv_buf *buf, const char *name, uint16_t val);
int tlvmsg_add_u32(struct tlv_buf *buf, const char *name, uint32_t val);
int tlvmsg_add_u64(struct tlv_buf *buf, const char *name, uint64_t val);
int tlvmsg_add_double(struct tlv_buf *buf, const char *name, double val);
int tlvmsg_add_bool(struct tlv_buf *buf, const char *name, bool val);
int tlvmsg_add_null(struct tlv_buf *buf, const char *name);

// Opens a named table (array false) or array; close with tlv_nest_end(buf,
// cookie). nullptr when it does not fit.
void *tlvmsg_open_nested(struct tlv_buf *buf, const char *name, bool array);
static inline void *tlvmsg_open_table(struct tlv_buf *buf, const char *name)
{
	return tlvmsg_open_nested(buf, name, false);
}
static inline void *tlvmsg_open_array(struct tlv_buf *buf, const char *name)
{
	return tlvmsg_open_nested(buf, name, true);
}

// Adds a string field with room for `maxlen` bytes (terminator included,
// zeroed) and returns that area, valid until the next addition; nullptr when
// it does not fit. tlvmsg_add_string_buffer() then trims the field to the
// string written (forcing a terminator at the end of the area if none).
char *tlvmsg_alloc_string_buffer(struct tlv_buf *buf, const char *name, unsigned int maxlen);
void tlvmsg_add_string_buffer(struct tlv_buf *buf);

// Payload readers for checked fields of the matching type.
static inline const char *tlvmsg_get_string(const struct tlv_attr *attr)
{
	return attr ? (const char *)tlvmsg_data(attr) : nullptr;
}
static inline uint8_t tlvmsg_get_u8(const struct tlv_attr *attr)
{
	return *(const uint8_t *)tlvmsg_data(attr);
}
static inline bool tlvmsg_get_bool(const struct tlv_attr *attr)
{
	return tlvmsg_get_u8(attr) != 0;
}
static inline uint16_t tlvmsg_get_u16(const struct tlv_attr *attr)
{
	uint16_t v;
	memcpy(&v, tlvmsg_data(attr), sizeof(v));
	return be16toh(v);
}
static inline uint32_t tlvmsg_get_u32(const struct tlv_attr *attr)
{
	uint32_t v;
	memcpy(&v, tlvmsg_data(attr), sizeof(v));
	return be32toh(v);
}
static inline uint64_t tlvmsg_get_u64(const struct tlv_attr *attr)
{
	uint64_t v;
	memcpy(&v, tlvmsg_data(attr), sizeof(v));
	return be64toh(v);
}
static inline double tlvmsg_get_double(const struct tlv_attr *attr)
{
	uint64_t v = tlvmsg_get_u64(attr);
	double d;
	memcpy(&d, &v, sizeof(d));
	return d;
}
// Any integer field (or bool) as a signed 64-bit value; 0 for other types.
int64_t tlvmsg_cast_s64(const struct tlv_attr *attr);
