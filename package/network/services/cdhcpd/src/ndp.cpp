// NDP proxy. This build proxies no neighbour discovery yet: the module takes
// part in start-up and reloads so that the proxy can be filled in behind
// these entry points.
#include "cdhcpd.h"

int ndp_init(void)
{
	return 0;
}

int ndp_setup_interface(struct cdhcpd_iface *, bool)
{
	return 0;
}
