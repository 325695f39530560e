// The database panel on 100,000 statistics rows, each figure beside a reference in the same
// browser run against the program:
// - the "all" view from the tab's click to its first rows, beside a bare get_db_browser_rows
//   fetch and parse of the same rows in the same page (goal at most 1.5x);
// - a filter keystroke until the rows show it (goal under 50 ms), beside a bare filter of the
//   same rows;
// - a sort by a text column until the rows show it (goal under 250 ms), beside a plain German
//   localeCompare sort of the same rows;
// - scrolling the 100,000 rows: the 95th percentile of the frame intervals (goal under 20 ms and
//   at most 1.2x the same view holding 50 rows, measured after them), with no more rows in the
//   page than those in view and the overscan.
//
//   node bench/database_rows.mjs [path/to/mavelin_v9] [rounds]
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { bareFetch, ipc, median, openWithData, timed } from './program.mjs';

const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? 'build/bin/mavelin_v9');
const rounds = Number(process.argv[3] ?? 5);
const ROWS = 100000;
const LOAD_RATIO_GOAL = 1.5;
const FILTER_GOAL_MS = 50;
const SORT_GOAL_MS = 250;
const SCROLL_GOAL_MS = 20;
const SCROLL_RATIO_GOAL = 1.2;
const SMALL_ROWS = 50;
// As the panel lays them out: the row height and the rows rendered beyond each edge.
const ROW_HEIGHT = 23;
const OVERSCAN = 10;

/** 100,000 rows of 500 artists, written into the running program's statistics. */
function fillStats(dataDir) {
	const sql = `PRAGMA busy_timeout = 20000;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS - 1})
INSERT INTO track_stats (path, title, artist, album, play_count, skip_count, complete_count, total_play_time, duration, first_played, last_played, rating)
SELECT printf('/music/Künstler %d/Album %d/%06d Titel %d.flac', i % 500, i % 37, i, i), 'Titel ' || i, 'Künstler ' || ((i * 7919) % 500),
	'Album ' || (i % 37), i % 50, i % 7, i % 40, (i % 50) * 200.0, 180 + (i % 120), '2026-01-01T10:00:00+00:00',
	printf('2026-%02d-%02dT12:%02d:00+00:00', 1 + i % 12, 1 + i % 28, i % 60), i % 6 FROM n;`;
	const r = spawnSync('sqlite3', [join(dataDir, 'db', 'stats.db')], { input: sql, encoding: 'utf8' });
	if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
}

/**
 * The rows' list scrolled by a fixed step each frame, turning at its ends: the 95th
 * percentile of the frame intervals and the most rows the page held in one frame.
 */
const scrolled = (page) =>
	page.evaluate(async () => {
		const list = document.querySelector('[data-testid="db-rows"]');
		const frame = () => new Promise((r) => requestAnimationFrame(r));
		const max = list.scrollHeight - list.clientHeight;
		const step = 60;
		let dir = 1;
		let rows = 0;
		const stamps = [await frame()];
		for (let n = 0; n < 240; n++) {
			if (list.scrollTop + dir * step > max || list.scrollTop + dir * step < 0) dir = -dir;
			list.scrollTop += dir * step;
			stamps.push(await frame());
			rows = Math.max(rows, list.querySelectorAll('.tr').length);
		}
		const gaps = stamps.slice(1).map((t, i) => t - stamps[i]).sort((a, b) => a - b);
		return { p95: gaps[Math.floor(gaps.length * 0.95)], rows, view: list.clientHeight };
	});


async function main() {
	const { dataDir, page, close } = await openWithData(program, 'mavelin-db-bench-', fillStats);
	try {
		const bare = [];
		const panel = [];
		const tabButton = "[...document.querySelectorAll('.tab-bar button')].find((b) => b.textContent.trim() === 'DB')";
		for (let i = 0; i < rounds; i++) {
			bare.push(await bareFetch(page, 'get_db_browser_rows', { limit: 4294967295, viewMode: 'all' }));
			// The tab opens the panel (the "all" view) and shows its first rows.
			panel.push(await timed(page, `${tabButton}.click()`, "return document.querySelector('[data-testid=\"db-rows\"] .tr') !== null"));
			await page.locator('.docked-panel').getByText(`${ROWS} / ${ROWS} Treffer`).waitFor({ timeout: 20000 });
			await page.waitForLoadState('networkidle');
			if (i < rounds - 1) {
				await page.evaluate(`${tabButton}.click()`);
				await page.waitForFunction(() => document.querySelector('[data-testid="db-rows"]') === null);
			}
		}

		// Filter keystrokes, one character each, beside the same filter on the bare rows.
		const rows = await ipc(page, 'get_db_browser_rows', { limit: 4294967295, viewMode: 'all' });
		const filterInput = "document.querySelector('.docked-panel input.filter')";
		const typed = ['4', '42', '424', '4242', '424', '42', '4', ''];
		const matches = (r, q) => q === '' || (r.artist ?? '').toLowerCase().includes(q) || (r.title ?? '').toLowerCase().includes(q) || r.path.toLowerCase().includes(q);
		const keys = [];
		for (const text of typed) {
			const count = rows.filter((r) => matches(r, text)).length;
			keys.push(
				await timed(
					page,
					`const el = ${filterInput}; el.value = a[0]; el.dispatchEvent(new Event('input', { bubbles: true }));`,
					"return document.querySelector('.docked-panel').textContent.includes(a[1]);",
					[text, `${count} / ${ROWS} Treffer`]
				)
			);
		}
		const bareFilter = await page.evaluate(
			([all, test]) => {
				const matches = new Function(`return ${test}`)();
				const times = [];
				for (const q of ['4', '42', '424', '4242']) {
					const t0 = performance.now();
					all.filter((r) => matches(r, q));
					times.push(performance.now() - t0);
				}
				return times.sort((a, b) => a - b)[2];
			},
			[rows, matches.toString()]
		);

		// A text column sorted (artist, up and down), beside a plain localeCompare sort.
		const sortButton = "[...document.querySelectorAll('.docked-panel button.sort')].find((b) => b.textContent.startsWith('artist'))";
		const firstArtist = "return document.querySelector('[data-testid=\"db-rows\"] .tr')?.textContent ?? ''";
		const sorts = [];
		for (const arrow of ['▲', '▼', '▲', '▼']) {
			const before = await page.evaluate(new Function(firstArtist));
			sorts.push(
				await timed(page, `${sortButton}.click()`, `return ${sortButton}.textContent.includes(a[0]) && (document.querySelector('[data-testid="db-rows"] .tr')?.textContent ?? '') !== a[1];`, [arrow, before])
			);
		}
		const plainSort = await page.evaluate((all) => {
			const t0 = performance.now();
			[...all].sort((a, b) => (a.artist ?? '').localeCompare(b.artist ?? '', 'de'));
			return performance.now() - t0;
		}, rows);

		// Scrolling all rows, then the same view reloaded with only 50 rows left.
		const big = [];
		for (let i = 0; i < 3; i++) big.push(await scrolled(page));
		const del = spawnSync('sqlite3', [join(dataDir, 'db', 'stats.db')], {
			input: `PRAGMA busy_timeout = 20000; DELETE FROM track_stats WHERE rowid NOT IN (SELECT rowid FROM track_stats ORDER BY rowid LIMIT ${SMALL_ROWS});`,
			encoding: 'utf8'
		});
		if (del.status !== 0) throw new Error(`sqlite3 failed: ${del.stderr}`);
		await page.evaluate(() => [...document.querySelectorAll('.docked-panel button')].find((b) => b.textContent.trim() === 'Laden').click());
		await page.locator('.docked-panel').getByText(`${SMALL_ROWS} / ${SMALL_ROWS} Treffer`).waitFor({ timeout: 20000 });
		const small = [];
		for (let i = 0; i < 3; i++) small.push(await scrolled(page));
		const scrollBig = median(big.map((r) => r.p95));
		const scrollSmall = median(small.map((r) => r.p95));
		const mostRows = Math.max(...big.map((r) => r.rows));
		const allowedRows = Math.ceil(big[0].view / ROW_HEIGHT) + 2 * OVERSCAN + 1;

		const b = median(bare);
		const p = median(panel);
		const k = median(keys);
		const s = median(sorts);
		console.log(`${ROWS} rows, median of ${rounds}: panel to first rows ${p.toFixed(0)} ms, bare fetch and parse ${b.toFixed(0)} ms; ratio ${(p / b).toFixed(2)} (goal at most ${LOAD_RATIO_GOAL})`);
		console.log(`filter keystroke to rows shown: median ${k.toFixed(1)} ms, worst ${Math.max(...keys).toFixed(1)} ms (goal under ${FILTER_GOAL_MS} ms); bare filter of the rows ${bareFilter.toFixed(1)} ms`);
		console.log(`artist sort to rows shown: median ${s.toFixed(0)} ms, worst ${Math.max(...sorts).toFixed(0)} ms (goal under ${SORT_GOAL_MS} ms); plain German localeCompare sort ${plainSort.toFixed(0)} ms`);
		console.log(
			`scrolling ${ROWS} rows: p95 frame interval ${scrollBig.toFixed(1)} ms, the same view with ${SMALL_ROWS} rows ${scrollSmall.toFixed(1)} ms; ratio ${(scrollBig / scrollSmall).toFixed(2)} (goal under ${SCROLL_GOAL_MS} ms and at most ${SCROLL_RATIO_GOAL}); at most ${mostRows} rows in the page (${allowedRows} in view and overscan)`
		);
		if (p / b > LOAD_RATIO_GOAL || Math.max(...keys) >= FILTER_GOAL_MS || Math.max(...sorts) >= SORT_GOAL_MS) process.exitCode = 1;
		if (scrollBig >= SCROLL_GOAL_MS || scrollBig / scrollSmall > SCROLL_RATIO_GOAL || mostRows > allowedRows) process.exitCode = 1;
	} finally {
		await close();
	}
}

await main();
