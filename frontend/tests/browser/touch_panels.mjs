// Browser step of the touch build's panels: a phone context (the touch build's user agent, a
// phone viewport, touch input) on a program of its own with a few plays written into its
// statistics. The navigation lies on the bottom edge, uncovered and tappable, in every view it
// reaches, over the playlist sheet and under a notice, with the docked panel filling the
// height above it; on its side the player has a column of its own. Under a finger: the statistics column's top track plays when
// tapped, its hour grid, skip line and stacked quality bar show the fixture; the for-you panel's analysis page
// shows and resets the scoring weights and trains them; the profile page names the decade;
// the similar page follows the playing track; the library's folders, select mode and "Mehr"
// sheet; and the platform's back action, which undoes the newest step first and then asks
// for the background.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { sqlText as q, stamp, TOTALS_FROM_SESSIONS } from './stats_fixture.mjs';
import { WAIT_MS } from './deadline.mjs';

// Long enough that the tone tapped in the statistics still plays when the for-you panel is read.
const TONE_S = 60;

/** Two tones in the playlist and the statistics: the second played more, and skipped once. */
function prepare(dataDir) {
	const music = join(dataDir, 'music');
	mkdirSync(music, { recursive: true });
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	const tracks = ['Erster Ton', 'Zweiter Ton'].map((title, i) => {
		const path = join(music, `tone${i + 1}.wav`);
		// (Loudness apart: byte-equal files are one recording to the statistics' audio hash.)
		writeFileSync(path, toneWav(TONE_S, 1, 2000 + 1000 * i));
		return { path, title, artist: 'Testkünstler', album: 'Testalbum', duration: TONE_S };
	});
	writeFileSync(join(dataDir, 'db', 'playlist.json'), JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }));
	// Two levels below the library's one folder, for the folder view's back action.
	mkdirSync(join(music, 'Album', 'Disc'), { recursive: true });
	writeFileSync(join(music, 'Album', 'Disc', 'deep.wav'), toneWav(5));
	return { tracks, music };
}

/** Plays of yesterday and the day before: 2 of the first tone, 5 of the second (one skipped). */
function fixtureSql(tracks, nowSeconds) {
	const day = 86400;
	const lines = ['PRAGMA busy_timeout = 20000;', 'BEGIN;'];
	const plays = [
		[0, 1, false],
		[0, 2, false],
		[1, 1, false],
		[1, 1, true],
		[1, 2, false],
		[1, 2, false],
		[1, 2, false]
	];
	tracks.forEach((t) => {
		lines.push(`INSERT OR IGNORE INTO track_stats (path, title, artist, album, duration, first_played) VALUES (${q(t.path)}, ${q(t.title)}, ${q(t.artist)}, ${q(t.album)}, ${TONE_S}.0, ${q(stamp(nowSeconds - 10 * day))});`);
	});
	plays.forEach(([i, back, skipped], n) => {
		const t = Math.floor(nowSeconds / day) * day - back * day + (9 + n) * 3600;
		const d = new Date(t * 1000);
		lines.push(
			`INSERT INTO play_sessions (path, started_at, ended_at, played_duration, was_skipped, was_completed, play_hour, play_weekday) VALUES (${q(tracks[i].path)}, ${q(stamp(t))}, ${q(stamp(t + TONE_S))}, ${skipped ? 5.0 : TONE_S}, ${skipped ? 1 : 0}, ${skipped ? 0 : 1}, ${d.getUTCHours()}, ${(d.getUTCDay() + 6) % 7});`
		);
	});
	lines.push(TOTALS_FROM_SESSIONS);
	// Low listed before Lossless by the back end's count: the bar puts the better class first.
	lines.push(`INSERT INTO quality_stats (bitrate_range, play_count) VALUES ('Low (≤128 kbps)', 2), ('Lossless (>320 kbps)', 6);`);
	// 1990s 10 plays against 2001's 9: the profile's decade is the 1990s.
	lines.push('INSERT INTO year_stats (year, track_count, total_plays) VALUES (1994, 1, 5), (1999, 1, 5), (2001, 1, 9);');
	lines.push('COMMIT;');
	return lines.join('\n');
}

// The phone panels' shared list styles, measured where the step has the panel open: the
// selector's first match, in the given touch layout, and what its computed style must be
// (`accent`, `chrome` and `mono` are the theme's values, resolved in the same place).
const SIZES = [
	['statistics', 'a top row', '.stats-mobile .top-row', 'standard', (s) => s.minHeight === '64px' && s.boxHeight >= 64],
	['statistics', 'a top row, compact', '.stats-mobile .top-row', 'compact', (s) => s.minHeight === '52px'],
	['statistics', "a top row's title and subtitle", '.stats-mobile .top-row', 'standard', (s) => s.titleSize === '15px' && s.subSize === '13px'],
	['statistics', "a top row's count in mono", '.stats-mobile .top-row .n', 'standard', (s) => s.fontSize === '12px' && s.fontFamily === s.mono],
	['statistics', 'the compact panel on the chrome colour', '.stats-mobile', 'compact', (s) => s.background === s.chrome],
	['statistics', 'the standard panel not on the chrome colour', '.stats-mobile', 'standard', (s) => s.background !== s.chrome],
	['library', 'the search field, 44 px round', '.library-mobile input[type="search"]', 'standard', (s) => s.boxHeight === 44 && s.radius === '22px'],
	['library', 'the sort button, 44 px round', '.library-mobile button[aria-label="Sortieren und filtern"]', 'standard', (s) => s.boxHeight === 44 && s.boxWidth === 44 && s.radius === '50%'],
	['library', 'a folder row, compact', '.library-mobile .m-folder button', 'compact', (s) => s.minHeight === '52px' && s.boxHeight >= 52],
	['forYou', "the playing row's play button, 40 px round on the accent", '.rec-row.current button[aria-label="Abspielen"]', 'standard', (s) => s.boxWidth === 40 && s.boxHeight === 40 && s.radius === '50%' && s.background === s.accent],
	['forYou', 'a chip, 36 px', '.for-you-mobile .chips button', 'standard', (s) => s.boxHeight === 36]
];

async function checkSizes(page, where) {
	for (const [, what, selector, layout, ok] of SIZES.filter((r) => r[0] === where)) {
		await page.evaluate((l) => document.documentElement.setAttribute('data-mobile-layout', l), layout);
		const style = await page.locator(selector).first().evaluate((el) => {
			const probe = (prop, value) => {
				const d = document.createElement('span');
				d.style.setProperty(prop, value);
				el.appendChild(d);
				const v = getComputedStyle(d)[prop === 'background-color' ? 'backgroundColor' : 'fontFamily'];
				d.remove();
				return v;
			};
			const cs = getComputedStyle(el);
			const box = el.getBoundingClientRect();
			const part = (sel) => (el.querySelector(sel) ? getComputedStyle(el.querySelector(sel)).fontSize : null);
			return {
				minHeight: cs.minHeight,
				radius: cs.borderRadius,
				background: cs.backgroundColor,
				fontSize: cs.fontSize,
				fontFamily: cs.fontFamily,
				boxHeight: Math.round(box.height),
				boxWidth: Math.round(box.width),
				titleSize: part('b'),
				subSize: part('small'),
				accent: probe('background-color', 'var(--accent)'),
				chrome: probe('background-color', 'var(--chrome)'),
				mono: probe('font-family', 'var(--font-mono)')
			};
		});
		if (!ok(style)) throw new Error(`${where}: ${what} (${layout}) is ${JSON.stringify(style)}`);
	}
	await page.evaluate(() => document.documentElement.setAttribute('data-mobile-layout', 'standard'));
}

/**
 * The navigation lies on the bottom edge and nothing covers it (probed across its
 * whole box, each button also at its centre); the page does not scroll it away; a docked panel
 * fills the height between the now-playing bar and the navigation and nothing of its view
 * reaches past that. `reachable`: selectors of further controls (the last match of each) that
 * must lie above the navigation and take a tap at their centre. `expectFixed`: a selector of a
 * fixed element that must be showing (a notice).
 */
async function checkNavAtBottom(page, where, { reachable = [], expectFixed = null } = {}) {
	// (Polled for a moment: a view sizes itself once the frame's new heights are measured.)
	const probe = () => page.evaluate(
		([reachable, expectFixed]) => {
			const name = (e) => (e ? `${e.tagName.toLowerCase()}.${[...e.classList].filter((c) => !c.startsWith('svelte-')).join('.')}` : 'nothing');
			const nav = document.querySelector('.mobile-nav');
			if (!nav) return ['no navigation'];
			const found = [];
			const box = nav.getBoundingClientRect();
			if (Math.abs(box.bottom - innerHeight) > 1 || box.top < 0) found.push(`the navigation lies at ${box.top}–${box.bottom} of ${innerHeight}`);
			const page = document.scrollingElement;
			if (page.scrollHeight > innerHeight + 1) found.push(`the page is ${page.scrollHeight} px high in a ${innerHeight} px viewport`);
			const covered = new Set();
			for (let x = box.left + 2; x < box.right - 1; x += 8)
				for (const y of [box.top + 2, box.top + box.height / 2, box.bottom - 2]) {
					const hit = document.elementFromPoint(x, y);
					if (!nav.contains(hit)) covered.add(name(hit));
				}
			if (covered.size) found.push(`the navigation is covered by ${[...covered].join(', ')}`);
			const hits = (el) => {
				const r = el.getBoundingClientRect();
				return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
			};
			for (const b of nav.querySelectorAll('button')) if (!hits(b)) found.push(`"${b.textContent.trim()}" takes no tap at its centre`);
			for (const sel of reachable) {
				const el = [...document.querySelectorAll(sel)].pop();
				if (!el) found.push(`no ${sel}`);
				else if (el.getBoundingClientRect().bottom > box.top + 1 || !hits(el)) {
					const r = el.getBoundingClientRect();
					found.push(`${sel} at ${Math.round(r.top)}–${Math.round(r.bottom)} takes no tap at its centre (${name(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))}; the navigation from ${box.top})`);
				}
			}
			const panel = document.querySelector('.docked-panel');
			if (panel) {
				const p = panel.getBoundingClientRect();
				const above = document.querySelector('.now-playing-bar')?.getBoundingClientRect().bottom ?? 0;
				if (Math.abs(p.bottom - box.top) > 1 || Math.abs(p.top - above) > 1) found.push(`the panel lies at ${p.top}–${p.bottom}, between ${above} and ${box.top}`);
				if (panel.scrollHeight > panel.clientHeight + 1) found.push(`the panel's view is ${panel.scrollHeight} px high in ${panel.clientHeight} px`);
			}
			if (expectFixed && !document.querySelector(expectFixed)) found.push(`no ${expectFixed} showing`);
			return found;
		},
		[reachable, expectFixed]
	);
	let problems = await probe();
	for (const end = Date.now() + WAIT_MS; problems.length && Date.now() < end; problems = await probe())
		await new Promise((r) => setTimeout(r, 100));
	if (problems.length) throw new Error(`${where}: ${problems.join('; ')}`);
}

/**
 * `ctx`: browser, userAgent, startProgram/stopProgram with programEnv (the test's sound server),
 * watchPage, ipc, until, finger, centre, outDir, expectRefusal (a predicate on refused commands that the step causes on purpose), errors.
 */
export async function checkTouchPanels(ctx) {
	const { browser, userAgent, startProgram, stopProgram, watchPage, ipc, until, finger, centre, expectRefusal, errors } = ctx;
	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-touch-panels-'));
	const { tracks, music } = prepare(dataDir);
	const { child, address } = startProgram(dataDir, { TZ: 'UTC', ...ctx.programEnv });
	const phone = await browser.newContext({ userAgent, viewport: { width: 412, height: 860 }, hasTouch: true, isMobile: true, timezoneId: 'UTC' });
	// The desktop program has no background to go to, and an unanalysed library nothing to
	// train or compare: these answers are the program's, the step only reads what the page makes of them.
	const refusedHere = (cmd) => ['app_move_to_background', 'train_scoring_weights', 'find_similar_tracks', 'profile_get_sound_dna'].includes(cmd);
	expectRefusal(refusedHere);
	try {
		const url = await address;
		const page = await phone.newPage();
		await watchPage(page, errors);
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
		await ipc(page, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		const filled = spawnSync('sqlite3', [join(dataDir, 'db', 'stats.db')], { input: fixtureSql(tracks, Math.floor(Date.now() / 1000)), encoding: 'utf8' });
		if (filled.status !== 0) throw new Error(`sqlite3 could not write the touch fixture: ${filled.stderr}`);
		await ipc(page, 'library_add_folder_with_progress', { path: music });
		await page.waitForLoadState('networkidle');
		await page.reload({ waitUntil: 'load' });
		await page.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');

		const touch = await finger(page);
		const tap = async (locator) => {
			await locator.scrollIntoViewIfNeeded();
			const at = await centre(locator);
			await touch.down(at.x, at.y);
			await touch.up();
		};
		const back = () =>
			page.evaluate(() => {
				// What the mobile shell sends when the system's back action reaches the app.
				const ch = new BroadcastChannel('mavelin:events');
				ch.postMessage({ event: 'app:back', payload: null });
				ch.close();
			});

		// ---------------------------------------------------------------- playlist sheet
		// Portrait: the player's playlist button opens the playlist as a sheet over a scrim, by
		// the application's "pl-sheet-open"; the back action closes it.
		const frameEl = page.locator('.app-frame');
		const sheetOpen = () => frameEl.evaluate((f) => f.classList.contains('pl-sheet-open'));
		await tap(page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }));
		await until('the playlist sheet open', async () => {
			const box = await page.locator('.playlist-area').boundingBox();
			const vh = 860;
			return { ok: (await sheetOpen()) && box && Math.abs(box.height - 0.86 * vh) <= 1 && Math.abs(box.y + box.height - vh) <= 1, box };
		});
		const scrim = await frameEl.evaluate((f) => getComputedStyle(f, '::after').backgroundColor);
		if (scrim !== 'rgba(0, 0, 0, 0.45)') throw new Error(`the sheet's scrim is ${scrim}`);
		await page.locator('.playlist-area .row', { hasText: /Erster Ton|tone1/ }).waitFor({ timeout: WAIT_MS });
		await back();
		await until('the playlist sheet closed', async () => {
			const box = await page.locator('.playlist-area').boundingBox();
			return { ok: !(await sheetOpen()) && box && box.y >= 859, box };
		});

		await checkNavAtBottom(page, 'portrait, the player');
		// The navigation stays over the open sheet (its entries close it), the list ends above it.
		await tap(page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }));
		await until('the playlist sheet up', async () => {
			const box = await page.locator('.playlist-area').boundingBox();
			return { ok: (await sheetOpen()) && box && Math.abs(box.y + box.height - 860) <= 1, box };
		});
		await checkNavAtBottom(page, 'portrait, the playlist sheet', { reachable: ['.playlist-area .rows'] });
		await back();
		await until('the playlist sheet closed', async () => ({ ok: !(await sheetOpen()) }));
		// "Player" over the sheet shows the player it covers.
		await tap(page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }));
		await until('the playlist sheet up for "Player"', async () => ({ ok: await sheetOpen() }));
		await tap(page.locator('.mobile-nav button', { hasText: 'Player' }));
		await until('the sheet closed by "Player"', async () => ({ ok: !(await sheetOpen()) }));

		// Turned on its side the phone shows the playlist beside the player: the sheet is done
		// with, rather than left open unseen for the next back action to close, and turned
		// upright again the player shows without it.
		await tap(page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }));
		await until('the playlist sheet up again', async () => ({ ok: await sheetOpen() }));
		await page.setViewportSize({ width: 860, height: 412 });
		await until('the sheet given up on the side', async () => ({ ok: !(await sheetOpen()) }));
		await page.setViewportSize({ width: 412, height: 860 });
		await until('upright without the sheet', async () => {
			const box = await page.locator('.playlist-area').boundingBox();
			return { ok: !(await sheetOpen()) && box && box.y >= 859, box };
		});

		// Select mode started in the sheet ends with the sheet: left by a navigation entry, the
		// back action closes the panel and then asks for the background, undoing nothing unseen
		// between; the sheet opens again without the old selection.
		await tap(page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }));
		await page.waitForFunction(() => document.querySelector('.pl-sheet-open > .playlist-area')?.getAnimations().length === 0);
		const selectBar = page.locator('.playlist-view .select-bar');
		const pressed = await centre(page.locator('.playlist-area .row').first().locator('.c-title'));
		await touch.down(pressed.x, pressed.y);
		await selectBar.getByText('1 ausgewählt').waitFor({ timeout: WAIT_MS });
		await touch.up();
		await tap(page.locator('.mobile-nav button', { hasText: 'Bibliothek' }));
		await page.locator('.docked-panel[data-panel="library"]').waitFor({ timeout: WAIT_MS });
		await until('the sheet closed by the navigation', async () => ({ ok: !(await sheetOpen()) }));
		await back();
		await page.locator('.docked-panel').waitFor({ state: 'detached', timeout: WAIT_MS });
		const leftSelected = page.waitForRequest((r) => r.url().endsWith('/ipc/app_move_to_background'), { timeout: WAIT_MS });
		await back();
		await leftSelected;
		await tap(page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }));
		await until('the sheet again, not in select mode', async () => ({ ok: (await sheetOpen()) && (await selectBar.count()) === 0 }));
		await back();
		await until('the playlist sheet closed', async () => ({ ok: !(await sheetOpen()) }));

		// A sheet is a modal dialog that holds the focus: Escape closes it as the back action does.
		await tap(page.locator('.mobile-nav button', { hasText: 'Mehr' }));
		const areas = page.getByRole('dialog', { name: 'Weitere Bereiche' });
		await areas.waitFor({ timeout: WAIT_MS });
		await page.keyboard.press('Escape');
		await areas.waitFor({ state: 'detached', timeout: WAIT_MS });

		// The compact player's playlist search, left with text when the layout turns standard
		// (where it has no field), is not what the next back action undoes unseen: with nothing
		// open the app goes to the background.
		await ipc(page, 'save_setting', { key: 'appearance.v8.mobile_layout', value: 'compact' });
		await page.waitForLoadState('networkidle');
		await page.reload({ waitUntil: 'load' });
		await page.locator('.mobile-player[data-layout="compact"]').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		await page.locator('.mobile-player').getByRole('searchbox', { name: 'Playlist durchsuchen' }).fill('ton');
		await tap(page.locator('.mobile-nav button', { hasText: 'Mehr' }));
		await tap(page.locator('.more-list button', { hasText: 'Einstellungen' }));
		const settings = page.locator('.docked-panel[data-panel="settings"]');
		await tap(settings.locator('.overview-row', { hasText: 'Erscheinungsbild' }));
		await tap(settings.getByRole('button', { name: 'Standard', exact: true }));
		await tap(page.locator('.mobile-nav button', { hasText: 'Player' }));
		await page.locator('.mobile-player[data-layout="standard"]').waitFor({ timeout: WAIT_MS });
		await settings.waitFor({ state: 'detached', timeout: WAIT_MS });
		const backgrounded = page.waitForRequest((r) => r.url().endsWith('/ipc/app_move_to_background'), { timeout: WAIT_MS });
		await back();
		await backgrounded;

		// Each view, reached by taps on the navigation: the main entries and those of its "Mehr" sheet.
		const VIEWS = [
			['library', 'Bibliothek'],
			['forYou', 'Für Dich'],
			['radio', 'Radio'],
			['queue', 'Mehr', 'Queue'],
			['lyrics', 'Mehr', 'Songtexte'],
			['statistics', 'Mehr', 'Statistik'],
			['database', 'Mehr', 'Datenbank'],
			['settings', 'Mehr', 'Einstellungen']
		];
		for (const [panel, entry, more] of VIEWS) {
			await tap(page.locator('.mobile-nav button', { hasText: entry }));
			if (more) await tap(page.locator('.more-list button', { hasText: more }));
			await page.locator(`.docked-panel[data-panel="${panel}"]`).waitFor({ timeout: WAIT_MS });
			await page.waitForLoadState('networkidle');
			await checkNavAtBottom(page, `portrait, the ${panel} panel`);
		}
		// A settings section longer than the panel scrolls inside it to its end, and the next
		// section opens at its top, not where the one before it was left.
		const settingsView = page.locator('.docked-panel[data-panel="settings"]');
		const sectionBody = settingsView.locator('.mobile-content');
		await tap(settingsView.locator('.overview-row', { hasText: 'Audio' }));
		const scrolled = await sectionBody.evaluate((el) => {
			const panel = el.closest('.docked-panel').getBoundingClientRect();
			el.scrollTop = el.scrollHeight;
			return { bottom: el.getBoundingClientRect().bottom, panel: panel.bottom, top: el.scrollTop, height: el.scrollHeight, view: el.clientHeight };
		});
		if (scrolled.bottom > scrolled.panel + 1 || scrolled.top === 0 || scrolled.top < scrolled.height - scrolled.view - 1) throw new Error(`the audio section does not scroll within the panel: ${JSON.stringify(scrolled)}`);
		await back();
		await tap(settingsView.locator('.overview-row', { hasText: 'Erscheinungsbild' }));
		await until('the appearance section from its top', async () =>
			sectionBody.evaluate((el) => ({ ok: el.scrollTop === 0 && el.scrollHeight > el.clientHeight, top: el.scrollTop, height: el.scrollHeight, view: el.clientHeight }))
		);
		await back();
		await settingsView.locator('.overview-row', { hasText: 'Audio' }).waitFor({ timeout: WAIT_MS });
		await tap(page.locator('.mobile-nav button', { hasText: 'Player' }));
		await page.locator('.docked-panel').waitFor({ state: 'detached', timeout: WAIT_MS });

		// ---------------------------------------------------------------- statistics
		await tap(page.locator('.mobile-nav button', { hasText: 'Mehr' }));
		await tap(page.locator('.more-list button', { hasText: 'Statistik' }));
		const stats = page.locator('.stats-mobile');
		await stats.waitFor({ timeout: WAIT_MS });
		const firstTop = stats.locator('.top-row').first();
		await until('the top tracks of the fixture', async () => {
			const text = ((await stats.locator('.top-row').allInnerTexts()) ?? []).map((t) => t.replace(/\s+/g, ' ').trim());
			return { ok: text.length === 2 && /^1 (Zweiter Ton|tone2\.wav) .*5×$/.test(text[0]) && /^2 (Erster Ton|tone1\.wav) .*2×$/.test(text[1]), text };
		});
		const skipped = (await stats.locator('.skipped').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
		if (skipped.length !== 1 || !/(Zweiter Ton|tone2\.wav).*1× übersprungen$/.test(skipped[0])) throw new Error(`the skipped list reads ${JSON.stringify(skipped)}`);
		const grid = await stats.locator('.hour-grid .heat-cell').evaluateAll((cells) => cells.map((c) => Number(c.getAttribute('data-level'))));
		if (grid.length !== 168 || grid.filter((l) => l > 0).length !== 7 || !grid.includes(3))
			throw new Error(`the hour grid holds ${grid.length} cells, levels ${JSON.stringify(grid.filter((l) => l > 0))}`);
		const bar = await stats.locator('.stack .seg').evaluateAll((segs) => segs.map((s) => [s.getAttribute('title'), Math.round((s.getBoundingClientRect().width / s.parentElement.getBoundingClientRect().width) * 100)]));
		const legend = (await stats.locator('.legend li').allInnerTexts()).map((t) => t.replace(/\s+/g, '').trim());
		// the German interface names the classes in German, as the desktop panel does
		if (JSON.stringify(bar) !== JSON.stringify([['Verlustfrei (>320 kbps)', 75], ['Niedrig (≤128 kbps)', 25]]) || legend.join(' | ') !== 'Verlustfrei(>320kbps)75% | Niedrig(≤128kbps)25%')
			throw new Error(`the quality bar is ${JSON.stringify(bar)} with the legend ${JSON.stringify(legend)}`);

		await checkSizes(page, 'statistics');

		// (The playlist's first tone is current: the tapped top track becomes current and plays.)
		await tap(firstTop);
		await until('the tapped top track playing', async () => {
			const s = await ipc(page, 'get_player_state');
			return { ok: s?.is_playing === true && s?.current_track?.path === tracks[1].path, s };
		});
		await page.screenshot({ path: join(ctx.outDir, 'browser-test-touch-statistics.png') });

		// The sheet of the header's "Mehr", closed by the back action; the next one closes the
		// panel; with nothing left open the app asks to go to the background.
		await tap(page.locator('.mobile-panel-header button[aria-label="Mehr"]'));
		const sheet = page.getByRole('dialog', { name: 'Statistik' });
		await sheet.waitFor({ timeout: WAIT_MS });
		await back();
		await sheet.waitFor({ state: 'detached', timeout: WAIT_MS });
		if (!(await stats.isVisible())) throw new Error('the back action closed the panel with its sheet');
		await back();
		await stats.waitFor({ state: 'detached', timeout: WAIT_MS });
		const toBackground = page.waitForRequest((r) => r.url().endsWith('/ipc/app_move_to_background'), { timeout: WAIT_MS });
		await back();
		await toBackground;

		// ---------------------------------------------------------------- library
		await tap(page.locator('.mobile-nav button', { hasText: 'Bibliothek' }));
		const library = page.locator('.library-mobile');
		await library.waitFor({ timeout: WAIT_MS });
		const summary = library.locator('.m-summary');
		// The top of a library with one folder names that folder; no breadcrumb row there.
		await until('the only library folder as the top line', async () => ({ ok: (await summary.textContent())?.trim() === music, text: await summary.textContent() }));
		if ((await library.locator('.m-crumbs').count()) !== 0) throw new Error('the breadcrumb row shows at the top');
		await checkSizes(page, 'library');
		await tap(library.locator('.m-folder .m-row', { hasText: 'Album' }));
		await tap(library.locator('.m-folder .m-row', { hasText: 'Disc' }));
		await library.locator('.row', { hasText: 'deep' }).waitFor({ timeout: WAIT_MS });
		const crumbs = async () => (await library.locator('.m-crumbs .crumb').allInnerTexts()).map((t) => t.trim());
		if ((await crumbs()).join('/') !== 'Bibliothek/Album/Disc') throw new Error(`the crumbs read ${await crumbs()}`);
		const search = library.getByRole('searchbox', { name: 'Suchen' });
		await search.fill('deep');
		// The back action: the search first, then one level per press, then the panel.
		await back();
		await until('the search cleared by the back action', async () => ({ ok: (await search.inputValue()) === '' && (await crumbs()).length === 3 }));
		await back();
		await until('one level up', async () => ({ ok: (await crumbs()).join('/') === 'Bibliothek/Album', crumbs: await crumbs() }));
		await back();
		await until('back at the top', async () => ({ ok: (await library.locator('.m-crumbs').count()) === 0 }));
		await back();
		await library.waitFor({ state: 'detached', timeout: WAIT_MS });

		// Select mode from the header; a tapped row is selected; "Mehr" queues the selection.
		await tap(page.locator('.mobile-nav button', { hasText: 'Bibliothek' }));
		await library.waitFor({ timeout: WAIT_MS });
		await tap(library.getByRole('tab', { name: 'Titel' }));
		await library.locator('.row').first().waitFor({ timeout: WAIT_MS });
		await tap(library.locator('.mobile-panel-header button', { hasText: 'Auswählen' }));
		await library.locator('.mobile-panel-header button', { hasText: 'Fertig' }).waitFor({ timeout: WAIT_MS });
		await back();
		await library.locator('.mobile-panel-header button', { hasText: 'Auswählen' }).waitFor({ timeout: WAIT_MS });
		if (!(await library.isVisible())) throw new Error('leaving select mode closed the library');
		await tap(library.locator('.mobile-panel-header button', { hasText: 'Auswählen' }));
		await tap(library.locator('.row', { hasText: 'deep' }));
		const selBar = library.getByRole('toolbar', { name: 'Auswahl' });
		await selBar.getByText(/^1 ausgewählt/).waitFor({ timeout: WAIT_MS });
		await checkNavAtBottom(page, 'portrait, the library in select mode', { reachable: ['.library-mobile .m-select-bar button'] });
		await tap(selBar.getByRole('button', { name: 'Mehr', exact: true }));
		const more = page.getByRole('dialog', { name: 'Mehr' });
		await more.getByText('1 ausgewählt').waitFor({ timeout: WAIT_MS });
		await tap(more.getByRole('button', { name: 'Zur Queue' }));
		await more.waitFor({ state: 'detached', timeout: WAIT_MS });
		await checkNavAtBottom(page, 'portrait, the library with a notice', { expectFixed: '.toast-list .toast' });
		// A tap on the notice's text reaches the view under it; its close button stays its own.
		const underNotice = await page.evaluate(() => {
			const at = (el) => {
				const r = el.getBoundingClientRect();
				return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
			};
			const close = document.querySelector('.toast-close');
			return { text: !document.querySelector('.toast-list').contains(at(document.querySelector('.toast-message'))), close: at(close) === close };
		});
		if (!underNotice.text || !underNotice.close) throw new Error(`under the notice: ${JSON.stringify(underNotice)}`);
		await selBar.waitFor({ state: 'detached', timeout: WAIT_MS });
		await library.locator('.mobile-panel-header button', { hasText: 'Auswählen' }).waitFor({ timeout: WAIT_MS });
		await until('the selection in the queue', async () => {
			const queue = JSON.parse((await page.evaluate(() => localStorage.getItem('mavelin_queue'))) ?? '[]');
			const paths = (Array.isArray(queue) ? queue : (queue.tracks ?? [])).map((t) => t.path);
			return { ok: paths.length === 1 && paths[0].endsWith('deep.wav'), paths };
		});
		await page.screenshot({ path: join(ctx.outDir, 'browser-test-touch-library.png') });
		await back();
		await library.waitFor({ state: 'detached', timeout: WAIT_MS });

		// ---------------------------------------------------------------- for you
		await tap(page.locator('.mobile-nav button', { hasText: 'Für Dich' }));
		const forYou = page.locator('.for-you-mobile');
		await forYou.waitFor({ timeout: WAIT_MS });
		const tab = (name) => forYou.getByRole('tab', { name, exact: true });

		await tap(tab('Analyse'));
		const weights = forYou.locator('.weight');
		await until('the scoring weights', async () => {
			const rows = (await weights.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
			// the German interface writes a decimal comma
			return { ok: rows.length === 8 && rows[0].startsWith('Klang-Ähnlichkeit') && /1,8/.test(rows[0]) && /Sterne-Bewertung.*2,5/.test(rows[2]), rows };
		});
		const ratingBar = await forYou.locator('.weight[data-key="rating"] .fill').evaluate((f) => Math.round((f.getBoundingClientRect().width / f.parentElement.getBoundingClientRect().width) * 100));
		if (ratingBar !== 100) throw new Error(`the largest weight's bar is ${ratingBar} % wide`);
		await tap(forYou.getByRole('button', { name: 'Standard', exact: true }));
		await forYou.locator('.message', { hasText: 'Gewichte zurückgesetzt.' }).waitFor({ timeout: WAIT_MS });
		await tap(forYou.getByRole('button', { name: 'Aus Hörverlauf lernen' }));
		await until('the training answer in the message line', async () => {
			const m = (await forYou.locator('.message').textContent()) ?? '';
			return { ok: /^Training (fertig: \d+ Samples, Genauigkeit \d+ %\.|fehlgeschlagen: .+)$/.test(m.trim()), m };
		});

		await tap(tab('Profil'));
		await until('the decade of the most plays', async () => ({ ok: (await forYou.locator('.card', { hasText: 'Jahrzehnt' }).textContent())?.includes('1990er'), text: await forYou.locator('.figures').textContent() }));

		await tap(tab('Ähnlich'));
		await until('the similar page naming the playing track', async () => ({ ok: /Ähnlich zu\s*(Zweiter Ton|tone2)/.test((await forYou.locator('.seed').textContent()) ?? '') }));
		await forYou.getByText(/Keine ähnlichen Titel gefunden|Klanglich ähnlich/).first().waitFor({ timeout: WAIT_MS });
		await page.screenshot({ path: join(ctx.outDir, 'browser-test-touch-for-you.png') });
		// The predictor's row for the playing tone: marked current, its sheet queues it and hides it.
		await tap(tab('Empfehlungen'));
		const row = forYou.locator('.rec-row', { hasText: /Zweiter Ton|tone2/ });
		await until('the recommendation of the playing tone', async () => ({ ok: (await row.count()) === 1, page: await forYou.locator('.body').innerText() }));
		if (!(await row.evaluate((r) => r.classList.contains('current')))) throw new Error('the playing track\'s recommendation is not marked');
		await checkSizes(page, 'forYou');
		if (!/\d+% \S/.test(await row.locator('.why').innerText())) throw new Error(`the reason line reads ${await row.locator('.why').innerText()}`);
		const filter = forYou.getByRole('searchbox', { name: 'Filtern nach Titel oder Grund' });
		await filter.fill('kein-solcher-titel');
		await forYou.getByText('Keine Treffer.').waitFor({ timeout: WAIT_MS });
		await filter.fill('');
		await tap(row.getByRole('button', { name: 'Mehr' }));
		const recSheet = page.getByRole('dialog', { name: /Testkünstler – (Zweiter Ton|tone2)/ });
		await recSheet.getByText(/^\d+ Wiedergaben$/).waitFor({ timeout: WAIT_MS });
		await tap(recSheet.getByRole('button', { name: 'Zur Queue' }));
		await recSheet.waitFor({ state: 'detached', timeout: WAIT_MS });
		await until('the recommendation queued', async () => {
			const queue = JSON.parse((await page.evaluate(() => localStorage.getItem('mavelin_queue'))) ?? '[]');
			return { ok: queue.length === 2 && queue[1].path === tracks[1].path, queue: queue.map((t) => t.path) };
		});
		await tap(row.getByRole('button', { name: 'Mehr' }));
		const ignored = page.waitForRequest((r) => r.url().endsWith('/ipc/ignore_track'), { timeout: WAIT_MS });
		await tap(recSheet.getByRole('button', { name: 'Diese Empfehlung ausblenden' }));
		await ignored;
		await row.waitFor({ state: 'detached', timeout: WAIT_MS });

		// ---------------------------------------------------------------- landscape
		// On its side: the player in a column of 46 % and the full height, scrolling on its own
		// to the play button; the docked panel, then the playlist, beside it above the navigation.
		await page.setViewportSize({ width: 860, height: 412 });
		await until('the player column of the landscape grid', async () => {
			const b = await page.locator('.player-area').boundingBox();
			return { ok: b && b.x === 0 && b.y === 0 && Math.abs(b.width - 0.46 * 860) <= 1 && Math.abs(b.height - 412) <= 1, b };
		});
		await checkNavAtBottom(page, 'landscape, the for-you panel');
		const play = page.locator('.mobile-player button.play');
		await play.scrollIntoViewIfNeeded();
		const playTakesTap = await play.evaluate((el) => {
			const r = el.getBoundingClientRect();
			return r.bottom <= innerHeight && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
		});
		if (!playTakesTap) throw new Error('landscape: the play button takes no tap');
		await tap(page.locator('.mobile-nav button', { hasText: 'Player' }));
		await page.locator('.docked-panel').waitFor({ state: 'detached', timeout: WAIT_MS });
		await checkNavAtBottom(page, 'landscape, the player and the playlist', { reachable: ['.playlist-area .row'] });
		await page.setViewportSize({ width: 412, height: 860 });

		await touch.detach();
		console.log('browser test: touch panels — top track tapped plays, hour grid, skips and quality bar, weights reset and trained, decade, recommendation row and sheet, library folders and select mode, back undoes the newest step, then backgrounds; the navigation on the bottom edge in every view, in portrait and landscape');
	} finally {
		expectRefusal(refusedHere, false);
		await phone.close().catch(() => {});
		await stopProgram(child);
		rmSync(dataDir, { recursive: true, force: true });
	}
}
