// The frame zoomed to 200 %, as people with low vision use it: a page of half the window's size
// in CSS pixels (the window's 920 × 560 at the start, its least 700 × 360). Everything the
// frame offers must still be reached by the wheel, the way such a user scrolls (over the
// playlist: over the player the wheel sets the volume): every tab of the tab bar, every
// control of the player, the last action of a playlist row's menu, and a question's
// buttons (the consent question of the lyrics search, the longest the settings ask) in the
// least window.

import { WAIT_MS } from './deadline.mjs';

async function settle(page) {
	await page.waitForLoadState('networkidle');
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/**
 * Whether the element can be brought wholly onto the page with the wheel over `over` and then
 * takes a click at its centre. (The wheel, not a script's scrollIntoView: that one scrolls boxes
 * whose overflow is hidden, which no user can.)
 */
async function reachable(page, locator, over) {
	const at = async () =>
		locator.evaluate((el) => {
			const r = el.getBoundingClientRect();
			const across = r.left >= 0 && r.right <= innerWidth + 0.5;
			const down = r.top >= 0 && r.bottom <= innerHeight + 0.5;
			const hit = across && down && r.width > 0 && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
			return { hit, across, down, where: `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)} in ${innerWidth}×${innerHeight}` };
		});
	// The pointer over the part of a box that lies on the page.
	const pointAt = async (target) => {
		const box = await target.boundingBox();
		const { width, height } = page.viewportSize();
		const x0 = Math.max(0, box.x), x1 = Math.min(width, box.x + box.width);
		const y0 = Math.max(0, box.y), y1 = Math.min(height, box.y + box.height);
		await page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2);
	};
	let last = await at();
	for (let i = 0; i < 30 && !last.hit; i++) {
		// Down first, over the given box; then sideways (Shift and the wheel) over the element's own row.
		if (!last.down) {
			await pointAt(over);
			await page.mouse.wheel(0, 120);
		} else {
			await pointAt(locator.locator('xpath=..'));
			await page.keyboard.down('Shift');
			await page.mouse.wheel(0, 120);
			await page.keyboard.up('Shift');
		}
		await settle(page);
		last = await at();
	}
	return last;
}

export async function checkZoom({ browser, url, watchPage, errors, ipc, tones }) {
	const faults = [];

	// The window as it opens, at 200 %: the tab bar under the player and the playlist.
	const page = await browser.newPage({ viewport: { width: 460, height: 280 }, deviceScaleFactor: 2 });
	await watchPage(page, errors);
	try {
		await page.goto(url, { waitUntil: 'load' });
		const tabs = page.getByRole('toolbar', { name: 'Sekundäre Panels' });
		await tabs.waitFor({ state: 'attached', timeout: WAIT_MS });
		await settle(page);
		for (const b of await tabs.getByRole('button').all()) {
			const name = (await b.getAttribute('title')) ?? (await b.textContent());
			const r = await reachable(page, b, page.locator('.playlist-area'));
			if (!r.hit) faults.push(`at 200 % in a 920×560 window the tab "${name}" cannot be reached: ${r.where}`);
		}
		// The player's own controls lie on the page too (its box is the window's width, not the page's).
		const controls = await page.locator('.player-window button, .player-window input').evaluateAll((bs) =>
			bs
				.filter((b) => b.checkVisibility())
				.filter((b) => b.getBoundingClientRect().right > innerWidth + 0.5)
				.map((b) => (b.getAttribute('aria-label') || b.textContent).trim())
		);
		if (controls.length) faults.push(`at 200 % in a 920×560 window the player's controls lie beyond the page's right edge: ${controls.join(', ')}`);
	} finally {
		await page.close();
	}

	// The consent question, asked in a window of common size and then read in the least one at 200 %.
	const ask = await browser.newPage({ viewport: { width: 920, height: 560 } });
	await watchPage(ask, errors);
	try {
		await ask.goto(url, { waitUntil: 'load' });
		const tabs = ask.getByRole('toolbar', { name: 'Sekundäre Panels' });
		await tabs.getByRole('button', { name: 'Einstellungen' }).click();
		const panel = ask.locator('.settings-panel');
		await panel.getByRole('button', { name: 'Bibliothek', exact: true }).click();
		await panel.getByRole('checkbox', { name: 'Songtexte automatisch bei LRCLIB und MusicBrainz suchen' }).click();
		const question = ask.getByRole('alertdialog', { name: 'Songtexte automatisch online suchen?' });
		await question.waitFor({ timeout: WAIT_MS });
		await ask.setViewportSize({ width: 350, height: 180 });
		await settle(ask);
		for (const name of ['Abbrechen', 'Einverstanden']) {
			const r = await reachable(ask, question.getByRole('button', { name }), question);
			if (!r.hit) faults.push(`at 200 % in the least window the question's "${name}" cannot be reached: ${r.where}`);
		}
		await ask.keyboard.press('Escape');
		await question.waitFor({ state: 'detached', timeout: WAIT_MS });
	} finally {
		await ask.close();
	}

	// A playlist row's menu at 200 % in the window as it opens: taller than the page, it scrolls,
	// and its last action is reached.
	const keeper = await browser.newPage();
	await watchPage(keeper, errors);
	await keeper.goto(url, { waitUntil: 'load' });
	await keeper.locator('.app-frame').waitFor({ timeout: WAIT_MS });
	const before = await ipc(keeper, 'load_playlist_state');
	const tracks = tones.map((path, i) => ({ path, title: `Ton ${i + 1}`, artist: 'Testkünstler', album: 'Testalbum', duration: 20 }));
	await ipc(keeper, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await keeper.close();
	const rows = await browser.newPage({ viewport: { width: 460, height: 280 }, deviceScaleFactor: 2 });
	await watchPage(rows, errors);
	try {
		await rows.goto(url, { waitUntil: 'load' });
		const row = rows.locator('.playlist-area .rows [role="row"]').first();
		await row.waitFor({ timeout: WAIT_MS });
		await settle(rows);
		// (the playlist's least height leaves its list no row's room here: the menu is asked for as a right-click does)
		await row.dispatchEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: 40, clientY: 60 });
		const menu = rows.getByRole('menu');
		await menu.waitFor({ timeout: WAIT_MS });
		const last = menu.getByRole('menuitem').last();
		const name = (await last.textContent()).trim();
		const m = await reachable(rows, last, menu);
		if (!m.hit) faults.push(`at 200 % in a 920×560 window the playlist row menu's last action "${name}" cannot be reached: ${m.where}`);
		await rows.keyboard.press('Escape');
	} finally {
		await rows.close();
		const restore = await browser.newPage();
		await restore.goto(url, { waitUntil: 'load' });
		await restore.locator('.app-frame').waitFor({ timeout: WAIT_MS });
		await ipc(restore, 'save_playlist_state', { data: before ?? '' });
		await restore.close();
	}

	if (faults.length) throw new Error(`zoom faults:\n  ${faults.join('\n  ')}`);
	console.log('browser test: zoom — at 200 % every tab and player control of the frame, a long menu\'s last action and a long question\'s buttons are reached');
}
