// Drives Debian's chromium through playwright-core: logs in, opens the
// test-only host-name view, changes the name and saves & applies it; with
// MODE "confirm" the page confirms the apply, with "rollback" every confirm
// request is dropped so the device rolls the change back. Reports what the
// person saw as JSON on standard output; screenshots go to SHOTS.
//   node rore_apply.js BASE SHOTS PASSWORD NEWNAME confirm|rollback
'use strict';
const { chromium } = require(process.env.PLAYWRIGHT_CORE || '/usr/lib/node_modules/playwright-core');

const [base, shots, password, newname, mode] = process.argv.slice(2);
const field = '[id^="cfbid.system."][id$=".hostname"]';

(async () => {
	const browser = await chromium.launch({
		executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
		args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
			'--disable-component-update', '--disable-sync']
	});
	const out = { console: [], requests: [] };
	try {
		const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
		page.on('console', (m) => out.console.push(m.type() + ': ' + m.text()));
		page.on('pageerror', (e) => out.console.push('pageerror: ' + e.message));

		await page.goto(base + '/cgi-bin/rore/admin/test/hostname');
		await page.waitForSelector('input[name="rore_password"]', { state: 'visible', timeout: 15000 });
		await page.fill('input[name="rore_password"]', password);
		await Promise.all([page.waitForNavigation(), page.press('input[name="rore_password"]', 'Enter')]);
		await page.waitForSelector(field, { timeout: 15000 });

		// A fresh navigation, measured: to the rendered form, and the bus
		// requests of the page.
		page.on('request', (r) => out.requests.push(r.method() + ' ' + new URL(r.url()).pathname));
		const t0 = Date.now();
		await page.goto(base + '/cgi-bin/rore/admin/test/hostname');
		await page.waitForSelector(field, { timeout: 15000 });
		out.render_ms = Date.now() - t0;
		out.load_requests = out.requests.slice();
		out.nav_render_ms = await page.evaluate(() => performance.now());
		out.before = await page.inputValue(field);
		out.menu = await page.evaluate(() => Array.from(document.querySelectorAll('#topmenu > li > a')).map((a) => a.textContent));
		await page.screenshot({ path: shots + '/' + mode + '-form.png' });

		if (mode === 'rollback')
			await page.route('**/admin/cfg/confirm*', (r) => r.abort());
		await page.fill(field, newname);
		await page.dispatchEvent(field, 'keyup');
		const t1 = Date.now();
		if (mode === 'confirm') {
			await Promise.all([
				page.waitForNavigation({ timeout: 60000 }),
				page.click('.cfb-button-apply')
			]);
			out.apply_ms = Date.now() - t1;
			await page.waitForSelector(field, { timeout: 15000 });
			out.after = await page.inputValue(field);
			out.indicator = await page.textContent('#indicators');
		} else {
			await page.click('.cfb-button-apply');
			await page.waitForSelector('.modal', { timeout: 15000 });
			await page.waitForTimeout(3000);
			out.during = await page.textContent('.modal');
			await page.screenshot({ path: shots + '/' + mode + '-applying.png' });
			await page.waitForFunction(() => /rolled back/.test(document.querySelector('.modal').textContent),
				null, { timeout: 150000, polling: 1000 });
			out.rollback_ms = Date.now() - t1;
			out.rolled_back = await page.textContent('.modal');
		}
		await page.screenshot({ path: shots + '/' + mode + '-done.png' });
	} catch (e) {
		// what the page showed when a step failed
		const page = browser.contexts()[0] && browser.contexts()[0].pages()[0];
		if (page) {
			await page.screenshot({ path: shots + '/' + mode + '-failed.png' }).catch(() => {});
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
