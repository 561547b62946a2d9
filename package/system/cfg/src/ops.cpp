// References and the staged operations on a loaded package.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

using namespace cfg_internal;

namespace {

// First match wins. do_op keeps option names unique by reusing an option that exists and refusing
// a rename onto a taken name. The pointer stays good while the vector grows, because options are
// held by unique_ptr, but not past remove_option.
cfg_option *find_option(cfg_section *s, std::string_view name)
{
	for (auto &o : s->options)
		if (o->name == name)
			return o.get();
	return nullptr;
}

// "@type[index]" -> type and index.
bool parse_extended(std::string_view ref, std::string &type, long &index)
{
	// Four characters are the least that pass here, as in "@a[]", which then fails below on its
	// empty number.
	if (ref.size() < 4 || ref[0] != '@' || ref.back() != ']')
		return false;
	size_t open = ref.find('[');
	if (open == std::string_view::npos)
		return false;
	type = ref.substr(1, open - 1);
	if (!cfg_valid_type(type))
		return false;
	std::string_view num = ref.substr(open + 1, ref.size() - open - 2);
	// "@rule[-1]" gives type "rule" and index -1. The sign is taken off first so that the test
	// below sees digits alone.
	bool neg = !num.empty() && num[0] == '-';
	if (neg)
		num.remove_prefix(1);
	// With nine digits at most, the largest index is 999999999, which fits even a 32-bit long, so
	// strtol cannot overflow.
	if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string_view::npos)
		return false;
	index = std::strtol(std::string(num).c_str(), nullptr, 10);
	if (neg)
		index = -index;
	return true;
}

bool has_nul(std::string_view v)
{
	return v.find('\0') != std::string_view::npos;
}

// Frees the section together with its options, so pointers to any of them are dead afterwards.
void remove_section(cfg_package *pkg, cfg_section *s)
{
	auto &v = pkg->sections;
	v.erase(std::remove_if(v.begin(), v.end(), [s](auto &p) { return p.get() == s; }), v.end());
}

void remove_option(cfg_section *s, cfg_option *o)
{
	auto &v = s->options;
	v.erase(std::remove_if(v.begin(), v.end(), [o](auto &p) { return p.get() == o; }), v.end());
}

cfg_option *new_option(cfg_section *s, std::string_view name)
{
	auto o = std::make_unique<cfg_option>();
	o->name = name;
	o->section = s;
	cfg_option *r = o.get();
	s->options.push_back(std::move(o));
	return r;
}

// Appends without looking for a section of the same name; the callers have to settle that first.
cfg_section *new_section(cfg_package *pkg, std::string_view name, std::string_view type, bool anonymous)
{
	auto s = std::make_unique<cfg_section>();
	s->name = name;
	s->type = type;
	s->anonymous = anonymous;
	s->package = pkg;
	cfg_section *r = s.get();
	pkg->sections.push_back(std::move(s));
	return r;
}

// Applies one change. CFG_OK, or why it cannot apply (nothing is changed
// then). *changed tells whether the package differs afterwards.
int do_op(cfg_package *pkg, const cfg_delta &d, bool *changed = nullptr)
{
	bool dummy;
	bool &ch = changed ? *changed : dummy;
	// Cases that can leave the package as it was set ch themselves. After an error ch says
	// nothing, and stage looks at the return code first.
	ch = true;
	cfg_section *s = find_section(pkg, d.section);
	cfg_option *o = s && !d.option.empty() ? find_option(s, d.option) : nullptr;

	switch (d.cmd) {
	case CFG_CMD_CHANGE:
		if (d.option.empty()) {
			// An existing section only changes its type and keeps its options; a missing one is
			// created as a named section. Setting an option, by contrast, needs a section that is
			// already there.
			if (s)
				s->type = d.value;
			else
				new_section(pkg, d.section, d.value, false);
			return CFG_OK;
		}
		if (!s)
			return CFG_ERR_NOTFOUND;
		if (!o)
			o = new_option(s, d.option);
		// An option that was a list loses its items and becomes a plain string.
		o->type = CFG_TYPE_STRING;
		o->list.clear();
		o->value = d.value;
		return CFG_OK;

	case CFG_CMD_ADD:
		if (s) {
			if (!s->anonymous)
				return CFG_ERR_DUPLICATE;
			// Another writer's anonymous section got the same generated
			// name: those names are not kept in the file, so it moves (the
			// old name still counts as taken while the new one is chosen).
			s->name = new_anonymous_name(pkg, s->type, size_t(section_index(pkg, s)), s);
		}
		// The new section must carry exactly the recorded name, because later records that work on
		// it refer to it by that name.
		new_section(pkg, d.section, d.value, true);
		return CFG_OK;

	case CFG_CMD_REMOVE:
		if (!s)
			return CFG_ERR_NOTFOUND;
		if (d.option.empty()) {
			remove_section(pkg, s);
			return CFG_OK;
		}
		if (!o)
			return CFG_ERR_NOTFOUND;
		remove_option(s, o);
		return CFG_OK;

	case CFG_CMD_RENAME:
		if (!s)
			return CFG_ERR_NOTFOUND;
		if (d.option.empty()) {
			// Renaming an anonymous section to its own generated name turns it into a named one,
			// which counts as a change. For a section that is already named nothing changes, and
			// stage records nothing.
			if (d.value == s->name) {
				ch = s->anonymous;
				s->anonymous = false;
				return CFG_OK;
			}
			if (find_section(pkg, d.value))
				return CFG_ERR_DUPLICATE;
			s->name = d.value;
			s->anonymous = false;
			return CFG_OK;
		}
		if (!o)
			return CFG_ERR_NOTFOUND;
		if (d.value == o->name) {
			ch = false;
			return CFG_OK;
		}
		if (find_option(s, d.value))
			return CFG_ERR_DUPLICATE;
		o->name = d.value;
		return CFG_OK;

	case CFG_CMD_REORDER: {
		if (!s)
			return CFG_ERR_NOTFOUND;
		auto &v = pkg->sections;
		size_t from = size_t(section_index(pkg, s));
		// The subtraction cannot wrap, since s itself is in v. A position past the end means the
		// last place.
		size_t to = std::min<size_t>(std::strtoul(d.value.c_str(), nullptr, 10), v.size() - 1);
		auto keep = std::move(v[from]);
		// The target is the index after the move: with A B C D, moving A to 2 leaves B C D after
		// the erase and gives B C A D after the insert.
		v.erase(v.begin() + long(from));
		v.insert(v.begin() + long(to), std::move(keep));
		ch = from != to;
		return CFG_OK;
	}

	case CFG_CMD_LIST_ADD:
		if (!s)
			return CFG_ERR_NOTFOUND;
		if (!o) {
			o = new_option(s, d.option);
			o->type = CFG_TYPE_LIST;
		} else if (o->type == CFG_TYPE_STRING) {
			// The old string becomes the first item, so adding 'b' to the string 'a' gives the
			// list a, b.
			o->type = CFG_TYPE_LIST;
			o->list.push_back(std::move(o->value));
			o->value.clear();
		}
		o->list.push_back(d.value);
		return CFG_OK;

	case CFG_CMD_LIST_DEL:
		if (!s || !o)
			return CFG_ERR_NOTFOUND;
		// A string is treated like a list of one item: it goes if it equals the value and stays
		// untouched otherwise.
		if (o->type == CFG_TYPE_STRING) {
			ch = o->value == d.value;
			if (ch)
				remove_option(s, o);
			return CFG_OK;
		}
		{
			size_t before = o->list.size();
			// All equal items go: a, b, a without a leaves b. A list that ends up empty takes its
			// option with it.
			std::erase(o->list, d.value);
			ch = o->list.size() != before;
			if (o->list.empty())
				remove_option(s, o);
		}
		return CFG_OK;
	}
	return CFG_ERR_INVAL;
}

// Runs a staged operation through do_op and records it.
int stage(cfg_context *ctx, cfg_package *pkg, cfg_delta d)
{
	bool changed = false;
	int r = do_op(pkg, d, &changed);
	if (r)
		return set_error(ctx, r);
	// The package in memory has changed by now; pending is what cfg_save writes out and cfg_commit
	// applies to the file. Changes without effect are left out.
	if (changed)
		pkg->pending.push_back(std::move(d));
	return CFG_OK;
}

int check_ptr(cfg_context *ctx, cfg_ptr *ptr, bool need_value)
{
	// p is filled in by cfg_lookup_ptr, so that has to run before any operation that takes a
	// cfg_ptr through here.
	if (!ptr || !ptr->p || ptr->target == CFG_TARGET_PACKAGE)
		return set_error(ctx, CFG_ERR_INVAL);
	// The presence of a value must match exactly: cfg_delete refuses "p.s.o=x", and cfg_set
	// refuses "p.s.o". An empty value as in "p.s.o=" counts as present.
	if (need_value != ptr->has_value || has_nul(ptr->value))
		return set_error(ctx, CFG_ERR_INVAL);
	return CFG_OK;
}

cfg_delta delta_of(const cfg_ptr *ptr, cfg_delta_cmd cmd)
{
	cfg_delta d;
	d.cmd = cmd;
	d.section = ptr->section;
	// An empty option name is how do_op tells a change to the section from a change to an option.
	if (ptr->target == CFG_TARGET_OPTION)
		d.option = ptr->option;
	d.value = ptr->value;
	d.has_value = ptr->has_value;
	return d;
}

// Looks everything up again by name, because an operation may have freed what s and o pointed to.
void refresh(cfg_ptr *ptr)
{
	ptr->s = find_section(ptr->p, ptr->section);
	ptr->o = ptr->s && ptr->target == CFG_TARGET_OPTION ? find_option(ptr->s, ptr->option) : nullptr;
	ptr->complete = ptr->target == CFG_TARGET_SECTION ? ptr->s != nullptr : ptr->o != nullptr;
}

} // namespace

namespace cfg_internal {

// Replays a record without adding it to pending, since it is already staged elsewhere.
bool apply_delta(cfg_package *pkg, const cfg_delta &d)
{
	return do_op(pkg, d) == CFG_OK;
}

} // namespace cfg_internal

int cfg_parse_ptr(cfg_ptr *ptr, std::string_view str, bool extended)
{
	*ptr = cfg_ptr();
	// Cutting at the first '=' before looking for dots lets the value hold both: "a.b.c=1.2=3"
	// gives the reference "a.b.c" and the value "1.2=3".
	size_t eq = str.find('=');
	std::string_view ref = str.substr(0, eq);
	if (eq != std::string_view::npos) {
		ptr->has_value = true;
		ptr->value = str.substr(eq + 1);
	}
	std::string_view parts[3];
	int n = 0;
	for (;;) {
		// Reached with a fourth part still to come, as in "a.b.c.d".
		if (n == 3)
			return CFG_ERR_INVAL;
		size_t dot = ref.find('.');
		// "@type[i]" may not hold a dot, so the first dot ends the part.
		parts[n++] = ref.substr(0, dot);
		if (dot == std::string_view::npos)
			break;
		ref.remove_prefix(dot + 1);
	}
	if (!cfg_valid_package_name(parts[0]))
		return CFG_ERR_INVAL;
	ptr->package = parts[0];
	ptr->target = CFG_TARGET_PACKAGE;
	if (n >= 2) {
		std::string type;
		long index;
		// Only the form of "@type[index]" is checked here; type and index are dropped, and
		// cfg_lookup_ptr parses them again once the sections are known.
		if (!cfg_valid_name(parts[1]) && !(extended && parse_extended(parts[1], type, index)))
			return CFG_ERR_INVAL;
		ptr->section = parts[1];
		ptr->target = CFG_TARGET_SECTION;
	}
	if (n == 3) {
		if (!cfg_valid_name(parts[2]))
			return CFG_ERR_INVAL;
		ptr->option = parts[2];
		ptr->target = CFG_TARGET_OPTION;
	}
	return CFG_OK;
}

int cfg_lookup_ptr(cfg_context *ctx, cfg_ptr *ptr, const char *str, bool extended)
{
	// With a null str the names already in ptr are used.
	if (str) {
		int r = cfg_parse_ptr(ptr, str, extended);
		if (r)
			return set_error(ctx, r);
	}
	ptr->p = cfg_find_package(ctx, ptr->package);
	ptr->s = nullptr;
	ptr->o = nullptr;
	ptr->complete = false;
	if (!ptr->p) {
		// A package loaded on demand stays in ctx after this call. cfg_load has already recorded
		// its error, so r is passed on as it is.
		int r = cfg_load(ctx, ptr->package.c_str(), &ptr->p);
		if (r)
			return r;
	}
	if (ptr->target == CFG_TARGET_PACKAGE) {
		ptr->complete = true;
		return CFG_OK;
	}
	std::string type;
	long index;
	if (parse_extended(ptr->section, type, index)) {
		if (!extended)
			return set_error(ctx, CFG_ERR_INVAL);
		std::vector<cfg_section *> match;
		for (auto &s : ptr->p->sections)
			if (s->type == type)
				match.push_back(s.get());
		// Negative indexes count from the end: with three matches -1 becomes 2 and -3 becomes 0,
		// while -4 becomes -1 and is not found.
		if (index < 0)
			index += long(match.size());
		if (index < 0 || index >= long(match.size()))
			return set_error(ctx, CFG_ERR_NOTFOUND);
		// From here on the section goes by its name, so staged records do not depend on an index
		// that shifts when sections are added, removed or moved.
		ptr->section = match[size_t(index)]->name;
	}
	// A missing section or option is no error here; the caller sees it in complete. cfg_set
	// depends on this to create new ones.
	refresh(ptr);
	return CFG_OK;
}

cfg_section *cfg_lookup_section(cfg_package *pkg, std::string_view name)
{
	return pkg ? find_section(pkg, name) : nullptr;
}

cfg_option *cfg_lookup_option(cfg_section *s, std::string_view name)
{
	return s ? find_option(s, name) : nullptr;
}

const char *cfg_lookup_option_string(cfg_section *s, std::string_view name)
{
	cfg_option *o = cfg_lookup_option(s, name);
	// Null stands for a missing section, a missing option and a list alike. The pointer lasts only
	// as long as the value is unchanged.
	return o && o->type == CFG_TYPE_STRING ? o->value.c_str() : nullptr;
}

std::string cfg_section_ref(const cfg_section *s)
{
	if (!s->anonymous)
		return s->name;
	// Named sections of the type are counted too, just as cfg_lookup_ptr does, so the reference
	// leads back to the same section.
	long index = 0;
	for (auto &o : s->package->sections) {
		if (o.get() == s)
			break;
		if (o->type == s->type)
			index++;
	}
	return "@" + s->type + "[" + std::to_string(index) + "]";
}

int cfg_set(cfg_context *ctx, cfg_ptr *ptr)
{
	if (int r = check_ptr(ctx, ptr, true))
		return r;
	// The value of a section is its type, so it has to pass the type check; an option value is not
	// restricted this way.
	if (ptr->target == CFG_TARGET_SECTION && !cfg_valid_type(ptr->value))
		return set_error(ctx, CFG_ERR_INVAL);
	int r = stage(ctx, ptr->p, delta_of(ptr, CFG_CMD_CHANGE));
	refresh(ptr);
	return r;
}

int cfg_add_section(cfg_context *ctx, cfg_package *pkg, std::string_view type, cfg_section **result)
{
	if (!pkg || !cfg_valid_type(type))
		return set_error(ctx, CFG_ERR_INVAL);
	cfg_delta d;
	d.cmd = CFG_CMD_ADD;
	d.section = new_anonymous_name(pkg, type, pkg->sections.size(), nullptr);
	d.value = type;
	d.has_value = true;
	// Kept aside because d is moved away before the name is needed for the lookup.
	std::string name = d.section;
	int r = stage(ctx, pkg, std::move(d));
	if (r)
		return r;
	if (result)
		*result = find_section(pkg, name);
	return CFG_OK;
}

int cfg_add_list(cfg_context *ctx, cfg_ptr *ptr)
{
	if (int r = check_ptr(ctx, ptr, true))
		return r;
	// A section target would give a record with an empty option name, for which do_op would create
	// a nameless option.
	if (ptr->target != CFG_TARGET_OPTION)
		return set_error(ctx, CFG_ERR_INVAL);
	int r = stage(ctx, ptr->p, delta_of(ptr, CFG_CMD_LIST_ADD));
	refresh(ptr);
	return r;
}

int cfg_del_list(cfg_context *ctx, cfg_ptr *ptr)
{
	if (int r = check_ptr(ctx, ptr, true))
		return r;
	if (ptr->target != CFG_TARGET_OPTION)
		return set_error(ctx, CFG_ERR_INVAL);
	int r = stage(ctx, ptr->p, delta_of(ptr, CFG_CMD_LIST_DEL));
	refresh(ptr);
	return r;
}

int cfg_delete(cfg_context *ctx, cfg_ptr *ptr)
{
	if (int r = check_ptr(ctx, ptr, false))
		return r;
	int r = stage(ctx, ptr->p, delta_of(ptr, CFG_CMD_REMOVE));
	// After a successful removal this leaves o null and complete false, and s null too if the
	// section itself went.
	refresh(ptr);
	return r;
}

int cfg_rename(cfg_context *ctx, cfg_ptr *ptr)
{
	if (int r = check_ptr(ctx, ptr, true))
		return r;
	if (!cfg_valid_name(ptr->value))
		return set_error(ctx, CFG_ERR_INVAL);
	int r = stage(ctx, ptr->p, delta_of(ptr, CFG_CMD_RENAME));
	// The names in ptr must follow the rename before refresh searches by them. After a failure the
	// old names are kept.
	if (r == CFG_OK) {
		if (ptr->target == CFG_TARGET_SECTION)
			ptr->section = ptr->value;
		else
			ptr->option = ptr->value;
	}
	refresh(ptr);
	return r;
}

int cfg_reorder_section(cfg_context *ctx, cfg_section *s, long pos)
{
	if (!s || !s->package)
		return set_error(ctx, CFG_ERR_INVAL);
	// s is in its package, so last is at least 0, as std::clamp needs. A pos of -5 is recorded as
	// 0.
	long last = long(s->package->sections.size()) - 1;
	pos = std::clamp(pos, 0L, last);
	cfg_delta d;
	d.cmd = CFG_CMD_REORDER;
	d.section = s->name;
	d.value = std::to_string(pos);
	d.has_value = true;
	return stage(ctx, s->package, std::move(d));
}

// Words must match exactly, case and blanks included, so "YES" and " 1" are refused. On false
// *value is left untouched.
bool cfg_parse_bool(std::string_view t, bool *value)
{
	if (t == "1" || t == "yes" || t == "on" || t == "true" || t == "enabled") {
		*value = true;
		return true;
	}
	if (t == "0" || t == "no" || t == "off" || t == "false" || t == "disabled") {
		*value = false;
		return true;
	}
	return false;
}
