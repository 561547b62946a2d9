// Drives Debian's chromium through playwright-core over the interfaces
// page: logs in, opens the page, edits the LAN address in the interface
// editor, saves & applies and waits for the confirmed apply. Reports what
// the person saw as JSON on standard output; screenshots go to SHOTS.
//   node interfaces.js BASE SHOTS PASSWORD NEWADDR
'use strict';
const { launch, loggedIn } = require(process.env.VANE_SOURCE + '/tests/lib/js/chromium.js');

const [base, shots, password, newaddr] = process.argv.slice(2);
const url = base + '/cgi-bin/rore/admin/network/network';
const addr = '[id="cfbid.network.lan.ipaddr"]';

(async () => {
	const browser = await launch();
	const out = { console: [], requests: [] };
	try {
		const page = await loggedIn(browser, base, password, '/cgi-bin/rore/admin/network/network', 'tr[data-sid="lan"]');
		out.console = page.lines;

		page.on('request', (r) => out.requests.push(r.method() + ' ' + new URL(r.url()).pathname));
		const t0 = Date.now();
		await page.goto(url);
		await page.waitForSelector('tr[data-sid="lan"] .ifacebox', { timeout: 20000 });
		out.render_ms = Date.now() - t0;
		out.load_requests = out.requests.slice();
		out.rows = await page.evaluate(() => Array.from(document.querySelectorAll('#cfb-network-interface tr[data-sid]')).map((r) => r.getAttribute('data-sid')));
		out.lan_status = await page.textContent('tr[data-sid="lan"] [data-status]');
		await page.screenshot({ path: shots + '/interfaces-page.png', fullPage: true });

		// the device editor of the LAN bridge, then dismissed
		await page.click('#cfb-network-device tr[data-sid] .cfb-button-edit');
		await page.waitForSelector('.modal [data-tab="devgeneral"]', { timeout: 15000 });
		out.device_editor = await page.textContent('.modal');
		await page.screenshot({ path: shots + '/device-editor.png' });
		await page.click('.modal button:has-text("Dismiss")');
		await page.waitForSelector('.modal h4', { state: 'detached', timeout: 15000 }).catch(() => {});

		await page.click('tr[data-sid="lan"] .cfb-button-edit');
		await page.waitForSelector(addr, { timeout: 15000 });
		out.editor_title = await page.textContent('.modal h4');
		await page.screenshot({ path: shots + '/interfaces-editor.png' });
		await page.fill(addr + ' input, input' + addr, newaddr).catch(() => page.fill(addr, newaddr));
		await page.dispatchEvent('input' + addr + ', ' + addr + ' input', 'keyup').catch(() => {});
		await page.click('.modal .cfb-button-positive');
		await page.waitForSelector('.modal', { state: 'hidden', timeout: 15000 }).catch(() => {});
		await page.waitForSelector('tr[data-sid="lan"]', { timeout: 15000 });
		out.indicator_before = await page.textContent('#indicators');
		await page.screenshot({ path: shots + '/interfaces-staged.png', fullPage: true });

		const t1 = Date.now();
		await Promise.all([
			page.waitForNavigation({ timeout: 90000 }),
			page.click('.cfb-button-apply')
		]);
		out.apply_ms = Date.now() - t1;
		await page.waitForSelector('tr[data-sid="lan"] .ifacebox', { timeout: 20000 });
		out.indicator = await page.textContent('#indicators');
		await page.screenshot({ path: shots + '/interfaces-applied.png', fullPage: true });
		out.xss = await page.evaluate(() => window.__xss);

		// the other network pages as they stand on the device
		out.pages = {};
		for (const name of ['dhcp', 'hosts', 'routes', 'diagnostics']) {
			await page.goto(base + '/cgi-bin/rore/admin/network/' + name);
			await page.waitForSelector('#view .cfb-map, #view .alert-message', { timeout: 20000 });
			await page.waitForTimeout(500);
			out.pages[name] = await page.textContent('#view');
			await page.screenshot({ path: shots + '/' + name + '-page.png', fullPage: true });
		}
		out.diag_ping = await page.inputValue('#diag-ping');
		out.menu = await page.evaluate(() => Array.from(document.querySelectorAll('#topmenu a, .dropdown-menu a')).map((a) => a.textContent));
	} catch (e) {
		const page = browser.contexts()[0] && browser.contexts()[0].pages()[0];
		if (page) {
			await page.screenshot({ path: shots + '/interfaces-failed.png' }).catch(() => {});
			e.message += '\npage: ' + (await page.evaluate(() => document.body.innerText).catch(() => '?')) +
				'\nconsole: ' + out.console.join('\n');
		}
		console.error(e.message);
		throw e;
	} finally {
		await browser.close();
	}
	process.stdout.write(JSON.stringify(out));
})().catch((e) => {
	console.error(e);
	process.exit(1);
});
