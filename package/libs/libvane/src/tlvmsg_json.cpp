/*
 * Converts between json-c objects and message fields. On the way in, add_element writes one value
 * and recurses into arrays and, through add_members, into objects. On the way out, to_json checks
 * the whole attribute first; field_to_json and container_to_json then recurse and rely on that
 * check. If adding fails midway, the fields already written stay in the buffer, so the caller
 * should not send it as a complete message.
 */
#include <libvane/tlvmsg_json.h>
#include <libvane/json_scan.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

bool add_element(tlv_buf *buf, const char *name, json_object *obj, int depth);

bool add_members(tlv_buf *buf, json_object *obj, int depth)
{
	bool ok = true;
	json_object_object_foreach(obj, key, val)
	{
		// The loop runs on after a failure, but ok keeps later members from being added.
		if (ok && !add_element(buf, key, val, depth))
			ok = false;
	}
	return ok;
}

bool add_element(tlv_buf *buf, const char *name, json_object *obj, int depth)
{
	// The same limit as in the field checks, so that what is written here can be read back.
	if (depth > TLVMSG_MAX_DEPTH)
		return false;
	switch (json_object_get_type(obj)) {
	case json_type_null:
		return tlvmsg_add_null(buf, name) == 0;
	case json_type_boolean:
		return tlvmsg_add_bool(buf, name, json_object_get_boolean(obj)) == 0;
	case json_type_int: {
		errno = 0;
		int64_t v = json_object_get_int64(obj);
		// json-c keeps values above INT64_MAX as unsigned; they have no
		// signed 64-bit form and would be silently clamped.
		if (v == std::numeric_limits<int64_t>::max() && json_object_get_uint64(obj) != uint64_t(v))
			return false;
		// Takes the smaller field where the value fits: 2147483647 becomes an INT32, 2147483648 an
		// INT64. -1 is stored as 0xffffffff, and the cast in field_to_json turns it back.
		if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
			return tlvmsg_add_u32(buf, name, uint32_t(int32_t(v))) == 0;
		return tlvmsg_add_u64(buf, name, uint64_t(v)) == 0;
	}
	case json_type_double:
		return tlvmsg_add_double(buf, name, json_object_get_double(obj)) == 0;
	case json_type_string: {
		const char *s = json_object_get_string(obj);
		if (strlen(s) != size_t(json_object_get_string_len(obj)))
			return false; // embedded NUL: the field would lose the rest
		return tlvmsg_add_string(buf, name, s) == 0;
	}
	case json_type_array: {
		void *c = tlvmsg_open_array(buf, name);
		if (!c)
			return false;
		bool ok = true;
		size_t n = json_object_array_length(obj);
		for (size_t i = 0; ok && i < n; i++)
			ok = add_element(buf, nullptr, json_object_array_get_idx(obj, i), depth + 1);
		// Closed after a failure too, so that the parent is the open attribute again.
		tlv_nest_end(buf, c);
		return ok;
	}
	case json_type_object: {
		void *c = tlvmsg_open_table(buf, name);
		if (!c)
			return false;
		bool ok = add_members(buf, obj, depth + 1);
		tlv_nest_end(buf, c);
		return ok;
	}
	}
	return false;
}

// Shortest "%.Ng" text that reads back to the same double, marked as a
// fraction so that it is read back as a double and not an integer.
std::string format_double(double d)
{
	char text[64];
	// 17 significant digits identify any finite double, so the loop ends on a match. 0.1 needs one
	// digit, 100 comes out as 1e+02, and 3 as "3", which gets its ".0" below. The caller filters
	// out NaN and infinity.
	for (int prec = 1; prec <= 17; prec++) {
		snprintf(text, sizeof(text), "%.*g", prec, d);
		if (strtod(text, nullptr) == d)
			break;
	}
	std::string s(text);
	if (s.find_first_of(".eE") == std::string::npos)
		s += ".0";
	return s;
}

// `out` receives a new reference; nullptr stands for a JSON null.
bool field_to_json(const tlv_attr *attr, json_object **out);

bool container_to_json(const void *data, size_t len, bool array, json_object **out)
{
	json_object *o = array ? json_object_new_array() : json_object_new_object();
	if (!o)
		return false;
	const tlv_attr *pos;
	size_t rem;
	tlv_for_each_attr_in(pos, data, len, rem)
	{
		json_object *v = nullptr;
		if (!field_to_json(pos, &v)) {
			// Releasing o also releases the values added to it so far.
			json_object_put(o);
			return false;
		}
		// o takes over the reference to v. In an object, a repeated name replaces the earlier
		// value.
		if (array)
			json_object_array_add(o, v);
		else
			json_object_object_add(o, tlvmsg_name(pos), v);
	}
	if (rem) {
		json_object_put(o);
		return false;
	}
	*out = o;
	return true;
}

bool field_to_json(const tlv_attr *attr, json_object **out)
{
	*out = nullptr;
	switch (tlvmsg_type(attr)) {
	case TLVMSG_TYPE_UNSPEC:
		return true;
	// An INT8 is read as a boolean whatever it holds, so 5 comes out as true.
	case TLVMSG_TYPE_INT8:
		*out = json_object_new_boolean(tlvmsg_get_u8(attr) != 0);
		break;
	case TLVMSG_TYPE_INT16:
		*out = json_object_new_int(int16_t(tlvmsg_get_u16(attr)));
		break;
	case TLVMSG_TYPE_INT32:
		*out = json_object_new_int(int32_t(tlvmsg_get_u32(attr)));
		break;
	case TLVMSG_TYPE_INT64:
		*out = json_object_new_int64(int64_t(tlvmsg_get_u64(attr)));
		break;
	case TLVMSG_TYPE_DOUBLE: {
		double d = tlvmsg_get_double(attr);
		if (!std::isfinite(d))
			return true; // JSON has no NaN or infinity
		*out = json_object_new_double_s(d, format_double(d).c_str());
		break;
	}
	case TLVMSG_TYPE_STRING:
		*out = json_object_new_string(tlvmsg_get_string(attr));
		break;
	case TLVMSG_TYPE_ARRAY:
	case TLVMSG_TYPE_TABLE:
		return container_to_json(tlvmsg_data(attr), tlvmsg_data_len(attr),
					 tlvmsg_type(attr) == TLVMSG_TYPE_ARRAY, out);
	default:
		return false;
	}
	// The null values have returned true above, so nullptr here means that json-c could not create
	// the object.
	return *out != nullptr;
}

bool to_json(const tlv_attr *attr, bool list, json_object **out)
{
	*out = nullptr;
	if (!attr)
		return false;
	if (!tlv_is_extended(attr)) {
		// A message root: its payload holds the fields of a table.
		if (tlv_raw_len(attr) < sizeof(tlv_attr) ||
		    !tlv_check_type(tlv_data(attr), tlv_len(attr), TLV_ATTR_NESTED))
			return false;
		const tlv_attr *pos;
		size_t rem;
		// Each field is checked down to its innermost level before conversion starts, because
		// container_to_json goes by the lengths and names as they stand.
		tlv_for_each_attr(pos, attr, rem)
		{
			if (!tlvmsg_check_attr(pos, false))
				return false;
		}
		return container_to_json(tlv_data(attr), tlv_len(attr), false, out);
	}
	if (!tlvmsg_check_attr(attr, false))
		return false;
	int type = tlvmsg_type(attr);
	// list demands a container; it has no effect on a message root, which is handled above.
	if (list && type != TLVMSG_TYPE_TABLE && type != TLVMSG_TYPE_ARRAY)
		return false;
	return field_to_json(attr, out);
}

// A negative indent gives compact text; 0 or more gives text laid out with tabs. The result is a
// strdup copy for the caller to free, or nullptr on failure.
char *format(const tlv_attr *attr, bool list, int indent)
{
	json_object *o;
	if (!to_json(attr, list, &o))
		return nullptr;
	int flags = JSON_C_TO_STRING_NOSLASHESCAPE;
	flags |= indent >= 0 ? (JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_PRETTY_TAB) : JSON_C_TO_STRING_PLAIN;
	const char *text = o ? json_object_to_json_string_ext(o, flags) : "null";
	std::string s;
	for (const char *p = text; *p; p++) {
		s += *p;
		// json-c escapes newlines inside strings, so those found here are layout. With indent 2,
		// each line after the first gets two more tabs.
		if (*p == '\n')
			s.append(size_t(indent > 0 ? indent : 0), '\t');
	}
	// text belongs to o, so it had to be copied before this.
	json_object_put(o);
	return strdup(s.c_str());
}

} // namespace

// Adds the members straight to the open attribute, without a table around them.
bool tlvmsg_add_object(tlv_buf *buf, json_object *obj)
{
	if (!json_object_is_type(obj, json_type_object))
		return false;
	return add_members(buf, obj, 0);
}

bool tlvmsg_add_json_element(tlv_buf *buf, const char *name, json_object *obj)
{
	return add_element(buf, name, obj, 0);
}

bool tlvmsg_add_json_from_string(tlv_buf *buf, const char *json)
{
	if (!json)
		return false;
	// Deep enough for every message the checks accept (json-c defaults to 32).
	json_tokener *tok = json_tokener_new_ex(TLVMSG_MAX_DEPTH + 2);
	if (!tok)
		return false;
	size_t len = strlen(json);
	json_object *obj = json_tokener_parse_ex(tok, json, int(len));
	// Text that breaks off early leaves the tokener waiting for more, which is not success.
	bool ok = obj && json_tokener_get_error(tok) == json_tokener_success;
	// What json-c would cut or clamp unseen: a NUL in a key, an integer
	// outside the 64-bit signed range.
	vane::json_scan scan(false, vane::json_scan::int_range::int64_only);
	if (ok && scan.feed({json, len}) == vane::json_scan::result::bad)
		ok = false;
	if (ok) {
		// Nothing but white space may follow the object.
		for (size_t i = json_tokener_get_parse_end(tok); i < len; i++)
			if (!strchr(" \t\r\n", json[i]))
				ok = false;
	}
	json_tokener_free(tok);
	// The buffer is first touched here, so text that fails the checks above leaves it unchanged.
	ok = ok && tlvmsg_add_object(buf, obj);
	json_object_put(obj);
	return ok;
}

// The caller owns the reference and drops it with json_object_put. nullptr stands for failure but
// also for a JSON null; tlvmsg_format_json tells them apart, as it gives the text "null" for the
// latter.
json_object *tlvmsg_to_json(const tlv_attr *attr, bool list)
{
	json_object *o;
	return to_json(attr, list, &o) ? o : nullptr;
}

char *tlvmsg_format_json(const tlv_attr *attr, bool list)
{
	return format(attr, list, -1);
}

char *tlvmsg_format_json_indent(const tlv_attr *attr, bool list, int indent)
{
	return format(attr, list, indent);
}
