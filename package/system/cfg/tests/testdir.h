// A private directory tree per test, removed afterwards.
#pragma once

#include <cfg/cfg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

// Gives each test its own directory under /tmp, a cfg context pointed at it, and a plain text form
// of a loaded package to compare with. The constructor creates the root and its config directory
// but not save, and make_ctx passes both paths to the context. Keep the tree alive for as long as
// the context is in use, because its destructor deletes those directories with everything in them.
struct temp_tree {
	std::string root;
	temp_tree()
	{
		// mkdtemp overwrites the six X characters in place, so this has to be a writable array and
		// not a pointer to a literal.
		char tmpl[] = "/tmp/cfg-test.XXXXXX";
		if (!mkdtemp(tmpl))
			abort();
		root = tmpl;
		std::filesystem::create_directories(conf());
	}
	~temp_tree() { std::filesystem::remove_all(root); }
	temp_tree(const temp_tree &) = delete;
	temp_tree &operator=(const temp_tree &) = delete;

	std::string conf() const { return root + "/config"; }
	std::string save() const { return root + "/save"; }

	void write(const std::string &rel, const std::string &text) const
	{
		std::ofstream f(root + "/" + rel, std::ios::binary | std::ios::trunc);
		f << text;
	}
	std::string read(const std::string &rel) const
	{
		std::ifstream f(root + "/" + rel, std::ios::binary);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	bool exists(const std::string &rel) const { return std::filesystem::exists(root + "/" + rel); }
};

struct ctx_deleter {
	void operator()(cfg_context *c) const { cfg_free_context(c); }
};
using ctx_ptr = std::unique_ptr<cfg_context, ctx_deleter>;

inline ctx_ptr make_ctx(const temp_tree &t)
{
	ctx_ptr c(cfg_alloc_context());
	cfg_set_confdir(c.get(), t.conf());
	cfg_set_savedir(c.get(), t.save());
	return c;
}

// A plain description of a package, independent of the export code:
// "type name|@" per section, then "  opt=<value>" or "  opt=[a|b]" lines,
// with newlines shown as \n.
inline std::string dump(const cfg_package *p)
{
	auto esc = [](const std::string &v) {
		std::string r;
		for (char c : v) {
			if (c == '\n')
				r += "\\n";
			else
				r += c;
		}
		return r;
	};
	std::string r;
	for (auto &s : p->sections) {
		r += s->type + " " + (s->anonymous ? std::string("@") : s->name) + "\n";
		for (auto &o : s->options) {
			r += "  " + o->name + "=";
			if (o->type == CFG_TYPE_STRING) {
				r += esc(o->value);
			} else {
				r += "[";
				// The separator goes before each element but the first, so an empty list prints as
				// [].
				for (size_t i = 0; i < o->list.size(); i++)
					r += (i ? "|" : "") + esc(o->list[i]);
				r += "]";
			}
			r += "\n";
		}
	}
	return r;
}
