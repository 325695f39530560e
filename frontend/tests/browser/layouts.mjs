// The frame's layouts at the sizes people use: a laptop (1024 × 640) and a desktop (1440 × 900)
// with a docked tab, where the playlist keeps five rows or gives its place to the panel; a
// phone upright (390 × 844) and on its side (844 × 390) and a tablet upright (820 × 1180), by
// touch, where every target is at least 24 × 24 px, the transport lies on the screen, the
// tablet shows the playlist beside the player, and the queue and statistics panels open under
// the shared panel header with their status; and the mini player at 320 × 80, whose controls
// lie inside and work; and a 180-character title at the touch sizes, which is cut in its row
// while every footer action stays reachable.

import { WAIT_MS } from './deadline.mjs';

const TARGETS = 'button, select, input:not([type="hidden"]), [role="button"], [role="tab"], [role="checkbox"], a[href]';

/** The visible targets on the screen smaller than 24 × 24 px. */
function smallTargets(page) {
	return page.evaluate((sel) => {
		const found = [];
		for (const el of document.querySelectorAll(sel)) {
			const r = el.getBoundingClientRect();
			if (r.width === 0 || r.height === 0 || r.bottom <= 0 || r.right <= 0 || r.top >= innerHeight || r.left >= innerWidth) continue;
			if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true }) || getComputedStyle(el).pointerEvents === 'none') continue;
			// (a control's own parts, such as a checkbox drawn inside its label, are not targets of their own)
			if (el.closest('[aria-hidden="true"]')) continue;
			if (r.width < 24 - 0.5 || r.height < 24 - 0.5) {
				const name = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || el.tagName).trim().slice(0, 30);
				found.push(`"${name}" ${Math.round(r.width)}×${Math.round(r.height)}`);
			}
		}
		return found;
	}, TARGETS);
}

/** Whether each named button lies wholly on the screen and takes a tap at its centre. */
function offScreen(page, scope, labels) {
	return page.evaluate(
		([scopeSel, names]) => {
			const root = document.querySelector(scopeSel) ?? document;
			return names.flatMap((name) => {
				// "a|b": the button goes by either name (Play turns into Pause while a track plays).
				const b = name.split('|').map((n) => root.querySelector(`button[aria-label="${n}"]`)).find(Boolean);
				if (!b) return [`no "${name}"`];
				const r = b.getBoundingClientRect();
				const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
				const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
				return inside && b.contains(hit) ? [] : [`"${name}" at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)} in ${innerWidth}×${innerHeight}`];
			});
		},
		[scope, labels]
	);
}

async function settle(page) {
	await page.waitForLoadState('networkidle');
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/** A docked tab on a desktop-sized page: the playlist shows five rows, or the panel stands in its place. */
async function checkDocked(browser, url, watchPage, errors, faults, [width, height]) {
	const page = await browser.newPage({ viewport: { width, height } });
	await watchPage(page, errors);
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view .rows [role="row"]').first().waitFor({ timeout: WAIT_MS });
		const tab = page.locator('.tab-bar').getByRole('button', { name: 'Statistik', exact: true });
		await tab.click();
		await page.locator('.docked-panel .stats-panel').waitFor({ timeout: WAIT_MS });
		await settle(page);
		const at = await page.evaluate(() => {
			const rows = document.querySelector('.playlist-area .rows');
			const row = parseFloat(getComputedStyle(rows ?? document.body).getPropertyValue('--row-h')) || 22;
			const panel = document.querySelector('.docked-panel').getBoundingClientRect();
			return { rows: rows ? rows.clientHeight / row : null, panel: panel.height, bottom: panel.bottom, page: document.scrollingElement.scrollHeight };
		});
		const where = `${width}×${height} with the statistics docked`;
		if (at.rows !== null && at.rows < 5 - 0.05) faults.push(`${where}: the playlist shows ${at.rows.toFixed(1)} rows`);
		if (at.rows === null && at.panel < 200) faults.push(`${where}: the panel in the playlist's place is ${at.panel} px high`);
		if (at.bottom > height + 1 || at.page > height + 1) faults.push(`${where}: the frame reaches ${at.bottom} px (page ${at.page} px)`);
		await tab.click();
		await page.locator('.docked-panel').waitFor({ state: 'detached', timeout: WAIT_MS });
		await page.locator('.playlist-area .rows').waitFor({ timeout: WAIT_MS });
	} finally {
		await page.close();
	}
}

/** A touch screen: targets, the transport, the playlist beside or as a sheet, and two panels' headers. */
async function checkTouch(browser, url, userAgent, watchPage, errors, faults, [width, height], what) {
	const context = await browser.newContext({ userAgent, viewport: { width, height }, hasTouch: true, isMobile: true });
	const page = await context.newPage();
	await watchPage(page, errors);
	const where = `${what} (${width}×${height})`;
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
		await settle(page);
		for (const f of await offScreen(page, '.mobile-player', ['Vorheriger Titel', 'Wiedergabe|Pause', 'Nächster Titel'])) faults.push(`${where}, the player: ${f}`);
		for (const f of await smallTargets(page)) faults.push(`${where}, the player: ${f}`);

		const beside = await page.evaluate(() => {
			const player = document.querySelector('.player-area').getBoundingClientRect();
			const list = document.querySelector('.playlist-area').getBoundingClientRect();
			return list.left >= player.right - 1 && list.right <= innerWidth + 1 && list.top < innerHeight && list.width > 0;
		});
		const wide = width >= 768 || width > height;
		if (beside !== wide) faults.push(`${where}: the playlist is ${beside ? '' : 'not '}beside the player`);
		if (!wide) {
			await page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }).first().tap();
			await page.locator('.app-frame.pl-sheet-open').waitFor({ timeout: WAIT_MS });
			await page.waitForFunction(() => document.querySelector('.pl-sheet-open > .playlist-area')?.getAnimations().length === 0);
			for (const f of await smallTargets(page)) faults.push(`${where}, the playlist sheet: ${f}`);
			await page.touchscreen.tap(width / 2, 8);
			await page.locator('.app-frame.pl-sheet-open').waitFor({ state: 'detached', timeout: WAIT_MS });
		}

		for (const [panel, title, status] of [
			['queue', 'Queue', /^\d+ Titel als Nächstes$/],
			['statistics', 'Statistik', /^Hörverhalten$/]
		]) {
			await page.locator('.mobile-nav').getByRole('button', { name: 'Mehr' }).tap();
			await page.locator('.more-list button', { hasText: title }).first().tap();
			const docked = page.locator(`.docked-panel[data-panel="${panel}"]`);
			await docked.waitFor({ timeout: WAIT_MS });
			// (the panel's view is fetched the first time it shows)
			await docked.locator('.mobile-panel-header').waitFor({ timeout: WAIT_MS }).catch(() => {});
			await settle(page);
			const head = await docked.evaluate((el) => {
				const h = el.querySelector('.mobile-panel-header');
				return h ? { title: h.querySelector('h2')?.textContent.trim(), status: h.querySelector('.status')?.textContent.trim() ?? null, first: el.querySelector('header') === h } : null;
			});
			if (!head || !head.first) faults.push(`${where}, the ${panel} panel: no shared panel header on top (${JSON.stringify(head)})`);
			else if (head.title !== title || !status.test(head.status ?? '')) faults.push(`${where}, the ${panel} panel's header reads ${JSON.stringify(head)}`);
			const overflow = await docked.evaluate((el) => el.scrollHeight - el.clientHeight);
			if (overflow > 1) faults.push(`${where}, the ${panel} panel reaches ${overflow} px below its place`);
			for (const f of await smallTargets(page)) faults.push(`${where}, the ${panel} panel: ${f}`);
			await page.locator('.mobile-nav').getByRole('button', { name: 'Player' }).tap();
			await docked.waitFor({ state: 'detached', timeout: WAIT_MS });
		}
	} finally {
		await context.close();
	}
}

// A name as long as people's files get (180 characters), unbroken in places.
const LONG_TITLE = `${'Ein außerordentlich langer Titel, der nicht enden will und weiter geht '.repeat(2)}Überlänge_ohne_Leerzeichen_bis_zum_Ende_`.slice(0, 180);
const LONG_ARTIST = 'Künstlerin mit einem sehr sehr langen Namen, der nicht aufhört und weiter geht, bis keiner ihn mehr fassen kann';

/** Rows of the playlist on the screen, the long title's cut and the footer's reachable actions. */
function playlistShape(page) {
	return page.evaluate(() => {
		const area = document.querySelector('.playlist-area');
		const rows = [...area.querySelectorAll('.rows [role="row"]')].map((r) => {
			const box = r.getBoundingClientRect();
			const name = r.querySelector('.c-title.m > span') ?? r.querySelector('.c-title');
			const n = name?.getBoundingClientRect();
			return { top: box.top, bottom: box.bottom, height: box.height, cut: !!name && name.scrollWidth > name.clientWidth + 1, inside: !!n && n.top >= box.top - 0.5 && n.bottom <= box.bottom + 0.5 };
		});
		const foot = area.querySelector('.pl-foot');
		const edge = Math.min(innerWidth, foot.getBoundingClientRect().right);
		const shown = [...foot.querySelectorAll('button')].filter((b) => b.checkVisibility());
		const outside = shown.filter((b) => b.getBoundingClientRect().right > edge + 0.5).map((b) => (b.textContent.trim() || b.getAttribute('aria-label')));
		return { rows, outside, actions: shown.filter((b) => b.hasAttribute('data-foot')).length, more: shown.some((b) => b.getAttribute('aria-label') === 'Weitere Aktionen') };
	});
}

/** A 180-character title at the touch sizes: rows keep their height and place, the name is cut, and every footer action stays reachable. */
async function checkLongNames(browser, url, userAgent, watchPage, errors, faults, ipc, tones) {
	const keeper = await browser.newPage();
	await watchPage(keeper, errors);
	await keeper.goto(url, { waitUntil: 'load' });
	await keeper.locator('.app-frame').waitFor({ timeout: WAIT_MS });
	const before = await ipc(keeper, 'load_playlist_state');
	// Whatever earlier steps left in the playlist, this one shows the two tones under a long and a short name.
	const [longTone, shortTone] = tones;
	const tracks = [
		{ path: longTone, title: LONG_TITLE, artist: LONG_ARTIST, album: 'Testalbum', duration: 20 },
		{ path: shortTone, title: 'Zweiter Ton', artist: 'Testkünstler', album: 'Testalbum', duration: 20 }
	];
	await ipc(keeper, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await keeper.close();
	try {
		for (const [width, height, what] of [
			[390, 844, 'a phone upright'],
			[844, 390, 'a phone on its side'],
			[820, 1180, 'a tablet upright']
		]) {
			const where = `${what} (${width}×${height}) with a 180-character title`;
			const context = await browser.newContext({ userAgent, viewport: { width, height }, hasTouch: true, isMobile: true });
			const page = await context.newPage();
			await watchPage(page, errors);
			try {
				await page.goto(url, { waitUntil: 'load' });
				await page.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
				await settle(page);
				if (!(width >= 768 || width > height)) {
					await page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }).first().tap();
					await page.locator('.app-frame.pl-sheet-open').waitFor({ timeout: WAIT_MS });
					await page.waitForFunction(() => document.querySelector('.pl-sheet-open > .playlist-area')?.getAnimations().length === 0);
				}
				await page.locator('.playlist-area .rows [role="row"]').nth(1).waitFor({ timeout: WAIT_MS });
				const shape = await playlistShape(page);
				const [long, ...rest] = shape.rows;
				if (!long.cut) faults.push(`${where}: the long title is not cut`);
				if (!long.inside) faults.push(`${where}: the long title reaches out of its row`);
				for (const r of rest) if (Math.abs(r.height - long.height) > 0.5) faults.push(`${where}: rows are ${long.height} and ${r.height} px high`);
				for (let i = 1; i < shape.rows.length; i++)
					if (shape.rows[i].top < shape.rows[i - 1].bottom - 0.5) faults.push(`${where}: row ${i + 1} lies over row ${i}`);
				if (shape.outside.length) faults.push(`${where}: footer buttons off screen: ${shape.outside.join(', ')}`);
				if (shape.actions < 8 && !shape.more) faults.push(`${where}: ${8 - shape.actions} footer actions hidden without a menu`);
				if (shape.more) {
					await page.locator('.playlist-area .pl-foot').getByRole('button', { name: 'Weitere Aktionen' }).tap();
					for (const name of ['Regel-Playlists', 'Duplikate finden'])
						await page.getByRole('button', { name }).first().waitFor({ timeout: WAIT_MS }).catch(() => faults.push(`${where}: "${name}" not in the footer's menu`));
				}
			} finally {
				await context.close();
			}
		}
		// The compact player's up-next list: a long artist is cut on its line and leaves the
		// title its place (it took the whole row, and the title shrank to nothing).
		const context = await browser.newContext({ userAgent, viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
		const page = await context.newPage();
		await watchPage(page, errors);
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
		const layoutBefore = await ipc(page, 'get_setting', { key: 'appearance.v8.mobile_layout' }).catch(() => null);
		try {
			await ipc(page, 'save_setting', { key: 'appearance.v8.mobile_layout', value: 'compact' });
			await page.waitForLoadState('networkidle');
			await page.reload({ waitUntil: 'load' });
			await page.locator('.mobile-player[data-layout="compact"] .up-row').nth(1).waitFor({ timeout: WAIT_MS });
			const titles = await page.evaluate(() => [...document.querySelectorAll('.up-row')].map((r) => ({ title: r.querySelector('.row-title')?.getBoundingClientRect().width ?? 0, row: r.getBoundingClientRect() })).map((r) => ({ title: r.title, width: r.row.width, height: r.row.height })));
			const [long, short] = titles;
			if (long.title < long.width / 3) faults.push(`the compact player's up-next row of a long artist leaves its title ${Math.round(long.title)} of ${Math.round(long.width)} px`);
			if (Math.abs(long.height - short.height) > 0.5) faults.push(`the compact player's up-next rows are ${long.height} and ${short.height} px high`);
		} finally {
			await ipc(page, 'save_setting', { key: 'appearance.v8.mobile_layout', value: layoutBefore ?? 'standard' }).catch(() => {});
			await context.close();
		}
	} finally {
		const restore = await browser.newPage();
		await restore.goto(url, { waitUntil: 'load' });
		await restore.locator('.app-frame').waitFor({ timeout: WAIT_MS });
		await ipc(restore, 'save_playlist_state', { data: before ?? '' });
		await restore.close();
	}
}

/** The mini player in a 320 × 80 page: every control inside, play and pause, and back to the full player. */
async function checkMini(browser, url, watchPage, errors, faults, ipc) {
	const page = await browser.newPage({ viewport: { width: 320, height: 80 } });
	await watchPage(page, errors);
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.player-window').waitFor({ timeout: WAIT_MS });
		// A track an earlier step left playing may have begun after its page closed (the
		// engine went on to the next file with no page to record it), so it has no row in the
		// statistics and its pause would be refused: this step starts from a stopped player.
		await ipc(page, 'stop');
		await page.waitForLoadState('networkidle');
		const mini = page.getByTestId('mini-player');
		// The shortcut works once the frame has set up its keys: pressed until the mini player shows.
		for (const end = Date.now() + WAIT_MS; Date.now() < end && !(await mini.isVisible()); ) {
			await page.keyboard.press('Control+m');
			await mini.waitFor({ timeout: 500 }).catch(() => {});
		}
		await mini.waitFor({ timeout: WAIT_MS });
		await settle(page);
		const labels = await mini.locator('button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
		for (const f of await offScreen(page, '[data-testid="mini-player"]', labels)) faults.push(`mini player: ${f}`);
		// An earlier step may have left a track playing: pause it first, so Play is what is tried.
		const pause = mini.getByRole('button', { name: 'Pause' });
		if (await pause.isVisible()) {
			await pause.click();
			await mini.getByRole('button', { name: 'Wiedergabe' }).waitFor({ timeout: WAIT_MS });
		}
		const play = mini.getByRole('button', { name: 'Wiedergabe' });
		await play.click();
		await mini.getByRole('button', { name: 'Pause' }).waitFor({ timeout: WAIT_MS }).catch(() => faults.push('mini player: "Wiedergabe" did not start playback'));
		await mini.getByRole('button', { name: 'Pause' }).click().catch(() => {});
		await mini.getByRole('button', { name: 'Wiedergabe' }).waitFor({ timeout: WAIT_MS }).catch(() => faults.push('mini player: "Pause" did not pause'));
		await mini.getByRole('button', { name: 'Vergrößern' }).click();
		await page.locator('.player-window').waitFor({ timeout: WAIT_MS }).catch(() => faults.push('mini player: "Vergrößern" did not bring the full player back'));
	} finally {
		await page.close();
	}
}

export async function checkLayouts({ browser, url, userAgent, watchPage, errors, ipc, tones }) {
	const faults = [];
	for (const size of [
		[1024, 640],
		[1440, 900]
	])
		await checkDocked(browser, url, watchPage, errors, faults, size);
	await checkTouch(browser, url, userAgent, watchPage, errors, faults, [390, 844], 'a phone upright');
	await checkTouch(browser, url, userAgent, watchPage, errors, faults, [844, 390], 'a phone on its side');
	await checkTouch(browser, url, userAgent, watchPage, errors, faults, [820, 1180], 'a tablet upright');
	await checkLongNames(browser, url, userAgent, watchPage, errors, faults, ipc, tones);
	await checkMini(browser, url, watchPage, errors, faults, ipc);
	if (faults.length) throw new Error(`layout faults:\n  ${faults.join('\n  ')}`);
	console.log('browser test: layouts — laptop and desktop with a docked tab, phone upright and on its side, tablet, a 180-character title at the three touch sizes, mini player at 320×80');
}
