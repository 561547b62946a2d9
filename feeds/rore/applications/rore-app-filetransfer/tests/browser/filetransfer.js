// Drives Debian's chromium through playwright-core over the file-transfer
// page and the legacy map page: uploads a file, reads what the person sees,
// and leaves screenshots in SHOTS. Prints a JSON report.
//   node filetransfer.js BASE SHOTS SID FILE
'use strict';
const { chromium } = require(process.env.PLAYWRIGHT_CORE || '/usr/lib/node_modules/playwright-core');

const [base, shots, sid, file] = process.argv.slice(2);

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

		const ft = base + '/cgi-bin/rore/admin/system/filetransfer';
		out.status = (await page.goto(ft)).status();
		await page.setInputFiles('#ulfile', file);
		await Promise.all([page.waitForNavigation(), page.click('input[name="upload"]')]);
		out.after_upload = await page.evaluate(() => document.body.innerText);
		await page.screenshot({ path: shots + '/filetransfer.png', fullPage: true });

		const map = base + '/cgi-bin/rore/admin/test/cfbtest';
		out.map_status = (await page.goto(map)).status();
		await page.waitForFunction(() => !document.querySelector('[data-ui-widget]'));
		out.map_inputs = await page.evaluate(() =>
			Array.from(document.querySelectorAll('input[name^="cfbid."]')).map((i) => i.name + '=' + i.value));
		const port = page.locator('input[name="cfbid.cfbtest.first.port"]');
		await port.fill('70000');
		await port.blur();
		out.invalid_class = await port.getAttribute('class');
		await page.screenshot({ path: shots + '/cfb-map.png', fullPage: true });
	} finally {
		await browser.close();
	}
	process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
