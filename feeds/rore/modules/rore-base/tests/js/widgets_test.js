'use strict';
/* The selectors of tools.widgets over the models, in a form. */
const test = require('node:test');
const assert = require('node:assert');
const { openPage, cfgHandlers } = require('../../../../../../tests/lib/js/browser.js');

const plain = (x) => JSON.parse(JSON.stringify(x));

test('device, interface and zone selectors offer the models\' objects', async () => {
	const bus = Object.assign(cfgHandlers({
		network: {
			lan: { '.type': 'interface', proto: 'static', device: 'br-lan' },
			wan: { '.type': 'interface', proto: 'dhcp', device: 'eth1' },
			loopback: { '.type': 'interface', proto: 'static', device: 'lo' },
			cfg1: { '.type': 'device', '.anonymous': true, name: 'br-lan', type: 'bridge', ports: ['eth0'] },
		},
		firewall: {
			cfg2: { '.type': 'zone', '.anonymous': true, name: 'lan', network: ['lan'] },
			cfg3: { '.type': 'zone', '.anonymous': true, name: 'wan', network: ['wan'] },
		},
	}), {
		'network.interface.dump': () => [0, { interface: [] }],
		'rore-rpc.getNetworkDevices': () => [0, { eth0: { flags: { up: true } }, eth1: { flags: { up: false } }, 'br-lan': { bridge: true, ports: ['eth0'], flags: { up: true } } }],
		'network.get_proto_handlers': () => [0, {}],
	});
	const page = await openPage({ bus });
	const form = await page.L.require('form');
	const widgets = await page.L.require('tools.widgets');
	await page.L.cfg.load(['firewall']);
	const m = new form.Map('network');
	const s = m.section(form.NamedSection, 'lan', 'interface');
	const dev = s.option(widgets.DeviceSelect, 'device', 'Device');
	const nobr = s.option(widgets.DeviceSelect, '_nobr', 'Device');
	nobr.nobridges = true;
	nobr.noaliases = true;
	nobr.noinactive = true;
	const net = s.option(widgets.NetworkSelect, '_net', 'Network');
	net.exclude = 'wan';
	const zone = s.option(widgets.ZoneSelect, '_zone', 'Zone');
	page.document.getElementById('view').appendChild(await m.render());
	const keys = (o) => Array.from(m.findElement('id', o.cfbid('lan')).querySelectorAll('li[data-value]'))
		.map((li) => li.getAttribute('data-value')).filter((v) => v !== '-');
	assert.deepStrictEqual(plain(keys(dev)), ['@lan', '@loopback', '@wan', 'br-lan', 'eth0', 'eth1']);
	assert.deepStrictEqual(plain(keys(nobr)), ['eth0']);
	assert.deepStrictEqual(plain(keys(net)), ['lan']);
	assert.deepStrictEqual(plain(keys(zone)), ['', 'lan', 'wan']);
	assert.strictEqual(m.findElement('id', dev.cfbid('lan')).querySelector('li[selected]').getAttribute('data-value'), 'br-lan');
	assert.match(m.findElement('id', zone.cfbid('lan')).querySelector('li[data-value="lan"] span').getAttribute('style'), /144, 240, 144/);
	page.close();
});
