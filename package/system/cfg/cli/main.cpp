// cfg: the command-line tool of the configuration store.
#include <cfg/cfg.h>
#include <libvane/log.h>

#include "../src/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Turns one command line, or a batch of them from standard input, into calls on the cfg library
// and prints the results. main fills a tool from the options, and tool::run picks the method for
// the command, whose return value is the exit status. Editing commands change the loaded package
// and then save the change as a staged record; commit and import write package files. Output
// gathers in tool::out until flush. A batch shares one context, so later lines see what earlier
// ones loaded and changed.
const char usage_text[] = "Usage: cfg [<options>] <command> [<arguments>]\n"
			  "\n"
			  "Commands:\n"
			  "\tget      <package>.<section>[.<option>]\n"
			  "\tset      <package>.<section>[.<option>]=<value>\n"
			  "\tadd      <package> <section type>\n"
			  "\tadd_list <package>.<section>.<option>=<value>\n"
			  "\tdel_list <package>.<section>.<option>=<value>\n"
			  "\tdelete   <package>.<section>[.<option>]\n"
			  "\trename   <package>.<section>[.<option>]=<new name>\n"
			  "\treorder  <package>.<section>=<position>\n"
			  "\tcommit   [<package>]\n"
			  "\trevert   <package>[.<section>[.<option>]]\n"
			  "\tchanges  [<package>]\n"
			  "\tshow     [<package>[.<section>[.<option>]]]\n"
			  "\texport   [<package>]\n"
			  "\timport   [<package>]   (package syntax on standard input)\n"
			  "\tbatch                  (one command per line on standard input)\n"
			  "\n"
			  "Options:\n"
			  "\t-c <dir>  configuration directory (default /etc/config)\n"
			  "\t-p <dir>  also apply the staged changes found in <dir> (read only)\n"
			  "\t-P <dir>  stage changes in <dir> (default /tmp/.cfg)\n"
			  "\t-m        import: merge into the existing package\n"
			  "\t-q        quiet: print no error messages\n"
			  "\t-s        strict parsing: a syntax error fails the command (default)\n"
			  "\t-S        lenient parsing: skip bad lines with a warning\n"
			  "\t-X        show: print generated names instead of @type[index]\n";

struct context_deleter {
	void operator()(cfg_context *c) const { cfg_free_context(c); }
};

struct tool {
	std::unique_ptr<cfg_context, context_deleter> ctx{cfg_alloc_context()};
	bool quiet = false;
	bool merge = false;
	bool real_names = false;
	std::string out;

	// Runs before the members are destroyed, so out is still valid; this is where a successful
	// command's output normally gets written.
	~tool() { flush(); }

	void flush()
	{
		if (!out.empty()) {
			fwrite(out.data(), 1, out.size(), stdout);
			out.clear();
		}
		fflush(stdout);
	}

	// Returns 1 for every error code, so a command can return the result as its exit status. The
	// flush puts output gathered so far ahead of the message. The error detail is read from the
	// context, so call this before another library call can replace it.
	int fail(int err)
	{
		if (!quiet) {
			flush();
			vane::log_msg(vane::severity::err, "%s", cfg_error_message(ctx.get(), err, "").c_str());
		}
		return 1;
	}

	void warnings()
	{
		if (!quiet) {
			for (auto &w : ctx->warnings)
				vane::log_msg(vane::severity::warning, "warning: %s", w.c_str());
		}
		// Cleared even when quiet, or the next call would report the same warnings again.
		ctx->warnings.clear();
	}

	int usage()
	{
		fputs(usage_text, stderr);
		return 1;
	}

	// Looks among the loaded packages first because cfg_load fails with CFG_ERR_DUPLICATE for a
	// name already loaded, which happens when two batch lines use one package.
	int package(const std::string &name, cfg_package **p)
	{
		*p = cfg_find_package(ctx.get(), name);
		if (*p)
			return CFG_OK;
		return cfg_load(ctx.get(), name.c_str(), p);
	}

	std::string sref(const cfg_section *s) const { return real_names ? s->name : cfg_section_ref(s); }

	void show_option(const std::string &prefix, const cfg_option *o)
	{
		out += prefix;
		out += '.';
		out += o->name;
		out += '=';
		if (o->type == CFG_TYPE_STRING) {
			out += cfg_quote(o->value);
		} else {
			// Each entry is quoted by itself: the entries "a b" and "c" print as 'a b' 'c', so the
			// blank inside the first is not taken for a separator.
			for (size_t i = 0; i < o->list.size(); i++) {
				if (i)
					out += ' ';
				out += cfg_quote(o->list[i]);
			}
		}
		out += '\n';
	}

	void show_section(const cfg_section *s, bool options = true)
	{
		std::string prefix = s->package->name + "." + sref(s);
		out += prefix + "=" + s->type + "\n";
		if (options)
			for (auto &o : s->options)
				show_option(prefix, o.get());
	}

	void show_package(const cfg_package *p)
	{
		for (auto &s : p->sections)
			show_section(s.get());
	}

	// Lookup of a reference that must name a section or option.
	int lookup(const std::string &arg, cfg_ptr &ptr, bool need_value)
	{
		// The reference must carry a value exactly when the command needs one: set refuses
		// net.lan, and get refuses net.lan=x. A missing named section or option still returns
		// CFG_OK, so callers must check complete, s or o before using what they point to.
		int r = cfg_lookup_ptr(ctx.get(), &ptr, arg.c_str(), true);
		if (r)
			return r;
		if (ptr.target == CFG_TARGET_PACKAGE || ptr.has_value != need_value)
			return CFG_ERR_INVAL;
		return CFG_OK;
	}

	int cmd_get(const std::vector<std::string> &a)
	{
		if (a.size() != 1)
			return usage();
		cfg_ptr ptr;
		if (int r = lookup(a[0], ptr, false))
			return fail(r);
		// Must come before the branches below, since s or o is null when the reference names
		// something that does not exist.
		if (!ptr.complete)
			return fail(CFG_ERR_NOTFOUND);
		if (ptr.target == CFG_TARGET_SECTION) {
			out += ptr.s->type;
		} else if (ptr.o->type == CFG_TYPE_STRING) {
			out += ptr.o->value;
		} else {
			// Entries are printed unquoted here, so "a b" and "c" give a b c; show keeps the
			// boundaries.
			for (size_t i = 0; i < ptr.o->list.size(); i++) {
				if (i)
					out += ' ';
				out += ptr.o->list[i];
			}
		}
		out += '\n';
		return 0;
	}

	int cmd_show(const std::vector<std::string> &a)
	{
		if (a.size() > 1)
			return usage();
		if (a.empty()) {
			std::vector<std::string> names;
			if (int r = cfg_list_configs(ctx.get(), &names))
				return fail(r);
			int status = 0;
			// A package that fails to load is reported and skipped. The status stays 1 even if
			// later packages load.
			for (auto &n : names) {
				cfg_package *p;
				if (int r = package(n, &p)) {
					status = fail(r);
					continue;
				}
				show_package(p);
			}
			return status;
		}
		cfg_ptr ptr;
		// Calls the library directly because lookup refuses a bare package name, which is valid
		// here.
		if (int r = cfg_lookup_ptr(ctx.get(), &ptr, a[0].c_str(), true))
			return fail(r);
		if (ptr.has_value)
			return fail(CFG_ERR_INVAL);
		if (!ptr.complete)
			return fail(CFG_ERR_NOTFOUND);
		switch (ptr.target) {
		case CFG_TARGET_PACKAGE:
			show_package(ptr.p);
			break;
		case CFG_TARGET_SECTION:
			show_section(ptr.s);
			break;
		case CFG_TARGET_OPTION:
			show_option(ptr.p->name + "." + sref(ptr.s), ptr.o);
			break;
		}
		return 0;
	}

	// The operations change only memory and the pending list, so without this step a change would
	// be lost at exit. A failure is reported here, and callers pass the status on without calling
	// fail again.
	int save(cfg_package *p)
	{
		if (int r = cfg_save(ctx.get(), p))
			return fail(r);
		return 0;
	}

	using op_fn = int (*)(cfg_context *, cfg_ptr *);

	// The common path of set, add_list, del_list, delete and rename: resolve, apply, save. A
	// missing target is left for fn to judge, because set may create a section. With option_only,
	// a section reference such as net.lan=x is refused before fn runs.
	int cmd_op(const std::vector<std::string> &a, op_fn fn, bool need_value, bool option_only = false)
	{
		if (a.size() != 1)
			return usage();
		cfg_ptr ptr;
		if (int r = lookup(a[0], ptr, need_value))
			return fail(r);
		if (option_only && ptr.target != CFG_TARGET_OPTION)
			return fail(CFG_ERR_INVAL);
		if (int r = fn(ctx.get(), &ptr))
			return fail(r);
		return save(ptr.p);
	}

	int cmd_add(const std::vector<std::string> &a)
	{
		if (a.size() != 2)
			return usage();
		cfg_package *p;
		if (int r = package(a[0], &p))
			return fail(r);
		cfg_section *s;
		if (int r = cfg_add_section(ctx.get(), p, a[1], &s))
			return fail(r);
		if (int r = save(p))
			return r;
		// Printed only once the section is staged. It is the generated name, which later commands
		// can use even if the section's index shifts.
		out += s->name + "\n";
		return 0;
	}

	int cmd_reorder(const std::vector<std::string> &a)
	{
		if (a.size() != 1)
			return usage();
		cfg_ptr ptr;
		if (int r = lookup(a[0], ptr, true))
			return fail(r);
		const std::string &v = ptr.value;
		// Nine digits at most keep the number at 999999999 or below, which fits a 32-bit long, so
		// strtol cannot overflow. The digit test also refuses -1, +1 and 1x.
		if (ptr.target != CFG_TARGET_SECTION || v.empty() || v.size() > 9 ||
		    v.find_first_not_of("0123456789") != std::string::npos)
			return fail(CFG_ERR_INVAL);
		// lookup accepts a section that does not exist, and cfg_reorder_section needs a real one.
		if (!ptr.s)
			return fail(CFG_ERR_NOTFOUND);
		if (int r = cfg_reorder_section(ctx.get(), ptr.s, std::strtol(v.c_str(), nullptr, 10)))
			return fail(r);
		return save(ptr.p);
	}

	int commit_one(const std::string &name)
	{
		cfg_package *p;
		if (int r = package(name, &p))
			return fail(r);
		// Takes the address of p because the commit may replace the package object. Warnings are
		// printed before the result is examined, so skipped changes are named even if the commit
		// fails.
		int r = cfg_commit(ctx.get(), &p);
		warnings();
		return r ? fail(r) : 0;
	}

	int cmd_commit(const std::vector<std::string> &a)
	{
		if (a.size() > 1)
			return usage();
		if (a.size() == 1)
			return commit_one(a[0]);
		std::vector<std::string> names;
		if (int r = cfg_list_changed(ctx.get(), &names))
			return fail(r);
		// Each commit_one returns 0 or 1, so the OR remembers a failure while the remaining
		// packages are still committed.
		int status = 0;
		for (auto &n : names)
			status |= commit_one(n);
		return status;
	}

	int cmd_revert(const std::vector<std::string> &a)
	{
		if (a.size() != 1)
			return usage();
		cfg_ptr ptr;
		// Only splits the reference. Staged changes can thus be dropped without loading the
		// package, even when its file no longer parses.
		if (int r = cfg_parse_ptr(&ptr, a[0], true))
			return fail(r);
		if (ptr.has_value)
			return fail(CFG_ERR_INVAL);
		// An @type[index] form has to be resolved to the section's real name, which needs the
		// loaded package. The null string makes the lookup work on the reference already parsed
		// into ptr.
		if (!ptr.section.empty() && ptr.section[0] == '@') {
			if (int r = cfg_lookup_ptr(ctx.get(), &ptr, nullptr, true))
				return fail(r);
		}
		if (int r = cfg_revert(ctx.get(), &ptr))
			return fail(r);
		return 0;
	}

	int cmd_changes(const std::vector<std::string> &a)
	{
		if (a.size() > 1)
			return usage();
		std::vector<std::string> names;
		if (a.size() == 1) {
			names.push_back(a[0]);
		} else if (int r = cfg_list_changed(ctx.get(), &names)) {
			return fail(r);
		}
		// Unlike show and export, this stops at the first package that fails; lines gathered
		// before it are still printed.
		for (auto &n : names) {
			std::vector<cfg_delta> list;
			if (int r = cfg_changes(ctx.get(), n, &list))
				return fail(r);
			for (auto &d : list)
				out += cfg_format_delta(d, n) + "\n";
		}
		return 0;
	}

	int cmd_export(const std::vector<std::string> &a)
	{
		if (a.size() > 1)
			return usage();
		std::vector<std::string> names;
		if (a.size() == 1) {
			names.push_back(a[0]);
		} else if (int r = cfg_list_configs(ctx.get(), &names)) {
			return fail(r);
		}
		int status = 0;
		for (auto &n : names) {
			cfg_package *p;
			if (int r = package(n, &p)) {
				status = fail(r);
				continue;
			}
			// The header gives each package its own package line, so an export of several can be
			// read back by import without a name.
			out += cfg_export(p, true);
		}
		return status;
	}

	int cmd_import(const std::vector<std::string> &a)
	{
		if (a.size() > 1)
			return usage();
		std::string text;
		char buf[16384];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
			text.append(buf, n);
		// fread returns 0 both at end of input and on a read error. This tells them apart, so text
		// cut short by an error is not imported.
		if (ferror(stdin))
			return fail(cfg_internal::set_error(ctx.get(), CFG_ERR_IO,
							    std::string("<stdin>: ") + strerror(errno)));
		std::vector<std::unique_ptr<cfg_package>> pkgs;
		int r = cfg_import(ctx.get(), text, a.empty() ? nullptr : a[0].c_str(), &pkgs);
		// Lines skipped by lenient parsing are reported first, whether or not the import
		// succeeded.
		warnings();
		if (r)
			return fail(r);
		// Writes the package files directly, with nothing staged. Packages written before a
		// failing one stay written.
		for (auto &p : pkgs)
			if (int w = cfg_write_package(ctx.get(), p.get(), merge))
				return fail(w);
		return 0;
	}

	int run(const std::string &cmd, const std::vector<std::string> &a);

	int cmd_batch(const std::vector<std::string> &a)
	{
		if (!a.empty())
			return usage();
		std::string text;
		char buf[16384];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
			text.append(buf, n);
		cfg_internal::lexer lx(text);
		std::vector<cfg_internal::token> words;
		cfg_internal::parse_error perr;
		for (;;) {
			// A positive result is one command's words, 0 the end of input, and a negative one a
			// syntax error. Lines are run as they are read, so the commands before a syntax error
			// have already taken effect.
			int r = lx.next(words, perr);
			if (r == 0)
				return 0;
			if (r < 0)
				return fail(cfg_internal::set_error(ctx.get(), CFG_ERR_PARSE, perr.reason, "<stdin>",
								    perr.line, perr.byte));
			std::vector<std::string> args;
			for (size_t i = 1; i < words.size(); i++)
				args.push_back(words[i].text);
			// Standard input is the batch itself.
			if (words[0].text == "batch" || words[0].text == "import")
				return usage();
			// Stop at the first failure, so nothing after it is staged or
			// committed on a wrong assumption.
			if (int s = run(words[0].text, args))
				return s;
		}
	}
};

// Serves both the command line and each batch line. For cmd_op the first flag says whether =value
// is required or forbidden, and the second limits the command to options. An unknown name prints
// the usage and returns 1.
int tool::run(const std::string &cmd, const std::vector<std::string> &a)
{
	if (cmd == "get")
		return cmd_get(a);
	if (cmd == "show")
		return cmd_show(a);
	if (cmd == "set")
		return cmd_op(a, cfg_set, true);
	if (cmd == "add")
		return cmd_add(a);
	if (cmd == "add_list")
		return cmd_op(a, cfg_add_list, true, true);
	if (cmd == "del_list")
		return cmd_op(a, cfg_del_list, true, true);
	if (cmd == "delete")
		return cmd_op(a, cfg_delete, false);
	if (cmd == "rename")
		return cmd_op(a, cfg_rename, true);
	if (cmd == "reorder")
		return cmd_reorder(a);
	if (cmd == "commit")
		return cmd_commit(a);
	if (cmd == "revert")
		return cmd_revert(a);
	if (cmd == "changes")
		return cmd_changes(a);
	if (cmd == "export")
		return cmd_export(a);
	if (cmd == "import")
		return cmd_import(a);
	if (cmd == "batch")
		return cmd_batch(a);
	return usage();
}

} // namespace

int main(int argc, char **argv)
{
	vane::log_open("cfg", vane::log_to_stderr);
	tool t;
	// Without a context there is nothing to build an error message from, so fail cannot be used.
	if (!t.ctx)
		return 1;
	int c;
	// The leading plus makes glibc's getopt stop at the command name, so later arguments that
	// start with a dash reach the command instead of being read as options.
	while ((c = getopt(argc, argv, "+c:p:P:mqsSX")) != -1) {
		// Only the directory options can set this. Options act from left to right, so -q silences
		// errors only from options after it, and the last of -s and -S wins.
		int r = 0;
		switch (c) {
		case 'c':
			r = cfg_set_confdir(t.ctx.get(), optarg);
			break;
		case 'p':
			r = cfg_add_delta_path(t.ctx.get(), optarg);
			break;
		case 'P':
			r = cfg_set_savedir(t.ctx.get(), optarg);
			break;
		case 'm':
			t.merge = true;
			break;
		case 'q':
			t.quiet = true;
			break;
		case 's':
			t.ctx->flags |= CFG_FLAG_STRICT;
			break;
		case 'S':
			t.ctx->flags &= ~CFG_FLAG_STRICT;
			break;
		case 'X':
			t.real_names = true;
			break;
		default:
			return t.usage();
		}
		if (r)
			return t.fail(r);
	}
	if (optind >= argc)
		return t.usage();
	std::string cmd = argv[optind];
	std::vector<std::string> args(argv + optind + 1, argv + argc);
	int status = t.run(cmd, args);
	// Reports what lenient loading skipped in commands that do not print warnings themselves. It
	// must run while t still owns the context.
	t.warnings();
	return status;
}
