// Drives Debian's chromium through playwright-core: logs in through the
// login page at BASE and reports what the person sees, as JSON on
// standard output; screenshots go to SHOTS.
//   node rore_login.js BASE SHOTS PASSWORD generic|theme
'use strict';
const { chromium } = require(process.env.PLAYWRIGHT_CORE || '/usr/lib/node_modules/playwright-core');

const [base, shots, password, kind] = process.argv.slice(2);

(async () => {
	const browser = await chromium.launch({
		executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
		args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
			'--disable-component-update', '--disable-sync']
	});
	const out = { console: [] };
	try {
		const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
		// A loaded machine: the device may answer slowly.
		page.setDefaultTimeout(60000);
		page.setDefaultNavigationTimeout(60000);
		page.on('console', (m) => out.console.push(m.type() + ': ' + m.text()));
		page.on('pageerror', (e) => out.console.push('pageerror: ' + e.message));

		const first = await page.goto(base + '/cgi-bin/rore/');
		out.login_status = first.status();
		out.login_title = await page.title();

		if (kind === 'theme') {
			// The client view shows the hidden form as a dialog.
			await page.waitForSelector('input[name="rore_password"]', { state: 'visible' });
			out.dialog_text = await page.evaluate(() => document.body.innerText);
		} else {
			out.heading = await page.textContent('h2');
		}
		await page.screenshot({ path: shots + '/' + kind + '-login.png' });

		await page.fill('input[name="rore_password"]', 'wrong');
		await Promise.all([page.waitForNavigation(), page.press('input[name="rore_password"]', 'Enter')]);
		if (kind === 'theme')
			await page.waitForSelector('input[name="rore_password"]', { state: 'visible' });
		out.failed_text = await page.evaluate(() => document.body.innerText);
		await page.screenshot({ path: shots + '/' + kind + '-login-failed.png' });

		await page.fill('input[name="rore_password"]', password);
		const [nav] = await Promise.all([
			page.waitForNavigation(),
			kind === 'theme' ? page.press('input[name="rore_password"]', 'Enter')
				: page.click('input[type="submit"]')
		]);
		out.after_status = nav ? nav.status() : null;
		out.url = page.url();
		out.cookies = (await page.context().cookies()).map((c) => ({ name: c.name, path: c.path,
			httpOnly: c.httpOnly, sameSite: c.sameSite }));
		// What the server rendered, before any script ran on it.
		out.served = nav ? await nav.text() : '';
		out.title = await page.title();
		out.heading_after = await page.evaluate(() => {
			const h = document.querySelector('h2[name="content"]');
			return h ? h.textContent : null;
		});
		out.view = await page.evaluate(() => !!document.getElementById('view'));
		await page.waitForTimeout(1500);
		await page.screenshot({ path: shots + '/' + kind + '-status.png', fullPage: true });

		// A hostile path: the not-found page shows it as text.
		const hostile = await page.goto(base + '/cgi-bin/rore/admin/' +
			encodeURIComponent('<img src=x onerror="window.__xss=1">'));
		out.notfound_status = hostile.status();
		out.notfound_text = await page.evaluate(() => document.body.innerText);
		out.xss = await page.evaluate(() => window.__xss === 1 || !!document.querySelector('img[src="x"]'));
		await page.screenshot({ path: shots + '/' + kind + '-notfound.png' });

		// A form sent with a wrong token: the token-mismatch page.
		await Promise.all([page.waitForNavigation(), page.evaluate((url) => {
			const f = document.createElement('form');
			f.method = 'POST';
			f.action = url;
			const t = document.createElement('input');
			t.name = 'token';
			t.value = 'wrong';
			f.appendChild(t);
			document.body.appendChild(f);
			f.submit();
		}, base + '/cgi-bin/rore/admin/cfg/revert')]);
		out.csrf_text = await page.evaluate(() => document.body.innerText);
		await page.screenshot({ path: shots + '/' + kind + '-csrftoken.png' });

		// The browser's dark scheme, which the theme follows.
		await page.emulateMedia({ colorScheme: 'dark' });
		await page.goto(base + '/cgi-bin/rore/admin/status/overview');
		out.darkmode = await page.evaluate(() => document.documentElement.getAttribute('data-darkmode'));
		await page.waitForTimeout(1000);
		await page.screenshot({ path: shots + '/' + kind + '-status-dark.png' });
	} finally {
		await browser.close();
	}
	process.stdout.write(JSON.stringify(out));
})().catch((e) => {
	console.error(e);
	process.exit(1);
});
