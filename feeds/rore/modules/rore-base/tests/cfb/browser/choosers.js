// Drives Debian's chromium through playwright-core over the legacy page of
// the chooser templates: waits until every widget is built, reads what the
// person sees, opens the zone chooser and leaves screenshots in SHOTS.
// Prints a JSON report.
//   node choosers.js URL SHOTS SID
'use strict';
const { chromium } = require(process.env.PLAYWRIGHT_CORE || '/usr/lib/node_modules/playwright-core');

const [url, shots, sid] = process.argv.slice(2);

(async () => {
	const browser = await chromium.launch({
		executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
		args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
			'--disable-component-update', '--disable-sync']
	});
	const out = { console: [] };
	try {
		const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
		await context.addCookies([{ name: 'sysauth', value: sid, domain: '127.0.0.1', path: '/cgi-bin/rore/' }]);
		const page = await context.newPage();
		page.setDefaultTimeout(60000);
		page.setDefaultNavigationTimeout(60000);
		page.on('console', (m) => out.console.push(m.type() + ': ' + m.text()));
		page.on('pageerror', (e) => out.console.push('pageerror: ' + e.message));
		page.on('dialog', (d) => { out.console.push('dialog: ' + d.message()); d.dismiss(); });

		out.status = (await page.goto(url)).status();
		await page.waitForFunction(() => !document.querySelector('[data-ui-widget]'));
		const zone = '#cfb-choosers-main-zone .cfb-dropdown';
		out.zone_text = await page.locator(zone).innerText();
		out.zone_items = await page.evaluate((sel) => Array.from(document.querySelectorAll(sel + ' li[data-value]'))
			.map((li) => [li.getAttribute('data-value'), li.innerText.trim()]), zone);
		out.zone_selected = await page.evaluate((sel) =>
			Array.from(document.querySelectorAll(sel + ' li[selected]')).map((li) => li.getAttribute('data-value')), zone);
		out.src_selected = await page.evaluate(() => Array.from(document.querySelectorAll(
			'#cfb-choosers-main-src li[selected]')).map((li) => li.innerText.trim()));
		out.ports_selected = await page.evaluate(() =>
			Array.from(document.querySelectorAll('#cfb-choosers-main-ports li[selected]')).map((li) => li.getAttribute('data-value')));
		out.ports_items = await page.evaluate(() => Array.from(document.querySelectorAll(
			'#cfb-choosers-main-ports li[data-value]')).map((li) => [li.getAttribute('data-value'), li.innerText.trim()]));
		out.ports_markup = await page.evaluate(() => !!document.querySelector('#cfb-choosers-main-ports li b'));
		out.netinfo = await page.locator('#cfb-choosers-main-info .cfb-netinfo').innerText();
		out.modefreq = await page.evaluate(() => {
			const r = {};
			document.querySelectorAll('.cfb-modefreq select').forEach((s) => {
				r[s.getAttribute('data-part')] = { value: s.value, count: s.options.length,
					shown: s.parentNode.style.display !== 'none' };
			});
			return r;
		});
		out.icons = await page.evaluate(() => Array.from(document.querySelectorAll('#cfb-choosers-main-zone img'))
			.map((i) => [i.getAttribute('src'), i.complete && i.naturalWidth > 0]));
		out.injected = await page.evaluate(() => window.__injected === 1 ||
			!!document.querySelector('img[src="x"], b.injected'));
		await page.screenshot({ path: shots + '/choosers.png', fullPage: true });
		await page.click(zone);
		await page.waitForSelector(zone + '.open');
		out.zone_open = true;
		await page.screenshot({ path: shots + '/choosers-zone-open.png', fullPage: true });
		await page.keyboard.press('Escape');
		await page.click('h3, .cfb-section-title, body', { position: { x: 5, y: 5 } });
		const ports = '#cfb-choosers-main-ports .cfb-dropdown';
		await page.click(ports);
		await page.waitForSelector(ports + '.open');
		await page.screenshot({ path: shots + '/choosers-devices-open.png', fullPage: true });
		await page.click('body', { position: { x: 5, y: 5 } });
		// switching the mode to N refills the widths with the HT ones
		await page.selectOption('.cfb-modefreq select[data-part="mode"]', 'n');
		out.widths_n = await page.evaluate(() => Array.from(document.querySelectorAll(
			'.cfb-modefreq select[data-part="htmode"] option')).map((o) => o.value));
		out.bands_n = await page.evaluate(() => Array.from(document.querySelectorAll(
			'.cfb-modefreq select[data-part="band"] option')).map((o) => o.value));
	} finally {
		await browser.close();
	}
	process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
