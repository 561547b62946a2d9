// Text forms of libwlinfo's values, shared by the Lua binding and the tool.
#ifndef WLINFO_FORMAT_H
#define WLINFO_FORMAT_H

#include <cstdio>
#include <string>

#include "wlinfo.h"

namespace wlinfo {

// Reads exactly six bytes. Seventeen characters and the terminator fill the 18-byte buffer.
inline std::string mac_text(const uint8_t *m)
{
	char b[18];
	std::snprintf(b, sizeof(b), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
	return b;
}

// Out-of-range numbers, negative ones included, fall back to entry 0, so the name table is not
// indexed past its end.
inline const char *opmode_name(int mode)
{
	return mode >= 0 && mode <= WLINFO_OPMODE_P2P_GO ? wlinfo_opmode_names[mode] : wlinfo_opmode_names[0];
}

// Bit i selects names[i]: 6 has bits 1 and 2 set and gives "TKIP, CCMP"; 0 gives "NONE".
inline std::string cipher_text(unsigned ciphers)
{
	static const char *const names[] = {"WEP-40", "TKIP", "CCMP", "WEP-104", "GCMP", "CCMP-256", "GCMP-256"};
	std::string s;
	for (unsigned i = 0; i < 7; i++)
		if (ciphers & (1u << i))
			s += (s.empty() ? "" : ", ") + std::string(names[i]);
	return s.empty() ? "NONE" : s;
}

inline std::string suite_text(unsigned suites)
{
	static const char *const names[] = {"802.1X", "PSK", "SAE", "OWE"};
	std::string s;
	for (unsigned i = 0; i < 4; i++)
		if (suites & (1u << i))
			s += (s.empty() ? "" : "/") + std::string(names[i]);
	return s.empty() ? "NONE" : s;
}

// "None", "WEP", "WPA2 PSK (CCMP)", "mixed WPA/WPA2 PSK (TKIP, CCMP)", ...
inline std::string crypto_description(const wlinfo_crypto_entry &c)
{
	if (!c.enabled)
		return "None";
	// Encryption without any WPA version is described as WEP, so this test has to follow the one
	// for `enabled`.
	if (c.wep || !c.wpa_version)
		return "WEP";
	std::string v;
	int versions = 0;
	for (int i = 0; i < 3; i++)
		if (c.wpa_version & (1 << i)) {
			static const char *const names[] = {"WPA", "WPA2", "WPA3"};
			v += (v.empty() ? "" : "/") + std::string(names[i]);
			versions++;
		}
	// Pairwise and group ciphers are merged, so a shared one appears once. Versions 3, suites 2,
	// pairwise 4 and group 2 give "mixed WPA/WPA2 PSK (TKIP, CCMP)".
	return (versions > 1 ? "mixed " : "") + v + " " + suite_text(c.auth_suites) + " (" +
	       cipher_text(c.pair_ciphers | c.group_ciphers) + ")";
}

} // namespace wlinfo

#endif
