// Node-side helpers of the tests that run against the real program (see stores.real.test.ts):
// the address and database folder the browser test hands over, audio fixtures, and reads of
// the program's files with the sqlite3 command-line tool.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { toneWav } from './wav.js';

/** The front end's address with its token, or undefined outside the browser test. */
export const programUrl = process.env.MAVELIN_TEST_URL;
const dbDir = process.env.MAVELIN_TEST_DB ?? '';

/** Writes 44.1 kHz 16-bit stereo sines of the given lengths; answers the folder. */
export function makeTones(/** @type {Record<string, number>} */ seconds) {
	const dir = mkdtempSync(join(tmpdir(), 'mavelin-store-media-'));
	for (const [name, length] of Object.entries(seconds)) {
		writeFileSync(join(dir, name), toneWav(length, 2, 8000));
	}
	return dir;
}

export const removeDir = (/** @type {string} */ dir) => rmSync(dir, { recursive: true, force: true });
export const joinPath = (/** @type {string[]} */ ...parts) => join(...parts);

/** One query on the program's statistics database (read-only), rows as "a|b" lines. */
export function statsQuery(/** @type {string} */ query) {
	return execFileSync('sqlite3', ['-readonly', join(dbDir, 'stats.db'), query], { encoding: 'utf8' }).trim();
}

/** The program's playlist file as text. */
export const playlistFile = () => readFileSync(join(dbDir, 'playlist.json'), 'utf8');
