// Access groups from the group files, and small helpers every object uses.
//
// A group file is one JSON object: group name -> {"description", "read",
// "write"}; "read" and "write" map a scope ("cbus", "cfg", "file",
// "cgi-xfer") to its grants, either an object (object name -> array of
// function names) or an array of object names, which grants the function
// "read" (in "read") or "read" and "write" (in "write"). Names are glob
// patterns ("*", "/*", "network.*").
#include <dirent.h>

#include <algorithm>
#include <cstring>

#include <json-c/json.h>

#include <libvane/log.h>

#include "admind.h"

namespace admind {

paths P;
cbus_context *bus;

bool parse_args(tlv_attr *msg, const tlvmsg_policy *pol, int n, tlv_attr **tb)
{
	for (int i = 0; i < n; i++)
		tb[i] = nullptr;
	if (!msg)
		return true;
	return tlvmsg_parse(pol, n, tb, tlv_data(msg), tlv_len(msg)) == 0;
}

std::optional<double> field_number(const tlv_attr *a)
{
	if (!a)
		return std::nullopt;
	switch (tlvmsg_type(a)) {
	case TLVMSG_TYPE_INT8:
	case TLVMSG_TYPE_INT16:
	case TLVMSG_TYPE_INT32:
	case TLVMSG_TYPE_INT64:
		return static_cast<double>(tlvmsg_cast_s64(a));
	case TLVMSG_TYPE_DOUBLE:
		return tlvmsg_get_double(a);
	default:
		return std::nullopt;
	}
}

std::string log_safe(std::string_view s)
{
	std::string out;
	for (char c : s.substr(0, 64))
		out += (c >= 0x20 && c < 0x7f) ? c : '?';
	return out;
}

std::string log_id(std::string_view id)
{
	return log_safe(id.substr(0, 8)) + "...";
}

namespace {

void add_grants(grant_table &t, const char *scope, json_object *v, bool write)
{
	auto &objs = t[scope];
	if (json_object_is_type(v, json_type_array)) {
		for (size_t i = 0; i < json_object_array_length(v); i++) {
			json_object *e = json_object_array_get_idx(v, i);
			if (!json_object_is_type(e, json_type_string))
				continue;
			auto &f = objs[json_object_get_string(e)];
			f.insert("read");
			if (write)
				f.insert("write");
		}
	} else if (json_object_is_type(v, json_type_object)) {
		json_object_object_foreach(v, obj, fns)
		{
			auto &f = objs[obj];
			if (!json_object_is_type(fns, json_type_array))
				continue;
			for (size_t i = 0; i < json_object_array_length(fns); i++) {
				json_object *e = json_object_array_get_idx(fns, i);
				if (json_object_is_type(e, json_type_string))
					f.insert(json_object_get_string(e));
			}
		}
	}
}

void load_file(const std::string &path, std::map<std::string, acl_group> &groups)
{
	json_object *root = json_object_from_file(path.c_str());
	if (!root || !json_object_is_type(root, json_type_object)) {
		vane::log_msg(vane::severity::warning, "Skipping the unreadable group file %s", path.c_str());
		json_object_put(root);
		return;
	}
	json_object_object_foreach(root, name, def)
	{
		if (!json_object_is_type(def, json_type_object))
			continue;
		acl_group &g = groups[name];
		for (bool write : {false, true}) {
			json_object *part = nullptr;
			if (!json_object_object_get_ex(def, write ? "write" : "read", &part) ||
			    !json_object_is_type(part, json_type_object))
				continue;
			(write ? g.has_write : g.has_read) = true;
			json_object_object_foreach(part, scope, grants)
			{
				add_grants(write ? g.write : g.read, scope, grants, write);
			}
		}
	}
	json_object_put(root);
}

} // namespace

std::map<std::string, acl_group> acl_load(const std::string &dir)
{
	std::map<std::string, acl_group> groups;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return groups;
	std::vector<std::string> names;
	while (dirent *e = readdir(d)) {
		std::string_view n = e->d_name;
		if (n.size() > 5 && n.ends_with(".json") && n[0] != '.')
			names.emplace_back(n);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	for (auto &n : names)
		load_file(dir + "/" + n, groups);
	return groups;
}

} // namespace admind
