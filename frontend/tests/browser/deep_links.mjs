// Browser step of addresses other than "/": a path typed or kept by hand, "/index.html", a
// deep path with a trailing slash, and a detached panel's address under such a path. The
// program answers each with the one page; the page must start on it, not on its error screen.
//
// Called from run.mjs's main() with the running program's address and its helpers.

import { WAIT_MS } from './deadline.mjs';

const PATHS = [
	{ path: '/index.html', shows: '.app-frame' },
	{ path: '/library', shows: '.app-frame' },
	{ path: '/a/b/c/', shows: '.app-frame' },
	{ path: '/index.html', panel: 'queue', shows: '.detached-header' }
];

/** Each address starts the application. Throws naming the first that does not. */
export async function checkDeepLinks({ browser, url, watchPage, errors }) {
	for (const { path, panel, shows } of PATHS) {
		const page = await browser.newPage();
		await watchPage(page, errors);
		// The token rides along: each new tab takes it from its own address.
		const address = new URL(url);
		address.pathname = path;
		if (panel) address.searchParams.set('panel', panel);
		await page.goto(address.href, { waitUntil: 'load' });
		const started = page.locator(shows);
		const failed = page.locator('main.error');
		const seen = await Promise.race([
			started.waitFor({ timeout: WAIT_MS }).then(() => 'started'),
			failed.waitFor({ timeout: WAIT_MS }).then(() => 'error screen')
		]);
		if (seen !== 'started') throw new Error(`${address.pathname}${address.search.replace(/token=[^&]*/, 'token=…')} showed the ${seen}`);
		await page.waitForLoadState('networkidle');
		await page.close();
	}
	console.log(`browser test: ${PATHS.length} addresses besides "/" start the application`);
}
