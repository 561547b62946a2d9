// validate_data: checks values against datatype expressions.
//
//   validate_data <datatype> <value>
//       exit 0 when the value passes, 1 when not, 2 for a bad expression
//   validate_data <package> <type> <section> [<name>:<datatype>[:<default>]]...
//       reads the section from the configuration store and prints one shell
//       assignment per named option (its value, the default when the option
//       is absent or invalid; a list's entries joined by blanks); exit 0 when
//       every option present passed, 1 when one did not or the section is
//       missing or of another type, 2 for bad usage or a bad expression.
#include "datatype.h"

#include <cfg/cfg.h>
#include <libvane/log.h>
#include <libvane/text.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

int usage()
{
	std::fprintf(stderr, "Usage: validate_data <datatype> <value>\n"
			     "       validate_data <package> <type> <section> [<name>:<datatype>[:<default>]]...");
	return 2;
}

struct spec {
	std::string name, datatype, def;
	bool has_default = false;
};

// name:datatype[:default]; colons inside quotes or parentheses belong to
// the datatype.
bool split_spec(std::string_view s, spec &out)
{
	auto colon = s.find(':');
	if (colon == std::string_view::npos)
		return false;
	out.name = s.substr(0, colon);
	size_t i = colon + 1;
	int depth = 0;
	char quote = 0;
	for (; i < s.size(); i++) {
		char c = s[i];
		if (quote) {
			if (c == '\\')
				i++;
			else if (c == quote)
				quote = 0;
		} else if (c == '"' || c == '\'') {
			quote = c;
		} else if (c == '(') {
			depth++;
		} else if (c == ')') {
			depth--;
		} else if (c == ':' && depth == 0) {
			break;
		}
	}
	out.datatype = s.substr(colon + 1, i - colon - 1);
	if (i < s.size()) {
		out.has_default = true;
		out.def = s.substr(i + 1);
	}
	return true;
}

void assign(const std::string &name, std::string_view value)
{
	std::printf("%s=%s;", name.c_str(), cfg_quote(value).c_str());
}

struct ctx_deleter {
	void operator()(cfg_context *c) const { cfg_free_context(c); }
};

} // namespace

int main(int argc, char **argv)
{
	vane::log_open("validate_data", vane::log_to_stderr);
	std::string err;
	if (argc == 3) {
		auto e = validate::compile(argv[1], err);
		if (!e) {
			vane::log_msg(vane::severity::err, "bad datatype '%s': %s", argv[1], err.c_str());
			return 2;
		}
		if (validate::check(*e, argv[2]))
			return 0;
		vane::log_msg(vane::severity::err, "'%s' is not a valid %s", argv[2], argv[1]);
		return 1;
	}
	if (argc < 4)
		return usage();

	std::vector<std::pair<spec, validate::item>> specs;
	for (int i = 4; i < argc; i++) {
		spec s;
		if (!split_spec(argv[i], s) || !vane::is_shell_name(s.name)) {
			vane::log_msg(vane::severity::err, "bad option spec '%s' (name:datatype[:default])", argv[i]);
			return 2;
		}
		auto e = validate::compile(s.datatype, err);
		if (!e) {
			vane::log_msg(vane::severity::err, "bad datatype '%s' of %s: %s", s.datatype.c_str(),
				      s.name.c_str(), err.c_str());
			return 2;
		}
		specs.emplace_back(std::move(s), std::move(*e));
	}

	std::unique_ptr<cfg_context, ctx_deleter> ctx(cfg_alloc_context());
	const char *package = argv[1], *type = argv[2], *section = argv[3];
	cfg_section *sec = nullptr;
	int status = 0;
	if (!cfg_valid_package_name(package) || !*section) {
		vane::log_msg(vane::severity::err, "bad package or section name");
		return 2;
	}
	cfg_ptr ptr;
	std::string ref = std::string(package) + "." + section;
	if (cfg_lookup_ptr(ctx.get(), &ptr, ref.c_str(), true) || !ptr.s) {
		vane::log_msg(vane::severity::err, "%s not found", ref.c_str());
		status = 1;
	} else if (ptr.s->type != type) {
		vane::log_msg(vane::severity::err, "%s is a section of type %s, not %s", ref.c_str(),
			      ptr.s->type.c_str(), type);
		status = 1;
	} else {
		sec = ptr.s;
	}

	for (auto &[s, e] : specs) {
		cfg_option *o = sec ? cfg_lookup_option(sec, s.name) : nullptr;
		if (!o) {
			assign(s.name, s.def);
			continue;
		}
		bool ok;
		std::string value;
		if (o->type == CFG_TYPE_LIST) {
			ok = validate::is_list(e);
			for (auto &v : o->list) {
				ok = ok && validate::check(e.args[0], v);
				value += (value.empty() ? "" : " ") + v;
			}
		} else {
			value = o->value;
			ok = validate::check(e, value);
		}
		if (ok) {
			assign(s.name, value);
		} else {
			vane::log_msg(vane::severity::err, "%s.%s: '%s' is not a valid %s", ref.c_str(), s.name.c_str(),
				      value.c_str(), s.datatype.c_str());
			assign(s.name, s.def);
			status = 1;
		}
	}
	return status;
}
