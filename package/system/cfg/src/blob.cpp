// Sections as tlvmsg tables, for daemons that parse their configuration
// with the same policy tables as their bus arguments.
#include <cfg/cfg.h>

#include <libvane/tlvmsg.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Decimal with optional sign, or 0x hex; the whole text must be the number.
bool parse_int(const std::string &t, long long lo, long long hi, long long *out)
{
	if (t.empty())
		return false;
	const char *p = t.c_str();
	// The sign is kept apart so that the magnitude can be range-checked as unsigned: "-0x10" is
	// read as 16 in base 16 and then becomes -16.
	bool neg = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	int base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	}
	// strtoull accepts a sign of its own and wraps the result, so a second sign as in "--5" is
	// refused before the call. A bare "-" or "0x" ends here too.
	if (!*p || *p == '-' || *p == '+' || *p == ' ')
		return false;
	errno = 0;
	char *end;
	unsigned long long v = std::strtoull(p, &end, base);
	if (errno || *end)
		return false;
	long long r;
	if (neg) {
		if (v > (unsigned long long)std::numeric_limits<long long>::max() + 1ULL)
			return false;
		// The lowest long long has a magnitude one above the highest, so negating it after the
		// cast would overflow; it is assigned directly.
		r = v == (unsigned long long)std::numeric_limits<long long>::max() + 1ULL
			    ? std::numeric_limits<long long>::min()
			    : -(long long)v;
	} else {
		if (v > (unsigned long long)std::numeric_limits<long long>::max())
			return false;
		r = (long long)v;
	}
	if (r < lo || r > hi)
		return false;
	*out = r;
	return true;
}

bool parse_double(const std::string &t, double *out)
{
	// strtod converts nothing in an empty text and leaves end at the terminator, so the test of
	// *end alone would let it through as 0.
	if (t.empty() || t[0] == ' ' || t[0] == '\t')
		return false;
	errno = 0;
	char *end;
	double d = std::strtod(t.c_str(), &end);
	if (errno || *end || !std::isfinite(d))
		return false;
	*out = d;
	return true;
}

// 0 added or skipped, -1 the buffer refused the field.
int add_option(tlv_buf *b, const cfg_option *o, int type)
{
	const char *name = o->name.c_str();
	if (type == TLVMSG_TYPE_ARRAY) {
		void *c = tlvmsg_open_array(b, name);
		if (!c)
			return -1;
		// After a failure r stops further adds, yet control still reaches tlv_nest_end, so the
		// opened array is closed on either path.
		int r = 0;
		if (o->type == CFG_TYPE_LIST) {
			for (auto &v : o->list)
				if (!r && tlvmsg_add_string(b, nullptr, v.c_str()))
					r = -1;
		} else {
			const std::string &v = o->value;
			size_t i = 0;
			while (!r && i < v.size()) {
				// Blanks split a plain option into elements: " a  b" gives "a" and "b", and a
				// blank value gives an empty array.
				size_t s = v.find_first_not_of(" \t\n", i);
				if (s == std::string::npos)
					break;
				size_t e = v.find_first_of(" \t\n", s);
				if (e == std::string::npos)
					e = v.size();
				if (tlvmsg_add_string(b, nullptr, v.substr(s, e - s).c_str()))
					r = -1;
				i = e;
			}
		}
		tlv_nest_end(b, c);
		return r;
	}
	if (o->type != CFG_TYPE_STRING)
		return 0;
	const std::string &v = o->value;
	long long n;
	switch (type) {
	case TLVMSG_TYPE_UNSPEC:
	case TLVMSG_TYPE_STRING:
		return tlvmsg_add_string(b, name, v.c_str()) ? -1 : 0;
	case TLVMSG_TYPE_BOOL: {
		bool bv;
		if (!cfg_parse_bool(v, &bv))
			return 0;
		return tlvmsg_add_bool(b, name, bv) ? -1 : 0;
	}
	case TLVMSG_TYPE_INT16:
		// The range is the signed one and the cast keeps the bits: -1 is stored as 65535, while
		// 40000 is out of range and skipped.
		if (!parse_int(v, INT16_MIN, INT16_MAX, &n))
			return 0;
		return tlvmsg_add_u16(b, name, uint16_t(n)) ? -1 : 0;
	case TLVMSG_TYPE_INT32:
		if (!parse_int(v, INT32_MIN, INT32_MAX, &n))
			return 0;
		return tlvmsg_add_u32(b, name, uint32_t(n)) ? -1 : 0;
	case TLVMSG_TYPE_INT64:
		if (!parse_int(v, INT64_MIN, INT64_MAX, &n))
			return 0;
		return tlvmsg_add_u64(b, name, uint64_t(n)) ? -1 : 0;
	case TLVMSG_TYPE_DOUBLE: {
		double d;
		if (!parse_double(v, &d))
			return 0;
		return tlvmsg_add_double(b, name, d) ? -1 : 0;
	}
	default:
		return 0; // tables have no text form
	}
}

} // namespace

int cfg_to_blob(tlv_buf *b, cfg_section *s, const cfg_blob_param_list *p)
{
	if (!b || !s || !p || (p->n_params > 0 && !p->params))
		return CFG_ERR_INVAL;
	// Fields follow the order of the section's options, not of the policy table. A value that does
	// not parse as its policy's type is left out and the result is still CFG_OK, so a caller has
	// to check which fields are present.
	for (auto &o : s->options) {
		for (int i = 0; i < p->n_params; i++) {
			const tlvmsg_policy &pol = p->params[i];
			if (!pol.name || o->name != pol.name)
				continue;
			if (add_option(b, o.get(), pol.type) < 0)
				return CFG_ERR_MEM;
			// The first policy with the option's name decides; a later one of the same name is not
			// consulted.
			break;
		}
	}
	return CFG_OK;
}
