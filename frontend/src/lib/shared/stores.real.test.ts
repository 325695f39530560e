// The stores against the real program: the browser test starts mavelin_v9 in browser mode
// (with its own PulseAudio null sink) and runs this file with the front end's address in
// MAVELIN_TEST_URL and the database folder in MAVELIN_TEST_DB. Without them it is skipped.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { joinPath as join, makeTones, playlistFile, programUrl as url, removeDir, statsQuery as sql } from '$lib/shared/testing/realProgram';

const q = (s: string) => `'${s.replaceAll("'", "''")}'`;

// The program answers, sounds and records in moments on a quiet machine and in many seconds
// as the sanitizer build beside other tests; a wrong one never does.
const REAL_MS = 90_000;

async function until(what: string, check: () => boolean | Promise<boolean>, ms = REAL_MS): Promise<void> {
	const end = Date.now() + ms;
	while (Date.now() < end) {
		if (await check()) return;
		await new Promise((r) => setTimeout(r, 50));
	}
	throw new Error(`timed out waiting for ${what}`);
}

describe.skipIf(!url)('stores against mavelin_v9', () => {
	let media: string;
	let player: typeof import('../player/playerStore');
	let playlist: typeof import('../playlist/playlistStore');
	let ipc: typeof import('./ipc');

	beforeAll(async () => {
		media = makeTones({ 'three.wav': 3, 'long-a.wav': 20, 'long-b.wav': 20, 'case.wav': 20, 'CASE.wav': 20 });
		const base = new URL(url!);
		vi.stubGlobal('location', base);
		const realFetch = globalThis.fetch;
		vi.stubGlobal('fetch', (u: string, init: RequestInit) => realFetch(new URL(u, base), init));
		ipc = await import('./ipc');
		playlist = await import('../playlist/playlistStore');
		player = await import('../player/playerStore');
		await player.playerStore.ready;
	}, REAL_MS);
	afterAll(() => {
		removeDir(media);
		vi.unstubAllGlobals();
	});

	it('a played 3 s file gives one session row, closed as naturally ended', async () => {
		const path = join(media, 'three.wav');
		let ended = false;
		const stop = await ipc.listen('player:track-ended', () => (ended = true));
		await player.playerStore.playTrack(path);
		await until('the end of the track', () => ended);
		// The store closes the session on the same event, by a call of its own.
		await until('the session closed', () => sql(`SELECT count(*) FROM play_sessions WHERE path = ${q(path)} AND ended_at IS NOT NULL`) !== '0');
		await player.playerStore.settled();
		stop();
		const rows = sql(`SELECT ended_at IS NOT NULL, naturally_ended, was_skipped, played_duration FROM play_sessions WHERE path = ${q(path)}`);
		const lines = rows.split('\n');
		expect(lines).toHaveLength(1);
		const [closed, natural, skipped, played] = lines[0].split('|');
		expect([closed, natural, skipped]).toEqual(['1', '1', '0']);
		expect(Number(played)).toBeGreaterThan(2.5);
		expect(Number(played)).toBeLessThan(6);
	}, REAL_MS);

	it('two quick plays leave one open row, for the second', async () => {
		const a = join(media, 'long-a.wav');
		const b = join(media, 'long-b.wav');
		// (A play is recorded once it sounds: the first, overtaken at once, never is.)
		const first = player.playerStore.playTrack(a);
		const second = player.playerStore.playTrack(b, { untilHeard: true });
		await Promise.allSettled([first, second]);
		await player.playerStore.settled();
		expect(sql('SELECT path FROM play_sessions WHERE ended_at IS NULL')).toBe(b);
		expect(player.playerStore.getState().currentTrack?.path).toBe(b);
		await player.playerStore.stop();
		await player.playerStore.settled();
		expect(sql('SELECT count(*) FROM play_sessions WHERE ended_at IS NULL')).toBe('0');
	}, REAL_MS);

	it('two saves 10 ms apart land in order; playlist.json is the version 4 document', async () => {
		const store = playlist.createPlaylistStore();
		const tracks = await Promise.all(['long-a.wav', 'long-b.wav'].map((n) => ipc.invoke<import('./track').Track>('get_metadata', { path: join(media, n) })));
		store.addTracks([tracks[0]]);
		const first = store.saveToStorage();
		await new Promise((r) => setTimeout(r, 10));
		store.addTracks([tracks[1]]);
		const second = store.saveToStorage();
		await Promise.all([first, second]);
		const doc = JSON.parse(playlistFile());
		expect(Object.keys(doc)).toEqual(['version', 'tracks', 'currentIndex', 'shuffle', 'repeat', 'sortMode']);
		expect(doc.version).toBe(4);
		expect(doc.tracks.map((t: { path: string }) => t.path)).toEqual([join(media, 'long-a.wav'), join(media, 'long-b.wav')]);
		expect(doc.tracks[0].duration).toBeCloseTo(20, 0);
	}, REAL_MS);

	it('two paths differing only in case stay two tracks, through a save and a load', async () => {
		const store = playlist.createPlaylistStore();
		const paths = [join(media, 'case.wav'), join(media, 'CASE.wav')];
		store.addTracks(await Promise.all(paths.map((p) => ipc.invoke<import('./track').Track>('get_metadata', { path: p }))));
		await store.saveToStorage();
		const again = playlist.createPlaylistStore();
		await again.loadFromStorage();
		expect(again.getState().tracks.map((t) => t.path)).toEqual(paths);
		// Playing one counts for that file only.
		await player.playerStore.playTrack(paths[1], { untilHeard: true });
		await player.playerStore.stop();
		await player.playerStore.settled();
		expect(sql(`SELECT path FROM play_sessions WHERE path IN (${paths.map(q).join(',')})`)).toBe(paths[1]);
	}, REAL_MS);
});
