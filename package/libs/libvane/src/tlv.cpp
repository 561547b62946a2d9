/*
 * Builds, checks and reads trees of attributes, each a 32-bit big-endian header with flag, id and
 * length, followed by a padded payload. tlv_buf_init writes the root, and the put functions append
 * to the open attribute, buf->head, through tlv_new_ext. tlv_nest_start makes a child the open
 * attribute; tlv_nest_end returns to the parent and sets its length, so nests must be closed
 * innermost first. Growth may move the memory, so attribute pointers hold until the next append,
 * while offsets stay good.
 */
#include <libvane/reader.h>
#include <libvane/tlv.h>

#include <cstdlib>

namespace {

constexpr unsigned int hdr_len = sizeof(tlv_attr);

// The mask needs an alignment that is a power of two; with 4, 9 becomes 12 and 12 stays 12.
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

// Steps of TLV_BUF_STEP bytes, never beyond TLV_BUF_MAX.
bool heap_grow(tlv_buf *buf, int minlen)
{
	if (minlen <= buf->buflen)
		return true;
	if (minlen > TLV_BUF_MAX)
		return false;
	long want = (long(minlen) + TLV_BUF_STEP - 1) / TLV_BUF_STEP * TLV_BUF_STEP;
	if (want > TLV_BUF_MAX)
		want = TLV_BUF_MAX;
	// If realloc fails, the old block and buf stay as they were. Bytes gained are not cleared
	// here; tlv_new_ext zeroes what it hands out.
	void *n = realloc(buf->buf, size_t(want));
	if (!n)
		return false;
	buf->buf = n;
	buf->buflen = int(want);
	return true;
}

void set_raw_len(tlv_attr *attr, unsigned int len)
{
	tlv_set_hdr(attr, (tlv_hdr(attr) & ~TLV_ATTR_LEN_MASK) | (len & TLV_ATTR_LEN_MASK));
}

} // namespace

// len is the number of readable bytes at attr. A stored length of 20 within 16 bytes is refused,
// as is one shorter than the header.
bool tlv_check_len(const tlv_attr *attr, size_t len)
{
	if (!attr)
		return false;
	vane::byte_reader r(attr, len);
	auto h = r.be32();
	if (!h)
		return false;
	unsigned int raw = *h & TLV_ATTR_LEN_MASK;
	return raw >= hdr_len && raw <= len;
}

bool tlv_check_type(const void *ptr, unsigned int len, int type)
{
	const auto *p = static_cast<const char *>(ptr);
	switch (type) {
	case TLV_ATTR_INT8:
		return len == 1;
	case TLV_ATTR_INT16:
		return len == 2;
	case TLV_ATTR_INT32:
		return len == 4;
	case TLV_ATTR_INT64:
	case TLV_ATTR_DOUBLE:
		return len == 8;
	case TLV_ATTR_STRING:
		return len > 0 && p[len - 1] == '\0';
	case TLV_ATTR_NESTED: {
		// A sequence of attributes that exactly fills the payload.
		const tlv_attr *pos;
		size_t rem;
		// The loop has no body because just the remainder counts: bytes left over mean a broken
		// attribute, while an empty payload passes.
		tlv_for_each_attr_in(pos, p, len, rem) {}
		return rem == 0;
	}
	default:
		return true;
	}
}

// Fills tb by id with pointers into attr, so attr must outlive them. An id out of range or an
// attribute that info refuses is skipped without error. Trailing bytes give -1, but slots filled
// before that stay filled.
int tlv_parse(const tlv_attr *attr, tlv_attr **tb, const tlv_attr_info *info, int max)
{
	for (int i = 0; i < max; i++)
		tb[i] = nullptr;
	if (!attr)
		return -1;
	int found = 0;
	tlv_attr *pos;
	size_t rem;
	tlv_for_each_attr(pos, attr, rem)
	{
		int id = int(tlv_id(pos));
		if (id >= max)
			continue;
		if (info) {
			const tlv_attr_info &in = info[id];
			unsigned int len = tlv_len(pos);
			if (in.type != TLV_ATTR_UNSPEC && !tlv_check_type(tlv_data(pos), len, int(in.type)))
				continue;
			// A limit of 0 means that none is set.
			if (in.minlen && len < in.minlen)
				continue;
			if (in.maxlen && len > in.maxlen)
				continue;
			if (in.validate && !in.validate(&in, pos))
				continue;
		}
		if (!tb[id])
			found++;
		// For a repeated id the last accepted attribute wins, and it is counted once.
		tb[id] = pos;
	}
	return rem ? -1 : found;
}

int tlv_buf_init(tlv_buf *buf, int id)
{
	if (id < 0 || id > TLV_ATTR_ID_MAX)
		return -1;
	// heap_grow uses realloc, so without a hook of its own buf->buf must be null or come from
	// malloc. A large enough block from earlier use is written over.
	if (!buf->grow)
		buf->grow = heap_grow;
	if (buf->buflen < int(hdr_len) && !buf->grow(buf, TLV_BUF_STEP))
		return -1;
	buf->head = static_cast<tlv_attr *>(buf->buf);
	tlv_set_hdr(buf->head, (uint32_t(id) << TLV_ATTR_ID_SHIFT) | hdr_len);
	buf->last = 0;
	buf->last_parent = 0;
	return 0;
}

void tlv_buf_free(tlv_buf *buf)
{
	// Memory from another grow hook is not freed here; just the pointer to it is dropped.
	if (buf->grow == heap_grow)
		free(buf->buf);
	buf->buf = nullptr;
	buf->head = nullptr;
	buf->buflen = 0;
	buf->last = 0;
	buf->last_parent = 0;
}

unsigned int tlv_buf_len(const tlv_buf *buf)
{
	if (!buf->head)
		return 0;
	// The open attribute is always the last one, and everything after the
	// start of an open attribute belongs to it.
	return offset_of(buf, buf->head) + tlv_raw_len(buf->head);
}

tlv_attr *tlv_new_ext(tlv_buf *buf, int id, unsigned int len, bool extended)
{
	// Capping len first keeps hdr_len + len from wrapping around.
	if (!buf->head || id < 0 || id > TLV_ATTR_ID_MAX || len > TLV_BUF_MAX)
		return nullptr;
	unsigned int used = tlv_buf_len(buf);
	unsigned int add = pad4(hdr_len + len);
	if (add > unsigned(TLV_BUF_MAX) - used)
		return nullptr;
	unsigned int head_off = offset_of(buf, buf->head);
	if (used + add > unsigned(buf->buflen)) {
		if (!buf->grow || !buf->grow(buf, int(used + add)))
			return nullptr;
		// The block may have moved, so head is rebuilt from its offset.
		buf->head = at_offset(buf, head_off);
	}
	tlv_attr *attr = at_offset(buf, used);
	memset(attr, 0, add);
	// The attribute stores its unpadded length, while the parent grows by the padded one. With a
	// 4-byte header, alignment 4 and len 5, these are 9 and 12.
	tlv_set_hdr(attr, (extended ? TLV_ATTR_EXTENDED : 0) | (uint32_t(id) << TLV_ATTR_ID_SHIFT) | (hdr_len + len));
	set_raw_len(buf->head, tlv_raw_len(buf->head) + add);
	buf->last = used;
	buf->last_parent = head_off;
	return attr;
}

tlv_attr *tlv_new(tlv_buf *buf, int id, unsigned int len)
{
	return tlv_new_ext(buf, id, len, false);
}

// ptr must not point into buf, because growth may move that memory before the copy.
tlv_attr *tlv_put(tlv_buf *buf, int id, const void *ptr, unsigned int len)
{
	tlv_attr *attr = tlv_new(buf, id, len);
	if (attr && len)
		memcpy(attr->data, ptr, len);
	return attr;
}

tlv_attr *tlv_put_u8(tlv_buf *buf, int id, uint8_t val)
{
	return tlv_put(buf, id, &val, sizeof(val));
}

tlv_attr *tlv_put_u16(tlv_buf *buf, int id, uint16_t val)
{
	val = htobe16(val);
	return tlv_put(buf, id, &val, sizeof(val));
}

tlv_attr *tlv_put_u32(tlv_buf *buf, int id, uint32_t val)
{
	val = htobe32(val);
	return tlv_put(buf, id, &val, sizeof(val));
}

tlv_attr *tlv_put_u64(tlv_buf *buf, int id, uint64_t val)
{
	val = htobe64(val);
	return tlv_put(buf, id, &val, sizeof(val));
}

tlv_attr *tlv_put_string(tlv_buf *buf, int id, const char *str)
{
	// The NUL is stored as well; tlv_check_type demands it for strings.
	return tlv_put(buf, id, str, unsigned(strlen(str) + 1));
}

tlv_attr *tlv_put_raw(tlv_buf *buf, const tlv_attr *src)
{
	unsigned int raw = tlv_raw_len(src);
	// A shorter length would make raw - hdr_len wrap around.
	if (raw < hdr_len)
		return nullptr;
	tlv_attr *attr = tlv_new_ext(buf, int(tlv_id(src)), raw - hdr_len, tlv_is_extended(src));
	if (attr)
		memcpy(attr->data, src->data, raw - hdr_len);
	return attr;
}

// The cookie is the offset of the enclosing attribute plus one, so that a
// valid cookie is never nullptr.
void *tlv_nest_start(tlv_buf *buf, int id)
{
	if (!buf->head)
		return nullptr;
	unsigned int parent = offset_of(buf, buf->head);
	tlv_attr *attr = tlv_new(buf, id, 0);
	if (!attr)
		return nullptr;
	buf->head = attr;
	return reinterpret_cast<void *>(uintptr_t(parent) + 1);
}

void tlv_nest_end(tlv_buf *buf, void *cookie)
{
	if (!cookie || !buf->head)
		return;
	unsigned int parent = unsigned(reinterpret_cast<uintptr_t>(cookie) - 1);
	// While a child is open the parent's length is out of date. With the parent at 0 and a child
	// at 4 that has grown to 12 bytes, the end is 16, and so is the parent's new length.
	unsigned int end = tlv_buf_len(buf);
	tlv_attr *p = at_offset(buf, parent);
	set_raw_len(p, end - parent);
	buf->head = p;
}

// The copy comes from malloc and is the caller's to free. Its padding is zeroed, not read from the
// source.
tlv_attr *tlv_memdup(const tlv_attr *attr)
{
	if (!attr)
		return nullptr;
	unsigned int raw = tlv_raw_len(attr);
	if (raw < hdr_len)
		return nullptr;
	unsigned int padded = tlv_pad_len(attr);
	auto *copy = static_cast<tlv_attr *>(malloc(padded));
	if (!copy)
		return nullptr;
	memcpy(copy, attr, raw);
	memset(reinterpret_cast<char *>(copy) + raw, 0, padded - raw);
	return copy;
}

bool tlv_attr_equal(const tlv_attr *a, const tlv_attr *b)
{
	if (!a || !b)
		return a == b;
	// Equal headers mean equal lengths, so memcmp stays within both.
	if (tlv_hdr(a) != tlv_hdr(b))
		return false;
	return memcmp(a->data, b->data, tlv_len(a)) == 0;
}
