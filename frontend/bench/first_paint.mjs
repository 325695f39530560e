// First paint of the application frame beside a blank page, in one browser run: both are
// loaded from loopback in turns, and the report gives the frame's first contentful paint
// less the blank page's, the ratio, and when the first key was acted on. The frame opens
// on a prepared playlist of 20,000 tracks, so a paint that waited for loading it would show.
//
//   node bench/first_paint.mjs [path/to/mavelin_v9] [rounds]
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { ipc, launchBrowser, median, startProgram, stopProgram } from './program.mjs';

const program = resolve(process.argv[2] ?? process.env.MAVELIN_V9 ?? 'build/bin/mavelin_v9');
const rounds = Number(process.argv[3] ?? 7);
const GOAL_MS = 250;
const KEY_GOAL_MS = 1000;

function preparePlaylist(dataDir) {
	mkdirSync(join(dataDir, 'db'), { recursive: true });
	const tracks = Array.from({ length: 20000 }, (_, i) => ({
		path: `/music/Artist ${i % 500}/Album ${i % 37}/${String(i).padStart(5, '0')} Titel ${i}.flac`,
		title: `Titel ${i}`,
		artist: `Artist ${i % 500}`,
		album: `Album ${i % 37}`,
		duration: 180 + (i % 120)
	}));
	writeFileSync(join(dataDir, 'db', 'playlist.json'), JSON.stringify({ version: 4, tracks, currentIndex: 0, shuffle: false, repeat: 'none' }));
}

/** The blank page: one line of text, so that it paints at all. */
function serveBlank() {
	const server = createServer((_, res) => {
		res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
		res.end('<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head><body>.</body></html>');
	});
	return new Promise((r) => server.listen(0, '127.0.0.1', () => r({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() })));
}

const firstContentfulPaint = (page) =>
	page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? false, null, { timeout: 20000 }).then((h) => h.jsonValue());

async function main() {
	const dataDir = mkdtempSync(join(tmpdir(), 'mavelin-paint-bench-'));
	preparePlaylist(dataDir);
	const { child, address } = startProgram(program, dataDir);
	const blank = await serveBlank();
	let browser;
	try {
		const url = await address;
		browser = await launchBrowser();
		// One visit first: the page takes its token from the address and keeps it for the tab.
		const context = await browser.newContext();
		const warm = await context.newPage();
		await warm.goto(url, { waitUntil: 'load' });
		await warm.locator('.app-frame').waitFor({ timeout: 20000 });
		await ipc(warm, 'save_setting', { key: 'firstrun.acknowledged', value: 'true' });
		await warm.close();

		const frame = [];
		const empty = [];
		const keys = [];
		for (let i = 0; i < rounds; i++) {
			const b = await context.newPage();
			await b.goto(blank.url);
			empty.push(await firstContentfulPaint(b));
			await b.close();

			const p = await context.newPage();
			// Ctrl+B docks the library: acted on once its panel is in the page.
			const started = Date.now();
			await p.goto(url, { waitUntil: 'commit' });
			const tab = p.getByRole('toolbar', { name: 'Sekundäre Panels' }).getByRole('button', { name: 'Bibliothek' });
			await tab.waitFor({ timeout: 20000 });
			// A press before the shortcuts listen is lost, as a user's would be: pressed again
			// until one is acted on.
			const docked = () => p.evaluate(() => document.querySelector('.docked-panel[data-panel="library"]') !== null);
			for (let n = 0; !(await docked()); n++) {
				if (n === 200) throw new Error('Ctrl+B was never acted on');
				await p.keyboard.press('Control+KeyB');
				await p.waitForFunction(() => document.querySelector('.docked-panel[data-panel="library"]') !== null, null, { timeout: 200, polling: 10 }).catch(() => {});
			}
			keys.push(Date.now() - started);
			frame.push(await firstContentfulPaint(p));
			await p.close();
		}
		const f = median(frame);
		const e = median(empty);
		const k = median(keys);
		console.log(`first contentful paint, median of ${rounds}: frame ${f.toFixed(0)} ms, blank page ${e.toFixed(0)} ms`);
		console.log(`frame after blank: +${(f - e).toFixed(0)} ms (goal at most ${GOAL_MS} ms); ratio ${(f / e).toFixed(2)}`);
		console.log(`Ctrl+B acted on ${k} ms after navigation (goal within ${KEY_GOAL_MS} ms); 20,000-track playlist`);
		if (f - e > GOAL_MS || k > KEY_GOAL_MS) process.exitCode = 1;
	} finally {
		await browser?.close().catch(() => {});
		blank.close();
		await stopProgram(child);
		rmSync(dataDir, { recursive: true, force: true });
	}
}

await main();
