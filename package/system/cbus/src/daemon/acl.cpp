// Access files: which non-root users may call which methods and publish
// which objects.
#include <algorithm>
#include <dirent.h>
#include <json-c/json.h>

#include <libvane/log.h>

#include "cbusd.h"

namespace {

// Decides what a peer other than root may do, from JSON access files held in memory. load rebuilds
// the list: it picks the file names, lets parse_file turn each document into a cbusd_acl_file, and
// leaves out a file with an error in it. The may_ methods then search that list, using applies to
// find the files for the peer and any_match to test its names. Grants only add up; no entry takes
// a right away, so a request that nothing matches is refused.
bool any_match(const std::vector<std::string> &patterns, std::string_view name)
{
	return std::any_of(patterns.begin(), patterns.end(),
			   [&](const std::string &p) { return cbus_wire::pattern_match(p, name); });
}

bool applies(const cbusd_acl_file &f, const cbusd_peer &peer)
{
	// An empty user or group in the file means "not given" and must not match, or a peer without a
	// name would pick up the grants.
	if (!f.user.empty() && f.user == peer.user)
		return true;
	return !f.group.empty() && std::find(peer.groups.begin(), peer.groups.end(), f.group) != peer.groups.end();
}

bool string_list(json_object *arr, std::vector<std::string> &out)
{
	if (!json_object_is_type(arr, json_type_array))
		return false;
	for (std::size_t i = 0; i < json_object_array_length(arr); i++) {
		json_object *e = json_object_array_get_idx(arr, i);
		// Entries read so far stay in out on failure, so the caller has to discard the whole
		// result.
		if (!json_object_is_type(e, json_type_string))
			return false;
		out.emplace_back(json_object_get_string(e));
	}
	return true;
}

// Fills f from one parsed file; false (with a reason) when it is not an access file.
bool parse_file(json_object *root, cbusd_acl_file &f, const char *&why)
{
	if (!json_object_is_type(root, json_type_object)) {
		why = "not a JSON object";
		return false;
	}
	// v is borrowed from root, as json-c lookups take no reference; load releases the whole tree
	// once the strings are copied.
	json_object *v;
	if (json_object_object_get_ex(root, "user", &v)) {
		if (!json_object_is_type(v, json_type_string)) {
			why = "\"user\" is not a string";
			return false;
		}
		f.user = json_object_get_string(v);
	}
	if (json_object_object_get_ex(root, "group", &v)) {
		if (!json_object_is_type(v, json_type_string)) {
			why = "\"group\" is not a string";
			return false;
		}
		f.group = json_object_get_string(v);
	}
	if (f.user.empty() && f.group.empty()) {
		why = "neither \"user\" nor \"group\"";
		return false;
	}
	if (json_object_object_get_ex(root, "access", &v)) {
		if (!json_object_is_type(v, json_type_object)) {
			why = "\"access\" is not an object";
			return false;
		}
		// {"a": {"methods": ["b"]}} becomes the pair ("a", {"b"}). An empty list is accepted and
		// grants nothing.
		json_object_object_foreach(v, object, grant)
		{
			json_object *methods;
			std::vector<std::string> list;
			if (!json_object_is_type(grant, json_type_object) ||
			    !json_object_object_get_ex(grant, "methods", &methods) || !string_list(methods, list)) {
				why = "an \"access\" entry lacks a \"methods\" list of strings";
				return false;
			}
			f.access.emplace_back(object, std::move(list));
		}
	}
	if (json_object_object_get_ex(root, "publish", &v) && !string_list(v, f.publish)) {
		why = "\"publish\" is not a list of strings";
		return false;
	}
	if (json_object_object_get_ex(root, "send", &v) && !string_list(v, f.send)) {
		why = "\"send\" is not a list of strings";
		return false;
	}
	return true;
}

} // namespace

void cbusd_acl::load(const std::string &dir)
{
	// Cleared before the directory is opened, so if that fails only uid 0 is allowed anything.
	files.clear();
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	std::vector<std::string> names;
	while (dirent *e = readdir(d)) {
		std::string_view n = e->d_name;
		// "a.json" passes; ".json" and ".a.json" do not.
		if (n.size() > 5 && n.ends_with(".json") && n[0] != '.')
			names.emplace_back(n);
	}
	closedir(d);
	// readdir gives no fixed order; sorting keeps the load order and the warnings the same from
	// run to run.
	std::sort(names.begin(), names.end());
	for (const std::string &n : names) {
		std::string path = dir + "/" + n;
		json_object *root = json_object_from_file(path.c_str());
		cbusd_acl_file f;
		const char *why = "cannot be read or parsed";
		if (root && parse_file(root, f, why))
			files.push_back(std::move(f));
		else
			vane::log_msg(vane::severity::warning, "ignoring access file %s: %s", path.c_str(), why);
		json_object_put(root);
	}
}

bool cbusd_acl::may_call(const cbusd_peer &peer, std::string_view object, std::string_view method) const
{
	if (peer.uid == 0)
		return true;
	for (const cbusd_acl_file &f : files) {
		if (!applies(f, peer))
			continue;
		// Object and method must match in the same entry: with "a" granting x and "b" granting y,
		// a call of y on "a" is refused.
		for (const auto &[pattern, methods] : f.access)
			if (cbus_wire::pattern_match(pattern, object) && any_match(methods, method))
				return true;
	}
	return false;
}

bool cbusd_acl::may_publish(const cbusd_peer &peer, std::string_view object) const
{
	if (peer.uid == 0)
		return true;
	return std::any_of(files.begin(), files.end(),
			   [&](const cbusd_acl_file &f) { return applies(f, peer) && any_match(f.publish, object); });
}

bool cbusd_acl::may_send(const cbusd_peer &peer, std::string_view event) const
{
	if (peer.uid == 0)
		return true;
	return std::any_of(files.begin(), files.end(),
			   [&](const cbusd_acl_file &f) { return applies(f, peer) && any_match(f.send, event); });
}
