// Keyboard and screen-reader access of the main views: axe-core (the page's own copy, injected)
// finds no serious or critical fault in any main view, in every theme (the full rule set in
// the default theme, the contrast rules in each other one, as only colours differ between
// themes). The views hold real data: a scanned library in each of its lists, a filled queue,
// a radio search with a hit, the folder picker. By keyboard alone a playlist track is reached
// with Tab and played with Enter and its menu gives the focus back to it, the library's lists
// are walked with the arrows (one row in the tab order, its controls reached with Left and
// Right) as are its view tabs, a dialog takes the focus, keeps it inside while Tab goes round
// and gives it back on Escape, a notice stays while its button has the focus and gives the
// focus back when it goes, and a playlist row taken out leaves the focus on the row in its place.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { PANELS } from './looks.mjs';
import { WAIT_MS } from './deadline.mjs';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Every theme the front end offers, read from its own list.
const THEMES = [...readFileSync(new URL('../../src/lib/settings/appearance.ts', import.meta.url), 'utf8').matchAll(/\{ id: '([a-z-]+)', label:/g)].map((m) => m[1]);
const SERIOUS = new Set(['serious', 'critical']);

/** The serious and critical violations in the page, one line per rule with its first nodes. */
async function axeFaults(page, rules) {
	if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
	const found = await page.evaluate(async (only) => {
		const options = { resultTypes: ['violations'] };
		if (only) options.runOnly = { type: 'rule', values: only };
		const r = await window.axe.run(document, options);
		return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(' ')}${n.any[0]?.message ? ` (${n.any[0].message})` : ''}`) }));
	}, rules ?? null);
	return found.filter((v) => SERIOUS.has(v.impact)).map((v) => `${v.id} ×${v.nodes.length}: ${v.nodes.slice(0, 3).join('; ')}`);
}

async function setTheme(page, theme) {
	await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
	// Colours fade from the last theme: axe would read a blend of the two.
	await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
}

// One hit of the online directory, on this machine: the search view shows a row.
const STATION = { name: 'Testwelle', url: 'http://127.0.0.1:9/stream', tags: 'ambient', country: 'Germany', countrycode: 'DE', bitrate: 128, votes: 3, clickcount: 5 };

async function openPanelOf(page, label, selector) {
	await page.locator('.tab-bar').getByRole('button', { name: label, exact: true }).click();
	await page.locator(selector).first().waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
}

async function closePanelOf(page, label, selector) {
	await page.locator('.tab-bar').getByRole('button', { name: label, exact: true }).click();
	await page.locator(selector).first().waitFor({ state: 'detached', timeout: WAIT_MS });
}

/** Every view the step looks at, each opened by `open` and left again by `close`; what an opening finds amiss goes to `faults`. */
function views(page, faults = []) {
	const library = page.locator('.library-panel');
	const openPanel = (label, selector) => openPanelOf(page, label, selector);
	const closePanel = (label, selector) => closePanelOf(page, label, selector);
	// A library list with its first entry picked, so that the detail's track list shows too.
	const libraryList = (tab, rows) => [
		`the library's ${tab} list`,
		async () => {
			await openPanel('Bibliothek', '.library-panel');
			await library.getByRole('tab', { name: tab, exact: true }).click();
			await library.locator(rows).first().waitFor({ timeout: WAIT_MS });
			if (rows === '.entry') {
				await library.locator('.entry').first().click();
				await library.locator('.right .row').first().waitFor({ timeout: WAIT_MS });
			}
		},
		() => closePanel('Bibliothek', '.library-panel')
	];
	const list = [
		['player and playlist', async () => {}, async () => {}],
		...PANELS.map(([id, label, selector]) => [`the ${id} panel`, () => openPanel(label, selector), () => closePanel(label, selector)]),
		libraryList('Künstler', '.entry'),
		libraryList('Alben', '.entry'),
		libraryList('Genres', '.entry'),
		libraryList('Titel', '.track-list .row'),
		[
			'the folder picker',
			async () => {
				await openPanel('Bibliothek', '.library-panel');
				await library.getByRole('button', { name: 'Ordner hinzufügen' }).first().click();
				await page.locator('.picker-card').waitFor({ timeout: WAIT_MS });
				await page.waitForLoadState('networkidle');
			},
			async () => {
				await page.locator('.picker-card').getByRole('button', { name: 'Abbrechen' }).first().click();
				await page.locator('.picker-card').waitFor({ state: 'detached', timeout: WAIT_MS });
				await closePanel('Bibliothek', '.library-panel');
			}
		],
		[
			'the radio search',
			async () => {
				await openPanel('Radio', '.radio-panel');
				await page.locator('.radio-panel').getByRole('button', { name: 'Online-Suche' }).click();
				// A genre picked browses the directory: its hit is listed.
				await page.locator('.radio-panel .search-form select').first().selectOption({ index: 1 });
				await page.locator('.radio-panel').getByText(STATION.name).first().waitFor({ timeout: WAIT_MS });
				await page.waitForLoadState('networkidle');
				// The count is read out as it comes, from a region that was there before.
				const said = await page.locator('.radio-panel [role="status"]').allTextContents();
				if (!said.some((t) => t.trim() === '1 Station gefunden')) faults.push(`the radio search's count is not read out: ${JSON.stringify(said)}`);
			},
			async () => {
				await page.locator('.radio-panel').getByRole('button', { name: 'Meine Stationen' }).click();
				await closePanel('Radio', '.radio-panel');
			}
		],
		[
			'the theme picker',
			async () => {
				await page.locator('.player-window .title-bar').getByRole('button', { name: 'Themes' }).click();
				await page.locator('[aria-modal="true"]').first().waitFor({ timeout: WAIT_MS });
			},
			async () => {
				await page.keyboard.press('Escape');
				await page.locator('[aria-modal="true"]').first().waitFor({ state: 'detached', timeout: WAIT_MS });
			}
		],
		[
			'the rule editor',
			async () => {
				await page.locator('.playlist-view').getByRole('button', { name: 'Regeln' }).click();
				await page.getByTestId('smart-playlist-editor').waitFor({ timeout: WAIT_MS });
			},
			async () => {
				await page.keyboard.press('Escape');
				await page.getByTestId('smart-playlist-editor').waitFor({ state: 'detached', timeout: WAIT_MS });
			}
		]
	];
	return list;
}

/** The keyboard's way through the playlist and a dialog. */
async function checkKeyboard(page, faults) {
	// Tab from the page's start reaches a playlist row; Enter on it plays that track.
	await page.locator('body').focus();
	await page.evaluate(() => document.activeElement?.blur());
	let reached = false;
	for (let i = 0; i < 120 && !reached; i++) {
		await page.keyboard.press('Tab');
		reached = await page.evaluate(() => document.activeElement?.matches('.playlist-view .rows [role="row"]') ?? false);
	}
	if (!reached) faults.push('no playlist row is reached with Tab');
	else {
		await page.keyboard.press('ArrowDown');
		const index = await page.evaluate(() => document.activeElement?.matches('.playlist-view .rows [role="row"]') ? Number(document.activeElement.dataset.index) : -1);
		if (index < 0) faults.push('ArrowDown leaves the playlist rows');
		await page.keyboard.press('Enter');
		await page
			.waitForFunction((i) => document.querySelector(`.playlist-view .row[data-index="${i}"]`)?.classList.contains('current'), index, { timeout: WAIT_MS })
			.catch(() => faults.push(`Enter on playlist row ${index} did not make it the current track`));
		// The row's menu by keyboard: it takes the focus, and gives it back to the row when it
		// closes, by Escape or by an item picked.
		for (const close of ['Escape', 'Enter']) {
			await page.keyboard.press('Shift+F10');
			const menu = page.getByRole('menu');
			await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitem', null, { timeout: WAIT_MS }).catch(() => faults.push('the row menu does not take the focus'));
			await page.keyboard.press(close);
			await menu.waitFor({ state: 'detached', timeout: WAIT_MS });
			const back = await page.evaluate((i) => document.activeElement === document.querySelector(`.playlist-view .row[data-index="${i}"]`), index);
			if (!back) faults.push(`${close} in the row menu left the focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80) ?? 'nothing')}, not on the row`);
		}
	}

	// The theme picker takes the focus, keeps it through a round of Tab, and returns it.
	const opener = page.locator('.player-window .title-bar').getByRole('button', { name: 'Themes' });
	await opener.focus();
	await page.keyboard.press('Enter');
	const dialog = page.locator('[aria-modal="true"]').first();
	await dialog.waitFor({ timeout: WAIT_MS });
	await page.waitForFunction(() => document.querySelector('[aria-modal="true"]')?.contains(document.activeElement), null, { timeout: WAIT_MS }).catch(() => faults.push('the theme picker does not take the focus'));
	for (let i = 0; i < 30; i++) {
		await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
		if (!(await dialog.evaluate((d) => d.contains(document.activeElement)))) {
			faults.push(`Tab ${i + 1} left the theme picker for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
			break;
		}
	}
	await page.keyboard.press('Escape');
	await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
	if (!(await opener.evaluate((b) => b === document.activeElement))) faults.push('closing the theme picker does not give the focus back to "Themes"');
}

/**
 * A notice with an action, by keyboard: it stays while its button has the focus (one shown
 * beside it goes by itself meanwhile), and when it goes the focus returns to where it was.
 */
async function checkNotices(page, faults) {
	const rows = page.locator('.playlist-view .rows [role="row"]');
	const before = await rows.count();
	const clear = page.locator('.pl-foot button[data-foot]:not(.off)', { hasText: 'Entfernen' });
	await clear.focus();
	await page.keyboard.press('Enter');
	const undo = page.locator('.toast', { hasText: 'entfernt.' }).getByRole('button', { name: 'Rückgängig' });
	await undo.waitFor({ timeout: WAIT_MS });
	await page.keyboard.press('Enter');
	const other = page.locator('.toast', { hasText: 'Playlist ist bereits leer.' });
	await other.waitFor({ timeout: WAIT_MS });
	await undo.focus();
	await other.waitFor({ state: 'detached', timeout: WAIT_MS });
	if (!(await undo.isVisible())) return void faults.push('a notice went while its "Rückgängig" had the focus');
	await page.keyboard.press('Enter');
	await page.waitForFunction((n) => document.querySelectorAll('.playlist-view .rows [role="row"]').length === n, before, { timeout: WAIT_MS }).catch(() => faults.push('"Rückgängig" did not bring the playlist back'));
	await undo.waitFor({ state: 'detached', timeout: WAIT_MS });
	const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80) ?? 'nothing');
	if (!(await clear.evaluate((b) => b === document.activeElement))) faults.push(`after the notice went the focus was on ${at}, not back on "Entfernen"`);
}

/** axe over the page in every theme, each fault prefixed with the view's name. */
async function axeInThemes(page, view, faults) {
	for (const theme of THEMES) {
		await setTheme(page, theme);
		for (const f of await axeFaults(page, theme === 'tunecrest' ? null : ['color-contrast'])) faults.push(`${view}, ${theme}: ${f}`);
	}
	await setTheme(page, 'tunecrest');
}

/**
 * The player before any track is loaded, in a page of its own whose playlist reads as empty
 * and is not saved (the stored one stays for the other steps).
 */
async function checkEmptyPlayer(browser, url, watchPage, errors, faults) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	await page.route('**/ipc/load_playlist_state', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
	await page.route('**/ipc/save_playlist_state', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.player-window .rating-row.disabled').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		await axeInThemes(page, 'the player without a track', faults);
	} finally {
		await page.close();
	}
}

/**
 * Playlist rows taken out by keyboard (Delete, and "Entfernen" in the row menu) leave the
 * focus on the row now in their place, in a page whose playlist is not saved.
 */
async function checkRowRemoval(browser, url, watchPage, errors, until, tracks, faults) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	const doc = { version: 4, currentIndex: -1, shuffle: false, repeat: 'none', sortMode: 'none', tracks };
	await page.route('**/ipc/load_playlist_state', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(JSON.stringify(doc)) }));
	await page.route('**/ipc/save_playlist_state', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
	try {
		await page.goto(url, { waitUntil: 'load' });
		const rows = page.locator('.playlist-view .rows [role="row"]');
		await until('the prepared playlist', async () => ({ ok: (await rows.count()) === tracks.length }));
		await page.waitForLoadState('networkidle');
		const focusedPos = () => page.evaluate(() => (document.activeElement?.matches('.playlist-view .rows [role="row"]') ? Number(document.activeElement.dataset.pos) : (document.activeElement?.outerHTML.slice(0, 60) ?? 'nothing')));
		// Ctrl and a click pick the row without playing it (Space there plays and pauses).
		const steps = [
			['Delete on the second row', 1, async () => {
				await rows.nth(1).click({ modifiers: ['Control'] });
				await until('the second row picked', async () => ({ ok: (await rows.nth(1).getAttribute('aria-selected')) === 'true' }));
				await page.keyboard.press('Delete');
			}, 1],
			['"Entfernen" in the menu of the last row', 'last', async () => {
				await page.keyboard.press('Shift+F10');
				await page.getByRole('menuitem', { name: /^Entfernen/ }).focus();
				await page.keyboard.press('Enter');
			}, 'last']
		];
		for (const [what, from, remove, to] of steps) {
			const before = await rows.count();
			const pos = from === 'last' ? before - 1 : from;
			await rows.nth(pos).focus();
			await remove();
			await until(`${what}: one row fewer`, async () => ({ ok: (await rows.count()) === before - 1 }));
			const want = to === 'last' ? before - 2 : to;
			await until(`${what}: the focus on row ${want}`, async () => {
				const at = await focusedPos();
				return { ok: at === want, at };
			}).catch((e) => faults.push(e.message));
		}
	} finally {
		await page.close();
	}
}

/** A phone with a panel docked: the now-playing bar shows above it. */
async function checkPhone(browser, url, userAgent, watchPage, errors, faults) {
	const context = await browser.newContext({ userAgent, viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
	const page = await context.newPage();
	await watchPage(page, errors);
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
		await page.locator('.mobile-nav').getByRole('button', { name: 'Mehr' }).tap();
		await page.locator('.more-list button', { hasText: 'Queue' }).first().tap();
		await page.locator('.now-playing-bar').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		await axeInThemes(page, 'the phone with the queue docked', faults);
	} finally {
		await context.close();
	}
}

/**
 * A list drawn as a grid, by keyboard: one of its rows is in the tab order, the arrows and
 * Home and End move between rows, Right reaches the first control in a row and Left goes
 * back, and Tab leaves the list at once.
 */
async function walkGrid(page, what, grid, faults) {
	if ((await grid.count()) === 0) return void faults.push(`${what}: no grid`);
	const stops = await grid.locator('[role="row"][tabindex="0"]').count();
	if (stops !== 1) faults.push(`${what}: ${stops} rows in the tab order, not 1`);
	const count = await grid.locator('[role="row"]').count();
	await grid.locator('[role="row"][tabindex="0"]').first().focus();
	const at = () => page.evaluate(() => (document.activeElement?.matches('[role="row"]') ? Number(document.activeElement.dataset.pos) : (document.activeElement?.getAttribute('role') ?? document.activeElement?.tagName ?? '')));
	for (const [key, want] of [['Home', 0], ['ArrowDown', 1], ['End', count - 1], ['ArrowUp', count - 2], ['Home', 0]]) {
		await page.keyboard.press(key);
		const got = await at();
		if (got !== want) faults.push(`${what}: ${key} went to ${JSON.stringify(got)}, not row ${want}`);
	}
	await page.keyboard.press('ArrowRight');
	const inside = await grid.evaluate((g) => g.contains(document.activeElement) && !document.activeElement.matches('[role="row"]') && document.activeElement.closest('[role="gridcell"]') !== null);
	if (!inside) faults.push(`${what}: ArrowRight does not reach a control in the row`);
	await page.keyboard.press('ArrowLeft');
	if ((await at()) !== 0) faults.push(`${what}: ArrowLeft does not go back to the row`);
	await page.keyboard.press('Tab');
	if (await grid.evaluate((g) => g.contains(document.activeElement))) faults.push(`${what}: Tab from a row stays in the list`);
}

/** The library's lists and the queue by keyboard. */
async function checkGrids(page, faults) {
	const library = page.locator('.library-panel');
	await openPanelOf(page, 'Bibliothek', '.library-panel');
	// The view tabs: one Tab stop, and the arrows choose the tab beside, going round.
	const tabs = library.getByRole('tablist', { name: 'Bibliotheks-Ansicht' });
	const stops = await tabs.locator('[role="tab"][tabindex="0"]').count();
	if (stops !== 1) faults.push(`the library's view tabs: ${stops} tabs in the tab order, not 1`);
	const focusedTab = () => page.evaluate(() => (document.activeElement?.getAttribute('role') === 'tab' && document.activeElement.getAttribute('aria-selected') === 'true' ? document.activeElement.textContent.trim() : null));
	await tabs.locator('[role="tab"][aria-selected="true"]').focus();
	const first = await focusedTab();
	await page.keyboard.press('ArrowLeft');
	const last = await focusedTab();
	await page.keyboard.press('ArrowRight');
	if (!first || !last || last === first || (await focusedTab()) !== first) faults.push(`the library's view tabs by the arrows: ${JSON.stringify([first, last, await focusedTab()])}`);
	const panelName = await library.locator('[role="tabpanel"]').evaluate((p) => document.getElementById(p.getAttribute('aria-labelledby'))?.textContent.trim() ?? null).catch(() => null);
	if (panelName !== first) faults.push(`the library's view is named ${JSON.stringify(panelName)}, not by its tab ${JSON.stringify(first)}`);
	for (const [tab, grid] of [['Künstler', '.left [role="grid"]'], ['Alben', '.left [role="grid"]'], ['Titel', '[role="grid"]']]) {
		await library.getByRole('tab', { name: tab, exact: true }).click();
		await library.locator('.left .entry, .track-list .row').nth(1).waitFor({ timeout: WAIT_MS });
		await walkGrid(page, `the library's ${tab} list`, library.locator(grid).first(), faults);
	}
	// Enter picks an artist: its tracks are the detail's list.
	await library.getByRole('tab', { name: 'Künstler', exact: true }).click();
	for (const artist of ['Wüstenwind', 'Nordlicht']) {
		const row = library.locator('.left .entry', { hasText: artist });
		await row.focus();
		await page.keyboard.press('Enter');
		await library
			.locator('.left .entry[aria-selected="true"]', { hasText: artist })
			.waitFor({ timeout: WAIT_MS })
			.catch(() => faults.push(`Enter does not pick ${artist}`));
	}
	await library.locator('.right .row').nth(2).waitFor({ timeout: WAIT_MS });
	await walkGrid(page, "the artist's tracks", library.locator('.right [role="grid"]').first(), faults);
	await closePanelOf(page, 'Bibliothek', '.library-panel');
	await openPanelOf(page, 'Queue', '.queue-panel');
	await walkGrid(page, 'the queue', page.locator('.queue-panel [role="grid"]'), faults);
	await closePanelOf(page, 'Queue', '.queue-panel');
}

/**
 * Runs axe over the views in every theme, and the keyboard checks; throws with every fault
 * found. `libraryRoot` holds tagged audio files: the step scans them and queues two of them.
 */
export async function checkAccess({ browser, url, watchPage, errors, ipc, until, libraryRoot, userAgent }) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	await page.route('**/ipc/search_radio_stations', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([STATION]) }));
	const faults = [];
	let scannedTracks = [];
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
		// The welcome notice would cover the views.
		await ipc(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		await ipc(page, 'library_add_folder_with_progress', { path: libraryRoot });
		const scanned = ((await ipc(page, 'library_get_all_tracks', {})) ?? []).filter((t) => t.path.startsWith(libraryRoot));
		if (scanned.length < 3) throw new Error(`the scan of ${libraryRoot} gave ${scanned.length} tracks`);
		scannedTracks = scanned.map(({ path, title, artist, album, duration }) => ({ path, title, artist, album, duration }));
		const queue = scannedTracks.slice(0, 2);
		await page.evaluate((q) => localStorage.setItem('mavelin_queue', JSON.stringify(q)), queue);
		await page.reload({ waitUntil: 'load' });
		await page.locator('.playlist-view .rows [role="row"]').first().waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		for (const [view, open, close] of views(page, faults)) {
			await open();
			await axeInThemes(page, view, faults);
			await close();
		}
		await checkKeyboard(page, faults);
		await checkNotices(page, faults);
		await checkGrids(page, faults);
		await page.evaluate(() => localStorage.removeItem('mavelin_queue'));
	} finally {
		await page.close();
	}
	await checkEmptyPlayer(browser, url, watchPage, errors, faults);
	await checkRowRemoval(browser, url, watchPage, errors, until, scannedTracks.slice(0, 3), faults);
	await checkPhone(browser, url, userAgent, watchPage, errors, faults);
	if (faults.length) throw new Error(`access faults:\n  ${faults.join('\n  ')}`);
	console.log(`browser test: no serious or critical axe fault in ${views(page).length + 2} views in ${THEMES.length} themes; playlist, library lists, queue, theme picker and a notice by keyboard`);
}
