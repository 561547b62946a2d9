// TLV attributes and the buffer messages are built in.
//
// Wire format of one attribute: a 32-bit big-endian header
//   bit 31      extended flag (set on named tlvmsg fields)
//   bits 30-24  id (0-127)
//   bits 23-0   length in bytes, including the 4-byte header
// then the payload, zero-padded to a multiple of 4 bytes (the padding is not
// counted in the length). Integers are big-endian. A nested attribute's
// payload is a sequence of attributes.
//
// Accessors read the header of an attribute the caller already knows to be
// complete; data from outside is first checked with tlv_check_len (or by
// the bounded iteration of tlv_for_each_attr).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <endian.h>

#define TLV_ATTR_EXTENDED 0x80000000u
#define TLV_ATTR_ID_MASK  0x7f000000u
#define TLV_ATTR_ID_SHIFT 24
#define TLV_ATTR_LEN_MASK 0x00ffffffu
#define TLV_ATTR_ALIGN    4
#define TLV_ATTR_ID_MAX   127
// A message (the root attribute) never exceeds this many bytes.
#define TLV_BUF_MAX       16777215
#define TLV_BUF_STEP      256

struct tlv_attr {
	uint32_t id_len; // big-endian header, see above
	char data[];
};

// Plain attribute payload types, for tlv_check_type and tlv_attr_info.
enum tlv_attr_type {
	TLV_ATTR_UNSPEC,
	TLV_ATTR_NESTED,
	TLV_ATTR_BINARY,
	TLV_ATTR_STRING, // NUL-terminated
	TLV_ATTR_INT8,
	TLV_ATTR_INT16,
	TLV_ATTR_INT32,
	TLV_ATTR_INT64,
	TLV_ATTR_DOUBLE,
	TLV_ATTR_LAST = TLV_ATTR_DOUBLE,
};

struct tlv_attr_info {
	unsigned int type;   // tlv_attr_type; UNSPEC accepts anything
	unsigned int minlen; // payload bounds; 0 = no bound
	unsigned int maxlen;
	bool (*validate)(const struct tlv_attr_info *, const struct tlv_attr *);
};

struct tlv_buf {
	struct tlv_attr *head; // the innermost open attribute
	// Makes buflen >= minlen (bytes in total), possibly moving buf; false refuses.
	bool (*grow)(struct tlv_buf *buf, int minlen);
	int buflen;
	void *buf;
	unsigned int last;        // offset of the attribute added last
	unsigned int last_parent; // offset of the attribute it was added to
};

static inline uint32_t tlv_hdr(const struct tlv_attr *attr)
{
	uint32_t v;
	memcpy(&v, &attr->id_len, sizeof(v));
	return be32toh(v);
}
static inline unsigned int tlv_id(const struct tlv_attr *attr)
{
	return (tlv_hdr(attr) & TLV_ATTR_ID_MASK) >> TLV_ATTR_ID_SHIFT;
}
static inline bool tlv_is_extended(const struct tlv_attr *attr)
{
	return tlv_hdr(attr) & TLV_ATTR_EXTENDED;
}
// Length with the header, without padding.
static inline unsigned int tlv_raw_len(const struct tlv_attr *attr)
{
	return tlv_hdr(attr) & TLV_ATTR_LEN_MASK;
}
// Payload length (0 for a header claiming less than 4 bytes).
static inline unsigned int tlv_len(const struct tlv_attr *attr)
{
	unsigned int l = tlv_raw_len(attr);
	return l >= sizeof(struct tlv_attr) ? l - (unsigned int)sizeof(struct tlv_attr) : 0;
}
// Length with the header and the padding.
static inline unsigned int tlv_pad_len(const struct tlv_attr *attr)
{
	return (tlv_raw_len(attr) + TLV_ATTR_ALIGN - 1) & ~(unsigned int)(TLV_ATTR_ALIGN - 1);
}
static inline void *tlv_data(const struct tlv_attr *attr)
{
	return (void *)attr->data;
}
static inline struct tlv_attr *tlv_next(const struct tlv_attr *attr)
{
	return (struct tlv_attr *)((char *)attr + tlv_pad_len(attr));
}
static inline void tlv_set_hdr(struct tlv_attr *attr, uint32_t hdr)
{
	uint32_t v = htobe32(hdr);
	memcpy(&attr->id_len, &v, sizeof(v));
}

// True when `len` readable bytes at attr hold a complete attribute header and
// its whole payload (padding not required).
bool tlv_check_len(const struct tlv_attr *attr, size_t len);

// Iterates the attributes of a payload; stops at the first one that does not
// fit in what is left, so it never reads outside (data, len).
#define tlv_for_each_attr_in(pos, data, len, rem)                                                       \
	for ((rem) = (len), (pos) = (struct tlv_attr *)(data);                                          \
	     (size_t)(rem) >= sizeof(struct tlv_attr) && tlv_raw_len(pos) >= sizeof(struct tlv_attr) && \
	     (size_t)tlv_raw_len(pos) <= (size_t)(rem);                                                 \
	     (rem) -= ((size_t)tlv_pad_len(pos) <= (size_t)(rem) ? tlv_pad_len(pos) : (rem)), (pos) = tlv_next(pos))
// Iterates the attributes nested in `attr` (a checked attribute or nullptr).
#define tlv_for_each_attr(pos, attr, rem) \
	tlv_for_each_attr_in(pos, (attr) ? tlv_data(attr) : nullptr, (attr) ? tlv_len(attr) : 0, rem)

// Checks a payload against a plain type (length, and the terminator of strings).
bool tlv_check_type(const void *ptr, unsigned int len, int type);

// Fills tb[0..max-1] with the attributes nested in `attr` by id (the last one
// wins), skipping ids >= max and, when `info` is given, attributes that fail
// info[id]. Returns the number stored, or -1 when `attr` is malformed (tb then
// holds what was found before the fault).
int tlv_parse(const struct tlv_attr *attr, struct tlv_attr **tb, const struct tlv_attr_info *info, int max);

// Starts a new message whose root attribute has `id` (0 for a table),
// keeping an existing allocation. `buf` must be zeroed before its first use;
// a nullptr `grow` gets the default heap growth. 0, or -1 when out of memory.
int tlv_buf_init(struct tlv_buf *buf, int id);
// Frees a heap buffer (nothing when a custom grow owns the memory).
void tlv_buf_free(struct tlv_buf *buf);
// Bytes used by the message, root header included.
unsigned int tlv_buf_len(const struct tlv_buf *buf);
// The message root.
static inline struct tlv_attr *tlv_buf_root(const struct tlv_buf *buf)
{
	return (struct tlv_attr *)buf->buf;
}

// Appends an attribute with a zeroed payload of `len` bytes to the open
// attribute. Returns it (valid until the next addition), or nullptr when the
// id is out of range, the message would exceed TLV_BUF_MAX bytes, or memory is
// short; the buffer then stays as it was.
struct tlv_attr *tlv_new(struct tlv_buf *buf, int id, unsigned int len);
struct tlv_attr *tlv_new_ext(struct tlv_buf *buf, int id, unsigned int len, bool extended);
// tlv_new plus a copy of `len` bytes from ptr.
struct tlv_attr *tlv_put(struct tlv_buf *buf, int id, const void *ptr, unsigned int len);
struct tlv_attr *tlv_put_u8(struct tlv_buf *buf, int id, uint8_t val);
struct tlv_attr *tlv_put_u16(struct tlv_buf *buf, int id, uint16_t val);
struct tlv_attr *tlv_put_u32(struct tlv_buf *buf, int id, uint32_t val);
struct tlv_attr *tlv_put_u64(struct tlv_buf *buf, int id, uint64_t val);
struct tlv_attr *tlv_put_string(struct tlv_buf *buf, int id, const char *str);
// Copies a complete attribute (header and payload) as the next child.
struct tlv_attr *tlv_put_raw(struct tlv_buf *buf, const struct tlv_attr *attr);

// Opens a nested attribute; further additions go inside it until
// tlv_nest_end(cookie). Returns the cookie, or nullptr on failure (and
// tlv_nest_end(buf, nullptr) does nothing).
void *tlv_nest_start(struct tlv_buf *buf, int id);
void tlv_nest_end(struct tlv_buf *buf, void *cookie);

// Payload readers; the caller checked the length (tlv_check_type).
static inline uint8_t tlv_get_u8(const struct tlv_attr *attr)
{
	return *(const uint8_t *)attr->data;
}
static inline uint16_t tlv_get_u16(const struct tlv_attr *attr)
{
	uint16_t v;
	memcpy(&v, attr->data, sizeof(v));
	return be16toh(v);
}
static inline uint32_t tlv_get_u32(const struct tlv_attr *attr)
{
	uint32_t v;
	memcpy(&v, attr->data, sizeof(v));
	return be32toh(v);
}
static inline uint64_t tlv_get_u64(const struct tlv_attr *attr)
{
	uint64_t v;
	memcpy(&v, attr->data, sizeof(v));
	return be64toh(v);
}
static inline const char *tlv_get_string(const struct tlv_attr *attr)
{
	return attr->data;
}

// Heap copy of a complete attribute (padded, padding zeroed); free() it.
// nullptr for nullptr or when out of memory.
struct tlv_attr *tlv_memdup(const struct tlv_attr *attr);

// Same header and payload.
bool tlv_attr_equal(const struct tlv_attr *a, const struct tlv_attr *b);
