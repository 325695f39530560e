// Browser step of a large library read anew: a program on a fresh data folder whose
// library.db holds 3,000 tracks of 1,000 artists (no audio files: the step only browses),
// and a folder of one tone that is scanned to end a scan. After the scan the titles list
// scrolled far down keeps its place, and the artist picked stays picked while an artist
// added above it moves it down the list; the phone's artist list grown far down keeps its place.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ipc } from '../../bench/program.mjs';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { sqlText as q } from './stats_fixture.mjs';
import { WAIT_MS } from './deadline.mjs';

const ARTISTS = 1000;
const PER_ARTIST = 3;

function sqlite(dataDir, sql) {
	const r = spawnSync('sqlite3', [join(dataDir, 'db', 'library.db')], { input: `PRAGMA busy_timeout = 20000;\n${sql}`, encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`sqlite3 could not fill the library: ${r.stderr}`);
}

const trackRow = (artist, n) =>
	`(${q(`/music/Viele/${artist}/${n} Stück.mp3`)}, ${q(`${artist} Stück ${n}`)}, ${q(artist)}, ${q(`${artist} Album`)}, ${n}, 180, 1000000, '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00')`;
const insert = (rows) => `INSERT INTO library_tracks (path, title, artist, album, track_number, duration, file_size, date_added, date_modified) VALUES ${rows.join(',\n')};`;

/**
 * @param {object} o
 * @param {import('playwright-core').Browser} o.browser
 * @param {(dataDir: string) => { child: any, address: Promise<string> }} o.startProgram
 * @param {(child: any) => Promise<void>} o.stopProgram
 * @param {(page: any, errors: string[]) => Promise<void>} o.watchPage
 * @param {(what: string, probe: () => Promise<{ ok: boolean }>) => Promise<any>} o.until
 * @param {string} o.userAgent a phone's user agent
 * @param {string[]} o.errors
 */
export async function checkLibraryReload({ browser, startProgram, stopProgram, watchPage, until, userAgent, errors }) {
	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-library-reload-'));
	const { child, address } = startProgram(dataDir);
	try {
		const url = await address;
		const setup = await browser.newPage();
		await setup.goto(url, { waitUntil: 'load' });
		await setup.locator('.app-frame').waitFor({ timeout: WAIT_MS });
		await ipc(setup, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		await setup.waitForLoadState('networkidle');
		await setup.close();
		const rows = [];
		for (let a = 0; a < ARTISTS; a++) for (let n = 1; n <= PER_ARTIST; n++) rows.push(trackRow(`Künstler ${String(a).padStart(4, '0')}`, n));
		sqlite(dataDir, `INSERT OR IGNORE INTO library_folders (path, last_scanned) VALUES ('/music', '2026-01-01T10:00:00+00:00');\n${insert(rows)}`);
		const added = join(dataDir, 'added');
		mkdirSync(added, { recursive: true });
		writeFileSync(join(added, 'Neuzugang.wav'), toneWav(2));

		const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
		await watchPage(page, errors);
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		await page.keyboard.press('Control+KeyB');
		const panel = page.locator('.library-panel');
		/** A scan ended as the library panel hears of it from elsewhere. */
		let scans = 0;
		const scan = async (from = page) => {
			scans++;
			await ipc(from, 'library_add_folder_with_progress', { path: added });
		};

		// The titles list, paged and scrolled far down.
		await panel.getByRole('tab', { name: 'Titel' }).click();
		const summary = () => panel.locator('.summary span').first().textContent().then((t) => (t ?? '').trim(), () => '');
		await until('the whole library', async () => ({ ok: /^3\.?000 Titel$/.test(await summary()), summary: await summary() }));
		const list = panel.locator('.body .scroll').first();
		for (let i = 0; i < 2; i++) await panel.locator('button.more').click();
		await list.evaluate((el) => (el.scrollTop = 40 * 1500));
		/** The title of the row at the list's top edge. */
		const topRow = () =>
			list.evaluate((el) => {
				const r = el.getBoundingClientRect();
				return document.elementFromPoint(r.left + 60, r.top + 5)?.closest('[role="row"]')?.querySelector('.line1')?.textContent?.trim() ?? '(no row)';
			});
		const before = (await until('a row far down at the top edge', async () => {
			const top = await topRow();
			return { ok: /^Künstler 0[3-9]\d\d /.test(top), top };
		})).top;
		await scan();
		await until('the scanned track counted', async () => ({ ok: /^3\.?001 Titel$/.test(await summary()), summary: await summary() }));
		await until('the same row at the top edge after the scan', async () => {
			const top = await topRow();
			return { ok: top === before, top, before, scrollTop: await list.evaluate((el) => el.scrollTop) };
		});

		// An artist picked, then one added above it: the detail stays on the artist picked.
		await panel.getByRole('tab', { name: 'Künstler' }).click();
		await panel.locator('.left input[type="search"]').fill('Künstler 055');
		const picked = panel.locator('.left .entry', { hasText: 'Künstler 0555' });
		await picked.click();
		const heading = () => panel.locator('.right h3').textContent().then((t) => (t ?? '').trim(), () => '');
		await until('the picked artist in the detail', async () => ({ ok: (await heading()) === 'Künstler 0555', heading: await heading() }));
		sqlite(dataDir, insert([trackRow('Künstler 0551 neu', 1), trackRow('Künstler 0552 neu', 1)]));
		await scan();
		await until('the added artists listed', async () => ({ ok: (await panel.locator('.left .entry', { hasText: 'Künstler 0551 neu' }).count()) === 1 }));
		await until('the picked artist still picked', async () => ({
			ok: (await heading()) === 'Künstler 0555' && (await panel.locator('.left .entry.active').textContent())?.includes('Künstler 0555'),
			heading: await heading(),
			active: await panel.locator('.left .entry.active').textContent().catch(() => ''),
			scans
		}));
		await page.close();

		// The phone's artist list grown far down by scrolling keeps its place through a scan.
		const phone = await browser.newContext({ userAgent, viewport: { width: 412, height: 860 }, isMobile: true, hasTouch: true });
		try {
			const mobile = await phone.newPage();
			await watchPage(mobile, errors);
			await mobile.goto(url, { waitUntil: 'load' });
			await mobile.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
			await mobile.locator('.mobile-nav button', { hasText: 'Bibliothek' }).click();
			const library = mobile.locator('.library-mobile');
			await library.getByRole('tab', { name: 'Künstler' }).click();
			const entries = library.locator('.m-entry');
			await until('the first artists drawn', async () => ({ ok: (await entries.count()) > 0 }));
			/** Scrolls the list's scroller to its end; the list grows as its end comes near. */
			const scrollDown = () =>
				entries.first().evaluate((el) => {
					for (let p = el.parentElement; p; p = p.parentElement)
						if (['auto', 'scroll'].includes(getComputedStyle(p).overflowY) && p.scrollHeight > p.clientHeight) return void (p.scrollTop = p.scrollHeight);
				});
			await until('the artist list grown past 600', async () => {
				await scrollDown();
				return { ok: (await entries.count()) >= 600, count: await entries.count() };
			});
			const topEntry = () =>
				mobile.evaluate(() => document.elementFromPoint(200, 430)?.closest('.m-entry')?.querySelector('.mpn-title')?.textContent?.trim() ?? '(no entry)');
			const was = await topEntry();
			const summary = () => library.locator('.m-summary').first().textContent().then((t) => (t ?? '').trim(), () => '');
			const artistsBefore = await summary();
			sqlite(dataDir, insert([trackRow('Künstler 0998 neu', 1)]));
			await scan(mobile);
			await until('the added artist counted', async () => ({ ok: (await summary()) !== artistsBefore, summary: await summary() }));
			await until('the same artist in the middle of the phone list', async () => ({ ok: (await topEntry()) === was, now: await topEntry(), was, count: await entries.count() }));

			// That artist's detail opens at its heading, not at the list's offset, and back at the
			// list the artist is where it was.
			await mobile.mouse.click(200, 430);
			const detailBack = library.locator('.m-detail .back');
			await until('the detail shown from its top', async () => {
				const at = await detailBack.evaluate((b) => {
					const r = b.getBoundingClientRect();
					return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b || b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
				}).catch(() => false);
				return { ok: at && (await library.locator('.m-detail-titles b').textContent())?.trim() === was };
			});
			await detailBack.click();
			await until('the artist back in the middle of the list', async () => ({ ok: (await topEntry()) === was, now: await topEntry(), was }));
		} finally {
			await phone.close();
		}
	} finally {
		await stopProgram(child);
		rmSync(dataDir, { recursive: true, force: true });
	}
}
