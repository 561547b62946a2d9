// Drives Debian's chromium through playwright-core over the wireless page
// of the sandboxed device with the fixture radio: a network added on
// radio0, edited (its SSID holds markup), saved & applied; removed and
// applied; then a scan over the fixture's results and the join dialog for
// a WPA2 network, saved & applied. After each apply it creates ./at-NAME
// and waits for ./ack-NAME (the test reads the device's files meanwhile).
// Reports what the person saw as JSON on standard output; screenshots go
// to SHOTS.
//   node wireless.js BASE SHOTS PASSWORD SSID
'use strict';
const fs = require('fs');
const { launch, loggedIn, shot, run } = require(process.env.VANE_SOURCE + '/tests/lib/js/chromium.js');

const [base, shots, password, markupSsid] = process.argv.slice(2);
const url = base + '/cgi-bin/rore/admin/network/wireless';
const overview = '#wifi-overview tr[data-sid="radio0"]';

async function checkpoint(name) {
	fs.writeFileSync('at-' + name, '');
	for (let i = 0; i < 600 && !fs.existsSync('ack-' + name); i++) await new Promise((r) => setTimeout(r, 100));
}

async function applyAll(page) {
	await Promise.all([page.waitForNavigation({ timeout: 120000 }), page.click('.cfb-button-apply')]);
	await page.waitForSelector(overview);
}

async function fill(page, id, value) {
	const el = page.locator('[id="' + id + '"]');
	await el.fill(value);
	await el.dispatchEvent('keyup');
	await el.dispatchEvent('change');
}

run(async (out) => {
	const browser = await launch();
	let page;
	try {
		page = await loggedIn(browser, base, password, '/cgi-bin/rore/admin/network/wireless', overview);
		const t0 = Date.now();
		await page.goto(url);
		await page.waitForSelector(overview + ' [data-status] strong');
		out.render_ms = Date.now() - t0;
		out.radio_text = await page.textContent(overview);
		out.net_text = await page.textContent('#wifi-overview tr[data-sid="default_radio0"]');
		// the first poll fills the station table
		await page.waitForSelector('#wifi_assoclist_table tr[data-mac]', { timeout: 20000 });
		out.stations = await page.$$eval('#wifi_assoclist_table tr[data-mac]', (rows) => rows.map((r) => r.textContent));
		await shot(page, shots, 'wireless-overview', true);

		// add a network on radio0
		await page.click(overview + ' .cfb-button-add');
		await page.waitForSelector('.modal [id="cfbid.wireless.wifinet1.ssid"]');
		out.add_title = await page.textContent('.modal h4');
		await fill(page, 'cfbid.wireless.wifinet1.ssid', 'Guests');
		await page.click('.modal .cfb-tabmenu li a:text-is("Wireless Security")').catch(() => {});
		await page.selectOption('.modal select[id="cfbid.wireless.wifinet1.encryption"]', 'psk2');
		await fill(page, 'cfbid.wireless.wifinet1._wpa_key', 'guest-passphrase');
		await shot(page, shots, 'wireless-add-editor');
		await page.click('.modal .cfb-button-positive');
		await page.waitForSelector('#wifi-overview tr[data-sid="wifinet1"]');

		// edit it: an SSID with markup
		await page.click('#wifi-overview tr[data-sid="wifinet1"] .cfb-button-edit');
		await page.waitForSelector('.modal [id="cfbid.wireless.wifinet1.ssid"]');
		await page.click('.modal .cfb-tabmenu li a:text-is("General Setup")').catch(() => {});
		await fill(page, 'cfbid.wireless.wifinet1.ssid', markupSsid);
		await shot(page, shots, 'wireless-edit-editor');
		await page.click('.modal .cfb-button-positive');
		await page.waitForSelector('#modal_overlay .modal', { state: 'hidden' }).catch(() => {});
		await page.waitForSelector('#wifi-overview tr[data-sid="wifinet1"]');
		out.indicator_staged = await page.textContent('#indicators');
		await shot(page, shots, 'wireless-staged', true);
		await applyAll(page);
		out.edited_row = await page.textContent('#wifi-overview tr[data-sid="wifinet1"]');
		out.xss_edit = await page.evaluate(() => window.__xss);
		await shot(page, shots, 'wireless-applied', true);
		await checkpoint('added');

		// remove it
		await page.click('#wifi-overview tr[data-sid="wifinet1"] .cfb-button-remove');
		await page.waitForFunction(() => !document.querySelector('#wifi-overview tr[data-sid="wifinet1"]'));
		await applyAll(page);
		await shot(page, shots, 'wireless-removed', true);
		await checkpoint('removed');

		// scan and join the WPA2 network of the fixture's results
		await page.click(overview + ' .cfb-button-scan');
		await page.waitForFunction(() => document.querySelectorAll('#wifi-scan-results tr[data-bssid]').length >= 5, null, { timeout: 30000 });
		out.scan_rows = await page.$$eval('#wifi-scan-results tr[data-bssid]', (rows) => rows.map((r) => r.textContent));
		out.scan_markup = await page.$$eval('#wifi-scan-results img[src="x"]', (l) => l.length);
		await shot(page, shots, 'wireless-scan');
		await page.click('#wifi-scan-results tr[data-bssid="02:00:00:00:01:01"] button');
		await page.waitForSelector('.modal [id="cfbid.wireless._new_.key"]');
		out.join_title = await page.textContent('.modal h4');
		out.join_text = await page.textContent('.modal');
		await fill(page, 'cfbid.wireless._new_.key', 'cafe-passphrase');
		await shot(page, shots, 'wireless-join');
		await page.click('.modal .cfb-button-positive');
		await page.waitForSelector('.modal [id="cfbid.wireless.wifinet1.mode"]');
		out.join_editor_title = await page.textContent('.modal h4');
		await shot(page, shots, 'wireless-join-editor');
		await page.click('.modal .cfb-button-positive');
		await page.waitForSelector('#modal_overlay .modal', { state: 'hidden' }).catch(() => {});
		await page.waitForSelector('#wifi-overview tr[data-sid="wifinet1"]');
		await applyAll(page);
		out.joined_row = await page.textContent('#wifi-overview tr[data-sid="wifinet1"]');
		await shot(page, shots, 'wireless-joined', true);
		out.indicator = await page.textContent('#indicators');
		out.xss = await page.evaluate(() => window.__xss);
		await checkpoint('joined');
		out.console = page.lines;
	} catch (e) {
		if (page) {
			await shot(page, shots, 'wireless-failed').catch(() => {});
			out.failure = 'page: ' + (await page.evaluate(() => document.body.innerText).catch(() => '?')) +
				'\nconsole: ' + (page.lines || []).join('\n');
		}
		throw e;
	} finally {
		await browser.close();
	}
});
