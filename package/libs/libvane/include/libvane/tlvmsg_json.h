// Conversion between tlvmsg fields and JSON (json-c).
//
// JSON to fields: objects -> tables, arrays -> arrays, strings -> strings,
// booleans -> INT8, integers -> INT32 when the value fits in 32 bits, else
// INT64, other numbers -> DOUBLE, null -> UNSPEC. Refused (false): integers
// above INT64_MAX, strings with an embedded NUL, nesting deeper than
// TLVMSG_MAX_DEPTH. On refusal the fields added so far stay in the buffer.
//
// Fields to JSON: INT8 -> boolean, INT16/INT32/INT64 -> signed numbers,
// DOUBLE -> number (the shortest form that reads back to the same value,
// always with a fraction or exponent; NaN and infinities -> null), STRING ->
// string, UNSPEC -> null, tables -> objects, arrays -> arrays.
#pragma once

#include <json-c/json.h>
#include <libvane/tlvmsg.h>

// Adds each member of the JSON object `obj` as a field of the open table.
bool tlvmsg_add_object(struct tlv_buf *buf, json_object *obj);
// Adds one field named `name` (nullptr inside arrays) holding `obj`.
bool tlvmsg_add_json_element(struct tlv_buf *buf, const char *name, json_object *obj);
// Parses `json` (one JSON object) and adds its members. false on a syntax
// error, trailing data, a non-object or a refused value.
bool tlvmsg_add_json_from_string(struct tlv_buf *buf, const char *json);

// `list` true: `attr` is a container (a message root, a table or an array)
// and its contents become a JSON object (root, table) or array. `list` false:
// `attr` is one field and its value is converted.
// Returns a new reference (nullptr for a null value or a malformed/too deep
// attribute).
json_object *tlvmsg_to_json(const struct tlv_attr *attr, bool list);
// The same as text in a malloc'd string (free() it), compact on one line;
// nullptr when malformed.
char *tlvmsg_format_json(const struct tlv_attr *attr, bool list);
// indent < 0: compact; indent >= 0: one member per line, nested levels
// indented by one tab, every line after the first shifted by `indent` tabs.
char *tlvmsg_format_json_indent(const struct tlv_attr *attr, bool list, int indent);
