#include "rozud6a.h"
int dhcpv6_request(std::uint8_t) { return -1; }
void script_call(const char *, int, bool) {}
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }
