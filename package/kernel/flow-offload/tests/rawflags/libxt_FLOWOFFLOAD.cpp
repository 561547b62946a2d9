// Test bed only: an iptables extension of the target FLOWOFFLOAD that
// writes any 32-bit flags word the test names ("--raw-flags N"), so that
// the kernel's rule check can be shown refusing the bits the real
// extension never sets. Put its directory first in XTABLES_LIBDIR.
#include <xtables.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "xt_FLOWOFFLOAD.h"
#include "xtables_ext.h"

namespace {

enum : unsigned int {
	O_RAW_FLAGS = 0,
};

void rawflags_help()
{
	std::printf("FLOWOFFLOAD (test) options:\n"
		    " --raw-flags N\t\t\tthe rule's flags word as given\n");
}

const xt_option_entry rawflags_opts[] = {
	xtables_ext::option("raw-flags", XTTYPE_STRING, O_RAW_FLAGS),
	xtables_ext::option_end(),
};

void rawflags_parse(xt_option_call *cb)
{
	auto *info = static_cast<xt_flowoffload_target_info *>(cb->data);

	xtables_option_parse(cb);
	char *end = nullptr;
	errno = 0;
	const unsigned long v = std::strtoul(cb->arg, &end, 0);
	if (errno != 0 || end == cb->arg || *end != '\0' || v > 0xffffffffUL)
		xtables_error(PARAMETER_PROBLEM, "bad flags word \"%s\"", cb->arg);
	info->flags = static_cast<__u32>(v);
}

void rawflags_save(const void * /*ip*/, const xt_entry_target *target)
{
	std::printf(" --raw-flags 0x%x", reinterpret_cast<const xt_flowoffload_target_info *>(target->data)->flags);
}

__attribute__((constructor)) void rawflags_register()
{
	static xtables_target reg = [] {
		xtables_target t =
			xtables_ext::target("FLOWOFFLOAD", NFPROTO_UNSPEC, sizeof(xt_flowoffload_target_info));
		t.help = rawflags_help;
		t.save = rawflags_save;
		t.x6_parse = rawflags_parse;
		t.x6_options = rawflags_opts;
		return t;
	}();
	xtables_register_target(&reg);
}

} // namespace
