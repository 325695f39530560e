// The playlist view on 10,000 entries beside the same view on 50, in one browser run against
// the program (the playlist file is swapped between page loads):
// - first rows: from navigation to the first row in the page (goal at most 2x the 50-row time);
// - p95 frame interval while the list scrolls a step each frame (goal at most 1.2x the 50-row
//   figure and under 20 ms), with the rows in the page counted at every step (goal: the rows
//   in view plus the overscan, no more);
// - a sort by a column and a filter keystroke until the rows show it (goal under 50 ms each).
//
//   node bench/playlist_rows.mjs [path/to/mavelin_v9] [rounds]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { ipc, launchBrowser, median, startProgram, stopProgram, timed } from './program.mjs';

const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? 'build/bin/mavelin_v9');
const rounds = Number(process.argv[3] ?? 5);
const BIG = 10000;
const SMALL = 50;
const FIRST_RATIO_GOAL = 2;
const FRAME_RATIO_GOAL = 1.2;
const FRAME_GOAL_MS = 20;
const ACTION_GOAL_MS = 50;
const OVERSCAN = 8;

function writePlaylist(dataDir, n) {
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	const tracks = Array.from({ length: n }, (_, i) => ({
		path: `/music/Artist ${i % 500}/Album ${i % 37}/${String(i).padStart(5, '0')} Titel ${i}.flac`,
		title: `Titel ${i}`,
		artist: `Artist ${(i * 7919) % 500}`,
		album: `Album ${i % 37}`,
		year: 1960 + (i % 60),
		duration: 180 + (i % 120)
	}));
	writeFileSync(join(dataDir, 'db', 'playlist.json'), JSON.stringify({ version: 4, tracks, currentIndex: -1, shuffle: false, repeat: 'none' }));
}


// Marks the first frame that holds a playlist row, from the document's start.
const FIRST_ROW_PROBE = `(() => {
	const look = () => {
		if (document.querySelector('.playlist-view .row')) window.__firstRow = performance.now();
		else requestAnimationFrame(look);
	};
	requestAnimationFrame(look);
})();`;

/** One load of the page on a playlist of n entries, with every figure of that size. */
async function measure(context, url, dataDir, n) {
	writePlaylist(dataDir, n);
	const page = await context.newPage({ viewport: { width: 1200, height: 900 } });
	await page.goto(url, { waitUntil: 'load' });
	await page.waitForFunction(() => window.__firstRow !== undefined, null, { timeout: 30000 });
	const first = await page.evaluate(() => window.__firstRow);
	await page.locator('.playlist-view h2').getByText(`Playlist · ${n} Tracks`).waitFor({ timeout: 30000 });
	await page.waitForLoadState('networkidle');

	// Scrolling: a step of a row and a half each frame, down and back up at the ends.
	const scroll = await page.evaluate(async (overscan) => {
		const list = document.querySelector('.playlist-view .rows');
		const rowH = list.querySelector('.row').getBoundingClientRect().height;
		const allowed = Math.ceil(list.clientHeight / rowH) + 1 + 2 * overscan;
		const stamps = [];
		let most = 0;
		let step = Math.round(rowH * 1.5);
		await new Promise((done) => {
			const tick = (t) => {
				stamps.push(t);
				most = Math.max(most, list.querySelectorAll('.row').length);
				if (list.scrollTop + list.clientHeight + step > list.scrollHeight || (step < 0 && list.scrollTop + step < 0)) step = -step;
				list.scrollTop += step;
				if (stamps.length < 300) requestAnimationFrame(tick);
				else done();
			};
			requestAnimationFrame(tick);
		});
		const gaps = stamps.slice(1).map((t, i) => t - stamps[i]).sort((a, b) => a - b);
		return { p95: gaps[Math.floor(gaps.length * 0.95)], most, allowed };
	}, OVERSCAN);
	await page.evaluate(() => (document.querySelector('.playlist-view .rows').scrollTop = 0));

	// A sort by artist (up, then down) and back to playlist order, each until the header shows it.
	const header = (label) => `[...document.querySelectorAll('.playlist-view .col-label')].find((b) => b.textContent.trim().startsWith('${label}'))`;
	const sorts = [];
	for (const [label, mark] of [['Künstler', '▲'], ['Künstler', '▼'], ['#', '▲']]) {
		sorts.push(await timed(page, `${header(label)}.click()`, `return ${header(label)}.textContent.includes(a);`, mark));
	}
	// Filter keystrokes, each until the title's count changes and every row shows the text.
	const input = "document.querySelector('.playlist-view .search input')";
	const filters = [];
	for (const text of ['4', '42', '424', '42', '4', '']) {
		const before = await page.evaluate(() => document.querySelector('.playlist-view h2').textContent);
		filters.push(
			await timed(
				page,
				`const el = ${input}; el.value = a[0]; el.dispatchEvent(new Event('input', { bubbles: true }));`,
				`const rows = [...document.querySelectorAll('.playlist-view .row:not(.current)')];
				return document.querySelector('.playlist-view h2').textContent !== a[1] && rows.every((r) => r.textContent.toLowerCase().includes(a[0]));`,
				[text, before]
			)
		);
	}
	await page.close();
	// The page saves the playlist after a change; let that land before the file is swapped.
	await new Promise((r) => setTimeout(r, 400));
	return { first, ...scroll, sorts, filters };
}

async function main() {
	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-playlist-bench-'));
	writePlaylist(dataDir, SMALL);
	const { child, address } = startProgram(program, dataDir);
	let browser;
	try {
		const url = await address;
		browser = await launchBrowser();
		const context = await browser.newContext();
		await context.addInitScript(FIRST_ROW_PROBE);
		const warm = await context.newPage();
		await warm.goto(url, { waitUntil: 'load' });
		await warm.locator('.app-frame').waitFor({ timeout: 20000 });
		await ipc(warm, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		await warm.close();

		const small = [];
		const big = [];
		for (let i = 0; i < rounds; i++) {
			small.push(await measure(context, url, dataDir, SMALL));
			big.push(await measure(context, url, dataDir, BIG));
		}
		const med = (list, key) => median(list.map((r) => r[key]));
		const worst = (list, key) => Math.max(...list.map((r) => r[key]));
		const f = [med(big, 'first'), med(small, 'first')];
		const p = [med(big, 'p95'), med(small, 'p95')];
		console.log(`first rows, median of ${rounds}: ${BIG} entries ${f[0].toFixed(0)} ms, ${SMALL} entries ${f[1].toFixed(0)} ms; ratio ${(f[0] / f[1]).toFixed(2)} (goal at most ${FIRST_RATIO_GOAL})`);
		console.log(`p95 frame interval while scrolling: ${BIG} entries ${p[0].toFixed(1)} ms, ${SMALL} entries ${p[1].toFixed(1)} ms; ratio ${(p[0] / p[1]).toFixed(2)} (goal at most ${FRAME_RATIO_GOAL}, under ${FRAME_GOAL_MS} ms)`);
		console.log(`rows in the page while scrolling ${BIG} entries: at most ${worst(big, 'most')}, in view plus overscan ${worst(big, 'allowed')}`);
		// Every sort and keystroke of every round; each is timed to the frame that shows it.
		const all = (list, key) => list.flatMap((r) => r[key]);
		const text = (xs) => `median ${median(xs).toFixed(1)} ms, worst ${Math.max(...xs).toFixed(1)} ms`;
		const [sortBig, filterBig] = [all(big, 'sorts'), all(big, 'filters')];
		console.log(`sort to rows shown: ${BIG} entries ${text(sortBig)}; ${SMALL} entries ${text(all(small, 'sorts'))} (goal under ${ACTION_GOAL_MS} ms)`);
		console.log(`filter keystroke to rows shown: ${BIG} entries ${text(filterBig)}; ${SMALL} entries ${text(all(small, 'filters'))} (goal under ${ACTION_GOAL_MS} ms)`);
		if (f[0] / f[1] > FIRST_RATIO_GOAL || p[0] / p[1] > FRAME_RATIO_GOAL || p[0] >= FRAME_GOAL_MS || worst(big, 'most') > worst(big, 'allowed') || median(sortBig) >= ACTION_GOAL_MS || median(filterBig) >= ACTION_GOAL_MS)
			process.exitCode = 1;
	} finally {
		await browser?.close().catch(() => {});
		await stopProgram(child);
		rmSync(dataDir, { recursive: true, force: true });
	}
}

await main();
