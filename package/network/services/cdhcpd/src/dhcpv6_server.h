// The DHCPv6 server's answer to one datagram: relay envelope, the checks a
// client message must pass, the reply layout. Pure: the caller receives
// and sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <netinet/in.h>

struct ia_iface;

struct dhcpv6_rx {
	std::span<const std::uint8_t> data;
	sockaddr_in6 src{};
	in6_addr dst{}; // the datagram's destination (packet info)
};

struct dhcpv6_tx {
	std::vector<std::uint8_t> data;
	bool relayed = false;
	bool advertise = false;
};

// The answer to send back to the datagram's source address and port, or
// nullopt when the datagram is dropped.
std::optional<dhcpv6_tx> dhcpv6_server_handle(ia_iface &iface, const dhcpv6_rx &rx);
