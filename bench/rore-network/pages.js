// Times Debian's chromium to each network page rendered, and counts the bus
// requests (JSON-RPC batches to /cbus) and the calls in them while it
// loads. Prints JSON: per page the median and range of ROUNDS loads.
//   node pages.js BASE PASSWORD ROUNDS
'use strict';
const { launch, loggedIn, run } = require(process.env.VANE_SOURCE + '/tests/lib/js/chromium.js');

const [base, password, rounds] = process.argv.slice(2);
// a page and what shows it rendered
const pages = [
	['network', 'tr[data-sid="if20"] .ifacebox'],
	['wireless', '#wifi-overview tr[data-sid="radio7"] [data-status] strong'],
	['dhcp', '#view .cfb-map'],
	['hosts', '#view .cfb-map'],
	['routes', '#view .cfb-map'],
	['switch', '#cfb-network-switch_vlan tr[data-sid]'],
	['diagnostics', '#view .cfb-map']
];

run(async (out) => {
	const browser = await launch();
	try {
		const page = await loggedIn(browser, base, password, '/cgi-bin/rore/admin/network/network', 'tr[data-sid="lan"]');
		let batches = 0, calls = 0;
		page.on('request', (r) => {
			if (r.method() !== 'POST' || !new URL(r.url()).pathname.startsWith('/cbus')) return;
			batches++;
			try { const b = JSON.parse(r.postData()); calls += Array.isArray(b) ? b.length : 1; } catch (e) { calls++; }
		});
		for (const [name, ready] of pages) {
			const times = [], req = [];
			for (let i = 0; i < +rounds; i++) {
				batches = calls = 0;
				const t0 = Date.now();
				await page.goto(base + '/cgi-bin/rore/admin/network/' + name);
				await page.waitForSelector(ready);
				times.push(Date.now() - t0);
				// requests made while loading (the poll's come later)
				req.push([batches, calls]);
			}
			times.sort((a, b) => a - b);
			out[name] = { median_ms: times[times.length >> 1], min_ms: times[0], max_ms: times[times.length - 1],
				batches: req[req.length - 1][0], calls: req[req.length - 1][1],
				rows: await page.evaluate(() => document.querySelectorAll(
					'#cfb-network-interface tr[data-sid], #wifi-overview tr[data-sid^="radio"]').length) };
		}
	} finally {
		await browser.close();
	}
});
