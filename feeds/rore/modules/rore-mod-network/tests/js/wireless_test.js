'use strict';
/*
 * The wireless page over a fake bus: the exact changes that adding,
 * editing, removing, joining, enabling and disabling stage, the migration's
 * renames, the validation messages, and SSIDs from the configuration, the
 * radio and scans that stay text.
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers, until } = require('../../../../../../tests/lib/js/browser.js');

const plain = (x) => JSON.parse(JSON.stringify(x));
/* short enough for an SSID (32 bytes) */
const XSS = '<img src=x onerror=__xss=1>';

function packages(extraWireless) {
	return {
		wireless: Object.assign({
			radio0: { '.type': 'wifi-device', type: 'mac80211', band: '2g', channel: '6', htmode: 'HT20', country: 'DE' },
			wifinet0: { '.type': 'wifi-iface', device: 'radio0', mode: 'ap', ssid: XSS, encryption: 'psk2+ccmp', key: 'fixture-passphrase', network: 'lan' },
		}, extraWireless || {}),
		network: {
			lan: { '.type': 'interface', proto: 'static', device: 'br-lan', ipaddr: '192.168.1.1', netmask: '255.255.255.0' },
			wan: { '.type': 'interface', proto: 'dhcp', device: 'eth1' },
		},
		firewall: {
			cfg01: { '.type': 'zone', '.anonymous': true, name: 'lan', network: ['lan'], input: 'ACCEPT', output: 'ACCEPT', forward: 'ACCEPT' },
			cfg02: { '.type': 'zone', '.anonymous': true, name: 'wan', network: ['wan'], input: 'REJECT', output: 'ACCEPT', forward: 'REJECT' },
		},
	};
}

const enc = (v, a, c) => ({ enabled: true, wpa: v, authentication: a, ciphers: c });
const scan = [
	{ bssid: '02:00:00:00:01:03', ssid: 'Neighbour WPA3', mode: 'Master', channel: 6, quality: 50, quality_max: 70, signal: -60, encryption: enc([2], ['sae'], ['ccmp']) },
	{ bssid: '02:00:00:00:01:01', ssid: 'Cafe Guest', mode: 'Master', channel: 1, quality: 62, quality_max: 70, signal: -48, encryption: enc([1, 2], ['psk'], ['ccmp']) },
	{ bssid: '02:00:00:00:01:02', ssid: 'Old Printer', mode: 'Master', channel: 11, quality: 39, quality_max: 70, signal: -71, encryption: { enabled: true, wep: ['open', 'shared'] } },
	{ bssid: '02:00:00:00:01:04', ssid: XSS, mode: 'Ad-Hoc', channel: 6, quality: 30, quality_max: 70, signal: -80, encryption: { enabled: false } },
	{ bssid: '02:00:00:00:01:05', mode: 'Master', channel: 3, quality: 30, quality_max: 70, signal: -85, encryption: { enabled: false } },
];

function radios(ifaces) {
	return { radio0: { up: true, config: { channel: '6', country: 'DE' },
		wlinfo: { hwmodes: ['b', 'g', 'n'], htmodes: ['HT20', 'HT40'], hardware: { name: 'Qualcomm Atheros QCA9563', type: 'nl80211' } },
		interfaces: ifaces || [{ section: 'wifinet0', ifname: 'wlan0', config: { mode: 'ap', ssid: XSS },
			wlinfo: { ifname: 'wlan0', mode: 'Master', ssid: XSS, bssid: '02:00:00:00:00:10', channel: 6, frequency: 2437, bitrate: 144400,
				signal: -42, noise: -95, quality: 68, quality_max: 70, txpower: 20, encryption: enc([2], ['psk'], ['ccmp']) }, vlans: [] }] } };
}

/* cfgHandlers over packages that keep what is staged, so that the page
 * reads its own additions back after saving. */
function statefulCfg(pkgs) {
	const h = cfgHandlers(pkgs);
	return Object.assign({}, h, {
		'cfg.add': (a) => {
			const r = h['cfg.add'](a);
			pkgs[a.config][r[1].section] = Object.assign({ '.type': a.type }, a.values || {});
			return r;
		},
		'cfg.set': (a) => {
			const sec = pkgs[a.config] && pkgs[a.config][a.section];
			if (sec) Object.keys(a.values || {}).forEach((k) => { if (a.values[k] === '') delete sec[k]; else sec[k] = a.values[k]; });
			return [0];
		},
		'cfg.delete': (a) => {
			const p = pkgs[a.config] || {};
			if (a.options) a.options.forEach((o) => { if (p[a.section]) delete p[a.section][o]; });
			else delete p[a.section];
			return [0];
		},
	});
}

/* every page is closed at the end, with the poll timers the scans start */
const opened = [];
test.after(() => opened.forEach((p) => p.close()));

async function openView(opts = {}) {
	const http = [];
	const bus = Object.assign(statefulCfg(packages(opts.wireless)), {
		'network.interface.dump': () => [0, { interface: [
			{ interface: 'lan', up: true, proto: 'static', device: 'br-lan', l3_device: 'br-lan' },
			{ interface: 'wan', up: true, proto: 'dhcp', device: 'eth1', l3_device: 'eth1' }] }],
		'rore-rpc.getBoardJSON': () => [0, {}],
		'rore-rpc.getNetworkDevices': () => [0, { 'br-lan': { flags: { up: true }, bridge: true, ports: ['eth0', 'wlan0'] }, eth1: { flags: { up: true } }, wlan0: { flags: { up: true }, wireless: true } }],
		'rore-rpc.getWirelessDevices': () => [0, opts.radios || radios()],
		'rore-rpc.getHostHints': () => [0, { '02:00:00:00:AA:01': { name: XSS, ipaddrs: ['192.168.1.50'], ip6addrs: ['fd00::50'] } }],
		'network.get_proto_handlers': () => [0, { static: {}, dhcp: {}, none: {} }],
		'rore.getFeatures': () => [0, opts.features || { hostapd: { sae: true, wep: true, eap: true }, wpasupplicant: { sae: true, wep: true } }],
		'wlinfo.freqlist': () => [0, { results: [1, 6, 11, 13].map((c) => ({ channel: c, mhz: 2407 + 5 * c, restricted: c === 13 })) }],
		'wlinfo.txpowerlist': () => [0, { results: [{ dbm: 10, mw: 10 }, { dbm: 20, mw: 100 }] }],
		'wlinfo.countrylist': () => [0, { results: [{ iso3166: 'DE', country: 'Germany' }, { iso3166: 'US', country: 'United States' }] }],
		'wlinfo.scan': () => [0, { results: scan }],
		'wlinfo.assoclist': (a) => [0, { results: a.device === 'wlan0' ? [
			{ mac: '02:00:00:00:AA:01', signal: -40, noise: -95, rx: { rate: 144400, mhz: 20, ht: true, mcs: 15, short_gi: true }, tx: { rate: 130000, mhz: 20, ht: true, mcs: 14 } },
			{ mac: '02:00:00:00:AA:02', signal: -75, noise: -95, rx: { rate: 54000, mhz: 20 }, tx: { rate: 24000, mhz: 20 } }] : [] }],
		'file.exec': () => [0, { code: 0 }],
	}, opts.bus || {});
	const page = await openPage({ bus, env: { requestpath: ['admin', 'network', 'wireless'], apply_holdoff: 1 }, routes: {
		'/cgi-bin/rore/admin/cfg/apply_unchecked': (req) => { http.push(req); return opts.applyFails ? { status: 500, statusText: 'Apply failed', body: 'commit refused' } : { status: 204, statusText: 'No data' }; },
	} });
	opened.push(page);
	page.applyHttp = http;
	page.L.env.pollautostart = false;
	page.L.ui.changes.reload = () => {};
	await page.L.ui.instantiateView('network/wireless');
	await until(() => page.document.querySelector('#wifi-overview, .migration-pending, #view .alert-message'));
	return page;
}

function click(page, el) {
	assert.ok(el, 'element to click exists');
	el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
}
const button = (root, text) => Array.from(root.querySelectorAll('button')).find((b) => b.textContent.trim() === text);
const modal = (page) => page.document.querySelector('#modal_overlay .modal');
const row = (page, sid) => page.document.querySelector('#wifi-overview tr[data-sid="' + sid + '"]');

function setField(page, id, value) {
	const node = page.document.getElementById(id);
	assert.ok(node, 'field ' + id);
	const w = page.L.dom.findClassInstance(node) || page.L.dom.findClassInstance(node.parentNode);
	w.setValue(value);
	node.dispatchEvent(new page.window.Event('change', { bubbles: true }));
	if (w.triggerValidation) w.triggerValidation();
	return w;
}

/* The cfg calls that `fn` makes, up to the change list read after them. */
async function staged(page, fn) {
	page.bus.calls.length = 0;
	await fn();
	await until(() => page.bus.calls.some((c) => c.object === 'cfg' && c.method === 'changes'));
	return plain(page.bus.cfgCalls().filter((c) => c[0] !== 'get' && c[0] !== 'changes'));
}

async function editor(page, sid) {
	click(page, button(row(page, sid), 'Edit'));
	await until(() => modal(page) && modal(page).querySelector('[id="cfbid.wireless.' + sid + '.mode"]'));
	return modal(page);
}

test('overview: radio and network rows, live state and stations as text', async () => {
	const page = await openView();
	const doc = page.document;
	const radio = row(page, 'radio0'), net = row(page, 'wifinet0');
	assert.match(radio.textContent, /Qualcomm Atheros QCA9563 802\.11bgn/);
	assert.match(radio.textContent, /Channel: 6 \(2\.437 GHz\)/);
	assert.match(radio.textContent, /Bitrate: 144\.4 Mbit\/s/);
	assert.deepStrictEqual(Array.from(radio.querySelectorAll('button')).map((b) => b.textContent), ['Restart', 'Scan', 'Add']);
	assert.ok(net.textContent.includes('SSID: ' + XSS), 'the SSID as text');
	assert.match(net.textContent, /Mode: Master/);
	assert.match(net.textContent, /BSSID: 02:00:00:00:00:10/);
	assert.match(net.textContent, /Encryption: WPA2 PSK \(CCMP\)/);
	assert.strictEqual(net.querySelector('[data-signal]').getAttribute('data-signal'), 'signal-75-100');
	assert.match(net.querySelector('[data-badge]').textContent, /-42\/-95\u00a0dBm/);
	assert.deepStrictEqual(Array.from(net.querySelectorAll('button')).map((b) => b.textContent), ['Disable', 'Edit', 'Remove']);
	assert.match(doc.getElementById('wifi_assoclist_table').textContent, /Collecting data/);

	await page.L.Poll.queue[0].fn();
	const st = doc.getElementById('wifi_assoclist_table');
	const rows = Array.from(st.querySelectorAll('tr[data-mac]'));
	assert.strictEqual(rows.length, 2);
	assert.strictEqual(rows[0].querySelector('[data-signal]').getAttribute('data-signal'), 'signal-75-100', '-40 dBm is 100 %');
	assert.strictEqual(rows[1].querySelector('[data-signal]').getAttribute('data-signal'), 'signal-50-75', '-75 dBm is 50 %');
	assert.ok(rows[0].textContent.includes(XSS + ' (192.168.1.50, fd00::50)'), rows[0].textContent);
	assert.match(rows[0].textContent, /144\.4\u00a0Mbit\/s, 20\u00a0MHz, MCS\u00a015, Short GI/);
	assert.match(rows[1].textContent, /^.*\?/, 'a station without hints');
	assert.strictEqual(doc.querySelectorAll('img[src="x"]').length, 0);
	assert.strictEqual(page.window.__xss, undefined);
});

test('add: wifinet<n> from the number of networks, saved with the editor, cancelled removes it', async () => {
	const page = await openView({ wireless: {
		wifinet2: { '.type': 'wifi-iface', device: 'radio0', mode: 'sta', ssid: 'up', network: 'wan', encryption: 'none' },
		wifinet3: { '.type': 'wifi-iface', device: 'radio0', mode: 'ap', ssid: 'x', encryption: 'none' },
	} });
	// three networks: the first free name from 3 on is wifinet4 (wifinet3 exists)
	click(page, button(row(page, 'radio0'), 'Add'));
	await until(() => modal(page) && modal(page).querySelector('[id="cfbid.wireless.wifinet4.ssid"]'));
	setField(page, 'cfbid.wireless.wifinet4.ssid', 'Guests');
	const calls = await staged(page, async () => {
		click(page, button(modal(page), 'Save'));
		await until(() => page.bus.calls.some((c) => c.method === 'add'));
	});
	assert.deepStrictEqual(calls, [['add', { config: 'wireless', type: 'wifi-iface', name: 'wifinet4',
		values: { device: 'radio0', mode: 'ap', ssid: 'Guests', encryption: 'none' } }]]);

	// cancelled: nothing is staged
	await until(() => !modal(page).textContent);
	await until(() => row(page, 'radio0') && !row(page, 'radio0').querySelector('button[disabled]'));
	page.bus.calls.length = 0;
	click(page, button(row(page, 'radio0'), 'Add'));
	await until(() => modal(page) && modal(page).querySelector('[id$=".ssid"]'));
	click(page, button(modal(page), 'Dismiss'));
	await until(() => !modal(page).textContent);
	await new Promise((r) => setTimeout(r, 100));
	assert.deepStrictEqual(page.bus.cfgCalls().filter((c) => c[0] === 'add' || c[0] === 'set'), []);
});

test('edit: stored encryption and cipher read back, SAE leaves 802.11w at its default unset', async () => {
	const page = await openView({ wireless: { wifinet1: { '.type': 'wifi-iface', device: 'radio0', mode: 'ap', ssid: 'two', encryption: 'psk2+tkip+aes', key: 'otherpassphrase' } } });
	let m = await editor(page, 'wifinet0');
	const value = (id) => page.L.dom.findClassInstance(page.document.getElementById(id)).getValue();
	assert.strictEqual(value('cfbid.wireless.wifinet0.encryption'), 'psk2');
	assert.strictEqual(value('cfbid.wireless.wifinet0.cipher'), 'ccmp');
	assert.match(m.querySelector('select[id="cfbid.wireless.wifinet0.cipher"]').selectedOptions[0].textContent, /Force CCMP \(AES\)/);
	assert.ok(m.querySelector('h4').textContent.includes(XSS), 'the title holds the SSID as text');
	assert.strictEqual(m.querySelectorAll('img[src="x"]').length, 0);
	for (const t of ['General Setup', 'Advanced Settings', 'Wireless Security', 'MAC-Filter', 'Device Configuration', 'Interface Configuration'])
		assert.ok(m.textContent.includes(t), t);
	setField(page, 'cfbid.wireless.wifinet0.ssid', 'Corvane Home');
	setField(page, 'cfbid.wireless.wifinet0.encryption', 'sae');
	assert.strictEqual(value('cfbid.wireless.wifinet0.ieee80211w'), '2', 'SAE defaults to Required');
	setField(page, 'cfbid.wireless.wifinet0._wpa_key', 'a new passphrase');
	let calls = await staged(page, async () => {
		click(page, button(m, 'Save'));
		await until(() => page.bus.calls.some((c) => c.method === 'set'));
	});
	assert.deepStrictEqual(calls, [['set', { config: 'wireless', section: 'wifinet0', values: { ssid: 'Corvane Home', encryption: 'sae', key: 'a new passphrase' } }]]);

	await until(() => !modal(page).textContent);
	m = await editor(page, 'wifinet1');
	assert.strictEqual(value('cfbid.wireless.wifinet1.cipher'), 'tkip+ccmp');
	click(page, button(m, 'Dismiss'));
});

test('edit: validation messages of the mode and encryption rule, SSID and country', async () => {
	const page = await openView({ features: { hostapd: { sae: true }, wpasupplicant: { owe: true } } });
	const m = await editor(page, 'wifinet0');
	const msg = (id, v) => setField(page, id, v).getValidationError();
	assert.strictEqual(msg('cfbid.wireless.wifinet0.encryption', 'owe'), 'Requires hostapd with OWE support');
	setField(page, 'cfbid.wireless.wifinet0.mode', 'sta');
	assert.strictEqual(msg('cfbid.wireless.wifinet0.encryption', 'sae'), 'Requires wpa-supplicant with SAE support');
	setField(page, 'cfbid.wireless.wifinet0.mode', 'monitor');
	assert.strictEqual(msg('cfbid.wireless.wifinet0.encryption', 'psk2'), 'The selected Monitor mode is incompatible with WPA2-PSK encryption');
	setField(page, 'cfbid.wireless.wifinet0.mode', 'ap');
	assert.match(msg('cfbid.wireless.wifinet0.ssid', 'x'.repeat(33)), /at most 32 characters/);
	setField(page, 'cfbid.wireless.wifinet0.ssid', 'x'.repeat(32));
	page.bus.calls.length = 0;
	setField(page, 'cfbid.wireless.wifinet0.encryption', 'owe');
	click(page, button(m, 'Save'));
	try { await until(() => /Requires hostapd with OWE support/.test(page.document.body.textContent)); } catch (e) { throw new Error(e.message + ' BODY: ' + page.document.body.textContent); }
	assert.deepStrictEqual(page.bus.cfgCalls().filter((c) => c[0] === 'set'), [], 'nothing staged');
});

test('edit: WEP keys of 5 and 13 characters get "s:", hex keys stay as typed; WDS mode', async () => {
	const page = await openView();
	const m = await editor(page, 'wifinet0');
	setField(page, 'cfbid.wireless.wifinet0.mode', 'ap-wds');
	setField(page, 'cfbid.wireless.wifinet0.encryption', 'wep-open');
	setField(page, 'cfbid.wireless.wifinet0._wep_key', '2');
	setField(page, 'cfbid.wireless.wifinet0.key1', 'thirteenchars');
	setField(page, 'cfbid.wireless.wifinet0.key2', '0123456789abcdef0123456789');
	setField(page, 'cfbid.wireless.wifinet0.key3', 'short');
	const calls = await staged(page, async () => {
		click(page, button(m, 'Save'));
		try { await until(() => page.bus.calls.some((c) => c.method === 'set')); } catch (e) { throw new Error(e.message + ' BODY: ' + page.document.body.textContent); }
	});
	assert.deepStrictEqual(calls, [['set', { config: 'wireless', section: 'wifinet0', values: {
		wds: '1', encryption: 'wep-open', key: '2', key1: 's:thirteenchars', key2: '0123456789abcdef0123456789', key3: 's:short' } }]]);
});

test('remove, disable and enable: the staged changes, and every apply checked', async () => {
	const page = await openView();
	// disabling the radio's only enabled network disables the radio too
	let calls = await staged(page, async () => {
		click(page, button(row(page, 'wifinet0'), 'Disable'));
		await until(() => page.applyHttp.length === 1);
	});
	assert.deepStrictEqual(calls, [
		['set', { config: 'wireless', section: 'wifinet0', values: { disabled: '1' } }],
		['set', { config: 'wireless', section: 'radio0', values: { disabled: '1' } }]]);
	assert.strictEqual(page.applyHttp[0].path, '/cgi-bin/rore/admin/cfg/apply_unchecked');

	// enabling a network of a disabled radio enables both
	const page2 = await openView({ wireless: { radio0: { '.type': 'wifi-device', type: 'mac80211', band: '2g', channel: '6', disabled: '1' } } });
	calls = await staged(page2, async () => {
		click(page2, button(row(page2, 'wifinet0'), 'Enable'));
		await until(() => page2.applyHttp.length === 1);
	});
	assert.deepStrictEqual(calls, [['set', { config: 'wireless', section: 'radio0', values: { disabled: '' } }]]);

	// a failing apply is shown
	const page3 = await openView({ applyFails: true });
	click(page3, button(row(page3, 'wifinet0'), 'Disable'));
	await until(() => /Apply request failed/.test(page3.document.body.textContent));
	assert.match(page3.document.body.textContent, /commit refused/);

	// removing
	calls = await staged(page, async () => {
		await until(() => !modal(page) || !modal(page).textContent || true);
		page.L.ui.hideModal();
		click(page, button(row(page, 'wifinet0'), 'Remove'));
		await until(() => page.bus.calls.some((c) => c.method === 'delete'));
	});
	assert.deepStrictEqual(calls, [['delete', { config: 'wireless', section: 'wifinet0' }]]);
});

test('scan and join: sorted results as text, a WPA2 network joined with psk2 in zone wan', async () => {
	const page = await openView();
	const doc = page.document;
	click(page, button(row(page, 'radio0'), 'Scan'));
	await until(() => modal(page) && modal(page).querySelectorAll('#wifi-scan-results tr[data-bssid]').length === 5);
	const m = modal(page);
	assert.deepStrictEqual(Array.from(m.querySelectorAll('tr[data-bssid]')).map((r) => r.getAttribute('data-bssid')),
		['02:00:00:00:01:01', '02:00:00:00:01:03', '02:00:00:00:01:02', '02:00:00:00:01:05', '02:00:00:00:01:04'], 'by quality, then channel');
	assert.ok(m.textContent.includes(XSS), 'the scanned SSID as text');
	assert.match(m.querySelector('tr[data-bssid="02:00:00:00:01:05"]').textContent, /hidden/);
	assert.strictEqual(doc.querySelectorAll('img[src="x"]').length, 0);
	assert.strictEqual(page.window.__xss, undefined);

	click(page, button(m.querySelector('tr[data-bssid="02:00:00:00:01:01"]'), 'Join Network'));
	await until(() => modal(page) && /Joining Network: "Cafe Guest"/.test(modal(page).querySelector('h4').textContent));
	const jm = modal(page);
	assert.ok(jm.textContent.includes('WPA passphrase'));
	assert.strictEqual(page.L.dom.findClassInstance(doc.getElementById('cfbid.wireless._new_.name')).getValue(), 'wwan');
	// an invalid name or a missing passphrase: nothing happens
	page.bus.calls.length = 0;
	assert.strictEqual(setField(page, 'cfbid.wireless._new_.name', 'lan').getValidationError(), 'The network name is already used');
	click(page, button(jm, 'Submit'));
	await new Promise((r) => setTimeout(r, 100));
	setField(page, 'cfbid.wireless._new_.name', 'wwan');
	click(page, button(jm, 'Submit'));
	await new Promise((r) => setTimeout(r, 100));
	assert.deepStrictEqual(page.bus.cfgCalls().filter((c) => c[0] === 'add'), []);

	setField(page, 'cfbid.wireless._new_.key', 'cafe-passphrase');
	const calls = await staged(page, async () => {
		click(page, button(jm, 'Submit'));
		await until(() => page.bus.calls.some((c) => c.method === 'add' && c.args.config === 'wireless'));
	});
	const byText = (l) => l.map((c) => JSON.stringify(c)).sort();
	assert.deepStrictEqual(byText(calls), byText([
		['add', { config: 'network', type: 'interface', name: 'wwan', values: { proto: 'dhcp' } }],
		['add', { config: 'wireless', type: 'wifi-iface', name: 'wifinet1',
			values: { device: 'radio0', mode: 'sta', network: 'wwan', ssid: 'Cafe Guest', encryption: 'psk2', key: 'cafe-passphrase' } }],
		['set', { config: 'firewall', section: 'cfg02', values: { network: ['wan', 'wwan'] } }],
	]));
	// the editor opens on the new network
	await until(() => modal(page) && modal(page).querySelector('[id="cfbid.wireless.wifinet1.mode"]'));
});

test('join: a WEP network of a disabled radio, key with "s:", the other networks disabled', async () => {
	const page = await openView({ wireless: { radio0: { '.type': 'wifi-device', type: 'mac80211', band: '2g', channel: '6', disabled: '1' } } });
	click(page, button(row(page, 'radio0'), 'Scan'));
	await until(() => modal(page) && modal(page).querySelectorAll('tr[data-bssid]').length === 5);
	click(page, button(modal(page).querySelector('tr[data-bssid="02:00:00:00:01:02"]'), 'Join Network'));
	await until(() => modal(page) && /WEP passphrase/.test(modal(page).textContent));
	setField(page, 'cfbid.wireless._new_.key', 'printerpass12');
	setField(page, 'cfbid.wireless._new_.lock', '1');
	const calls = await staged(page, async () => {
		click(page, button(modal(page), 'Submit'));
		await until(() => page.bus.calls.some((c) => c.method === 'add' && c.args.config === 'wireless'));
	});
	const w = calls.filter((c) => c[1].config === 'wireless');
	assert.deepStrictEqual(w, [
		['add', { config: 'wireless', type: 'wifi-iface', name: 'wifinet1', values: { device: 'radio0', mode: 'sta', network: 'wwan',
			ssid: 'Old Printer', bssid: '02:00:00:00:01:02', encryption: 'wep-open', key: '1', key1: 's:printerpass12' } }],
		['set', { config: 'wireless', section: 'wifinet0', values: { disabled: '1' } }],
		['set', { config: 'wireless', section: 'radio0', values: { disabled: '' } }]]);
});

test('migration: anonymous networks beside wifinet0 become wifinet1 and wifinet2, then an unchecked apply', async () => {
	const page = await openView({ wireless: {
		cfg033579: { '.type': 'wifi-iface', '.anonymous': true, device: 'radio0', mode: 'ap', ssid: 'a' },
		cfg043579: { '.type': 'wifi-iface', '.anonymous': true, device: 'radio0', mode: 'ap', ssid: 'b' },
	}, bus: { 'cfg.rename': () => [0] } });
	await until(() => modal(page) && /Wireless configuration migration/.test(modal(page).textContent));
	assert.match(modal(page).textContent, /anonymous "wifi-iface" sections will be assigned with a name in the form wifinet#/);
	page.bus.calls.length = 0;
	click(page, button(modal(page), 'Continue'));
	await until(() => page.applyHttp.length === 1);
	assert.deepStrictEqual(plain(page.bus.cfgCalls().filter((c) => c[0] === 'rename')), [
		['rename', { config: 'wireless', section: 'cfg033579', name: 'wifinet1' }],
		['rename', { config: 'wireless', section: 'cfg043579', name: 'wifinet2' }]]);
});

test('edit: roaming and client EAP options follow mode and encryption, with their rules', async () => {
	const page = await openView();
	const m = await editor(page, 'wifinet0');
	const shown = (o) => { const f = m.querySelector('[data-field="cfbid.wireless.wifinet0.' + o + '"]'); return !!f && !f.hasAttribute('data-inactive'); };
	assert.ok(shown('ieee80211k') && shown('ieee80211r'), 'WPA2-PSK access point: 802.11k and r');
	assert.ok(!shown('eap_type'));
	setField(page, 'cfbid.wireless.wifinet0.ieee80211r', '1');
	assert.ok(shown('mobility_domain'));
	assert.match(setField(page, 'cfbid.wireless.wifinet0.mobility_domain', 'xyz').getValidationError(), /hexadecimal/);
	setField(page, 'cfbid.wireless.wifinet0.mode', 'sta');
	setField(page, 'cfbid.wireless.wifinet0.encryption', 'wpa2');
	assert.ok(shown('eap_type') && !shown('ieee80211k'), 'client WPA2-EAP: the EAP method');
	setField(page, 'cfbid.wireless.wifinet0.eap_type', 'peap');
	assert.strictEqual(setField(page, 'cfbid.wireless.wifinet0.auth', 'PAP').getValidationError(),
		'This authentication type is not applicable to the selected EAP method.');
	assert.strictEqual(setField(page, 'cfbid.wireless.wifinet0.ca_cert_usesystem', '1').getValidationError(),
		'This option cannot be used because the ca-bundle package is not installed.');
	click(page, button(m, 'Dismiss'));
});
