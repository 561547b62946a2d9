'use strict';
/*
 * The network model over a fake bus: the joined snapshot, lookups and the
 * exact changes that its operations stage.
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers } = require('../../../../../../tests/lib/js/browser.js');

const plain = (x) => JSON.parse(JSON.stringify(x));

function packages() {
	return {
		network: {
			loopback: { '.type': 'interface', proto: 'static', device: 'lo' },
			lan: { '.type': 'interface', proto: 'static', device: 'br-lan', ipaddr: '192.168.1.1' },
			wan: { '.type': 'interface', proto: 'dhcp', device: 'eth1' },
			old: { '.type': 'interface', proto: 'static', ifname: 'eth3 wifi0 @lan' },
			cfg10: { '.type': 'device', '.anonymous': true, name: 'br-lan', type: 'bridge', ports: ['eth0'] },
			cfg11: { '.type': 'route', '.anonymous': true, interface: 'wan', target: '10.0.0.0/8' },
			cfg12: { '.type': 'rule', '.anonymous': true, in: 'wan', lookup: '100' },
			cfg13: { '.type': 'alias', '.anonymous': true, interface: 'lan' },
			cfg14: { '.type': 'switch_vlan', '.anonymous': true, device: 'switch0', vlan: '1', ports: '0t 1 2t' },
			cfg15: { '.type': 'switch_vlan', '.anonymous': true, device: 'switch0', vid: '4096', ports: '1t' },
			cfg16: { '.type': 'bridge-vlan', '.anonymous': true, device: 'br-lan', vlan: '10', ports: ['eth0:t', 'lan9:u*'] },
			cfg17: { '.type': 'bridge-vlan', '.anonymous': true, device: 'br-lan', vlan: '20', local: '0', ports: ['eth0'] },
		},
		wireless: {
			radio0: { '.type': 'wifi-device', type: 'mac80211', channel: '6' },
			cfg20: { '.type': 'wifi-iface', '.anonymous': true, device: 'radio0', network: ['lan'], ssid: 'Corvane', mode: 'ap' },
			cfg21: { '.type': 'wifi-iface', '.anonymous': true, device: 'radio0', network: 'lan wan', ssid: 'Guest', mode: 'ap' },
		},
		rore: { cfg30: { '.type': 'ifstate', '.anonymous': true, interface: 'wan' } },
		dhcp: {
			lan: { '.type': 'dhcp', interface: 'lan', start: '100' },
			wan: { '.type': 'dhcp', interface: 'wan', ignore: '1' },
		},
		firewall: {
			cfg40: { '.type': 'zone', '.anonymous': true, name: 'wan', network: ['wan', 'wan6'] },
		},
	};
}

const { dump, netdevs, radios, board } = require('./fixtures/network-state.js');

async function model(extraRoutes) {
	const bus = Object.assign(cfgHandlers(packages()), {
		'network.interface.dump': () => [0, dump],
		'rore-rpc.getBoardJSON': () => [0, board],
		'rore-rpc.getNetworkDevices': () => [0, netdevs],
		'rore-rpc.getWirelessDevices': () => [0, radios],
		'rore-rpc.getHostHints': () => [0, { 'aa:bb:cc:00:00:99': { name: 'laptop', ipaddrs: ['192.168.1.50'], ip6addrs: ['fd00::50'] } }],
		'network.get_proto_handlers': () => [0, { static: { no_device: false }, dhcp: { no_device: false }, ppp: { no_device: true }, vanished: {} }],
		'rore.getFeatures': () => [0, {}],
	});
	const page = await openPage({ bus, list: { 'hostapd.wlan0': { del_client: { addr: 'string' } } }, routes: Object.assign({
		'/rore-static/resources/protocol/static.js': () => ({ status: 200, body: "'use strict';\n'require network';\nreturn network.registerProtocol('static', { getI18n: function() { return 'Static address'; } });" }),
		'/rore-static/resources/protocol/dhcp.js': () => ({ status: 200, body: "'use strict';\n'require network';\nreturn network.registerProtocol('dhcp', { getI18n: function() { return 'DHCP client'; } });" }),
		'/rore-static/resources/protocol/ppp.js': () => ({ status: 200, body: "'use strict';\n'require network';\nnetwork.registerPatternVirtual(/^ppp-.+$/);\nreturn network.registerProtocol('ppp', { isFloating: function() { return true; } });" }),
		'/rore-static/resources/protocol/none.js': () => ({ status: 200, body: "'use strict';\n'require network';\nreturn network.registerProtocol('none', { getI18n: function() { return 'Unmanaged'; } });" }),
	}, extraRoutes || {}) });
	const net = await page.L.require('network');
	await page.L.cfg.load(['dhcp', 'firewall']);
	return { page, net, cfg: page.L.cfg };
}

async function staged(page) {
	page.bus.calls.length = 0;
	await page.L.cfg.save();
	return plain(page.bus.cfgCalls().filter((c) => c[0] !== 'get' && c[0] !== 'changes'));
}

test('masks, encryption texts, expiry, signal level', async () => {
	const { page, net } = await model();
	assert.strictEqual(net.prefixToMask(24), '255.255.255.0');
	assert.strictEqual(net.prefixToMask(64, true), 'ffff:ffff:ffff:ffff::');
	assert.strictEqual(net.prefixToMask(33), null);
	assert.strictEqual(net.prefixToMask(0, true), '0::');
	assert.strictEqual(net.prefixToMask(128, true), 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff');
	assert.strictEqual(net.maskToPrefix('255.255.255.0'), 24);
	assert.strictEqual(net.maskToPrefix('255.255.0.255'), null);
	assert.strictEqual(net.maskToPrefix('ffff:ffff::', true), 32);
	assert.strictEqual(net.formatWifiEncryption({ enabled: true, wpa: [1, 2], authentication: ['psk'], ciphers: ['ccmp'] }), 'mixed WPA/WPA2 PSK (CCMP)');
	assert.strictEqual(net.formatWifiEncryption({ enabled: true, wpa: [3], authentication: ['sae'] }), 'WPA3 SAE (NONE)');
	assert.strictEqual(net.formatWifiEncryption({ enabled: true, wep: ['open', 'shared'], ciphers: ['wep-40'] }), 'WEP Open/Shared (WEP-40)');
	assert.strictEqual(net.formatWifiEncryption({ enabled: false }), 'None');
	assert.strictEqual(net.formatWifiEncryption(null), null);
	const wan = await net.getNetwork('wan');
	assert.strictEqual(wan.getExpiry(), 2200);
	assert.strictEqual(wan.getGatewayAddr(), '203.0.113.1');
	assert.deepStrictEqual(plain(wan.getDNSAddrs()), ['203.0.113.53']);
	assert.deepStrictEqual(plain(wan.getDNS6Addrs()), ['2001:db8::53']);
	assert.deepStrictEqual(plain(wan.getErrors()), ['Network device is not present', 'Unknown error (ODD)']);
	assert.strictEqual(wan.getZoneName(), 'wan');
	const w = await net.getWifiNetwork('wlan0');
	assert.strictEqual(w.getSignalLevel(), 7);
	assert.strictEqual(w.getSignalPercent(), 50);
	assert.strictEqual(w.getFrequency(), '2.437');
	assert.strictEqual(w.getBitRate(), 144.4);
	assert.strictEqual(w.getActiveEncryption(), 'mixed WPA/WPA2 PSK (CCMP)');
	assert.ok(w.isClientDisconnectSupported());
	page.close();
});

test('interfaces, protocols, WAN lookups', async () => {
	const { page, net } = await model();
	const names = (await net.getNetworks()).map((n) => n.getName());
	assert.deepStrictEqual(plain(names), ['lan', 'loopback', 'old', 'wan', 'wan_6']);
	assert.strictEqual((await net.getNetwork('lan')).getI18n(), 'Static address');
	assert.strictEqual((await net.getNetwork('wan_6')).getI18n(), 'Unknown', 'no module for dhcpv6');
	assert.ok((await net.getNetwork('wan_6')).isDynamic());
	assert.deepStrictEqual(plain(net.getProtocols().map((p) => p.getProtocol()).sort()), ['dhcp', 'none', 'ppp', 'static']);
	assert.strictEqual(net.getProtocol('ppp', 'x').isVirtual(), true, 'from the daemon\'s no_device');
	assert.strictEqual(net.getProtocol('vanished'), null, 'a module that cannot be fetched is skipped');
	assert.deepStrictEqual(plain((await net.getWANNetworks()).map((n) => n.getName())), ['wan']);
	assert.deepStrictEqual(plain((await net.getWAN6Networks()).map((n) => n.getName())), ['wan_6']);
	assert.strictEqual((await net.getStatusByAddress('192.168.1.1')).interface, 'lan');
	assert.strictEqual(net.registerErrorCode('NO_DEVICE', 'other'), false);
	assert.strictEqual(net.registerErrorCode('NEW_ONE', 'New'), true);
	assert.ok(page.errors.length === 0, page.errors.map(String).join('\n'));
	page.close();
});

test('devices: enumeration, types, bridges, switch VLANs', async () => {
	const { page, net } = await model();
	const devs = await net.getDevices();
	const names = devs.map((d) => d.getName());
	for (const n of ['wifi0', 'lo', 'sit0']) assert.ok(!names.includes(n), n + ' is ignored');
	assert.deepStrictEqual(plain(names), ['br-lan', 'br-lan.10', 'eth0', 'eth0.1', 'eth1', 'eth3', 'ppp-wan', 'radio0.network2', 'wlan0']);
	const type = (n) => devs.filter((d) => d.getName() === n)[0].getType();
	assert.strictEqual(type('br-lan'), 'bridge');
	assert.strictEqual(type('eth0.1'), 'vlan');
	assert.strictEqual(type('eth0'), 'switch');
	assert.strictEqual(type('wlan0'), 'wifi');
	assert.strictEqual(type('ppp-wan'), 'tunnel');
	assert.ok(!names.includes('eth0.4096'), 'VLAN 4096 adds no VLAN device');
	const br = await net.getDevice('br-lan');
	assert.deepStrictEqual(plain(br.getPorts().map((p) => p.getName())), ['eth0', 'lan9', 'wlan0']);
	assert.strictEqual((await net.getDevice('eth0')).getMAC(), 'AA:BB:CC:00:00:01');
	assert.strictEqual((await net.getDevice('cfg20')).getName(), 'wlan0', 'a wifi-iface section id');
	const topo = await net.getSwitchTopologies();
	assert.deepStrictEqual(plain(topo.switch0.ports.map((p) => p.label)), ['CPU (eth0)', 'LAN 1', 'LAN 2', 'WAN']);
	page.close();
});

test('add, rename and delete interfaces: the exact staged changes', async () => {
	const { page, net } = await model();
	assert.strictEqual(await net.addNetwork('bad-name', { proto: 'static' }), undefined);
	assert.strictEqual(await net.addNetwork('lan', { proto: 'dhcp' }), undefined, 'exists and is not empty');
	const guest = await net.addNetwork('guest', { proto: 'static', ipaddr: '10.0.0.1' });
	assert.strictEqual(guest.getName(), 'guest');
	assert.deepStrictEqual(await staged(page), [['add', { config: 'network', type: 'interface', name: 'guest', values: { proto: 'static', ipaddr: '10.0.0.1' } }]]);

	assert.strictEqual(await net.renameNetwork('wan', 'lan'), false);
	assert.strictEqual(await net.renameNetwork('wan', 'up-link'), false);
	assert.strictEqual(await net.renameNetwork('wan', 'uplink'), true);
	assert.deepStrictEqual(await staged(page), [
		['delete', { config: 'network', section: 'wan' }],
		['add', { config: 'network', type: 'interface', name: 'uplink', values: { proto: 'dhcp', device: 'eth1' } }],
		['set', { config: 'rore', section: 'cfg30', values: { interface: 'uplink' } }],
		['set', { config: 'network', section: 'cfg11', values: { interface: 'uplink' } }],
		['set', { config: 'wireless', section: 'cfg21', values: { network: 'lan uplink' } }],
	]);
	page.close();
});

test('deleting an interface removes its pool, routes, rules, wireless and zone entries', async () => {
	const { page, net } = await model();
	assert.strictEqual(await net.deleteNetwork('nope'), false);
	assert.strictEqual(await net.deleteNetwork('wan'), true);
	const calls = await staged(page);
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'delete').map((c) => c[1].config + '.' + c[1].section).sort(),
		['dhcp.wan', 'network.cfg11', 'network.cfg12', 'network.wan', 'rore.cfg30']);
	assert.deepStrictEqual(calls.filter((c) => c[0] === 'set'), [
		['set', { config: 'wireless', section: 'cfg21', values: { network: 'lan' } }],
		['set', { config: 'firewall', section: 'cfg40', values: { network: ['wan6'] } }],
	]);
	page.close();
});

test('bridge ports and wireless networks of an interface', async () => {
	const { page, net } = await model();
	const wan = await net.getNetwork('wan');
	assert.strictEqual(wan.addDevice('eth2'), true);
	assert.strictEqual(wan.addDevice('eth2'), false);
	assert.strictEqual(wan.addDevice('radio0.network1'), true, 'a wireless network gets the interface');
	assert.ok(wan.containsDevice('eth1'), 'the device option\'s (first) device');
	assert.ok(!wan.containsDevice('eth2'));
	assert.strictEqual(wan.deleteDevice('eth1'), true);
	assert.strictEqual((await net.getNetwork('lan')).deleteDevice('wlan0'), true, 'by kernel name');
	assert.deepStrictEqual(await staged(page), [
		['set', { config: 'network', section: 'wan', values: { device: 'eth2' } }],
		['set', { config: 'wireless', section: 'cfg20', values: { network: ['wan'] } }],
	]);
	page.close();
});

test('wireless networks: ids by position, add and remove', async () => {
	const { page, net } = await model();
	const list = await net.getWifiNetworks();
	assert.deepStrictEqual(plain(list.map((w) => [w.getID(), w.getName(), w.getIfname()])),
		[['radio0.network1', 'cfg20', 'wlan0'], ['radio0.network2', 'cfg21', 'radio0.network2']]);
	assert.strictEqual(await net.addWifiNetwork({ device: 'radio9', ssid: 'x' }), null);
	const added = await net.addWifiNetwork({ device: 'radio0', mode: 'ap', ssid: 'New' });
	assert.strictEqual(added.getID(), 'radio0.network3');
	assert.strictEqual(await net.deleteWifiNetwork('radio0.network1'), true);
	assert.strictEqual((await net.getWifiNetwork('cfg21')).getID(), 'radio0.network1', 'the second becomes the first');
	assert.strictEqual(await net.deleteWifiNetwork('radio0.network9'), false);
	const calls = await staged(page);
	assert.deepStrictEqual(calls.map((c) => [c[0], c[1].section || c[1].type]), [['delete', 'cfg20'], ['add', 'wifi-iface']]);
	assert.deepStrictEqual(calls[1][1].values, { device: 'radio0', mode: 'ap', ssid: 'New' });
	const radio = await net.getWifiDevice('radio0');
	assert.strictEqual(radio.getI18n(), 'Atheros QCA956X 802.11bgn Wireless Controller (radio0)');
	assert.strictEqual(await net.getWifiDevice('cfg21'), null);
	page.close();
});

test('host hints', async () => {
	const { page, net } = await model();
	const h = await net.getHostHints();
	assert.strictEqual(h.getHostnameByMACAddr('aa:bb:cc:00:00:99'), 'laptop');
	assert.strictEqual(h.getMACAddrByIPAddr('192.168.1.50'), 'aa:bb:cc:00:00:99');
	assert.strictEqual(h.getHostnameByIP6Addr('fd00::50'), 'laptop');
	assert.deepStrictEqual(plain(h.getMACHints()), [['aa:bb:cc:00:00:99', 'laptop']]);
	page.close();
});

test('the snapshot is one batch and one load for concurrent callers', async () => {
	const { page, net } = await model();
	const before = page.bus.requests.length;
	await Promise.all([net.getNetworks(), net.getDevices(), net.flushCache()]);
	const reqs = page.bus.requests.slice(before);
	const first = reqs.filter(Array.isArray)[0].map((m) => m.params[1] + '.' + m.params[2]).sort();
	assert.deepStrictEqual(first, ['cfg.get', 'cfg.get', 'cfg.get', 'network.get_proto_handlers', 'network.interface.dump', 'rore-rpc.getBoardJSON',
		'rore-rpc.getHostHints', 'rore-rpc.getNetworkDevices', 'rore-rpc.getWirelessDevices']);
	page.close();
});
