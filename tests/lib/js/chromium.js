// Debian's chromium through playwright-core, as the browser tests of the web
// interface drive it: launch(), a logged-in page, screenshots by name.
'use strict';
const { chromium } = require(process.env.PLAYWRIGHT_CORE || '/usr/lib/node_modules/playwright-core');

async function launch() {
	return chromium.launch({
		executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
		args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
			'--disable-component-update', '--disable-sync']
	});
}

// A page of `browser` logged in at BASE (the login form of the first page
// under /cgi-bin/rore/), waiting for `ready` on the page behind it. Its
// console lines and page errors are collected in `page.lines`.
async function loggedIn(browser, base, password, path, ready) {
	const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
	// a loaded machine: the device may answer slowly
	page.setDefaultTimeout(30000);
	page.setDefaultNavigationTimeout(60000);
	page.lines = [];
	page.on('console', (m) => page.lines.push(m.type() + ': ' + m.text()));
	page.on('pageerror', (e) => page.lines.push('pageerror: ' + e.message));
	await page.goto(base + path);
	await page.waitForSelector('input[name="rore_password"]', { state: 'visible' });
	await page.fill('input[name="rore_password"]', password);
	await Promise.all([page.waitForNavigation(), page.press('input[name="rore_password"]', 'Enter')]);
	if (ready) await page.waitForSelector(ready);
	return page;
}

// shot(page, dir, name[, full]): DIR/NAME.png of the viewport (or the
// whole page); the names taken are kept in page.shots.
async function shot(page, dir, name, full) {
	page.shots = page.shots || [];
	page.shots.push(name);
	await page.screenshot({ path: dir + '/' + name + '.png', fullPage: !!full });
}

// Runs main(out) and writes `out` as JSON on standard output; on a failure
// prints what the page showed and exits 1.
function run(main) {
	const out = {};
	main(out).then(() => process.stdout.write(JSON.stringify(out))).catch((e) => {
		console.error((e && e.stack) || String(e));
		if (out.failure) console.error(out.failure);
		process.exit(1);
	});
}

module.exports = { launch, loggedIn, shot, run };
