import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { Track } from '../shared/track';

let bridge: FakeBridge;
let mod: typeof import('./transport');
let playlist: typeof import('../playlist/playlistStore');
let queue: typeof import('../queue/queueStore');
let player: typeof import('./playerStore');
let router: typeof import('./outputRouter');
/** Paths that fail to start. */
let unreadable: Set<string>;
/** Paths whose files are gone. */
let gone: Set<string>;

const meta = (path: string): Track => ({
	path, title: path.slice(3), artist: 'A', album: 'B', duration: 100, bitrate: null, sample_rate: null, channels: null,
	replaygain: null, year: null, genre: null, track_number: null, track_total: null, disc_number: null, disc_total: null,
	album_artist: null, composer: null, comment: null, file_size: null
});
const paths = (n: number) => Array.from({ length: n }, (_, i) => `/m/${i}.mp3`);
const played = () => bridge.callsOf('play_track').map((a) => a.path);
const events = () => bridge.callsOf('record_playback_event').map((a) => a.eventType);

beforeEach(async () => {
	vi.useFakeTimers({ now: 1_000_000 });
	bridge = installFakeBridge({ page: false });
	unreadable = new Set();
	gone = new Set();
	bridge.on('play_track', (a) => {
		if (gone.has(String(a.path))) throw `Datei nicht gefunden: ${a.path}`;
		if (unreadable.has(String(a.path))) throw 'Failed to open file: unreadable';
		return meta(String(a.path));
	});
	for (const c of [
		'pause', 'resume', 'stop', 'seek', 'set_volume', 'record_play_start_full', 'record_play_end', 'record_playback_event',
		'lastfm_now_playing', 'listenbrainz_now_playing', 'get_track_tags_batch', 'save_playlist_state',
		'sonos_pause', 'sonos_set_volume', 'sonos_seek', 'sonos_status'
	])
		bridge.on(c, () => null);
	bridge.on('get_track_stats_batch', () => ({}));
	playlist = await import('../playlist/playlistStore');
	queue = await import('../queue/queueStore');
	player = await import('./playerStore');
	router = await import('./outputRouter');
	mod = await import('./transport');
	await player.playerStore.ready;
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

function fill(n: number, current = -1) {
	playlist.playlistStore.addTracks(paths(n).map((p) => meta(p)));
	if (current >= 0) playlist.playlistStore.setCurrentIndex(current);
}


// This window's player plays elsewhere (a detached window, a tab that follows another): the
// commands it would send to the page that plays, in order.
function routeCommandsToThePlayerPage(): string[] {
	const routed: string[] = [];
	player.playerStore.setPanelPlaybackRouter({
		track: async () => {},
		radio: async () => {},
		command: async (name) => void routed.push(name),
		seek: async () => {},
		volume: async () => {}
	});
	return routed;
}
describe('next, previous and playing a position', () => {
	it('takes the queue first and leaves the playlist position alone', async () => {
		fill(3, 0);
		queue.queueStore.addToQueue(meta('/q/x.mp3'));
		await mod.transport.skipToNext();
		expect(played()).toEqual(['/q/x.mp3']);
		expect(playlist.playlistStore.getState().currentIndex).toBe(0);
		expect(get(queue.queueStore)).toEqual([]);
		expect(events()).toEqual([]); // nothing was shown when "next_track" was recorded
	});

	it('previous after a queued track goes back to the playlist track before it', async () => {
		fill(3, 1);
		await mod.transport.playAt(1);
		queue.queueStore.addToQueue(meta('/q/x.mp3'));
		await mod.transport.skipToNext();
		await mod.transport.playPrevious();
		await mod.transport.playPrevious();
		expect(played()).toEqual(['/m/1.mp3', '/q/x.mp3', '/m/1.mp3', '/m/0.mp3']);
	});

	it.each([
		['a queued track from elsewhere', '/q/x.mp3', true, 1],
		['a queued track the playlist holds further on', '/m/4.mp3', true, 1],
		["a queued track that is the playlist's next", '/m/2.mp3', true, 2],
		["the playlist's own next track", '/m/2.mp3', false, 2]
	])('the engine moving on by itself to %s, or Next to it, leaves the list going on where it should', async (_what, path, queued, current) => {
		fill(6, 1);
		if (queued) queue.queueStore.addToQueue(meta(path));
		mod.transport.followGaplessAdvance(meta(path));
		expect(get(queue.queueStore)).toEqual([]);
		expect(playlist.playlistStore.getState().currentIndex).toBe(current);
		// What follows is the list's next: none of its tracks passed over, none heard twice.
		expect(playlist.playlistStore.getNextIndex()).toBe(current + 1);
		if (!queued) return;
		playlist.playlistStore.setCurrentIndex(1);
		queue.queueStore.addToQueue(meta(path));
		await mod.transport.skipToNext();
		expect(played()).toEqual([path]);
		expect(playlist.playlistStore.getState().currentIndex).toBe(current);
	});

	it.each([
		['Next', 'skipToNext' as const, 1, [2, 3]],
		['Next from the media keys', 'playNext' as const, 1, [2, 3]],
		['Previous', 'playPrevious' as const, 4, [3, 2]]
	])('%s pressed twice before the engine answered moves two tracks on', async (_what, action, from, expected) => {
		fill(6, from);
		await mod.transport.playAt(from);
		bridge.fire('player:position', 0.5);
		await settle();
		bridge.calls.length = 0;
		const held: (() => void)[] = [];
		bridge.on('play_track', (a) => new Promise((r) => held.push(() => r(meta(String(a.path))))));
		const first = mod.transport[action]();
		await settle();
		const second = mod.transport[action]();
		await settle();
		held.splice(0).forEach((r) => r());
		await Promise.all([first, second]);
		await settle();
		expect(played()).toEqual(expected.map((i) => paths(6)[i]));
		expect(player.playerStore.getState().currentTrack?.path).toBe(paths(6)[expected[1]]);
		expect(playlist.playlistStore.getState().currentIndex).toBe(expected[1]);
	});

	it('Next pressed twice on the second-to-last track stops, and the track the first one chose never plays', async () => {
		fill(3, 1);
		await mod.transport.playAt(1);
		bridge.fire('player:position', 0.5);
		await settle();
		const held: (() => void)[] = [];
		bridge.on('play_track', (a) => new Promise((r) => held.push(() => r(meta(String(a.path))))));
		// The engine may carry out the stop before the play sent ahead of it: a stop has to
		// follow the play's answer too.
		let answered = false;
		let stopsAfterAnswer = 0;
		bridge.on('stop', () => {
			if (answered) stopsAfterAnswer++;
			return null;
		});
		const first = mod.transport.skipToNext();
		await settle();
		const second = mod.transport.skipToNext();
		await settle();
		answered = true;
		held.splice(0).forEach((r) => r());
		await Promise.all([first, second]);
		await settle();
		bridge.fire('player:position', 0.6);
		await settle();
		expect(stopsAfterAnswer).toBe(1);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: false });
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual([paths(3)[1]]);
		expect(playlist.playlistStore.getState().currentIndex).toBe(1);
	});

	it('under shuffle, Previous pressed while the track Next chose is on its way goes back to the track left', async () => {
		vi.spyOn(Math, 'random').mockReturnValue(0);
		fill(6);
		playlist.playlistStore.toggleShuffle();
		await mod.transport.playAt(0);
		await mod.transport.skipToNext();
		expect(played()).toEqual([paths(6)[0], paths(6)[1]]);
		const held: (() => void)[] = [];
		bridge.on('play_track', (a) => new Promise((r) => held.push(() => r(meta(String(a.path))))));
		const next = mod.transport.skipToNext();
		await settle();
		const back = mod.transport.playPrevious();
		await settle();
		held.splice(0).forEach((r) => r());
		await Promise.all([next, back]);
		expect(played().slice(2)).toEqual([paths(6)[2], paths(6)[1]]);
		expect(player.playerStore.getState().currentTrack?.path).toBe(paths(6)[1]);
		// The way back goes on from there.
		bridge.on('play_track', (a) => meta(String(a.path)));
		await mod.transport.playPrevious();
		expect(played().at(-1)).toBe(paths(6)[0]);
	});

	it.each([
		['a track above it', 1, 3],
		['the track itself', 4, -1]
	])('the track clicked is marked where it stands when it starts, with %s taken out meanwhile', async (_what, removed, marked) => {
		fill(6, 0);
		const held: (() => void)[] = [];
		bridge.on('play_track', (a) => new Promise((r) => held.push(() => r(meta(String(a.path))))));
		const play = mod.transport.playAt(4);
		await settle();
		playlist.playlistStore.removeTrack(removed);
		held.splice(0).forEach((r) => r());
		await play;
		expect(player.playerStore.getState().currentTrack?.path).toBe(paths(6)[4]);
		expect(playlist.playlistStore.getState().currentIndex).toBe(marked);
	});

	it.each([
		['Next', () => mod.transport.skipToNext(), paths(6)[4]],
		['the end of the track', async () => {
			player.playerStore.setTrackEndedHandler(() => void mod.transport.playNext());
			bridge.fire('player:track-ended', null);
			await vi.advanceTimersByTimeAsync(50);
			await settle();
		}, paths(6)[4]],
		['Previous', () => mod.transport.playPrevious(), paths(6)[2]]
	])('%s after the playing track was taken out of the playlist plays the track beside its place', async (_what, act, expected) => {
		fill(6);
		await mod.transport.playAt(3);
		bridge.fire('player:position', 0.5);
		await settle();
		playlist.playlistStore.removeTrack(3);
		await act();
		expect(played()).toEqual([paths(6)[3], expected]);
		expect(playlist.playlistStore.getState().tracks[playlist.playlistStore.getState().currentIndex]?.path).toBe(expected);
	});

	it('skips at most five unreadable tracks, then stops', async () => {
		fill(8, 0);
		await mod.transport.playAt(0);
		bridge.fire('player:position', 0.5);
		for (const p of paths(8).slice(1, 7)) unreadable.add(p);
		await mod.transport.skipToNext();
		expect(played()).toEqual(paths(6));
		const skipped = vi.mocked(console.error).mock.calls.filter((c) => /^Failed to play track \d/.test(String(c[0])));
		expect(skipped.map((c) => c[0])).toEqual([1, 2, 3, 4, 5].map((i) => `Failed to play track ${i}, skipping:`));
		expect(bridge.callsOf('stop')).toHaveLength(1);
		expect(events()).toEqual(['next_track', 'stop']);
	});

	it.each([
		['last track, repeat none: stops', 'none' as const, 2, 0, 1],
		['repeat one restarts the playing track', 'one' as const, 1, 1, 0]
	])('%s', async (_name, repeat, current, seeks, stops) => {
		fill(3, current);
		while (playlist.playlistStore.getState().repeat !== repeat) playlist.playlistStore.cycleRepeat();
		await mod.transport.playAt(current);
		bridge.calls.length = 0;
		await mod.transport.skipToNext();
		expect(played()).toEqual([]);
		expect(bridge.callsOf('seek')).toHaveLength(seeks);
		expect(bridge.callsOf('stop')).toHaveLength(stops);
	});

	it("playing the list's row of the track that plays from the queue starts it over there: the list goes on after that row", async () => {
		const list = playlist.playlistStore;
		fill(6);
		await mod.transport.playAt(1);
		// Put next, it plays outside the list, which stays at the track before it.
		queue.queueStore.addToQueue(meta('/m/4.mp3'));
		await mod.transport.skipToNext();
		expect(list.getState().currentIndex).toBe(1);
		bridge.fire('player:position', 50);
		await settle();
		bridge.calls.length = 0;
		await mod.transport.playAt(4);
		expect(played()).toEqual([]);
		expect(bridge.callsOf('seek')).toEqual([{ position: 0 }]);
		expect(list.getState().currentIndex).toBe(4);
		await mod.transport.skipToNext();
		expect(played()).toEqual(['/m/5.mp3']);
	});

	it('previous on the first track restarts it while it plays, and reports false for an empty list', async () => {
		expect(await mod.transport.playPrevious()).toBe(false);
		fill(3, 0);
		await mod.transport.playAt(0);
		bridge.calls.length = 0;
		expect(await mod.transport.playPrevious()).toBe(true);
		expect(played()).toEqual([]);
		expect(bridge.callsOf('seek')).toEqual([{ position: 0 }]);
	});

	// The mini player's "Zurück" goes by the full player's rule.
	it.each([
		['3.5 s into a track starts it again', 'track', 3.5, null],
		['3 s into a track goes to the track before', 'track', 3, paths(3)[0]],
		['a minute into a radio station goes back to the playlist track', 'radio', 60, paths(3)[1]],
		["pressed while Next's track is on its way goes back to the track left", 'next', 50, paths(3)[1]]
	])('Back in the mini player %s', async (_what, playing, at, previous) => {
		const { miniBack } = await import('./miniPlayer');
		fill(3);
		await mod.transport.playAt(1);
		bridge.on('play_radio_stream', (a) => ({ ...meta(String(a.url)), duration: null }));
		if (playing === 'radio') await player.playerStore.playRadioStream('http://radio.example/live', 'Live');
		bridge.fire('player:position', at);
		await settle();
		bridge.calls.length = 0;
		const held: (() => void)[] = [];
		let next: Promise<void> = Promise.resolve();
		if (playing === 'next') {
			bridge.on('play_track', (a) => new Promise((r) => held.push(() => r(meta(String(a.path))))));
			next = mod.transport.skipToNext();
			await settle();
		}
		const back = miniBack(player.playerStore.getState().position, mod.transport);
		await settle();
		held.splice(0).forEach((r) => r());
		await Promise.all([next, back]);
		expect(bridge.callsOf('seek')).toEqual(previous === null ? [{ position: 0 }] : []);
		if (previous !== null) expect(played().at(-1)).toBe(previous);
		expect(player.playerStore.getState().currentTrack?.path).toBe(previous ?? paths(3)[1]);
	});

	// The mini player's "Weiter" is the player's Next: an unreadable file is passed over.
	it('Next in the mini player passes over an unreadable track', async () => {
		const { miniNext } = await import('./miniPlayer');
		fill(3, 0);
		await mod.transport.playAt(0);
		bridge.fire('player:position', 5);
		await settle();
		unreadable.add(paths(3)[1]);
		bridge.calls.length = 0;
		await miniNext(mod.transport);
		expect(played()).toEqual([paths(3)[1], paths(3)[2]]);
		expect(player.playerStore.getState().currentTrack?.path).toBe(paths(3)[2]);
	});

	it('playAt warns for a missing index and passes a start the output refuses on', async () => {
		fill(3);
		await mod.transport.playAt(5);
		expect(console.warn).toHaveBeenCalledWith('[transport] playAt: no track at index', 5, 3);
		// Every other file would meet it too: nothing is passed over.
		bridge.on('play_track', () => {
			throw 'Audio-Ausgabe konnte nicht initialisiert werden: kein Gerät';
		});
		await expect(mod.transport.playAt(1)).rejects.toContain('Audio-Ausgabe');
		playlist.playlistStore.setCurrentIndex(0);
		await expect(mod.transport.playNext()).rejects.toContain('Audio-Ausgabe');
		expect(played()).toEqual([paths(3)[1], paths(3)[1]]);
	});
});

describe('a file that is gone or cannot be read', () => {
	async function errorToasts() {
		const { toasts } = await import('../shared/toast');
		return get(toasts).filter((t) => t.kind === 'error').map((t) => t.message);
	}
	const current = () => playlist.playlistStore.getState().currentIndex;
	const shown = () => player.playerStore.getState().currentTrack?.path;

	it('clicked while a track plays: named, and the playing track, its listening and the mark stay', async () => {
		fill(3);
		await mod.transport.playAt(0);
		bridge.fire('player:position', 0.5);
		await settle();
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(1);
		gone.add(paths(3)[1]);

		await expect(mod.transport.playAt(1)).resolves.toBeUndefined();
		await player.playerStore.settled();
		expect(await errorToasts()).toEqual([`Datei nicht gefunden: ${paths(3)[1]}`]);
		expect([current(), shown(), player.playerStore.getState().isPlaying]).toEqual([0, paths(3)[0], true]);
		expect(bridge.callsOf('record_play_end')).toEqual([]);
		expect(played()).toEqual([paths(3)[0], paths(3)[1]]);

		// In English the same notice, translated.
		const { lang } = await import('../shared/i18n');
		lang.set('en');
		await mod.transport.playAt(1);
		expect((await errorToasts()).at(-1)).toBe(`File not found: ${paths(3)[1]}`);
		lang.set('de');
	});

	// A server that no longer takes the sign-in refuses each of its tracks alike: one notice
	// that says to sign in again, and the list asks it for no other track.
	it.each([
		['clicked', async () => void (await mod.transport.playAt(1))],
		['next', async () => void (await mod.transport.skipToNext())],
		['when a track ends', async () => {
			player.playerStore.setTrackEndedHandler(() => void mod.transport.playNext());
			bridge.fire('player:track-ended', null);
			await vi.advanceTimersByTimeAsync(50);
			await settle();
		}]
	])('a server refusing the sign-in (%s): said once, and no further track of it is asked for', async (_when, act) => {
		const refused = 'Anmeldung bei Jellyfin abgelehnt — unter Einstellungen › Quellen neu anmelden';
		const remote = ['/m/local.mp3', 'source://jellyfin/t1', 'source://jellyfin/t2', 'source://jellyfin/t3'];
		playlist.playlistStore.addTracks(remote.map((p) => meta(p)));
		await mod.transport.playAt(0);
		bridge.fire('player:position', 0.5);
		await settle();
		bridge.on('play_track', (a) => {
			if (String(a.path).startsWith('source://')) throw refused;
			return meta(String(a.path));
		});
		await act();
		await player.playerStore.settled();
		expect(played()).toEqual(remote.slice(0, 2));
		expect(await errorToasts()).toEqual([refused]);
		expect(shown()).toBe(remote[0]);
		player.playerStore.setTrackEndedHandler(null);
	});

	it('a track the engine could not open because its server refused the sign-in stops the list there', async () => {
		const ended = vi.fn();
		player.playerStore.setTrackEndedHandler(ended);
		const message = 'Anmeldung bei Subsonic abgelehnt — unter Einstellungen › Quellen neu anmelden';
		bridge.fire('player:play-failed', { path: 'source://subsonic/7', message });
		await settle();
		expect(ended).not.toHaveBeenCalled();
		expect(await errorToasts()).toEqual([`Track konnte nicht abgespielt werden: 7 — ${message}`]);
		const { lang, translateBackend } = await import('../shared/i18n');
		lang.set('en');
		expect(translateBackend(message)).toBe('Sign-in to Subsonic refused — sign in again under Settings › Sources');
		lang.set('de');
		player.playerStore.setTrackEndedHandler(null);
	});

	it('next when a track ends: passed over to the next playable entry', async () => {
		fill(4);
		player.playerStore.setTrackEndedHandler(() => void mod.transport.playNext());
		await mod.transport.playAt(0);
		bridge.fire('player:position', 0.5);
		await settle();
		gone.add(paths(4)[1]);
		gone.add(paths(4)[2]);
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(50);
		await settle();
		await player.playerStore.settled();
		expect(played()).toEqual(paths(4));
		expect([current(), shown()]).toEqual([3, paths(4)[3]]);
		expect(await errorToasts()).toEqual([paths(4)[1], paths(4)[2]].map((p) => `Datei nicht gefunden: ${p}`));
		expect(bridge.callsOf('record_play_end')).toMatchObject([{ path: paths(4)[0], naturallyEnded: true, wasSkipped: false }]);
	});

	it.each([
		['the queue goes on', ['/q/gone.mp3', '/q/next.mp3'], '/q/next.mp3'],
		['the playlist goes on once the queue is through', ['/q/gone.mp3'], paths(4)[1]]
	])('a queued file gone when a track ends is named and passed over: %s', async (_what, queued, next) => {
		fill(4);
		player.playerStore.setTrackEndedHandler(() => void mod.transport.playNext());
		await mod.transport.playAt(0);
		bridge.fire('player:position', 0.5);
		await settle();
		gone.add('/q/gone.mp3');
		queue.queueStore.addMultiple(queued.map((p) => meta(p)));
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(50);
		await settle();
		expect(played()).toEqual([paths(4)[0], '/q/gone.mp3', next]);
		expect(shown()).toBe(next);
		expect(await errorToasts()).toEqual(['Datei nicht gefunden: /q/gone.mp3']);
		expect(get(queue.queueStore)).toEqual([]);
	});

	it.each([
		['the playlist', [] as string[], paths(4)[2]],
		['the queue', ['/q/bad.mp3', '/q/next.mp3'], '/q/next.mp3']
	])('a file in %s that cannot be read when a track ends is named and passed over', async (_where, queued, next) => {
		fill(4);
		player.playerStore.setTrackEndedHandler(() => void mod.transport.playNext().catch(() => {}));
		await mod.transport.playAt(0);
		bridge.fire('player:position', 0.5);
		await settle();
		const bad = queued.length ? queued[0] : paths(4)[1];
		unreadable.add(bad);
		queue.queueStore.addMultiple(queued.map((p) => meta(p)));
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(50);
		await settle();
		await player.playerStore.settled();
		expect(played()).toEqual([paths(4)[0], bad, next]);
		expect([shown(), player.playerStore.getState().isPlaying]).toEqual([next, true]);
		expect(await errorToasts()).toEqual([`Track konnte nicht abgespielt werden: ${bad.split('/').pop()} — Die Datei ist beschädigt oder kein abspielbares Audioformat`]);
		expect(get(queue.queueStore)).toEqual([]);
		// Only the track that ended was played; the refused file has no row.
		expect(bridge.callsOf('record_play_end').map((e) => e.path)).toEqual([paths(4)[0]]);
	});

	it('under shuffle, a track put next that is gone is tried once, not again at every Next', async () => {
		fill(6);
		playlist.playlistStore.toggleShuffle();
		await mod.transport.playAt(0);
		gone.add('/n/gone.mp3');
		playlist.playlistStore.putAfterCurrent([meta('/n/gone.mp3'), meta('/n/fine.mp3')]);
		await mod.transport.skipToNext();
		expect(played()).toEqual([paths(6)[0], '/n/gone.mp3', '/n/fine.mp3']);
		expect(await errorToasts()).toEqual(['Datei nicht gefunden: /n/gone.mp3']);
		// Both have had their turn: shuffle picks again.
		expect(playlist.playlistStore.putNextIndex()).toBe(-1);
	});

	// A track of the list queued "Als Nächstes" plays outside the list, which keeps its place:
	// under shuffle the list's pick, from a history without that track, was that very track,
	// and Next started it over (or the end of the one before it played it again).
	it.each([
		['Next', () => mod.transport.skipToNext()],
		['the end of a track', () => mod.transport.playNext()]
	])('under shuffle, %s after a queued track of the list plays another one', async (_what, next) => {
		fill(20);
		playlist.playlistStore.toggleShuffle();
		await mod.transport.playAt(0);
		queue.queueStore.addToQueue(meta(paths(20)[5]));
		await mod.transport.skipToNext();
		expect(shown()).toBe(paths(20)[5]);
		// Each pick is the fifth of the tracks not played lately: the queued one.
		vi.spyOn(Math, 'random').mockReturnValue(4.5 / 19);
		await next();
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(played()).toHaveLength(3);
		expect(played().slice(2)).not.toContain(paths(20)[5]);
		expect(shown()).not.toBe(paths(20)[5]);
	});

	it('a queued file gone when Next is pressed is named, and the playing track plays on', async () => {
		fill(3);
		await mod.transport.playAt(0);
		gone.add('/q/gone.mp3');
		queue.queueStore.addMultiple([meta('/q/gone.mp3'), meta('/q/b.mp3')]);
		await mod.transport.skipToNext();
		expect(played()).toEqual([paths(3)[0], '/q/gone.mp3']);
		expect(shown()).toBe(paths(3)[0]);
		expect(await errorToasts()).toEqual(['Datei nicht gefunden: /q/gone.mp3']);
		expect(get(queue.queueStore).map((t) => t.path)).toEqual(['/q/b.mp3']);
	});

	it('a list of nothing but gone files stops after a few, without a mark on any', async () => {
		fill(8);
		for (const p of paths(8)) gone.add(p);
		await mod.transport.playAt(0);
		expect(played()).toEqual(paths(5));
		expect([current(), shown()]).toEqual([-1, undefined]);
	});
});

describe('play/pause', () => {
	it('does nothing with an empty playlist and nothing shown', async () => {
		await mod.transport.togglePlayPause();
		expect(bridge.calls.filter((c) => c.cmd !== 'record_playback_event')).toEqual([]);
	});

	it('starts at the current track, pauses and resumes, recording each', async () => {
		fill(3, 1);
		await mod.transport.togglePlayPause();
		expect(played()).toEqual([paths(3)[1]]);
		// Before the play sounded it has no row: its events wait for the recorded start.
		await mod.transport.togglePlayPause();
		await mod.transport.togglePlayPause();
		await settle();
		expect(bridge.callsOf('record_playback_event')).toEqual([]);
		bridge.fire('player:position', 0.5);
		await mod.transport.togglePlayPause();
		await settle();
		expect(bridge.callsOf('pause')).toHaveLength(2);
		expect(bridge.callsOf('resume')).toHaveLength(1);
		const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'record_play_start_full' || c === 'record_playback_event');
		expect(order).toEqual(['record_play_start_full', 'record_playback_event', 'record_playback_event', 'record_playback_event']);
		expect(bridge.callsOf('record_playback_event')).toEqual([
			{ path: paths(3)[1], eventType: 'pause', trackPosition: 0, valueBefore: 0, valueAfter: 0 },
			{ path: paths(3)[1], eventType: 'resume', trackPosition: 0, valueBefore: 0, valueAfter: 0 },
			{ path: paths(3)[1], eventType: 'pause', trackPosition: 0.5, valueBefore: 0, valueAfter: 0 }
		]);
	});

	it('keeps an event refused as busy and stores it once the store takes it; another refusal drops it', async () => {
		fill(3, 1);
		await mod.transport.togglePlayPause();
		bridge.fire('player:position', 0.5);
		await settle();
		let refusal: string | null = 'Failed to record event: database is locked';
		let busyTries = 2;
		const stored: string[] = [];
		bridge.on('record_playback_event', (a) => {
			if (refusal && a.eventType === 'pause' && busyTries-- > 0) throw refusal;
			stored.push(String(a.eventType));
			return null;
		});
		await mod.transport.togglePlayPause();
		await settle();
		await vi.advanceTimersByTimeAsync(player.BUSY_RETRY_DELAYS_MS[0] + player.BUSY_RETRY_DELAYS_MS[1]);
		expect(events()).toEqual(['pause', 'pause', 'pause']);
		expect(stored).toEqual(['pause']);
		// Refused for another reason: tried once, never again.
		refusal = 'Failed to record event: no such table: playback_events';
		busyTries = 1;
		await mod.transport.togglePlayPause();
		await mod.transport.togglePlayPause();
		await settle();
		await vi.advanceTimersByTimeAsync(player.BUSY_RETRY_DELAYS_MS.reduce((a, b) => a + b, 0));
		expect(events()).toEqual(['pause', 'pause', 'pause', 'resume', 'pause']);
	});

	it.each([
		['a queued track, stopped, starts again', true, '/q/x.mp3'],
		["the playlist's track, stopped, starts again", false, paths(3)[1]]
	])('after Stop, Play plays the track shown: %s', async (_what, queued, expected) => {
		fill(3);
		await mod.transport.playAt(1);
		if (queued) {
			queue.queueStore.addToQueue(meta('/q/x.mp3'));
			await mod.transport.skipToNext();
		}
		await mod.transport.stopPlayback();
		bridge.calls.length = 0;
		await mod.transport.togglePlayPause();
		expect(played()).toEqual([expected]);
		expect(playlist.playlistStore.getState().currentIndex).toBe(1);
	});

	it('Play pressed while the Stop before it is on its way plays the track again', async () => {
		fill(3);
		await mod.transport.playAt(1);
		bridge.fire('player:position', 0.5);
		await settle();
		const held: (() => void)[] = [];
		bridge.on('stop', () => new Promise((r) => held.push(() => r(null))));
		const stopped = mod.transport.stopPlayback();
		await settle();
		const again = mod.transport.togglePlayPause();
		await settle();
		held.splice(0).forEach((r) => r());
		await Promise.all([stopped, again]);
		await settle();
		expect(bridge.callsOf('pause')).toEqual([]);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, isPaused: false, currentTrack: { path: paths(3)[1] } });
	});

	it.each([
		['twice', 2, 'playing'],
		['three times', 3, 'paused']
	] as const)('Play/Pause pressed %s while the pause is on its way ends where the last press leads', async (_what, presses, end) => {
		fill(3);
		await mod.transport.playAt(1);
		bridge.fire('player:position', 0.5);
		await settle();
		bridge.calls.length = 0;
		const held: (() => void)[] = [];
		bridge.on('pause', () => new Promise((r) => held.push(() => r(null))));
		const pressed: Promise<void>[] = [];
		for (let i = 0; i < presses; i++) {
			pressed.push(mod.transport.togglePlayPause());
			await settle();
		}
		bridge.on('pause', () => null);
		held.splice(0).forEach((r) => r());
		await Promise.all(pressed);
		await settle();
		const sent = bridge.calls.map((c) => c.cmd).filter((c) => c === 'pause' || c === 'resume');
		expect(sent).toEqual(presses === 2 ? ['pause', 'resume'] : ['pause', 'resume', 'pause']);
		expect(events()).toEqual(sent);
		const s = player.playerStore.getState();
		expect(s.isPlaying ? 'playing' : s.isPaused ? 'paused' : 'stopped').toBe(end);
	});

	// A detached window (the playlist's, a panel's) asks the player page and shows its state
	// once the page tells it back: pressed again before that, it paused a second time.
	it.each([
		['twice', 2, ['pause', 'resume']],
		['three times', 3, ['pause', 'resume', 'pause']]
	] as const)('Play/Pause pressed %s in a window whose player plays elsewhere sends what each press leads to', async (_what, presses, expected) => {
		const routed = routeCommandsToThePlayerPage();
		player.playerStore.setCurrentTrack(meta('/m/0.mp3'));
		player.playerStore.followPlayState({ isPlaying: true, isPaused: false, position: 3 });
		for (let i = 0; i < presses; i++) await mod.transport.togglePlayPause();
		expect(routed).toEqual(expected);
		// What the player page tells afterwards is what the window shows.
		player.playerStore.followPlayState({ isPlaying: true, isPaused: false, position: 4 });
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, isPaused: false });
		player.playerStore.setPanelPlaybackRouter(null);
	});

	it('plays the shown track when the playlist is empty', async () => {
		player.playerStore.setCurrentTrack(meta('/shown.mp3'));
		await mod.transport.togglePlayPause();
		expect(played()).toEqual(['/shown.mp3']);
	});

	// Play/Pause (the button, Space, the tray) after a station was stopped, with nothing in the list.
	it('tunes a stopped station in again as that station', async () => {
		const url = 'http://radio.example/live';
		bridge.on('play_radio_stream', (a) => ({ ...meta(String(a.url)), title: String(a.stationName), artist: 'Internet Radio', duration: null }));
		await player.playerStore.playRadioStream(url, 'Radio Eins');
		await mod.transport.stopPlayback();
		bridge.calls.length = 0;
		await mod.transport.togglePlayPause();
		expect(bridge.callsOf('play_radio_stream')).toEqual([{ url, stationName: 'Radio Eins' }]);
		expect(played()).toEqual([]);
		expect(bridge.callsOf('record_play_start_full')).toEqual([]);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: url, title: 'Radio Eins' } });
	});
});

describe('network target', () => {
	it('mirrors pause and sends volume to the target only', async () => {
		fill(1, 0);
		await mod.transport.playAt(0);
		router.activeSink.set({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' });
		bridge.on('sonos_pause', () => {
			throw 'unreachable';
		});
		await mod.transport.pausePlayback();
		await settle();
		expect(bridge.callsOf('pause')).toHaveLength(1); // the local pause went on
		expect(console.error).toHaveBeenCalledWith('cast pause:', 'unreachable');
		await mod.transport.changeVolume(0.3);
		expect(bridge.callsOf('sonos_set_volume')).toEqual([{ deviceId: 'RINCON_1', volume: 0.3 }]);
		expect(bridge.callsOf('set_volume')).toEqual([]);
		router.outputRouter.resetToLocal();
		await mod.transport.changeVolume(0.4);
		expect(bridge.callsOf('set_volume')).toEqual([{ volume: 0.4 }]);
	});

	it('a restart of the playing track restarts it on the target as well', async () => {
		fill(3, 0);
		await mod.transport.playAt(0);
		router.activeSink.set({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' });
		bridge.calls.length = 0;
		// Previous on the first track, and a click on the playing one.
		expect(await mod.transport.playPrevious()).toBe(true);
		await mod.transport.playAt(0);
		await settle();
		expect(played()).toEqual([]);
		expect(bridge.callsOf('seek')).toEqual([{ position: 0 }, { position: 0 }]);
		expect(bridge.callsOf('sonos_seek')).toEqual([
			{ deviceId: 'RINCON_1', positionSeconds: 0 },
			{ deviceId: 'RINCON_1', positionSeconds: 0 }
		]);
	});
});

describe('sleep timer', () => {
	it('picks up a running timer after a reload and counts down', async () => {
		bridge.on('sleep_timer_status', () => Date.now() + 10 * 60_000 + 400);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		expect(timer.getState()).toMatchObject({ active: true, duration: 10 });
		expect(get(timer.sleepTimerRemaining)).toBe(600);
		vi.advanceTimersByTime(3000);
		expect(get(timer.sleepTimerRemaining)).toBe(597);
		timer.cancel();
		expect(get(timer.sleepTimerActive)).toBe(false);
		expect(get(timer.sleepTimerRemaining)).toBe(0);
		expect(bridge.callsOf('sleep_timer_cancel')).toHaveLength(1);
		timer.destroy();
	});

	it('pauses through the transport when the timer runs out, and keeps its state on a refused start', async () => {
		bridge.on('sleep_timer_status', () => null);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		bridge.on('sleep_timer_start', () => {
			throw 'Ungültige Dauer.';
		});
		await expect(timer.start(-1)).rejects.toBe('Ungültige Dauer.');
		expect(timer.getState().active).toBe(false);
		bridge.on('sleep_timer_start', (a) => Date.now() + Number(a.minutes) * 60_000);
		fill(1, 0);
		await mod.transport.playAt(0);
		await timer.start(1);
		expect(timer.getState()).toMatchObject({ active: true, duration: 1 });
		bridge.fire('sleep-timer:expired', null);
		await settle();
		expect(timer.getState().active).toBe(false);
		expect(bridge.callsOf('pause')).toHaveLength(1);
		timer.destroy();
	});

	// The back end pauses the engine and then tells of the timer: the engine's pause can
	// reach the page first. The engine is only muted while a target plays, and the target,
	// told by no one, played on.
	it('running out while a network target plays pauses the target, the engine\'s pause heard first', async () => {
		bridge.on('sleep_timer_status', () => null);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		fill(1, 0);
		await mod.transport.playAt(0);
		router.activeSink.set({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' });
		await settle();
		bridge.fire('player:paused', { position: 12 });
		await vi.advanceTimersByTimeAsync(10);
		expect(player.playerStore.getState().isPaused).toBe(true);
		bridge.fire('sleep-timer:expired', null);
		await settle();
		expect(bridge.callsOf('sonos_pause')).toEqual([{ deviceId: 'RINCON_1' }]);
		router.outputRouter.resetToLocal();
		timer.destroy();
	});

	it.each([
		['stopped', () => mod.transport.stopPlayback()],
		['paused', () => mod.transport.pausePlayback()]
	])('running out while the player is %s leaves it so', async (_, leave) => {
		bridge.on('sleep_timer_status', () => null);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		fill(1, 0);
		await mod.transport.playAt(0);
		await leave();
		await settle();
		const before = player.playerStore.getState();
		bridge.calls.length = 0;
		bridge.fire('sleep-timer:expired', null);
		await settle();
		// A stopped player shown as paused offers a resume of nothing; a paused one would
		// count one more pause.
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: before.isPlaying, isPaused: before.isPaused });
		expect(bridge.callsOf('pause')).toEqual([]);
		expect(events()).toEqual([]);
		timer.destroy();
	});

	// The back end counts down on a clock of its own and names the deadline on the system
	// clock as that reads when asked; set meanwhile (a time service after a wake, the user),
	// the page counted down to the moment the clock named before.
	it.each([
		['forward an hour', 3_600_000],
		['back an hour', -3_600_000]
	])('counts on to the pause when the system clock is set %s', async (_, step) => {
		const due = performance.now() + 10 * 60_000;
		bridge.on('sleep_timer_status', () => Date.now() + (due - performance.now()));
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		expect(get(timer.sleepTimerRemaining)).toBe(600);
		vi.setSystemTime(Date.now() + step);
		vi.advanceTimersByTime(1000);
		await settle();
		vi.advanceTimersByTime(1000);
		expect(timer.getState().active).toBe(true);
		expect(get(timer.sleepTimerRemaining)).toBe(598);
		timer.destroy();
	});

	it('shows a timer that another window started or cancelled once read again', async () => {
		let endTime: number | null = null;
		bridge.on('sleep_timer_status', () => endTime);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		endTime = Date.now() + 20 * 60_000;
		await timer.refresh();
		expect(timer.getState()).toMatchObject({ active: true, endTime, duration: 20 });
		endTime = null;
		await timer.refresh();
		expect(timer.getState()).toMatchObject({ active: false, endTime: null });
		timer.destroy();
	});

	// Another window cancelled the timer, or set it anew: no expiry comes for the deadline
	// shown, and the countdown stood at "0:00" for as long as the window stayed open.
	it.each([
		['cancelled', null, { active: false, endTime: null }],
		['set anew for later', 1_000_000 + 30 * 60_000, { active: true, endTime: 1_000_000 + 30 * 60_000, duration: 29 }]
	] as const)('a timer %s in another window is shown so once the deadline shown has passed', async (_, after, shown) => {
		let endTime: number | null = Date.now() + 60_000;
		bridge.on('sleep_timer_status', () => endTime);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		expect(get(timer.sleepTimerRemaining)).toBe(60);
		endTime = after;
		await vi.advanceTimersByTimeAsync(61_000);
		await settle();
		expect(timer.getState()).toMatchObject(shown);
		expect(bridge.callsOf('pause')).toEqual([]);
		timer.destroy();
	});

	// The back end runs each call on a worker of its own: a start whose worker is slow is
	// carried out after a cancel sent behind it, unless the cancel waits for its answer.
	it.each([
		['a cancel right after a start', [15, 'cancel'], null],
		['a start right after a cancel', ['cancel', 15], 15],
		['a second start right after a first', [15, 45], 45]
	] as const)('%s ends where the user left it', async (_, steps, expected) => {
		let running: number | null = Date.now() + 60 * 60_000;
		bridge.on('sleep_timer_status', () => running);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		const slow: (() => void)[] = [];
		bridge.on('sleep_timer_start', (a) => {
			const end = Date.now() + Number(a.minutes) * 60_000;
			return new Promise((answer) => slow.push(() => ((running = end), answer(end))));
		});
		bridge.on('sleep_timer_cancel', () => void (running = null));
		const started: Promise<void>[] = [];
		for (const step of steps) {
			if (step === 'cancel') timer.cancel();
			else started.push(timer.start(step));
		}
		for (let i = 0; i < 3; i++) {
			await settle();
			for (const finish of slow.splice(0)) finish();
		}
		await Promise.all(started);
		await settle();
		const shown = expected === null ? null : 1_000_000 + expected * 60_000;
		expect(running).toBe(shown);
		expect(timer.getState()).toMatchObject({ active: expected !== null, endTime: shown });
		timer.destroy();
	});

	// The timer pauses the engine just as a track runs out: the page, about to move on or with
	// the next track on its way, must not start the music again after the pause.
	it.each([
		['before the page moves on', 0],
		['while the next track is on its way', 60]
	])('running out at the end of a track %s leaves it silent', async (_, expiresAfterMs) => {
		bridge.on('sleep_timer_status', () => null);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		player.playerStore.setTrackEndedHandler(() => void mod.transport.playNext().catch(() => {}));
		fill(2, 0);
		await mod.transport.playAt(0);
		let sounding = true;
		let answerNext: (() => void) | null = null;
		bridge.on('play_track', (a) => new Promise((answer) => {
			answerNext = () => ((sounding = true), answer(meta(String(a.path))));
		}));
		bridge.on('pause', () => void (sounding = false));
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(expiresAfterMs);
		sounding = false; // the back end's own pause
		bridge.fire('sleep-timer:expired', null);
		await vi.advanceTimersByTimeAsync(100);
		(answerNext as (() => void) | null)?.();
		await settle();
		expect(played()).toEqual(expiresAfterMs === 0 ? ['/m/0.mp3'] : ['/m/0.mp3', '/m/1.mp3']);
		expect(sounding).toBe(false);
		expect(player.playerStore.getState().isPlaying).toBe(false);
		timer.destroy();
	});

	it('leaves the pause to the page that plays', async () => {
		bridge.on('sleep_timer_status', () => null);
		const { sleepTimer: timer } = await import('./sleepTimer');
		await timer.ready;
		// A detached window (or a tab that follows another): its requests go to the player page.
		const routed = routeCommandsToThePlayerPage();
		player.playerStore.followPlayState({ isPlaying: true, isPaused: false, position: 3 });
		bridge.fire('sleep-timer:expired', null);
		await settle();
		expect(routed).toEqual([]);
		expect(timer.getState().active).toBe(false);
		timer.destroy();
	});
});
