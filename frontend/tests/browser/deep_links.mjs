// Browser step of addresses other than "/": a path typed or kept by hand, "/index.html", a
// deep path with a trailing slash, and a detached panel's address under such a path. The
// program answers each with the one page; the page must start on it, not on its error screen.
// An address naming a panel the frame does not have (mistyped, or empty) opens the frame.
//
// Called from run.mjs's main() with the running program's address and its helpers.

import { WAIT_MS } from './deadline.mjs';

const PATHS = [
	{ path: '/index.html', shows: '.app-frame' },
	{ path: '/library', shows: '.app-frame' },
	{ path: '/a/b/c/', shows: '.app-frame' },
	{ path: '/index.html', panel: 'queue', shows: '.detached-header' },
	{ path: '/', panel: 'Queue', shows: '.app-frame' },
	{ path: '/', panel: '', shows: '.app-frame' }
];

// What a page can show instead of the expected start.
const OUTCOMES = { 'error screen': 'main.error', 'frame': '.app-frame', 'detached header': '.detached-header' };

/** Each address starts the application. Throws naming the first that does not. */
export async function checkDeepLinks({ browser, url, watchPage, errors }) {
	for (const { path, panel, shows } of PATHS) {
		const page = await browser.newPage();
		await watchPage(page, errors);
		// The token rides along: each new tab takes it from its own address.
		const address = new URL(url);
		address.pathname = path;
		if (panel !== undefined) address.searchParams.set('panel', panel);
		await page.goto(address.href, { waitUntil: 'load' });
		// Whichever of the page's possible starts comes first.
		const outcomes = Object.entries(OUTCOMES).filter(([, selector]) => selector !== shows);
		const seen = await Promise.race([
			page.locator(shows).waitFor({ timeout: WAIT_MS }).then(() => 'started'),
			...outcomes.map(([name, selector]) => page.locator(selector).waitFor({ timeout: WAIT_MS }).then(() => name))
		]);
		if (seen !== 'started') throw new Error(`${address.pathname}${address.search.replace(/token=[^&]*/, 'token=…')} showed the ${seen}`);
		await page.waitForLoadState('networkidle');
		await page.close();
	}
	console.log(`browser test: ${PATHS.length} addresses besides "/" start the application`);
}
