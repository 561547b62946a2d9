// Drives Debian's chromium through playwright-core over the network pages
// of the sandboxed device, as a person would: the layout migration, then
// on the interfaces page a static interface created and re-addressed, a
// bridge of two ports, an alias added and deleted; on the DHCP and DNS page
// a setting and a static lease; a host name; a static route; one save &
// apply; the switch page's VLAN table. Reports what the person saw as JSON
// on standard output; screenshots go to SHOTS. Before the DHCP page it
// creates ./at-dhcp and waits for ./planted.
//   node network_pages.js BASE SHOTS PASSWORD
'use strict';
const fs = require('fs');
const { launch, loggedIn, shot, run } = require(process.env.VANE_SOURCE + '/tests/lib/js/chromium.js');

const [base, shots, password] = process.argv.slice(2);
const admin = (p) => base + '/cgi-bin/rore/admin/network/' + p;

// Sets the field whose id ends in ".NAME" under SCOPE: a text input, a
// select, or a dropdown (a listed choice, else typed as a custom value).
async function setField(page, scope, name, value) {
	const sel = scope + ' [id$=".' + name + '"]';
	const el = page.locator(sel).first();
	await el.waitFor();
	const kind = await el.evaluate((n) => n.tagName === 'INPUT' || n.tagName === 'SELECT' ? n.tagName
		: (n.classList.contains('cfb-dropdown') ? 'DROPDOWN' : (n.querySelector('input') ? 'WRAP' : '?')));
	if (kind === 'INPUT') { await el.fill(value); await el.dispatchEvent('keyup'); await el.dispatchEvent('change'); return; }
	if (kind === 'WRAP') { const i = el.locator('input').first(); await i.fill(value); await i.dispatchEvent('keyup'); await i.dispatchEvent('change'); return; }
	if (kind === 'SELECT') { await el.selectOption(value); return; }
	if (kind !== 'DROPDOWN') throw new Error('no field ' + sel);
	for (const v of [].concat(value)) {
		if (!(await el.evaluate((n) => n.classList.contains('open')))) await el.click();
		const li = el.locator('li[data-value="' + v.replace(/["\\]/g, '\\$&') + '"]');
		if (await li.count()) await li.first().click();
		else {
			const inp = el.locator('.create-item-input');
			await inp.fill(v);
			await inp.press('Enter');
		}
	}
	await page.keyboard.press('Escape').catch(() => {});
	await el.evaluate((n) => n.classList.remove('open'));
}

async function modalSave(page) {
	await page.click('.modal .cfb-button-positive');
	await page.waitForSelector('#modal_overlay .modal', { state: 'hidden' }).catch(() => {});
}

async function tab(page, scope, title) {
	await page.click(scope + ' .cfb-tabmenu li a:text-is("' + title + '")');
}

run(async (out) => {
	const browser = await launch();
	out.steps = [];
	let page;
	try {
		const step = (s) => out.steps.push(s);
		page = await loggedIn(browser, base, password, '/cgi-bin/rore/admin/network/network', '#modal_overlay .modal, tr[data-sid="lan"]');

		// the older layout: the bridge migration asks first
		step('migration');
		await page.waitForSelector('#modal_overlay .modal h4');
		out.migration_title = await page.textContent('#modal_overlay .modal h4');
		out.migration_text = await page.textContent('#modal_overlay .modal');
		await shot(page, shots, 'migration-dialog');
		await Promise.all([page.waitForNavigation({ timeout: 90000 }), page.click('.modal button:has-text("Continue")')]);
		await page.waitForSelector('tr[data-sid="lan"] .ifacebox');
		await shot(page, shots, 'interfaces-migrated', true);
		out.device_list = await page.textContent('#cfb-network-device');
		out.device_list_markup = await page.evaluate(() => document.querySelectorAll('#cfb-network-device b').length);

		// a static interface on eth1
		step('add interface');
		await page.click('button:has-text("Add new interface...")');
		await page.waitForSelector('.modal [id="cfbid.network._new_.name"]');
		await setField(page, '.modal', 'name', 'test1');
		await setField(page, '.modal', 'proto', 'static');
		await setField(page, '.modal', 'device', 'eth1');
		await shot(page, shots, 'add-interface-dialog');
		await page.click('.modal button:has-text("Create interface")');
		await page.waitForSelector('.modal [id="cfbid.network.test1.ipaddr"]');
		out.new_editor_title = await page.textContent('.modal h4');
		await setField(page, '.modal', 'ipaddr', '10.9.0.1');
		await setField(page, '.modal', 'netmask', '255.255.255.0');
		await shot(page, shots, 'add-interface-editor');
		await modalSave(page);
		await page.waitForSelector('tr[data-sid="test1"] .ifacebox');

		step('change address');
		await page.click('tr[data-sid="test1"] .cfb-button-edit');
		await page.waitForSelector('.modal [id="cfbid.network.test1.ipaddr"]');
		await setField(page, '.modal', 'ipaddr', '10.9.1.1');
		await tab(page, '.modal', 'DHCP Server');
		await shot(page, shots, 'interface-editor-dhcp-tab');
		await modalSave(page);
		await page.waitForSelector('tr[data-sid="test1"]');

		// the LAN's DHCP tab: the IPv6 RA settings
		step('lan dhcp tab');
		await page.click('tr[data-sid="lan"] .cfb-button-edit');
		await page.waitForSelector('.modal [id="cfbid.network.lan.ipaddr"]');
		await tab(page, '.modal', 'DHCP Server');
		await tab(page, '.modal', 'IPv6 Settings');
		await shot(page, shots, 'lan-dhcp-ipv6');
		await setField(page, '.modal', 'ra', 'server');
		await tab(page, '.modal', 'IPv6 RA Settings');
		await setField(page, '.modal', 'ra_lifetime', '900');
		out.ra_mtu_placeholder = await page.getAttribute('.modal [id$=".ra_mtu"]', 'placeholder').catch(() => null)
			|| await page.getAttribute('.modal [id$=".ra_mtu"] input', 'placeholder').catch(() => null);
		await shot(page, shots, 'lan-dhcp-ipv6-ra');
		await modalSave(page);
		await page.waitForSelector('tr[data-sid="lan"]');

		// a bridge of eth2 and eth3
		step('bridge');
		await page.click('button:has-text("Add device configuration…")');
		await page.waitForSelector('.modal [data-tab="devgeneral"]');
		await setField(page, '.modal', 'type', 'bridge');
		await setField(page, '.modal', 'name_complex', 'br-test');
		await setField(page, '.modal', 'ifname_multi', ['eth2', 'eth3']);
		await shot(page, shots, 'bridge-editor');
		await modalSave(page);
		await page.waitForSelector('#cfb-network-device tr[data-sid]');

		// an alias of test1, then deleted
		step('alias');
		await page.click('button:has-text("Add new interface...")');
		await page.waitForSelector('.modal [id="cfbid.network._new_.name"]');
		await setField(page, '.modal', 'name', 'alias1');
		await setField(page, '.modal', 'proto', 'static');
		await setField(page, '.modal', 'device', '@test1');
		await page.click('.modal button:has-text("Create interface")');
		await page.waitForSelector('.modal [id="cfbid.network.alias1.ipaddr"]');
		await setField(page, '.modal', 'ipaddr', '10.9.2.1');
		await setField(page, '.modal', 'netmask', '255.255.255.0');
		await modalSave(page);
		await page.waitForSelector('tr[data-sid="alias1"] .ifacebox');
		out.alias_box = await page.textContent('tr[data-sid="alias1"] .ifacebox');
		await shot(page, shots, 'interfaces-with-alias', true);
		step('delete alias');
		await page.click('tr[data-sid="alias1"] .cfb-button-remove');
		await page.waitForSelector('tr[data-sid="alias1"]', { state: 'detached' });
		out.xss_interfaces = await page.evaluate(() => window.__xss);

		// DHCP and DNS: the local domain and a static lease
		// the test plants the DHCPv6 binding now: the reloads of the
		// migration have rewritten the address server's lease file
		step('dhcp');
		fs.writeFileSync('at-dhcp', '');
		for (let i = 0; i < 600 && !fs.existsSync('planted'); i++) await page.waitForTimeout(100);
		await page.goto(admin('dhcp'));
		await page.waitForSelector('#view .cfb-map');
		await tab(page, '#view', 'Static Leases');
		await page.waitForFunction(() => !/Collecting data/.test(document.querySelector('#view').textContent));
		out.leases_text = await page.textContent('#view div[data-tab="leases"]');
		await shot(page, shots, 'dhcp-leases', true);
		await page.click('#view div[data-tab="leases"] .cfb-button-add');
		await page.waitForSelector('.modal [id$=".name"]');
		await setField(page, '.modal', 'name', 'printer');
		await setField(page, '.modal', 'mac', '52:54:00:12:34:56');
		await setField(page, '.modal', 'ip', '192.168.1.50');
		// the DUID choices carry the hint's host name
		const duid = page.locator('.modal [id$=".duid"]');
		if (await duid.evaluate((n) => n.classList.contains('cfb-dropdown'))) await duid.click();
		out.duid_choices = await duid.textContent();
		await shot(page, shots, 'dhcp-lease-editor');
		await duid.evaluate((n) => n.classList.remove('open'));
		await modalSave(page);
		await page.waitForSelector('#view div[data-tab="leases"] tr[data-sid]', { state: 'attached' });
		// the local domain, on the general tab of the redrawn form
		await tab(page, '#view', 'General Settings');
		await setField(page, '#view', 'domain', 'test.lan');
		await page.click('#view .cfb-button-save');
		await page.waitForFunction(() => /Unsaved Changes/.test(document.querySelector('#indicators').textContent));
		await tab(page, '#view', 'Static Leases');
		await shot(page, shots, 'dhcp-leases-saved', true);
		out.xss_dhcp = await page.evaluate(() => window.__xss);

		step('hosts');
		await page.goto(admin('hosts'));
		await page.waitForSelector('#view .cfb-map');
		await page.click('#view .cfb-button-add');
		await page.waitForSelector('.modal [id$=".name"]');
		await setField(page, '.modal', 'name', 'nas');
		await setField(page, '.modal', 'ip', '192.168.1.60');
		await shot(page, shots, 'hosts-editor');
		await modalSave(page);
		await page.click('#view .cfb-button-save');
		await page.waitForSelector('#view tr[data-sid]');
		await shot(page, shots, 'hosts-page', true);

		step('routes');
		await page.goto(admin('routes'));
		await page.waitForSelector('#view .cfb-map');
		await page.click('#cfb-network-route .cfb-button-add');
		await page.waitForSelector('.modal [id$=".target"]');
		await setField(page, '.modal', 'interface', 'lan');
		await setField(page, '.modal', 'target', '10.20.0.0');
		await setField(page, '.modal', 'netmask', '255.255.0.0');
		await setField(page, '.modal', 'gateway', '192.168.1.254');
		await shot(page, shots, 'route-editor');
		await modalSave(page);
		await page.click('#view .cfb-button-save');
		await page.waitForSelector('#cfb-network-route tr[data-sid]');
		await shot(page, shots, 'routes-page', true);

		step('apply');
		out.indicator_before = await page.textContent('#indicators');
		await Promise.all([page.waitForNavigation({ timeout: 120000 }), page.click('.cfb-button-apply')]);
		await page.waitForSelector('#view .cfb-map', { timeout: 60000 });
		out.indicator_after = await page.textContent('#indicators');

		step('switch');
		await page.goto(admin('switch'));
		await page.waitForSelector('#cfb-network-switch_vlan tr[data-sid]');
		out.switch_heads = await page.evaluate(() => Array.from(document.querySelectorAll('#cfb-network-switch_vlan th')).map((t) => t.textContent).filter(Boolean));
		out.switch_rows = await page.evaluate(() => Array.from(document.querySelectorAll('#cfb-network-switch_vlan tr[data-sid]')).map((r) =>
			Array.from(r.querySelectorAll('select')).map((s) => s.value).join(' ')));
		out.switch_text = await page.textContent('#view');
		await shot(page, shots, 'switch-page', true);
		out.xss = await page.evaluate(() => window.__xss);
	} catch (e) {
		if (page) {
			await shot(page, shots, 'failed', true).catch(() => {});
			out.failure = 'steps: ' + out.steps.join(', ') + '\nstate: ' + (await page.evaluate(() => JSON.stringify({
				interfaces: L.cfg.sections('network', 'interface').map((x) => x['.name']),
				rows: Array.from(document.querySelectorAll('tr[data-sid]')).map((r) => r.getAttribute('data-sid')) })).catch((e) => e.message)) + '\npage: ' + (await page.evaluate(() => document.body.innerText).catch(() => '?')) +
				'\nconsole: ' + page.lines.join('\n');
		}
		throw e;
	} finally {
		if (page) out.console = page.lines;
		await browser.close();
	}
});
