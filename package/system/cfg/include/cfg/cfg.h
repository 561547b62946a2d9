// cfg: the configuration store.
//
// A package is one plain-text file <confdir>/<name> (default /etc/config)
// holding typed sections of options. Writers never edit the file in place:
// each change is staged as one record appended to a delta file
// <savedir>/<name> (default /tmp/.cfg), and `cfg_commit` folds the staged
// records into the package file under a lock. Loading a package parses the
// file and then replays the delta files of the read-only delta directories
// and of the save directory, in that order. File and delta syntax:
// package/system/cfg/FORMAT.md.
//
// Every call returns 0 (CFG_OK) or one of the error codes below; the context
// keeps the detail of the last error (file, line, byte, reason) for
// `cfg_error_message`. Nothing here throws. Objects returned by the library
// (packages, sections, options) belong to the context and live until the
// package is unloaded or the context freed; elements removed by an operation
// are freed at once, so a caller must not keep pointers to what it deletes.
// The containers below are read-only to callers: changes go through the
// staged operations, which record what they do. A context is used by one
// thread at a time; separate processes coordinate through file locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct tlv_buf;
struct tlvmsg_policy;

enum cfg_error {
	CFG_OK = 0,
	CFG_ERR_MEM,       // "Out of memory"
	CFG_ERR_INVAL,     // "Invalid argument"
	CFG_ERR_NOTFOUND,  // "Entry not found"
	CFG_ERR_IO,        // "I/O error"
	CFG_ERR_PARSE,     // "Parse error"
	CFG_ERR_DUPLICATE, // "Duplicate entry"
	CFG_ERR_UNKNOWN,   // "Unknown error"
	CFG_ERR_LAST,
};

enum cfg_option_type {
	CFG_TYPE_STRING,
	CFG_TYPE_LIST,
};

struct cfg_context;
struct cfg_package;
struct cfg_section;

struct cfg_option {
	std::string name;
	cfg_option_type type = CFG_TYPE_STRING;
	std::string value;             // CFG_TYPE_STRING
	std::vector<std::string> list; // CFG_TYPE_LIST, never empty
	cfg_section *section = nullptr;
};

struct cfg_section {
	std::string name; // generated for anonymous sections (FORMAT.md)
	std::string type;
	bool anonymous = false;
	cfg_package *package = nullptr;
	std::vector<std::unique_ptr<cfg_option>> options; // in file order
};

// One staged change. `section`, `option` and `value` as in FORMAT.md;
// `has_value` tells a deletion ("-sec") from an empty value ("sec.opt=''").
enum cfg_delta_cmd {
	CFG_CMD_CHANGE,   // set section type or option value
	CFG_CMD_ADD,      // add an anonymous section (value = type)
	CFG_CMD_REMOVE,   // delete section or option
	CFG_CMD_RENAME,   // rename section or option (value = new name)
	CFG_CMD_REORDER,  // move section (value = position)
	CFG_CMD_LIST_ADD, // append to a list option
	CFG_CMD_LIST_DEL, // remove every equal entry from a list option
};

struct cfg_delta {
	cfg_delta_cmd cmd = CFG_CMD_CHANGE;
	std::string section;
	std::string option;
	std::string value;
	bool has_value = false;
};

struct cfg_package {
	std::string name;
	std::string path; // the package file
	cfg_context *ctx = nullptr;
	std::vector<std::unique_ptr<cfg_section>> sections; // in file order
	// Changes made through this handle and not yet written by cfg_save.
	std::vector<cfg_delta> pending;
};

enum cfg_ptr_target {
	CFG_TARGET_PACKAGE,
	CFG_TARGET_SECTION,
	CFG_TARGET_OPTION,
};

// A parsed reference "package[.section[.option]][=value]". The section may
// be written "@type[index]" (a negative index counts from the end) when the
// lookup allows the extended form.
struct cfg_ptr {
	cfg_ptr_target target = CFG_TARGET_PACKAGE;
	std::string package, section, option, value;
	bool has_value = false;
	// Filled by cfg_lookup_ptr: what exists of the reference. `complete` is
	// true when the last element named (package, section or option) exists.
	cfg_package *p = nullptr;
	cfg_section *s = nullptr;
	cfg_option *o = nullptr;
	bool complete = false;
};

// Parsing strictness: with CFG_FLAG_STRICT (the default) a syntax error
// fails the load; without it the bad command is skipped and described in
// cfg_context::warnings, and the rest of the file is loaded.
enum {
	CFG_FLAG_STRICT = 1 << 0,
};

struct cfg_context {
	std::string confdir = "/etc/config";
	std::string savedir = "/tmp/.cfg";
	std::vector<std::string> delta_paths; // read-only, applied before savedir
	int flags = CFG_FLAG_STRICT;
	std::vector<std::unique_ptr<cfg_package>> packages; // loaded packages
	// Non-fatal findings of the last calls (skipped lines in lenient mode,
	// staged changes a commit could not apply). The caller clears them.
	std::vector<std::string> warnings;
	// Detail of the last error.
	std::string err_reason;
	std::string err_file;
	int err_line = 0;
	int err_byte = 0;
};

// Contexts. cfg_free_context unloads every package still loaded.
cfg_context *cfg_alloc_context();
void cfg_free_context(cfg_context *ctx);
int cfg_set_confdir(cfg_context *ctx, std::string_view dir);
int cfg_set_savedir(cfg_context *ctx, std::string_view dir);
int cfg_add_delta_path(cfg_context *ctx, std::string_view dir);

// The fixed text of an error code; and the full message of the last error of
// the context with the given prefix, e.g. "cfg: Entry not found" or
// "cfg: Parse error (invalid command) in /etc/config/x at line 3, byte 1".
const char *cfg_strerror(int err);
std::string cfg_error_message(const cfg_context *ctx, int err, std::string_view prefix);

// Package, section and option names: see FORMAT.md. These check them.
bool cfg_valid_package_name(std::string_view name);
bool cfg_valid_name(std::string_view name);
bool cfg_valid_type(std::string_view name);

// Loads <confdir>/<name> and replays its delta files. Fails with
// CFG_ERR_NOTFOUND when the file is missing, CFG_ERR_DUPLICATE when a package
// of that name is loaded already, CFG_ERR_PARSE with the position in the
// context when strict parsing fails. *pkg is set only on success.
int cfg_load(cfg_context *ctx, const char *name, cfg_package **pkg);
// Frees a loaded package and everything in it (pending changes are dropped).
int cfg_unload(cfg_context *ctx, cfg_package *pkg);
// The loaded package of that name, or nullptr.
cfg_package *cfg_find_package(cfg_context *ctx, std::string_view name);

// Parses text (from a package file or stdin) into new packages owned by the
// caller, not added to the context. With `name` the whole text is that one
// package and `package` lines are ignored; without it each `package` line
// starts the next package, and text before the first is an error.
int cfg_import(cfg_context *ctx, std::string_view text, const char *name,
	       std::vector<std::unique_ptr<cfg_package>> *result);
// The package in file syntax; with `header` it starts with "package <name>".
std::string cfg_export(const cfg_package *pkg, bool header);
// Writes a package file from `pkg`, under the package lock and through a
// temporary file and rename. With `merge` the file as stored is re-read
// under the lock and pkg merged into it: named sections are extended (type
// and options replaced), anonymous ones appended. Staged changes are left
// alone. A loaded package of that name is reloaded afterwards.
int cfg_write_package(cfg_context *ctx, const cfg_package *pkg, bool merge);

// Section and option lookup within a package or section; nullptr if absent.
cfg_section *cfg_lookup_section(cfg_package *pkg, std::string_view name);
cfg_option *cfg_lookup_option(cfg_section *s, std::string_view name);
// Value of a string option, nullptr when absent or a list.
const char *cfg_lookup_option_string(cfg_section *s, std::string_view name);

// Splits a reference without looking anything up. CFG_ERR_INVAL when it is
// malformed: an empty or invalid name, an "@type[index]" form in place of a
// plain name where `extended` is false.
int cfg_parse_ptr(cfg_ptr *ptr, std::string_view str, bool extended);
// Parses `str` (when not null) and resolves it: loads the package when it is
// not loaded yet, resolves "@type[index]" to the section's real name, and
// sets p/s/o/complete. Fails with CFG_ERR_NOTFOUND when the package does not
// exist or an "@type[index]" names no section; a missing named section or
// option is not an error (complete stays false).
int cfg_lookup_ptr(cfg_context *ctx, cfg_ptr *ptr, const char *str, bool extended);

// Staged operations on a resolved pointer; each changes the loaded package
// and records the change in pkg->pending. Values may be empty strings.
//  cfg_set: section target: create a named section or change its type
//  (value = type); option target: set a string value (the section must
//  exist), replacing a list.
int cfg_set(cfg_context *ctx, cfg_ptr *ptr);
// Adds an anonymous section with a generated name to the end of the package.
int cfg_add_section(cfg_context *ctx, cfg_package *pkg, std::string_view type, cfg_section **result);
// Appends value to a list option (created when absent; a string option
// becomes a list holding its old value first).
int cfg_add_list(cfg_context *ctx, cfg_ptr *ptr);
// Removes every entry equal to value; an emptied list is deleted; a string
// option equal to value is deleted.
int cfg_del_list(cfg_context *ctx, cfg_ptr *ptr);
// Deletes the section or option (CFG_ERR_NOTFOUND when absent).
int cfg_delete(cfg_context *ctx, cfg_ptr *ptr);
// Renames the section or option to value (CFG_ERR_DUPLICATE when taken).
// A renamed anonymous section becomes a named one.
int cfg_rename(cfg_context *ctx, cfg_ptr *ptr);
// Moves a section to position pos (clamped to the package).
int cfg_reorder_section(cfg_context *ctx, cfg_section *s, long pos);

// Appends pkg->pending to the delta file in the save directory.
int cfg_save(cfg_context *ctx, cfg_package *pkg);
// Folds the staged changes of the save directory and pkg->pending into the
// package file: under the package lock it re-reads the file, replays only
// this save directory's changes, writes a temporary file beside it, syncs
// it and renames it over the file, then removes the delta file. Changes
// whose target no longer exists are skipped and named in ctx->warnings.
// Afterwards *pkg holds the package as now stored (plus read-only deltas).
int cfg_commit(cfg_context *ctx, cfg_package **pkg);
// Drops staged changes of the save directory for a package, a section or
// one option of a section (ptr->package/section/option name them).
int cfg_revert(cfg_context *ctx, cfg_ptr *ptr);
// The staged changes of the save directory for a package, in order.
int cfg_changes(cfg_context *ctx, std::string_view package, std::vector<cfg_delta> *result);

// Package names: of the files in the configuration directory, and of the
// delta files in the save directory; sorted.
int cfg_list_configs(cfg_context *ctx, std::vector<std::string> *result);
int cfg_list_changed(cfg_context *ctx, std::vector<std::string> *result);

// One delta record in delta-file syntax, without the trailing newline, with
// "<package>." before the section when package is not empty (the form
// `cfg changes` prints).
std::string cfg_format_delta(const cfg_delta &d, std::string_view package);
// Single-quotes a value so that both the file parser and a POSIX shell
// read it back unchanged ("it's" -> 'it'\''s').
std::string cfg_quote(std::string_view value);

// The display name of a section: its name, or "@type[index]" for anonymous
// sections (index among the package's sections of that type).
std::string cfg_section_ref(const cfg_section *s);

// Boolean words: "1", "yes", "on", "true", "enabled" are true; "0", "no",
// "off", "false", "disabled" false. Returns false for anything else.
bool cfg_parse_bool(std::string_view text, bool *value);

// Converts the options of one section into tlvmsg fields as the policy list
// names them, so that tlvmsg_parse with the same policy reads them back.
// Strings stay strings; TLVMSG_TYPE_BOOL reads the boolean words; INT16,
// INT32 and INT64 read decimal (or 0x hex) integers that fit the type;
// DOUBLE reads a decimal number; ARRAY takes a list option's entries (or a
// string option's blank-separated words) as an array of strings; UNSPEC takes
// the text as a string. Options the policy does not name, list options for
// non-array policies and values that do not parse are skipped. Returns
// CFG_ERR_MEM when the buffer refuses to grow (the buffer stays valid).
struct cfg_blob_param_list {
	int n_params;
	const tlvmsg_policy *params;
};
int cfg_to_blob(tlv_buf *buf, cfg_section *s, const cfg_blob_param_list *p);
