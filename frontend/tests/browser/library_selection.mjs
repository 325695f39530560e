// Browser step of the library's selection on a library of its own: a program on a fresh data
// folder whose library.db is filled with rows (no audio files: the step only browses and
// selects). On the desktop, another artist's detail shows none of the former artist's tracks
// while its own are on their way, and a format filter chosen for this device's library does
// not hide a paired device's library (answered by the page's own stand-in), whose album filed
// under a long line of performers keeps its header inside the pane and its name in the list; a folder scan
// started in the panel shows in the panel opened again while it runs, and fills that one;
// a long folder or artist list scrolled down shows its first rows again after a visit to
// another view, and the folder list stands where it was left after a visit to one of its folders.
// On the phone, "Umkehren" in the artists list turns round
// the tracks of every listed artist, as "Alle" takes them.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ipc } from '../../bench/program.mjs';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { sqlText as q } from './stats_fixture.mjs';
import { WAIT_MS } from './deadline.mjs';

// artist, album, title, extension
const TRACKS = [
	['Nordlicht', 'Polarnacht', 'Eisblau', 'mp3'],
	['Nordlicht', 'Polarnacht', 'Schneesturm', 'mp3'],
	['Nordlicht', 'Mitternachtssonne', 'Sommerfeld', 'flac'],
	['Wüstenwind', 'Oase', 'Fata Morgana', 'mp3'],
	['Ölgemälde', 'Leinwand', 'Firnis', 'flac']
];

function fillLibrary(dataDir) {
	const rows = TRACKS.map(([artist, album, title, ext], i) =>
		`(${q(`/music/${artist}/${album}/${String(i + 1).padStart(2, '0')} ${title}.${ext}`)}, ${q(title)}, ${q(artist)}, ${q(album)}, 'Ambient', ${i + 1}, 1, ${180 + i}, 1000000, '2026-01-0${i + 1}T10:00:00+00:00', '2026-01-01T10:00:00+00:00')`
	);
	const sql = `PRAGMA busy_timeout = 20000;
BEGIN;
INSERT OR IGNORE INTO library_folders (path, last_scanned) VALUES ('/music', '2026-01-01T10:00:00+00:00');
INSERT INTO library_tracks (path, title, artist, album, genre, track_number, disc_number, duration, file_size, date_added, date_modified) VALUES
${rows.join(',\n')};
COMMIT;`;
	const r = spawnSync('sqlite3', [join(dataDir, 'db', 'library.db')], { input: sql, encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`sqlite3 could not fill the library: ${r.stderr}`);
}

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
export async function checkLibrarySelection({ browser, startProgram, stopProgram, watchPage, until, userAgent, errors }) {
	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-library-selection-'));
	const { child, address } = startProgram(dataDir);
	try {
		const url = await address;
		/** A phone's page of the library, at its artists list. */
		const phoneArtists = async (context) => {
			const page = await context.newPage();
			await watchPage(page, errors);
			await page.goto(url, { waitUntil: 'load' });
			await page.locator('.mobile-player').waitFor({ timeout: WAIT_MS });
			await page.locator('.mobile-nav button', { hasText: 'Bibliothek' }).click();
			const library = page.locator('.library-mobile');
			await library.getByRole('tab', { name: 'Künstler' }).click();
			return library;
		};
		const setup = await browser.newPage();
		await setup.goto(url, { waitUntil: 'load' });
		await setup.locator('.app-frame').waitFor({ timeout: WAIT_MS });
		await ipc(setup, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		await setup.waitForLoadState('networkidle');
		fillLibrary(dataDir);
		await setup.close();

		const phone = await browser.newContext({ userAgent, viewport: { width: 412, height: 860 }, isMobile: true, hasTouch: true });
		try {
			const library = await phoneArtists(phone);
			await until('three artists', async () => ({ ok: (await library.locator('.m-entry').count()) === 3 }));
			await library.locator('.mobile-panel-header button', { hasText: 'Auswählen' }).click();
			const count = async () => ((await library.locator('.m-select-bar .m-count').textContent().catch(() => '')) ?? '').trim();
			// The first artist's three tracks ticked, then by "Umkehren" the other two artists' instead.
			await library.getByRole('checkbox', { name: 'Alle Titel von Nordlicht auswählen' }).click();
			await until('the artist ticked', async () => ({ ok: (await count()).startsWith('3 ausgewählt'), count: await count() }));
			await library.getByRole('toolbar', { name: 'Auswahl' }).getByRole('button', { name: 'Umkehren' }).click();
			await until("the other artists' tracks selected instead", async () => ({ ok: (await count()).startsWith('2 ausgewählt'), count: await count() }));
			const states = await library.getByRole('checkbox').evaluateAll((boxes) => boxes.map((b) => `${b.getAttribute('aria-label')}: ${b.getAttribute('aria-checked')}`));
			const want = ['Alle Titel von Nordlicht auswählen: false', 'Alle Titel von Ölgemälde auswählen: true', 'Alle Titel von Wüstenwind auswählen: true'];
			if (JSON.stringify(states) !== JSON.stringify(want)) throw new Error(`after "Umkehren" the artists read ${JSON.stringify(states)}`);
		} finally {
			await phone.close();
		}
		const desk = await browser.newPage({ viewport: { width: 1000, height: 900 } });
		try {
			await watchPage(desk, errors);
			// The second artist's tracks are held back until the step has looked at the detail.
			let release = () => {};
			const held = new Promise((r) => (release = r));
			await desk.route('**/ipc/library_get_tracks_by_artist', async (route) => {
				if (route.request().postDataJSON()?.artist === 'Wüstenwind') await held;
				await route.continue();
			});
			// A paired device as the page sees it, answered here: two MP3s in one folder.
			const device = [
				['/Musik/Nebel/01 Grau.mp3', 'Grau'],
				['/Musik/Nebel/02 Dunst.mp3', 'Dunst']
			].map(([path, title]) => ({ path: `peer://k1/${encodeURIComponent(path)}`, title, artist: 'Nebel', album: 'Dunst', duration: 100, rating: 0, file_size: 1, date_added: '', date_modified: '' }));
			// Its one album filed under a long line of performers, as classical sets are.
			const performers = 'Nebel, Dunst und das Kammerorchester der langen Namen unter der Leitung von Irgendwem mit Chor, Solisten und Gästen aus aller Welt';
			const answers = {
				devices_overview: { peers: [{ device_id: 'k1', name: 'Küche', reachable_role: 'full' }] },
				peer_library_artists: [],
				peer_library_albums: [{ name: 'Dunst', artist: performers, year: 2024, track_count: 2 }],
				peer_library_tracks: device
			};
			for (const [cmd, answer] of Object.entries(answers))
				await desk.route(`**/ipc/${cmd}`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
			// The folder the add-folder button scans, its scan held back until the step lets it go.
			const added = join(dataDir, 'added');
			mkdirSync(added, { recursive: true });
			writeFileSync(join(added, 'Neuzugang.wav'), toneWav(2));
			await desk.addInitScript((dir) => localStorage.setItem('mavelin_picker_dir_music', dir), added);
			let scanned = () => {};
			const scanHeld = new Promise((r) => (scanned = r));
			await desk.route('**/ipc/library_add_folder_with_progress', async (route) => {
				await scanHeld;
				await route.continue();
			});
			await desk.goto(url, { waitUntil: 'load' });
			await desk.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
			await desk.waitForLoadState('networkidle');
			await desk.keyboard.press('Control+KeyB');
			const panel = desk.locator('.library-panel');
			await panel.getByRole('tab', { name: 'Künstler' }).click();
			const detail = panel.locator('.right');
			const rows = async () => (await detail.locator('[role="row"] .line1').allTextContents()).map((t) => t.trim());
			await until("the first artist's detail", async () => ({ ok: (await rows()).length === 3, rows: await rows() }));
			// An artist beginning with an umlaut among its letter, not after every other.
			const names = async () => (await panel.locator('.left .entry .ename').allTextContents()).map((t) => t.trim());
			if (JSON.stringify(await names()) !== '["Nordlicht","Ölgemälde","Wüstenwind"]') throw new Error(`the artists are listed as ${JSON.stringify(await names())}`);
			await panel.locator('.entry', { hasText: 'Wüstenwind' }).click();
			await detail.locator('h3', { hasText: 'Wüstenwind' }).waitFor({ timeout: WAIT_MS });
			const meanwhile = await rows();
			if (meanwhile.length !== 0) throw new Error(`the detail of Wüstenwind shows ${JSON.stringify(meanwhile)} while its tracks are on their way`);
			release();
			await until("the second artist's own track", async () => ({ ok: JSON.stringify(await rows()) === '["Fata Morgana"]', rows: await rows() }));

			// The artist picked in a search stays picked when the search is cleared: by its place
			// alone, the whole list's artist at that place took over the detail.
			await panel.getByRole('searchbox', { name: 'Suchen' }).fill('n');
			await until('the search for "n"', async () => ({ ok: JSON.stringify(await names()) === '["Nordlicht","Wüstenwind"]', names: await names() }));
			await panel.locator('.entry', { hasText: 'Wüstenwind' }).click();
			await detail.locator('h3', { hasText: 'Wüstenwind' }).waitFor({ timeout: WAIT_MS });
			await panel.getByRole('button', { name: 'Suche leeren' }).click();
			await until('the whole list, the artist still picked', async () => {
				const picked = ((await panel.locator('.left .entry.active .ename').textContent().catch(() => '')) ?? '').trim();
				const title = ((await detail.locator('h3').textContent().catch(() => '')) ?? '').trim();
				return { ok: (await names()).length === 3 && picked === 'Wüstenwind' && title === 'Wüstenwind', picked, title };
			});

			// A genre search that finds nothing says so, and does not take the tagged library for one without genres.
			await panel.getByRole('tab', { name: 'Genres' }).click();
			await panel.locator('.entry', { hasText: 'Ambient' }).waitFor({ timeout: WAIT_MS });
			await panel.getByRole('searchbox', { name: 'Suchen' }).fill('zzz');
			await until('the genre search without hits', async () => {
				const text = (await panel.locator('.panes').textContent()) ?? '';
				return { ok: text.includes('Keine Einträge für diese Ansicht/Suche.') && !text.includes('Keine Genres erkannt'), text };
			});

			// Only this device's FLAC files, then the paired device, which has none.
			await panel.getByRole('tab', { name: 'Ordner' }).click();
			await panel.getByRole('button', { name: 'Sortieren und filtern' }).click();
			await panel.locator('.options .chip', { hasText: 'FLAC 2' }).click();
			await until('the FLAC filter', async () => ({ ok: /^2 Titel/.test((await panel.locator('.summary span').textContent()) ?? ''), text: await panel.locator('.summary span').textContent() }));
			await panel.getByRole('combobox', { name: 'Quelle' }).selectOption({ label: 'Küche' });
			const shown = async () => (await panel.locator('.track-list [role="row"] .line1').allTextContents()).map((t) => t.trim());
			await until("the paired device's tracks", async () => ({ ok: JSON.stringify(await shown()) === '["Grau","Dunst"]', shown: await shown(), body: await panel.locator('.body').textContent() }));
			// The album's header wraps the performers inside its pane, its count and length in sight.
			await panel.getByRole('tab', { name: 'Alben' }).click();
			await detail.locator('h3', { hasText: 'Dunst' }).waitFor({ timeout: WAIT_MS });
			await until("the album's header inside its pane", async () => {
				const at = await detail.evaluate((el) => {
					const sub = el.querySelector('.titles .meta');
					return { pane: Math.round(el.getBoundingClientRect().right), sub: Math.round(sub?.getBoundingClientRect().right ?? Infinity), text: sub?.textContent ?? '' };
				});
				return { ok: at.sub <= at.pane && at.text.includes('2024 · 2 Titel'), ...at };
			});
			// Its entry in the list keeps the album's name in sight beside the performers.
			const entry = await panel.locator('.left .entry', { hasText: 'Dunst' }).evaluate((el) => {
				const name = el.querySelector('.ename');
				const meta = el.querySelector('.meta');
				return { shown: name.clientWidth, needs: name.scrollWidth, meta: Math.round(meta.getBoundingClientRect().right), row: Math.round(el.getBoundingClientRect().right) };
			});
			if (entry.shown < entry.needs || entry.meta > entry.row) throw new Error(`the album's entry beside its performers reads ${JSON.stringify(entry)}`);

			// A folder added, the panel closed and opened again while the scan runs.
			await panel.getByRole('combobox', { name: 'Quelle' }).selectOption({ label: 'Dieses Gerät' });
			await panel.getByRole('tab', { name: 'Titel' }).click();
			await until("this device's tracks again", async () => ({ ok: (await shown()).length === TRACKS.length, shown: await shown() }));
			await panel.getByRole('button', { name: 'Ordner hinzufügen' }).click();
			await desk.getByRole('button', { name: 'Diesen Ordner wählen' }).click();
			await panel.getByRole('button', { name: 'Scanne…' }).waitFor({ timeout: WAIT_MS });
			await desk.keyboard.press('Control+KeyB');
			await panel.waitFor({ state: 'detached', timeout: WAIT_MS });
			await desk.keyboard.press('Control+KeyB');
			await until('the running scan in the panel opened again', async () => ({ ok: (await panel.getByRole('button', { name: 'Scanne…' }).isDisabled().catch(() => false)) && (await shown()).length === TRACKS.length, shown: await shown() }));
			scanned();
			await until('the scanned track in the panel opened again', async () => ({ ok: (await shown()).includes('Neuzugang') && (await panel.getByRole('button', { name: 'Ordner hinzufügen' }).isEnabled().catch(() => false)), shown: await shown() }));

			// 250 more artists, each in a folder of its own under one folder.
			const many = Array.from({ length: 250 }, (_, i) => `Künstler ${String(i).padStart(3, '0')}`);
			const more = many.map((a) => `(${q(`/music/Viele/${a}/Titel.mp3`)}, 'Titel', ${q(a)}, 180, 1, '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00')`);
			const filled = spawnSync('sqlite3', [join(dataDir, 'db', 'library.db')], { input: `PRAGMA busy_timeout = 20000;\nINSERT INTO library_tracks (path, title, artist, duration, file_size, date_added, date_modified) VALUES ${more.join(',')};`, encoding: 'utf8' });
			if (filled.status !== 0) throw new Error(`sqlite3 could not add the artists: ${filled.stderr}`);
			await desk.reload({ waitUntil: 'load' });
			await desk.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
			await desk.waitForLoadState('networkidle');
			if ((await panel.count()) === 0) await desk.keyboard.press('Control+KeyB');
			/** The text of the row at the top edge of the list. */
			const topRow = (list, rowSelector) =>
				list.evaluate((el, sel) => {
					const r = el.getBoundingClientRect();
					return document.elementFromPoint(r.left + 40, r.top + 5)?.closest(sel)?.textContent?.trim() ?? '(no row)';
				}, rowSelector);
			const scrolledAway = async (what, tab, list, rowSelector, first) => {
				await until(`${what} drawn`, async () => ({ ok: (await topRow(list, rowSelector)).includes(first), top: await topRow(list, rowSelector) }));
				await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
				await until(`${what} scrolled to its end`, async () => ({ ok: !(await topRow(list, rowSelector)).includes(first), top: await topRow(list, rowSelector) }));
				await panel.getByRole('tab', { name: 'Titel' }).click();
				await panel.getByRole('tab', { name: tab }).click();
				await until(`${what} from its top again`, async () => ({ ok: (await topRow(list, rowSelector)).includes(first), top: await topRow(list, rowSelector) }));
			};
			await panel.getByRole('tab', { name: 'Künstler' }).click();
			await scrolledAway('the artist list', 'Künstler', panel.locator('.left .scroll'), '.entry', 'Künstler 000');
			// End and Home reach rows that are not drawn until the list scrolls to them (the 254
			// artists' last is at 253).
			const focusedEntry = () =>
				desk.evaluate(() => {
					const el = document.activeElement;
					const list = el?.closest('.scroll');
					if (!el?.matches('.entry') || !list) return null;
					const r = el.getBoundingClientRect();
					const v = list.getBoundingClientRect();
					return { pos: Number(el.getAttribute('data-pos')), inView: r.top >= v.top - 1 && r.bottom <= v.bottom + 1 };
				});
			await panel.locator('.left .entry').first().focus();
			await desk.keyboard.press('End');
			await until('the last artist focused in view', async () => {
				const at = await focusedEntry();
				return { ok: at?.pos === 253 && at.inView, at };
			});
			await desk.keyboard.press('Home');
			await until('the first artist focused in view', async () => {
				const at = await focusedEntry();
				return { ok: at?.pos === 0 && at.inView, at };
			});
			await panel.getByRole('tab', { name: 'Ordner' }).click();
			await panel.locator('.folder-row', { hasText: 'music' }).locator('.fname').click();
			await panel.locator('.folder-row', { hasText: 'Viele' }).locator('.fname').click();
			await scrolledAway('the folder list', 'Ordner', panel.locator('.scroll.folders'), '.folder-row', 'Künstler 000');
			// A folder opened from halfway down the list, then gone back up from: the list stands
			// where it was left, not at the place the short folder's rows left the scroller at.
			const folders = panel.locator('.scroll.folders');
			await folders.evaluate((el) => (el.scrollTop = 120 * el.querySelector('.folder-row').offsetHeight));
			const halfway = async () => ({ top: await topRow(folders, '.folder-row'), at: await folders.evaluate((el) => el.scrollTop) });
			await until('the folder list scrolled halfway', async () => ({ ok: /Künstler 1\d\d/.test((await halfway()).top), ...(await halfway()) }));
			const left = await halfway();
			const opened = /Künstler \d{3}/.exec(left.top)[0];
			// clicked in place: a pointer click would first scroll the row into view
			await folders.locator('.folder-row', { hasText: opened }).locator('.fname').evaluate((b) => b.click());
			await panel.locator('.crumb[aria-current="location"]', { hasText: opened }).waitFor({ timeout: WAIT_MS });
			await panel.getByRole('button', { name: 'Übergeordneter Ordner' }).click();
			await until(`the folder list where it was left for ${opened}`, async () => {
				const now = await halfway();
				return { ok: now.top === left.top && Math.abs(now.at - left.at) <= 1, left, now };
			});
		} finally {
			await desk.close();
		}

		// The phone's long artist list: its first entries, more as it is scrolled.
		const phoneAgain = await browser.newContext({ userAgent, viewport: { width: 412, height: 860 }, isMobile: true, hasTouch: true });
		try {
			const library = await phoneArtists(phoneAgain);
			const all = 254;
			await library.locator('.m-summary', { hasText: `${all} Künstler` }).waitFor({ timeout: WAIT_MS });
			const drawn = () => library.locator('.m-entry').count();
			await until('the first 200 artists drawn', async () => ({ ok: (await drawn()) === 200, drawn: await drawn() }));
			await library.locator('.m-body').evaluate((el) => (el.scrollTop = el.scrollHeight));
			await until('the rest drawn once scrolled to', async () => ({ ok: (await drawn()) === all, drawn: await drawn() }));
		} finally {
			await phoneAgain.close();
		}
		console.log('browser test: library — artists in the order of their letters, an artist\'s detail without the former artist\'s tracks while its own load, an artist picked in a search still picked once it is cleared, a genre search without hits told apart from a library without genres, a FLAC filter left behind by a change of source, an album\'s long line of performers wrapped inside its header and cut short beside its name in the list, a folder scan seen through in the panel opened again, long lists from their top after another view, a folder list back where it was left after a visit to one of its folders, End and Home to undrawn artists; on the phone "Umkehren" in the artists list turns round every listed artist\'s tracks, and a long artist list grows as it is scrolled');
	} finally {
		await stopProgram(child);
		rmSync(dataDir, { recursive: true, force: true });
	}
}
