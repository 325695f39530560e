// The library panel on 100,000 tracks, each figure beside a reference in the same browser run
// against the program:
// - the folders view from the tab's click to its first rows (goal under 250 ms), also beside
//   the bare fetch and parse of the whole track list;
// - the view's own work after its last answer until those rows are in a frame (the tree, the
//   folded texts, the rows), beside a bare library_get_all_tracks fetch and parse in the same
//   page (goal at most 0.5x);
// - search keystrokes in the folders and the titles view until the rows show them (goal under
//   50 ms), with the track rows in the page counted (goal: those in view plus the overscan);
// - the same for the albums view's 10,000 entries, its entry rows in the page counted alike.
//
//   node bench/library_rows.mjs [path/to/mavelin_v9] [rounds]
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { bareFetch, median, openWithData, timed } from './program.mjs';

const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? 'build/bin/mavelin_v9');
const rounds = Number(process.argv[3] ?? 5);
const TRACKS = 100000;
const FIRST_GOAL_MS = 250;
const OWN_RATIO_GOAL = 0.5;
const KEY_GOAL_MS = 50;
const OVERSCAN = 8;

/** 100,000 tracks of 500 artists with 20 albums each under one library folder. */
function fillLibrary(dataDir) {
	const sql = `PRAGMA busy_timeout = 20000;
BEGIN;
INSERT OR IGNORE INTO library_folders (path, last_scanned) VALUES ('/music', '2026-01-01T10:00:00+00:00');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${TRACKS - 1})
INSERT INTO library_tracks (path, title, artist, album, album_artist, genre, year, track_number, disc_number, duration, bitrate, sample_rate, channels, file_size, date_added, date_modified)
SELECT printf('/music/Künstler %d/Album %d/%02d Titel %d.flac', i % 500, (i / 500) % 20, 1 + (i / 10000), i), 'Titel ' || i, 'Künstler ' || (i % 500),
	'Album ' || ((i / 500) % 20), 'Künstler ' || (i % 500), 'Genre ' || (i % 23), 1960 + (i % 60), 1 + (i / 10000), 1, 180 + (i % 120), 900000, 44100, 2,
	30000000 + i, printf('2026-01-%02dT10:00:00+00:00', 1 + i % 28), '2026-01-01T10:00:00+00:00' FROM n;
COMMIT;`;
	const r = spawnSync('sqlite3', [join(dataDir, 'db', 'library.db')], { input: sql, encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
}

// When each answer of the panel's loading arrived (its body read, before it is parsed).
const ANSWER_PROBE = `(() => {
	const text = Response.prototype.text;
	window.__answers = {};
	Response.prototype.text = async function () {
		const body = await text.call(this);
		const m = this.url.match(/\\/ipc\\/(library_[a-z_]+)$/);
		if (m) window.__answers[m[1]] = performance.now();
		return body;
	};
})();`;


/** Keystrokes into the panel's search, each until `counted` (the shown count) changes. */
async function keystrokes(page, texts, counted) {
	const input = "document.querySelector('.library-panel .searchbar input')";
	const times = [];
	const rows = [];
	for (const text of texts) {
		const before = await page.evaluate(new Function(`return ${counted}`));
		times.push(
			await timed(page, `const el = ${input}; el.value = a[0]; el.dispatchEvent(new Event('input', { bubbles: true }));`, `return (${counted}) !== a[1];`, [text, before])
		);
		rows.push(await trackRows(page));
	}
	return { times, rows };
}

/** The track rows (or the `selector` rows) in the page and how many the view and the overscan allow. */
const trackRows = (page, selector = '.library-panel .track-list .row') =>
	page.evaluate(([overscan, selector]) => {
		const rows = document.querySelectorAll(selector);
		if (rows.length === 0) return { most: 0, allowed: 0 };
		const scroller = rows[0].closest('.scroll');
		const allowed = Math.ceil(scroller.clientHeight / rows[0].getBoundingClientRect().height) + 1 + 2 * overscan;
		return { most: rows.length, allowed };
	}, [OVERSCAN, selector]);

async function main() {
	const { page, close } = await openWithData(program, 'mavelin-library-bench-', fillLibrary, { initScript: ANSWER_PROBE });
	try {
		const tab = "[...document.querySelectorAll('.tab-bar button')].find((b) => b.textContent.trim() === 'Bibliothek')";
		const bare = [];
		const first = [];
		const own = [];
		for (let i = 0; i < rounds; i++) {
			bare.push(await bareFetch(page, 'library_get_all_tracks'));
			// The tab docks the panel, which loads and shows the top folder's rows.
			const shown = await page.evaluate(async (tabText) => {
				window.__answers = {};
				const t0 = performance.now();
				new Function(`${tabText}.click()`)();
				const at = await new Promise((done) => {
					// the frame's own time stamp is its start, which a busy main thread may long have passed
					const look = () => (document.querySelector('.library-panel .folder-row') ? done(performance.now()) : requestAnimationFrame(look));
					requestAnimationFrame(look);
				});
				// its requests go out together: the view's own work starts with the last answer
				return { first: at - t0, own: at - Math.max(...Object.values(window.__answers)) };
			}, tab);
			first.push(shown.first);
			own.push(shown.own);
			await page.waitForLoadState('networkidle');
			if (i < rounds - 1) {
				await page.evaluate(`${tab}.click()`);
				await page.waitForFunction(() => document.querySelector('.library-panel') === null);
			}
		}

		// The folders view's search across the library, then the titles view's.
		// Each text changes the count of matches, which tells when its rows are shown; 'k' matches all.
		const typed = ['titel 4', 'titel 42', 'titel 421', 'titel 42', 'titel 4', 'k', 'künstler 7 titel 9', ''];
		const summary = "document.querySelector('.library-panel .summary span')?.textContent ?? ''";
		const folders = await keystrokes(page, typed, summary);
		await page.evaluate(() => [...document.querySelectorAll('.library-panel .tabs button')].find((b) => b.textContent.trim() === 'Titel').click());
		await page.locator('.library-panel .track-list .row').first().waitFor({ timeout: 20000 });
		const titles = await keystrokes(page, typed, summary);
		const rowsSeen = [...folders.rows, ...titles.rows, await trackRows(page)];

		// The albums view: its entries' height tells when a keystroke's matches are shown.
		const entryRows = '.library-panel .left .entry';
		const albumsAt = performance.now();
		await page.evaluate(() => [...document.querySelectorAll('.library-panel .tabs button')].find((b) => b.textContent.trim() === 'Alben').click());
		await page.locator(entryRows).first().waitFor({ timeout: 20000 });
		const albumsTab = performance.now() - albumsAt;
		const listHeight = "document.querySelector('.library-panel .left .scroll')?.scrollHeight ?? 0";
		const albums = await keystrokes(page, ['album 1', 'album 12', 'album 1', 'a', 'album 19'], listHeight);
		const entriesSeen = [await trackRows(page, entryRows)];

		const b = median(bare);
		const f = median(first);
		const o = median(own);
		const keys = [...folders.times, ...titles.times];
		const most = Math.max(...rowsSeen.map((r) => r.most));
		const allowed = Math.max(...rowsSeen.map((r) => r.allowed));
		console.log(`${TRACKS} tracks, median of ${rounds}: tab to first rows ${f.toFixed(0)} ms (goal under ${FIRST_GOAL_MS} ms), ${(f / b).toFixed(2)} of the bare fetch`);
		console.log(`own work after the last answer ${o.toFixed(0)} ms, bare library_get_all_tracks fetch and parse ${b.toFixed(0)} ms; ratio ${(o / b).toFixed(2)} (goal at most ${OWN_RATIO_GOAL})`);
		console.log(`search keystroke to rows shown: folders view median ${median(folders.times).toFixed(1)} ms, worst ${Math.max(...folders.times).toFixed(1)} ms; titles view median ${median(titles.times).toFixed(1)} ms, worst ${Math.max(...titles.times).toFixed(1)} ms (goal under ${KEY_GOAL_MS} ms)`);
		console.log(`each keystroke (${typed.map((t) => JSON.stringify(t)).join(', ')}): folders view ${folders.times.map((t) => t.toFixed(0)).join(', ')} ms; titles view ${titles.times.map((t) => t.toFixed(0)).join(', ')} ms`);
		console.log(`track rows in the page: at most ${most}, in view plus overscan ${allowed}`);
		const entriesMost = Math.max(...entriesSeen.map((r) => r.most));
		const entriesAllowed = Math.max(...entriesSeen.map((r) => r.allowed));
		console.log(`albums view: tab to first entries ${albumsTab.toFixed(0)} ms; search keystroke to entries shown median ${median(albums.times).toFixed(1)} ms, worst ${Math.max(...albums.times).toFixed(1)} ms (goal under ${KEY_GOAL_MS} ms); entry rows in the page ${entriesMost}, in view plus overscan ${entriesAllowed}`);
		if (f >= FIRST_GOAL_MS || o / b > OWN_RATIO_GOAL || Math.max(...keys, ...albums.times) >= KEY_GOAL_MS || most > allowed || entriesMost > entriesAllowed) process.exitCode = 1;
	} finally {
		await close();
	}
}

await main();
