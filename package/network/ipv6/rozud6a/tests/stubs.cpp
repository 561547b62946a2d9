/*
 * Appends each call to the shared stubs record; dhcpv6_request answers with its request_result.
 */
#include "stubs.h"

stub_record stubs;

int dhcpv6_request(std::uint8_t type)
{
	stubs.requests.push_back(type);
	return stubs.request_result;
}

void script_call(const char *status, int, bool)
{
	stubs.scripts.push_back(status);
}
