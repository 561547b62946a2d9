// Login accounts: the `account` sections of the `admind` package name a
// user, how its password is checked and which access groups it gets.
//
//   config account
//   	option username 'root'
//   	option password '$p$root'   # the system account's password, or a crypt hash
//   	list read '*'               # groups granted for reading (patterns)
//   	list write '*'              # groups granted for reading and writing
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <cfg/cfg.h>
#include <libvane/log.h>

#include "admind.h"

namespace admind {

namespace {

struct file_closer {
	void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The password hash of a system account: the shadow entry when the password
// file points there, else the password file's own field.
std::optional<std::string> system_hash(const std::string &user, bool *internal)
{
	file_ptr pf(std::fopen(P.passwd.c_str(), "re"));
	if (!pf) {
		*internal = true;
		return std::nullopt;
	}
	std::optional<std::string> field;
	while (passwd *pw = fgetpwent(pf.get()))
		if (user == pw->pw_name) {
			field = pw->pw_passwd ? pw->pw_passwd : "";
			break;
		}
	if (!field)
		return std::nullopt;
	if (*field != "x")
		return field;
	file_ptr sf(std::fopen(P.shadow.c_str(), "re"));
	if (!sf) {
		*internal = true;
		return std::nullopt;
	}
	while (spwd *sp = fgetspent(sf.get()))
		if (user == sp->sp_namp)
			return std::string(sp->sp_pwdp ? sp->sp_pwdp : "");
	return std::nullopt;
}

bool same(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	unsigned char d = 0;
	for (size_t i = 0; i < a.size(); i++)
		d |= static_cast<unsigned char>(a[i] ^ b[i]);
	return d == 0;
}

// An empty hash is an account without a password, which the system ships
// for root until one is set: only the empty password matches it. Locked
// ("!", "*") and unknown forms never match.
bool hash_matches(const std::string &hash, const std::string &password)
{
	if (hash.empty())
		return password.empty();
	if (hash[0] != '$' && hash.size() != 13)
		return false;
	auto data = std::make_unique<crypt_data>();
	const char *out = crypt_r(password.c_str(), hash.c_str(), data.get());
	bool ok = out && out[0] != '*' && same(out, hash);
	explicit_bzero(data.get(), sizeof(*data));
	return ok;
}

std::vector<std::string> list_of(cfg_section *s, const char *name)
{
	std::vector<std::string> out;
	cfg_option *o = cfg_lookup_option(s, name);
	if (!o)
		return out;
	if (o->type == CFG_TYPE_LIST)
		return o->list;
	out.push_back(o->value);
	return out;
}

} // namespace

std::optional<account> login_check(const std::string &user, const std::string &password, bool *internal)
{
	*internal = false;
	std::unique_ptr<cfg_context, void (*)(cfg_context *)> ctx(cfg_alloc_context(), cfg_free_context);
	if (!ctx) {
		*internal = true;
		return std::nullopt;
	}
	cfg_set_confdir(ctx.get(), P.confdir);
	// Staged, uncommitted edits never change who may log in.
	cfg_set_savedir(ctx.get(), P.run_dir + "/.none");
	cfg_package *pkg = nullptr;
	if (int err = cfg_load(ctx.get(), "admind", &pkg); err != CFG_OK) {
		vane::log_msg(vane::severity::err, "%s",
			      cfg_error_message(ctx.get(), err, "Cannot read the accounts").c_str());
		*internal = true;
		return std::nullopt;
	}
	for (auto &s : pkg->sections) {
		if (s->type != "account")
			continue;
		const char *name = cfg_lookup_option_string(s.get(), "username");
		const char *pw = cfg_lookup_option_string(s.get(), "password");
		if (!name || user != name || !pw)
			continue;
		std::string spec = pw;
		std::optional<std::string> hash;
		if (spec.starts_with("$p$")) {
			hash = system_hash(spec.substr(3), internal);
			if (*internal)
				return std::nullopt;
		} else if (spec.starts_with("$")) {
			hash = spec;
		} else {
			vane::log_msg(vane::severity::warning,
				      "Account %s: the password is not a crypt hash; refusing it",
				      log_safe(user).c_str());
		}
		if (!hash || !hash_matches(*hash, password))
			return std::nullopt;
		return account{user, list_of(s.get(), "read"), list_of(s.get(), "write")};
	}
	return std::nullopt;
}

} // namespace admind
