'use strict';
/*
 * The protocol modules: every one loads and registers when the daemon
 * reports its handler, with the label, package and device rules of its
 * protocol; the options they add to an interface editor read and store the
 * interface's section as the pages need.
 */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers } = require('../../../../../../tests/lib/js/browser.js');

const plain = (x) => JSON.parse(JSON.stringify(x));
const all = ['none', 'static', 'dhcp', 'dhcpv6', 'ppp', 'pppoe', 'pppoa', 'pptp', 'l2tp', '6in4', '6rd', '6to4', 'dslite', 'map', '464xlat'];

function packages() {
	return {
		network: {
			lan: { '.type': 'interface', proto: 'static', device: 'br-lan', ipaddr: '192.168.1.1', netmask: '255.255.255.0' },
			lan2: { '.type': 'interface', proto: 'static', device: 'eth2', ipaddr: '10.1.2.3/255.255.0.0' },
			wan: { '.type': 'interface', proto: 'pppoe', device: 'eth1', keepalive: '5,10' },
			tun: { '.type': 'interface', proto: '6in4', peeraddr: '198.51.100.1' },
		},
	};
}

async function model(handlers) {
	const specs = {};
	(handlers || all).forEach((n) => { specs[n] = { no_device: ['ppp', 'pppoa', 'pptp', 'l2tp', '6in4', '6rd', '6to4', 'dslite', 'map', '464xlat'].includes(n) }; });
	const bus = Object.assign(cfgHandlers(packages()), {
		'network.interface.dump': () => [0, { interface: [] }],
		'network.get_proto_handlers': () => [0, specs],
		'rore.getFeatures': () => [0, { ipv6: true }],
		'file.list': () => [0, { entries: [{ name: 'ttyUSB0' }, { name: 'ttyS0' }, { name: 'tty1' }, { name: 'cdc-wdm0' }, { name: 'null' }] }],
		'file.read': () => [0, { data: 'corvane\n' }],
	});
	const page = await openPage({ bus });
	const net = await page.L.require('network');
	await net.getNetworks();
	return { page, net, form: await page.L.require('form') };
}

/* an interface editor over one section with the protocol's options */
async function editor(page, net, form, sid, proto) {
	const m = new form.Map('network');
	const s = m.section(form.NamedSection, sid, 'interface');
	s.tab('general', 'General Settings');
	s.tab('advanced', 'Advanced Settings');
	net.getProtocol(proto, sid).renderFormOptions(s);
	page.document.getElementById('view').appendChild(await m.render());
	const field = (name) => {
		const el = m.findElement('id', 'cfbid.network.' + sid + '.' + name);
		return el && (el.matches('input, select') ? el : el.querySelector('input, select'));
	};
	return { m, s, field };
}

/* the `cfg set` calls since the last reset of the call log */
function sets(page) {
	return plain(page.bus.cfgCalls().filter((c) => c[0] === 'set').map((c) => c[1]));
}

test('every module registers with its label, package and device rules', async () => {
	const { page, net } = await model();
	const want = {
		none: ['Unmanaged', null, false], static: ['Static address', null, false], dhcp: ['DHCP client', null, false],
		dhcpv6: ['DHCPv6 client', 'rozud6a', false], ppp: ['PPP', 'ppp', true], pppoe: ['PPPoE', 'ppp-mod-pppoe', false],
		pppoa: ['PPPoATM', 'ppp-mod-pppoa', true], pptp: ['PPtP', 'ppp-mod-pptp', true], l2tp: ['L2TP', 'xl2tpd', true],
		'6in4': ['IPv6-in-IPv4 (RFC4213)', '6in4', true], '6rd': ['IPv6-over-IPv4 (6rd)', '6rd', true],
		'6to4': ['IPv6-over-IPv4 (6to4)', '6rd', true], dslite: ['Dual-Stack Lite (RFC6333)', 'ds-lite', true],
		map: ['MAP / LW4over6', 'map-t', true], '464xlat': ['464XLAT (CLAT)', '464xlat', true],
	};
	for (const [name, [label, pkg, floating]] of Object.entries(want)) {
		const p = net.getProtocol(name, 'x');
		assert.ok(p, name + ' registered');
		assert.strictEqual(p.getI18n(), label, name);
		assert.strictEqual(p.getVpkgPackage(), pkg, name);
		assert.strictEqual(p.isFloating(), floating, name + ' floating');
	}
	assert.strictEqual(net.getProtocol('pppoe', 'wan').isVirtual(), false, 'the daemon says pppoe has a device');
	assert.strictEqual(net.getProtocol('pppoe', 'wan').getIfname(), 'pppoe-wan');
	assert.strictEqual(net.getProtocol('dslite', 'x').getIfname(), 'ds-x');
	assert.strictEqual(net.getProtocol('464xlat', 'x').getIfname(), '464-x');
	assert.strictEqual(net.getProtocol('6in4', 'x').getDevices(), null);
	assert.ok(net.getProtocol('6in4', 'x').containsDevice('6in4-x'));
	assert.strictEqual(net.registerErrorCode('AFTR_DNS_FAIL', 'x'), false, 'added by dslite');
	assert.strictEqual(net.registerErrorCode('NO_MATCHING_PD', 'x'), false, 'added by map');
	assert.deepStrictEqual(page.errors.map(String), []);
	page.close();
});

test('only the reported handlers (and none) are loaded', async () => {
	const { page, net } = await model(['static', 'dhcp']);
	assert.deepStrictEqual(plain(net.getProtocols().map((p) => p.getProtocol()).sort()), ['dhcp', 'none', 'static']);
	const loaded = page.http.filter((r) => r.path.startsWith('/rore-static/resources/protocol/')).map((r) => r.path).sort();
	assert.deepStrictEqual(loaded, ['/rore-static/resources/protocol/dhcp.js', '/rore-static/resources/protocol/none.js',
		'/rore-static/resources/protocol/static.js']);
	page.close();
});

test('static: single field with netmask, broadcast placeholder, switch to list form, gateway check', async () => {
	const { page, net, form } = await model();
	const ed = await editor(page, net, form, 'lan', 'static');
	assert.ok(ed.field('netmask'), 'netmask row for a single address');
	assert.strictEqual(ed.field('broadcast').getAttribute('placeholder'), '192.168.1.255');
	const gw = ed.field('gateway');
	gw.value = '192.168.1.1';
	gw.dispatchEvent(new page.window.Event('keyup'));
	await assert.rejects(ed.m.save(null, true), /The gateway address must not be a local IP address/);
	gw.value = '192.168.1.254';
	gw.dispatchEvent(new page.window.Event('keyup'));
	const btn = ed.m.root.querySelector('button[title="Switch to CIDR list notation"]');
	btn.click();
	await new Promise((r) => setTimeout(r, 50));
	assert.deepStrictEqual(plain(page.L.cfg.get('network', 'lan', 'ipaddr')), ['192.168.1.1/24']);
	assert.strictEqual(page.L.cfg.get('network', 'lan', 'netmask'), null);
	page.close();

	const second = await model();
	const ed2 = await editor(second.page, second.net, second.form, 'lan2', 'static');
	assert.strictEqual(ed2.field('netmask'), null, 'no netmask row in list form');
	assert.strictEqual(ed2.field('broadcast').getAttribute('placeholder'), '10.1.255.255');
	second.page.close();
});

test('PPP family: the keepalive pair', async () => {
	const { page, net, form } = await model();
	const ed = await editor(page, net, form, 'wan', 'pppoe');
	assert.strictEqual(ed.field('_keepalive_failure').value, '5');
	assert.strictEqual(ed.field('_keepalive_interval').value, '10');
	ed.field('_keepalive_failure').value = '3';
	ed.field('_keepalive_interval').value = '';
	ed.field('_keepalive_failure').dispatchEvent(new page.window.Event('keyup'));
	ed.field('_keepalive_interval').dispatchEvent(new page.window.Event('keyup'));
	page.bus.calls.length = 0;
	await ed.m.save(null, true);
	assert.deepStrictEqual(sets(page), [{ config: 'network', section: 'wan', values: { keepalive: '3 1' } }]);
	const f = ed.m.findElement('id', 'cfbid.network.wan._keepalive_failure');
	(f.matches('input') ? f : f.querySelector('input')).value = '0';
	f.dispatchEvent(new page.window.Event('keyup'));
	page.bus.calls.length = 0;
	await ed.m.save(null, true);
	assert.deepStrictEqual(sets(page), [{ config: 'network', section: 'wan', values: { keepalive: '' } }], 'failure 0 removes keepalive');
	page.close();
});

test('6in4: a user id of 32 hex digits is refused, 31 are accepted', async () => {
	const { page, net, form } = await model();
	const ed = await editor(page, net, form, 'tun', '6in4');
	const upd = ed.field('_update');
	upd.click();
	upd.dispatchEvent(new page.window.Event('change', { bubbles: true }));
	const user = ed.field('username');
	user.value = 'a'.repeat(32);
	user.dispatchEvent(new page.window.Event('keyup'));
	await assert.rejects(ed.m.save(null, true), /endpoint update configuration changed/);
	user.value = 'a'.repeat(31);
	user.dispatchEvent(new page.window.Event('keyup'));
	page.bus.calls.length = 0;
	await ed.m.save(null, true);
	assert.deepStrictEqual(sets(page), [{ config: 'network', section: 'tun', values: { username: 'a'.repeat(31) } }]);
	page.close();
});
