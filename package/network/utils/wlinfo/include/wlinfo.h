/*
 * libwlinfo: wireless information of radios and wireless interfaces.
 *
 * wlinfo_backend(device) gives the operations of the driver that handles a
 * device (an interface such as "wlan0", a radio "phyN", or its configuration
 * name "radioN"), or NULL when no driver does. Every operation takes the
 * device name and returns 0 on success, -1 when it cannot answer (no such
 * device, the driver does not know, or the kernel refused); on failure the
 * output is left untouched. List operations fill `buf` (WLINFO_BUFSIZE
 * bytes) with an array of entries and set *len to its size in bytes.
 * wlinfo_finish() releases the library's sockets and caches; the library may
 * be used again afterwards. Not thread-safe.
 */
#ifndef WLINFO_H
#define WLINFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define WLINFO_BUFSIZE (32 * 1024)
#define WLINFO_ESSID_MAX_SIZE 32

enum wlinfo_opmode {
	WLINFO_OPMODE_UNKNOWN = 0,
	WLINFO_OPMODE_MASTER,
	WLINFO_OPMODE_ADHOC,
	WLINFO_OPMODE_CLIENT,
	WLINFO_OPMODE_MONITOR,
	WLINFO_OPMODE_AP_VLAN,
	WLINFO_OPMODE_WDS,
	WLINFO_OPMODE_MESHPOINT,
	WLINFO_OPMODE_P2P_CLIENT,
	WLINFO_OPMODE_P2P_GO,
};
/* "Unknown", "Master", "Ad-Hoc", "Client", "Monitor", ... by wlinfo_opmode */
extern const char *const wlinfo_opmode_names[];

/* hwmodelist bits */
#define WLINFO_80211_A (1 << 0)
#define WLINFO_80211_B (1 << 1)
#define WLINFO_80211_G (1 << 2)
#define WLINFO_80211_N (1 << 3)
#define WLINFO_80211_AC (1 << 4)
#define WLINFO_80211_AX (1 << 5)

/* htmodelist bits */
#define WLINFO_HTMODE_HT20 (1 << 0)
#define WLINFO_HTMODE_HT40 (1 << 1)
#define WLINFO_HTMODE_VHT20 (1 << 2)
#define WLINFO_HTMODE_VHT40 (1 << 3)
#define WLINFO_HTMODE_VHT80 (1 << 4)
#define WLINFO_HTMODE_VHT80_80 (1 << 5)
#define WLINFO_HTMODE_VHT160 (1 << 6)
#define WLINFO_HTMODE_NOHT (1 << 7)
#define WLINFO_HTMODE_HE20 (1 << 8)
#define WLINFO_HTMODE_HE40 (1 << 9)
#define WLINFO_HTMODE_HE80 (1 << 10)
#define WLINFO_HTMODE_HE160 (1 << 11)
/* "HT20", "HT40", "VHT20", ... by bit number */
extern const char *const wlinfo_htmode_names[];

/* crypto: wpa_version bits 1 = WPA, 2 = WPA2, 4 = WPA3; cipher bits */
#define WLINFO_CIPHER_WEP40 (1 << 0)
#define WLINFO_CIPHER_TKIP (1 << 1)
#define WLINFO_CIPHER_CCMP (1 << 2)
#define WLINFO_CIPHER_WEP104 (1 << 3)
#define WLINFO_CIPHER_GCMP (1 << 4)
#define WLINFO_CIPHER_CCMP256 (1 << 5)
#define WLINFO_CIPHER_GCMP256 (1 << 6)
/* authentication suite bits */
#define WLINFO_KMGMT_8021X (1 << 0)
#define WLINFO_KMGMT_PSK (1 << 1)
#define WLINFO_KMGMT_SAE (1 << 2)
#define WLINFO_KMGMT_OWE (1 << 3)

struct wlinfo_crypto_entry {
	uint8_t enabled;
	uint8_t wpa_version;
	uint8_t auth_suites;
	uint8_t wep;
	uint16_t group_ciphers;
	uint16_t pair_ciphers;
};

struct wlinfo_rate_entry {
	uint32_t rate; /* kbit/s */
	int8_t mcs;    /* -1 when legacy */
	uint8_t mhz;
	uint8_t nss;
	uint8_t is_ht, is_vht, is_he, is_short_gi;
	uint8_t he_gi, he_dcm;
};

struct wlinfo_assoclist_entry {
	uint8_t mac[6];
	int8_t signal;
	int8_t noise;
	uint32_t inactive; /* ms */
	uint32_t rx_packets, tx_packets;
	struct wlinfo_rate_entry rx_rate, tx_rate;
};

struct wlinfo_txpwrlist_entry {
	uint8_t dbm;
	uint16_t mw;
};

struct wlinfo_freqlist_entry {
	uint8_t channel;
	uint8_t restricted;
	uint16_t mhz;
};

struct wlinfo_scanlist_entry {
	uint8_t mac[6];
	char ssid[WLINFO_ESSID_MAX_SIZE + 1];
	uint8_t mode; /* wlinfo_opmode: Master or Ad-Hoc */
	uint8_t channel;
	uint16_t mhz;
	int8_t signal; /* dBm */
	uint8_t quality;
	uint8_t quality_max;
	struct wlinfo_crypto_entry crypto;
};

struct wlinfo_country_entry {
	char ccode[4];	   /* ISO 3166 alpha-2, NUL-terminated */
	char name[60];	   /* English short name */
};

struct wlinfo_ops {
	const char *name;
	int (*probe)(const char *dev);
	int (*mode)(const char *dev, int *mode);
	int (*channel)(const char *dev, int *channel);
	int (*frequency)(const char *dev, int *mhz);
	int (*txpower)(const char *dev, int *dbm);
	int (*txpower_offset)(const char *dev, int *db);
	int (*bitrate)(const char *dev, int *kbits);
	int (*signal)(const char *dev, int *dbm);
	int (*noise)(const char *dev, int *dbm);
	int (*quality)(const char *dev, int *quality);
	int (*quality_max)(const char *dev, int *quality_max);
	int (*hwmodelist)(const char *dev, int *modes);
	int (*htmodelist)(const char *dev, int *modes);
	int (*ssid)(const char *dev, char *buf);	  /* 33 bytes */
	int (*bssid)(const char *dev, char *buf);	  /* 18 bytes, "xx:xx:xx:xx:xx:xx" */
	int (*country)(const char *dev, char *buf);	  /* 3 bytes */
	int (*hardware_name)(const char *dev, char *buf); /* 64 bytes */
	int (*encryption)(const char *dev, struct wlinfo_crypto_entry *c);
	int (*phyname)(const char *dev, char *buf);	  /* 32 bytes */
	int (*assoclist)(const char *dev, char *buf, int *len);
	int (*txpwrlist)(const char *dev, char *buf, int *len);
	int (*scanlist)(const char *dev, char *buf, int *len);
	int (*freqlist)(const char *dev, char *buf, int *len);
	int (*countrylist)(const char *dev, char *buf, int *len);
};

const struct wlinfo_ops *wlinfo_backend(const char *dev);
/* The operations of the back end of that name ("nl80211"), or NULL. */
const struct wlinfo_ops *wlinfo_backend_by_name(const char *name);
/* The driver type name ("nl80211") of a device, or NULL. */
const char *wlinfo_type(const char *dev);
void wlinfo_finish(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
