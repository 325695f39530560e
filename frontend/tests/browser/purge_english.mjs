// Two browser steps against the running program: deleting a track's statistics from the
// playlist's row menu (question, purge, the row gone, the statistics row gone), and the
// recommendation cards' reasons in the English view.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { WAIT_MS } from './deadline.mjs';

// The reasons the predictor writes; none of them may stay German in the English view.
const GERMAN_REASONS = [
	'Passt zur aktuellen Uhrzeit',
	'Typisch für diesen Wochentag',
	'Oft nach dem vorherigen Song gespielt',
	'Du hörst diesen Song meist zu Ende',
	'Einer deiner Favoriten',
	'Klingt wie Songs, die du liebst',
	'Du drehst diesen Song oft lauter',
	'Passt zu deinen Gewohnheiten'
];

const statsRows = (dataDir, path) =>
	Number(spawnSync('sqlite3', ['-readonly', join(dataDir, 'db', 'stats.db'), `SELECT count(*) FROM track_stats WHERE path = '${path.replaceAll("'", "''")}'`], { encoding: 'utf8' }).stdout);

async function checkPlaylistPurge({ browser, url, dataDir, watchPage, until, ipc, holdPageSaves, errors }) {
	const dir = join(dataDir, 'purge-music');
	mkdirSync(dir, { recursive: true });
	const gone = join(dir, 'weg.wav');
	const kept = join(dir, 'bleibt.wav');
	// Tones of their own lengths and levels: the program knows a file by its audio, and two
	// equal files (or one equal to another step's) would be one track to it.
	writeFileSync(gone, toneWav(9, 1, 2345));
	writeFileSync(kept, toneWav(11, 1, 3456));
	const tracks = [gone, kept].map((path) => ({ path, title: path === gone ? 'Weg damit' : 'Bleibt da', artist: 'Löschprobe', album: null, duration: path === gone ? 9 : 11 }));
	// The playlist is written by a page that then closes without its unload save (which would
	// write its own list back), its own saves held back throughout; a second page loads it.
	const setup = await browser.newPage();
	await watchPage(setup, errors);
	await holdPageSaves(setup);
	await setup.goto(url, { waitUntil: 'load' });
	await setup.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await setup.waitForLoadState('networkidle');
	for (const t of tracks) await ipc(setup, 'record_play_start_full', { ...t });
	await ipc(setup, 'set_track_rating', { path: gone, rating: 4 });
	await ipc(setup, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks, currentIndex: -1, shuffle: false, repeat: 'none' }) });
	await setup.close({ runBeforeUnload: false });
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	try {
		await watchPage(page, errors);
		await page.goto(url, { waitUntil: 'load' });
		const view = page.locator('.playlist-view');
		await view.waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		if (statsRows(dataDir, gone) !== 1) throw new Error('the track to delete has no statistics row');

		await view.locator('.row', { hasText: 'Weg damit' }).click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'Endgültig löschen' }).click();
		const question = page.getByRole('alertdialog');
		await question.waitFor({ timeout: WAIT_MS });
		const text = ((await question.textContent()) ?? '').replace(/\s+/g, ' ');
		for (const part of ['Endgültig löschen', '„weg.wav" endgültig löschen?', 'Die Datei selbst bleibt auf der Festplatte liegen.'])
			if (!text.includes(part)) throw new Error(`the question lacks "${part}": ${text}`);
		await question.getByRole('button', { name: 'Löschen' }).click();
		await until('the row and its statistics gone, the other kept', async () => {
			const rows = await view.locator('.row').allTextContents();
			return { ok: statsRows(dataDir, gone) === 0 && statsRows(dataDir, kept) === 1 && !rows.some((r) => r.includes('Weg damit')) && rows.some((r) => r.includes('Bleibt da')), rows };
		});
		const toast = page.locator('.toast-message', { hasText: /Statistik-Eintr(?:ag|äge) entfernt\./ });
		await toast.first().waitFor({ timeout: WAIT_MS });
		if (!((await toast.first().textContent()) ?? '').startsWith('„weg.wav" gelöscht — ')) throw new Error(`the toast reads: ${await toast.first().textContent()}`);
		await until('the saved playlist without the deleted track', async () => {
			const stored = JSON.parse((await ipc(page, 'load_playlist_state')) ?? '{}').tracks?.map((t) => t.path) ?? [];
			return { ok: !stored.includes(gone) && stored.includes(kept), stored };
		});
		if (!existsSync(gone)) throw new Error('the purge deleted the audio file');
		await page.waitForLoadState('networkidle');
	} finally {
		await page.close();
	}
	console.log('browser test: "Endgültig löschen" in the playlist menu asks, removes the row and the statistics, keeps the file');
}

async function checkEnglishReasons({ browser, url, watchPage, until, ipc, errors }) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	try {
		await ipc(page, 'save_setting', { key: 'appearance.v8.language', value: 'en' });
		await page.reload({ waitUntil: 'load' });
		await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		const wanted = (await ipc(page, 'get_recommendations', { mode: 'for_you', limit: 15 })).map((r) => r.reason);
		if (wanted.length === 0) throw new Error('no recommendations to show');
		await page.locator('.tab-bar').getByRole('button', { name: 'For you' }).click();
		const reasons = page.locator('.for-you-panel .rec-card .reason');
		const shown = (await until('the cards in English', async () => ({ ok: (await reasons.count()) > 0, texts: await reasons.allTextContents() }))).texts;
		const german = shown.filter((t) => GERMAN_REASONS.includes(t.trim()) || t.trim() === '');
		if (german.length) throw new Error(`reasons not in English: ${JSON.stringify(german)} (the program sent ${JSON.stringify(wanted)})`);
		console.log(`browser test: the English view shows the recommendation reasons ${JSON.stringify([...new Set(shown)])}`);
	} finally {
		await ipc(page, 'save_setting', { key: 'appearance.v8.language', value: 'de' }).catch(() => {});
		await page.evaluate(() => localStorage.setItem('v8_language', 'de')).catch(() => {});
		await page.close();
	}
}

/** Both steps; throws on a fault or on an error the pages reported. */
export async function checkPurgeAndEnglish(ctx) {
	await checkPlaylistPurge(ctx);
	await checkEnglishReasons(ctx);
	if (ctx.errors.length) throw new Error(`errors in the delete and English steps:\n  ${ctx.errors.join('\n  ')}`);
}
