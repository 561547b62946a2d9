// The iptables extension of the target FLOWOFFLOAD (IPv4 and IPv6): one
// option, --hw, which asks for the flow to be handed to the device's own
// flow offload as well.
#include <xtables.h>

#include <cstdio>

#include "xt_FLOWOFFLOAD.h"
#include "xtables_ext.h"

namespace {

enum : unsigned int {
	O_HW = 0,
};

void flowoffload_help()
{
	std::printf("FLOWOFFLOAD target options:\n"
		    " --hw\t\t\t\tEnable hardware offload\n");
}

const xt_option_entry flowoffload_opts[] = {
	xtables_ext::option("hw", XTTYPE_NONE, O_HW),
	xtables_ext::option_end(),
};

void flowoffload_parse(xt_option_call *cb)
{
	auto *info = static_cast<xt_flowoffload_target_info *>(cb->data);

	xtables_option_parse(cb);
	if (cb->entry->id == O_HW)
		info->flags |= XT_FLOWOFFLOAD_HW;
}

const xt_flowoffload_target_info *info_of(const xt_entry_target *t)
{
	return reinterpret_cast<const xt_flowoffload_target_info *>(t->data);
}

void flowoffload_print(const void * /*ip*/, const xt_entry_target *target, int /*numeric*/)
{
	if ((info_of(target)->flags & XT_FLOWOFFLOAD_HW) != 0)
		std::printf(" hw");
}

void flowoffload_save(const void * /*ip*/, const xt_entry_target *target)
{
	if ((info_of(target)->flags & XT_FLOWOFFLOAD_HW) != 0)
		std::printf(" --hw");
}

xtables_target flowoffload_target()
{
	xtables_target t = xtables_ext::target("FLOWOFFLOAD", NFPROTO_UNSPEC, sizeof(xt_flowoffload_target_info));
	t.help = flowoffload_help;
	t.print = flowoffload_print;
	t.save = flowoffload_save;
	t.x6_parse = flowoffload_parse;
	t.x6_options = flowoffload_opts;
	return t;
}

// iptables and ip6tables load the extension by file name and register it here.
__attribute__((constructor)) void flowoffload_register()
{
	// built here, not as a global: constructors run before C++ initialisers may
	static xtables_target reg = flowoffload_target();
	xtables_register_target(&reg);
}

} // namespace
