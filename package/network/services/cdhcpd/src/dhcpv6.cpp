// DHCPv6 server and relay. This build announces no DHCPv6 service yet: the
// module takes part in start-up, reloads and the lease replies so that the
// server can be filled in behind these entry points.
#include "cdhcpd.h"

int dhcpv6_init(void)
{
	return 0;
}

int dhcpv6_setup_interface(struct cdhcpd_iface *, bool)
{
	return 0;
}

void dhcpv6_ia_add_leases(struct tlv_buf *, struct cdhcpd_iface *)
{
}

void dhcpv6_ia_lease_removed(struct static_lease *)
{
}
