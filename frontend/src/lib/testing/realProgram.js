// Node-side helpers of the tests that run against the real program (see stores.real.test.ts):
// the address and database folder the browser test hands over, audio fixtures, and reads of
// the program's files with the sqlite3 command-line tool.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** The front end's address with its token, or undefined outside the browser test. */
export const programUrl = process.env.MAVELIN_TEST_URL;
const dbDir = process.env.MAVELIN_TEST_DB ?? '';

/** Writes 44.1 kHz 16-bit stereo sines of the given lengths; answers the folder. */
export function makeTones(/** @type {Record<string, number>} */ seconds) {
	const dir = mkdtempSync(join(tmpdir(), 'mavelin-store-media-'));
	for (const [name, length] of Object.entries(seconds)) {
		const rate = 44100;
		const frames = Math.round(rate * length);
		const data = Buffer.alloc(frames * 4);
		for (let i = 0; i < frames; i++) {
			const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000);
			data.writeInt16LE(v, i * 4);
			data.writeInt16LE(v, i * 4 + 2);
		}
		const h = Buffer.alloc(44);
		h.write('RIFF', 0);
		h.writeUInt32LE(36 + data.length, 4);
		h.write('WAVEfmt ', 8);
		h.writeUInt32LE(16, 16);
		h.writeUInt16LE(1, 20);
		h.writeUInt16LE(2, 22);
		h.writeUInt32LE(rate, 24);
		h.writeUInt32LE(rate * 4, 28);
		h.writeUInt16LE(4, 32);
		h.writeUInt16LE(16, 34);
		h.write('data', 36);
		h.writeUInt32LE(data.length, 40);
		writeFileSync(join(dir, name), Buffer.concat([h, data]));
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
