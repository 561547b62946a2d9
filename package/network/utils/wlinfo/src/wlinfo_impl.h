// Internals of libwlinfo shared by the back end and the library's entry.
#ifndef WLINFO_IMPL_H
#define WLINFO_IMPL_H

#include <cstdint>
#include <libvane/reader.h>

#include "wlinfo.h"

namespace wlinfo {

int freq_to_channel(int mhz);
// 0..70 from a signal in dBm (-110 dBm and below is 0, -40 and above 70).
int signal_quality(int dbm);
int dbm_to_mw(int dbm);
// An RSN (version 2) or WPA (version 1) element body after its OUI.
void parse_rsn(vane::byte_reader r, wlinfo_crypto_entry &c, int version);

int nl_probe(const char *dev);
int nl_mode(const char *dev, int *mode);
int nl_channel(const char *dev, int *channel);
int nl_frequency(const char *dev, int *mhz);
int nl_txpower(const char *dev, int *dbm);
int nl_txpower_offset(const char *dev, int *db);
int nl_bitrate(const char *dev, int *kbits);
int nl_signal(const char *dev, int *dbm);
int nl_noise(const char *dev, int *dbm);
int nl_quality(const char *dev, int *quality);
int nl_quality_max(const char *dev, int *quality_max);
int nl_hwmodelist(const char *dev, int *modes);
int nl_htmodelist(const char *dev, int *modes);
int nl_ssid(const char *dev, char *buf);
int nl_bssid(const char *dev, char *buf);
int nl_country(const char *dev, char *buf);
int nl_hardware_name(const char *dev, char *buf);
int nl_encryption(const char *dev, wlinfo_crypto_entry *c);
int nl_phyname(const char *dev, char *buf);
int nl_assoclist(const char *dev, char *buf, int *len);
int nl_txpwrlist(const char *dev, char *buf, int *len);
int nl_scanlist(const char *dev, char *buf, int *len, bool trigger);
int nl_scanlist_op(const char *dev, char *buf, int *len);
int nl_freqlist(const char *dev, char *buf, int *len);
int countrylist(const char *dev, char *buf, int *len);
void nl_close();

} // namespace wlinfo

#endif
