import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { TrackMetadata } from '$lib/shared/track';
import { meta } from '$lib/shared/testing/tracks';

let bridge: FakeBridge;
let player: typeof import('./playerStore');
let playlist: typeof import('../playlist/playlistStore');
let queue: typeof import('../queue/queueStore');
/** Rows the fake statistics hold open, newest last (closed by path, newest first). */
let open: string[];
const durations = new Map<string, number>();

beforeEach(async () => {
	vi.useFakeTimers({ now: 1_000_000 });
	bridge = installFakeBridge({ page: false });
	open = [];
	durations.clear();
	bridge.on('play_track', (a) => meta(String(a.path), { duration: durations.get(String(a.path)) ?? 200 }));
	bridge.on('record_play_start_full', (a) => void open.push(String(a.path)));
	bridge.on('record_play_end', (a) => {
		const i = open.lastIndexOf(String(a.path));
		if (i >= 0) open.splice(i, 1);
	});
	for (const c of ['pause', 'resume', 'stop', 'seek', 'lastfm_now_playing', 'listenbrainz_now_playing', 'lastfm_scrobble', 'listenbrainz_scrobble', 'get_track_tags_batch', 'save_playlist_state'])
		bridge.on(c, () => null);
	bridge.on('get_track_stats_batch', () => ({}));
	playlist = await import('../playlist/playlistStore');
	queue = await import('../queue/queueStore');
	player = await import('./playerStore');
	await player.playerStore.ready;
});
afterEach(() => {
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

const p = () => player.playerStore;
/** The texts of the error toasts shown from now on. */
async function shownToasts() {
	const { toasts } = await import('../shared/toast');
	const before = get(toasts).length;
	return () => get(toasts).slice(before).filter((t) => t.kind === 'error').map((t) => t.message);
}
const ends = () => bridge.callsOf('record_play_end');
/** The engine reports the first half second played: the play is heard. */
const heard = async (seconds = 0.5) => {
	bridge.fire('player:position', seconds);
	await settle();
};
async function playFor(path: string, seconds: number, position = seconds) {
	await p().playTrack(path);
	await vi.advanceTimersByTimeAsync(seconds * 1000);
	bridge.fire('player:position', position);
}

describe('play sessions', () => {
	it('opens with the full argument record', async () => {
		durations.set('/m/Song.flac', 0);
		p().setPlaybackContextProvider(() => ({ shuffle: true, repeat: 'all', currentIndex: 3, name: 'Mix' }));
		await p().playTrack('/m/Song.flac');
		await heard();
		expect(bridge.callsOf('record_play_start_full')).toEqual([
			{
				path: '/m/Song.flac', title: 'Song.flac', artist: 'A', album: 'B', duration: 0, genre: null, year: null,
				bitrate: 320, sampleRate: 44100, albumArtist: null, shuffleMode: true, repeatMode: 'all',
				playlistName: 'Mix', trackPosition: 3, channels: 2, fileFormat: 'FLAC'
			}
		]);
		expect(bridge.callsOf('lastfm_now_playing')).toEqual([{ artist: 'A', title: 'Song.flac', album: 'B', duration: null }]);
	});

	it.each([
		['/m/no-extension', null],
		['/m.dir/x.Mp3', 'MP3'],
		// A station's address: its query is no part of the extension.
		['https://ice.example.org/live.aac?listener=42&sig=a.b', 'AAC'],
		['http://radio.example.org:8000/stream', null],
		// A file name may hold a "?" of its own.
		['/m/Why?.flac', 'FLAC'],
		['peer://dev-1/%2Fmusic%2Fa.b%2FSong.ogg', 'OGG']
	])('names the format of %s as %s', (path, format) => {
		expect(player.fileFormat(path)).toBe(format);
	});

	it.each([
		[150, true],
		[160, false]
	])('leaving a 200 s track at %i s: skipped %s', async (at, skipped) => {
		await playFor('/m/a.mp3', at);
		await p().playTrack('/m/b.mp3');
		await p().settled();
		expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', playedDuration: at, totalDuration: 200, wasSkipped: skipped, naturallyEnded: false });
	});

	it.each([
		[100, 1],
		[98, 0]
	])('%i s of a 104 s track by the wall clock, pause excluded: complete %i', async (heard, complete) => {
		durations.set('/m/a.mp3', 104);
		playlist.playlistStore.addTracks([meta('/m/a.mp3', { duration: 104 })]);
		await p().playTrack('/m/a.mp3');
		await vi.advanceTimersByTimeAsync(40_000);
		await p().pause();
		await vi.advanceTimersByTimeAsync(30_000);
		await p().resume();
		// The end event takes 50 ms to settle before the session closes.
		await vi.advanceTimersByTimeAsync((heard - 40) * 1000 - 50);
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(50);
		await p().settled();
		expect(ends()[0]).toMatchObject({ playedDuration: heard, wasSkipped: false, naturallyEnded: true });
		expect(playlist.playlistStore.getState().tracks[0].stats).toMatchObject({ play_count: 1, complete_count: complete, total_play_time: heard });
	});

	it.each([
		[25, 25, false],
		[30, 30, false],
		[31, 16, true],
		[600, 239, false],
		[600, 240, true],
		[300, 149, false],
		[300, 150, true]
	])('a %i s track heard %i s scrobbles: %s', async (length, heard, yes) => {
		expect(player.scrobbles(length, heard)).toBe(yes);
		durations.set('/m/a.mp3', length);
		const startedAt = Math.floor(Date.now() / 1000);
		await playFor('/m/a.mp3', heard);
		await p().stop();
		await p().settled();
		const want = yes ? [{ artist: 'A', title: 'a.mp3', album: 'B', duration: length, startedAt }] : [];
		expect(bridge.callsOf('lastfm_scrobble')).toEqual(want);
		expect(bridge.callsOf('listenbrainz_scrobble')).toEqual(want);
	});

	// A tag of only blanks or invisible marks names no one: the services listed the play under
	// an empty artist or title, or refused it.
	async function playedToServices(artist: string, title: string) {
		bridge.on('play_track', (a) => meta(String(a.path), { artist, title, duration: 200 }));
		await p().playTrack('/m/a.mp3');
		await heard();
		await vi.advanceTimersByTimeAsync(150_000);
		bridge.fire('player:position', 150);
		await p().stop();
		await p().settled();
		expect(ends()).toHaveLength(1);
		const sent = (c: string) => bridge.callsOf(c).map((a) => [a.artist, a.title]);
		return { nowPlaying: [...sent('lastfm_now_playing'), ...sent('listenbrainz_now_playing')], scrobbled: [...sent('lastfm_scrobble'), ...sent('listenbrainz_scrobble')] };
	}

	it.each([
		['blanks', '   ', 'Song'],
		['a zero-width mark', 'A', '\u200b'],
		['a byte order mark', '\ufeff', 'Song']
	])('sends no now-playing post and no scrobble for an artist or title of only %s', async (_, artist, title) => {
		expect(await playedToServices(artist, title)).toEqual({ nowPlaying: [], scrobbled: [] });
	});

	it('sends the tags trimmed to the services', async () => {
		const both = [['A', 'Song'], ['A', 'Song']];
		expect(await playedToServices(' A ', 'Song\t')).toEqual({ nowPlaying: both, scrobbled: both });
	});

	it('two quick plays leave the second shown and one open session', async () => {
		let releaseA!: () => void;
		bridge.on('play_track', (a) =>
			a.path === '/m/a.mp3' ? new Promise((r) => (releaseA = () => r(meta('/m/a.mp3')))) : meta(String(a.path))
		);
		const first = p().playTrack('/m/a.mp3');
		await settle();
		const second = p().playTrack('/m/b.mp3');
		await second;
		releaseA();
		await first;
		await heard();
		await p().settled();
		expect(get(p().currentTrack)?.path).toBe('/m/b.mp3');
		expect(open).toEqual(['/m/b.mp3']);
	});

	it('an open that is overtaken while recording closes its row at once', async () => {
		let releaseStart!: () => void;
		let starts = 0;
		bridge.on('record_play_start_full', (a) => {
			open.push(String(a.path));
			if (++starts === 1) return new Promise((r) => (releaseStart = () => r(null)));
		});
		await p().playTrack('/m/a.mp3');
		await heard();
		const second = p().playTrack('/m/a.mp3');
		await settle();
		releaseStart();
		await second;
		await heard();
		await p().settled();
		expect(open).toEqual(['/m/a.mp3']);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(2);
		expect(ends()).toEqual([{ path: '/m/a.mp3', playedDuration: 0, totalDuration: 200, wasSkipped: true, naturallyEnded: false }]);
	});

	it.each([
		[10, false],
		[100, true]
	])('seek(0) at %i s of 200: restart %s', async (at, restart) => {
		await playFor('/m/a.mp3', at);
		await p().seek(0);
		await vi.advanceTimersByTimeAsync(500);
		await heard();
		await p().settled();
		expect(bridge.callsOf('seek')).toEqual([{ position: 0 }]);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(restart ? 2 : 1);
		expect(ends()).toHaveLength(restart ? 1 : 0);
		if (restart) expect(ends()[0]).toMatchObject({ wasSkipped: false, naturallyEnded: false });
	});

	// Back pressed twice: past 3 s the first press starts the track over, the second (now
	// at its start) goes to the track before. The moment between is no play of its own.
	it('a restart left before it sounds again records no second play and no skip', async () => {
		await playFor('/m/a.mp3', 60);
		await settle();
		await p().seek(0);
		await vi.advanceTimersByTimeAsync(250);
		bridge.fire('player:position', 0.25);
		await p().playTrack('/m/b.mp3');
		await heard();
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/b.mp3']);
		expect(ends()).toEqual([{ path: '/m/a.mp3', playedDuration: 60, totalDuration: 200, wasSkipped: false, naturallyEnded: false }]);
		expect(bridge.callsOf('lastfm_now_playing').map((a) => a.title)).toEqual(['a.mp3', 'b.mp3']);
		expect(open).toEqual(['/m/b.mp3']);
	});

	// The engine's end of a track reaches the page up to a tick of its forwarder and the
	// store's delay later: Back pressed in between finds the engine stopped at the end, where
	// a seek keeps it stopped.
	it.each([
		['before the press', true],
		['after the press', false]
	])('Back pressed as the track runs out, its end reaching the page %s, plays it again', async (_when, endFirst) => {
		const movedOn = vi.fn();
		p().setTrackEndedHandler(movedOn);
		let playing = true;
		bridge.on('get_player_state', () => ({ is_playing: playing, position: playing ? 1 : 0, duration: 200, volume: 1, current_track: meta('/m/a.mp3') }));
		bridge.on('play_track', (a) => {
			playing = true;
			return meta(String(a.path), { duration: 200 });
		});
		await playFor('/m/a.mp3', 200, 199.8);
		playing = false;
		if (endFirst) bridge.fire('player:track-ended', null);
		const restarting = p().seek(0);
		if (!endFirst) {
			await settle(2);
			bridge.fire('player:track-ended', null);
		}
		await restarting;
		await vi.advanceTimersByTimeAsync(100);
		await heard();
		await p().settled();
		expect(movedOn).not.toHaveBeenCalled();
		expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/a.mp3' } });
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/a.mp3']);
		expect(ends()).toEqual([expect.objectContaining({ path: '/m/a.mp3', playedDuration: 200, naturallyEnded: true })]);
		expect(open).toEqual(['/m/a.mp3']);
	});

	it.each([
		['refuse', 'Failed to record play end: disk I/O error', 1, 1],
		['are busy for', 'Failed to record play end: database is locked', 2, 3]
	])('a restart whose end the statistics %s goes back to the start at once and opens the new play after the end', async (_what, text, tries, calls) => {
		const err = vi.spyOn(console, 'error').mockImplementation(() => {});
		let refusals = tries;
		bridge.on('record_play_end', () => {
			if (refusals-- > 0) throw text;
		});
		await playFor('/m/a.mp3', 100);
		const restarting = p().seek(0);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 0 }]);
		expect(p().getState().position).toBe(0);
		await vi.advanceTimersByTimeAsync(player.BUSY_RETRY_DELAYS_MS[0] + player.BUSY_RETRY_DELAYS_MS[1]);
		await restarting;
		await heard();
		await p().settled();
		expect(ends()).toHaveLength(calls);
		expect(bridge.calls.filter((c) => c.cmd.startsWith('record_play')).map((c) => c.cmd).slice(-2)).toEqual(['record_play_end', 'record_play_start_full']);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(2);
		expect(err).not.toHaveBeenCalledWith('Restart-seek failed:', expect.anything());
	});

	// The statistics move the track's rows to the new name with the file: what the player
	// records of the play from then on belongs there, and the engine still names the old file.
	it('a track renamed while it plays is ended and shown under its new name, also after a resync', async () => {
		bridge.on('record_play_end', (a) => {
			const i = open.lastIndexOf(String(a.path));
			if (i < 0) throw 'Failed to record play end: no open play of this track';
			open.splice(i, 1);
		});
		playlist.playlistStore.addTracks([meta('/m/Alt.flac')]);
		await p().playTrack('/m/Alt.flac');
		await heard();
		await p().settled();
		playlist.playlistStore.renamePath('/m/Alt.flac', '/m/Band - Neu.flac');
		// The rename moved the open play with the file's rows.
		open = open.map((x) => (x === '/m/Alt.flac' ? '/m/Band - Neu.flac' : x));
		expect(get(p().currentTrack)?.path).toBe('/m/Band - Neu.flac');
		bridge.on('get_player_state', () => ({ is_playing: true, position: 1, duration: 200, volume: 1, current_track: meta('/m/Alt.flac') }));
		await p().resync();
		expect(get(p().currentTrack)?.path).toBe('/m/Band - Neu.flac');
		playlist.playlistStore.renamePath('/m/Band - Neu.flac', '/m/Band - Neuer.flac');
		open = open.map((x) => (x === '/m/Band - Neu.flac' ? '/m/Band - Neuer.flac' : x));
		await p().resync();
		expect(get(p().currentTrack)?.path).toBe('/m/Band - Neuer.flac');
		// Another file of the same old name is no rename: a file the engine moved on to shows.
		playlist.playlistStore.renamePath('/m/Fremd.flac', '/m/Anders.flac');
		expect(get(p().currentTrack)?.path).toBe('/m/Band - Neuer.flac');
		await p().playTrack('/m/x.flac');
		await p().settled();
		expect(ends().map((e) => e.path)).toEqual(['/m/Band - Neuer.flac']);
		expect(open).toEqual([]);
	});

	it('a remote track whose stream carries no tags plays, is recorded and stays listed under the names its server gave', async () => {
		const ref = 'source://subsonic/4711';
		const next = 'source://subsonic/4712';
		const untagged = (path: string) => meta(path, { title: null, artist: null, album: null, duration: 200 });
		playlist.playlistStore.addTracks([
			meta(ref, { title: 'Waterloo', artist: 'ABBA', album: 'Waterloo' }),
			meta(next, { title: 'Honey, Honey', artist: 'ABBA', album: 'Waterloo' }),
			meta('/m/untagged.mp3', { title: 'Old' })
		]);
		playlist.playlistStore.setCurrentIndex(0);
		bridge.on('play_track', (a) => untagged(String(a.path)));
		await p().playTrack(ref);
		await heard();
		expect(get(p().currentTrack)).toMatchObject({ path: ref, title: 'Waterloo', artist: 'ABBA', album: 'Waterloo' });
		expect(playlist.playlistStore.getState().tracks[0]).toMatchObject({ title: 'Waterloo', artist: 'ABBA', album: 'Waterloo' });
		expect(bridge.callsOf('record_play_start_full')[0]).toMatchObject({ path: ref, title: 'Waterloo', artist: 'ABBA', album: 'Waterloo' });
		// The next one, reached without a gap, as well.
		bridge.fire('player:gapless-track-changed', untagged(next));
		await settle(40);
		await heard();
		await p().settled();
		expect(get(p().currentTrack)).toMatchObject({ path: next, title: 'Honey, Honey', artist: 'ABBA' });
		expect(bridge.callsOf('record_play_start_full')[1]).toMatchObject({ path: next, title: 'Honey, Honey', artist: 'ABBA' });
		// A local file read without its tags is listed as it now stands.
		await p().playTrack('/m/untagged.mp3');
		await p().settled();
		expect(playlist.playlistStore.getState().tracks[2]).toMatchObject({ title: null, artist: null });
	});

	it('a remote track whose stream has no length keeps the one its server gave: shown, recorded, scrobbled', async () => {
		const ref = 'source://jellyfin/77';
		const next = 'source://jellyfin/78';
		// A transcoded stream, made for the play, tells neither tags nor length.
		const bare = (path: string) => meta(path, { title: null, artist: null, album: null, duration: 0 });
		playlist.playlistStore.addTracks([
			meta(ref, { title: 'Dancing Queen', artist: 'ABBA', album: 'Arrival', duration: 231 }),
			meta(next, { title: 'Knowing Me, Knowing You', artist: 'ABBA', album: 'Arrival', duration: 242 })
		]);
		bridge.on('play_track', (a) => bare(String(a.path)));
		await playFor(ref, 120);
		expect(p().getState().duration).toBe(231);
		bridge.on('get_player_state', () => ({ is_playing: true, position: 120, duration: 0, volume: 1, current_track: bare(ref) }));
		await p().resync();
		expect(p().getState().duration).toBe(231);
		// Reached without a gap, the next one as well; left early, it is a skip.
		bridge.fire('player:gapless-track-changed', bare(next));
		await settle(40);
		expect(p().getState().duration).toBe(242);
		await vi.advanceTimersByTimeAsync(20_000);
		bridge.fire('player:position', 20);
		await p().stop();
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.duration)).toEqual([231, 242]);
		expect(ends()).toMatchObject([
			{ path: ref, playedDuration: 120, totalDuration: 231, naturallyEnded: true },
			{ path: next, playedDuration: 20, totalDuration: 242, wasSkipped: true }
		]);
		expect(bridge.callsOf('lastfm_scrobble')).toMatchObject([{ title: 'Dancing Queen', duration: 231 }]);
		expect(playlist.playlistStore.getState().tracks.map((t) => t.duration)).toEqual([231, 242]);
	});

	it('a file replaced under its name is listed at its new length once it plays, its names as they were', async () => {
		playlist.playlistStore.addTracks([meta('/m/a.flac', { title: 'Song', duration: 200 }), meta('/m/b.flac', { title: 'Other', duration: 180 })]);
		bridge.on('play_track', (a) => (String(a.path) === '/m/a.flac' ? meta('/m/a.flac', { title: 'Song', duration: 263.5 }) : meta(String(a.path), { title: 'Other', duration: 0 })));
		await p().playTrack('/m/a.flac');
		await p().settled();
		expect(playlist.playlistStore.getState().tracks[0]).toMatchObject({ title: 'Song', duration: 263.5 });
		expect(p().getState().duration).toBe(263.5);
		// A file whose length could not be read keeps the one listed.
		await p().playTrack('/m/b.flac');
		await p().settled();
		expect(playlist.playlistStore.getState().tracks[1]).toMatchObject({ title: 'Other', duration: 180 });
	});

	it('a track whose tags are saved while it plays shows them and is scrobbled with them', async () => {
		playlist.playlistStore.addTracks([meta('/m/a.mp3', { title: 'Tippfeler' })]);
		const startedAt = Math.floor(Date.now() / 1000);
		await playFor('/m/a.mp3', 10);
		playlist.playlistStore.updateTrackMetadata('/m/a.mp3', meta('/m/a.mp3', { title: 'Tippfehler', artist: 'Die Band', album: 'Ä' }));
		expect(get(p().currentTrack)).toMatchObject({ path: '/m/a.mp3', title: 'Tippfehler', artist: 'Die Band' });
		// Another file's tags leave the playing track as it is.
		playlist.playlistStore.updateTrackMetadata('/m/b.mp3', { title: 'Fremd' });
		expect(get(p().currentTrack)?.title).toBe('Tippfehler');
		await vi.advanceTimersByTimeAsync(140_000);
		bridge.fire('player:position', 150);
		await p().stop();
		await p().settled();
		expect(bridge.callsOf('lastfm_scrobble')).toEqual([{ artist: 'Die Band', title: 'Tippfehler', album: 'Ä', duration: 200, startedAt }]);
	});

	it('a restart while paused counts none of the pause, and the new play only once it sounds', async () => {
		const firstStart = Math.floor(Date.now() / 1000);
		await playFor('/m/a.mp3', 100);
		await p().pause();
		await vi.advanceTimersByTimeAsync(10_000);
		await p().seek(0);
		await p().settled();
		expect(ends()).toMatchObject([{ path: '/m/a.mp3', playedDuration: 100 }]);
		await vi.advanceTimersByTimeAsync(600_000);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(1);
		const resumedAt = Math.floor(Date.now() / 1000);
		await p().resume();
		await vi.advanceTimersByTimeAsync(110_000);
		bridge.fire('player:position', 110);
		await p().stop();
		await p().settled();
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(2);
		expect(ends()[1]).toMatchObject({ path: '/m/a.mp3', playedDuration: 110, wasSkipped: true });
		// Each play is dated by when it began to sound: the second one at the resume.
		expect(bridge.callsOf('lastfm_scrobble').map((c) => c.startedAt)).toEqual([firstStart, resumedAt]);
		expect(bridge.callsOf('listenbrainz_scrobble').map((c) => c.startedAt)).toEqual([firstStart, resumedAt]);
	});

	// The system clock moves by itself: a suspend (the machine sleeps, the track goes on when it
	// wakes) or a time service that sets it. Neither is time the track sounded.
	it.each([
		['put forward 8 hours while it plays (a night asleep)', 8 * 3600_000, false],
		['set back 5 minutes while it plays', -5 * 60_000, false],
		['put forward 8 hours while it is paused', 8 * 3600_000, true],
		['set back 5 minutes while it is paused', -5 * 60_000, true]
	])('the wall clock %s: a play counts the time it sounded, dated by its start', async (_what, step, paused) => {
		durations.set('/m/a.mp3', 200);
		await playFor('/m/a.mp3', 30);
		if (paused) await p().pause();
		vi.setSystemTime(Date.now() + step);
		if (paused) {
			await vi.advanceTimersByTimeAsync(20_000);
			await p().resume();
		}
		await vi.advanceTimersByTimeAsync(10_000);
		bridge.fire('player:position', 40);
		await p().stop();
		await p().settled();
		expect(ends()).toMatchObject([{ path: '/m/a.mp3', playedDuration: 40, wasSkipped: true }]);
		expect(bridge.callsOf('lastfm_scrobble')).toEqual([]);
		// Heard long enough, it is scrobbled with the wall clock's time of its start.
		const startedAt = Math.floor(Date.now() / 1000);
		await playFor('/m/a.mp3', 60);
		vi.setSystemTime(Date.now() + step);
		await vi.advanceTimersByTimeAsync(60_000);
		bridge.fire('player:position', 120);
		await p().stop();
		await p().settled();
		expect(ends()[1]).toMatchObject({ playedDuration: 120, wasSkipped: true });
		expect(bridge.callsOf('lastfm_scrobble').map((c) => c.startedAt)).toEqual([startedAt]);
	});

	// The play restarted while paused begins when it sounds: a night asleep (or a time service
	// setting the clock) during that pause is no reason to date it hours before.
	it.each([
		['put forward 8 hours', 8 * 3600_000],
		['set back 5 minutes', -5 * 60_000]
	])('the wall clock %s while a restarted play waits paused: dated by its resume', async (_what, step) => {
		await playFor('/m/a.mp3', 100);
		await p().pause();
		await p().seek(0);
		await p().settled();
		await vi.advanceTimersByTimeAsync(60_000);
		vi.setSystemTime(Date.now() + step);
		const resumedAt = Math.floor(Date.now() / 1000);
		await p().resume();
		await vi.advanceTimersByTimeAsync(110_000);
		bridge.fire('player:position', 110);
		await p().stop();
		await p().settled();
		expect(ends()[1]).toMatchObject({ path: '/m/a.mp3', playedDuration: 110 });
		expect(bridge.callsOf('lastfm_scrobble').map((c) => c.startedAt)[1]).toBe(resumedAt);
		expect(bridge.callsOf('listenbrainz_scrobble').map((c) => c.startedAt)[1]).toBe(resumedAt);
	});

	it('the wall clock set back as a track starts: it still counts as a play once it sounds', async () => {
		await p().playTrack('/m/a.mp3');
		vi.setSystemTime(Date.now() - 5 * 60_000);
		for (let second = 1; second <= 3; second++) {
			await vi.advanceTimersByTimeAsync(1000);
			bridge.fire('player:position', second);
		}
		await settle();
		expect(bridge.callsOf('record_play_start_full').map((c) => c.path)).toEqual(['/m/a.mp3']);
	});

	it.each([
		['player:play-failed', { path: '/m/x/a.mp3', message: 'Pfad nicht gefunden: /m/x/a.mp3' }, 'Track konnte nicht abgespielt werden: a.mp3 — Pfad nicht gefunden: /m/x/a.mp3'],
		['player:device-init-failed', 'Audio-Ausgabe konnte nicht initialisiert werden: no sink', 'Audio-Ausgabe nicht verfügbar: Audio-Ausgabe konnte nicht initialisiert werden: no sink — bitte Audiogerät prüfen und Player neu starten.']
	])('%s closes the session with the time played and shows the toast', async (event, payload, text) => {
		const toasts = await shownToasts();
		await playFor('/m/x/a.mp3', 2);
		bridge.fire(event, payload);
		await p().settled();
		expect(ends()).toEqual([{ path: '/m/x/a.mp3', playedDuration: 2, totalDuration: 200, wasSkipped: false, naturallyEnded: false }]);
		expect(toasts()).toEqual([text]);
		expect(p().getState()).toMatchObject({ isPlaying: false, isPaused: false });
		// The next play finds no old session to close as a full listen.
		await vi.advanceTimersByTimeAsync(300_000);
		await p().playTrack('/m/b.mp3');
		await p().settled();
		expect(ends()).toHaveLength(1);
		expect(bridge.callsOf('lastfm_scrobble')).toEqual([]);
	});

	it('an unplayable file is worded and passed over like an ended track, a run of them stops', async () => {
		const toasts = await shownToasts();
		const ended = vi.fn();
		p().setTrackEndedHandler(ended);
		const corrupt = { path: '/m/noise.mp3', message: 'Failed to decode: Invalid data found when processing input / FFmpeg: Stream not found' };
		bridge.fire('player:play-failed', corrupt);
		await settle();
		expect(toasts()).toEqual(['Track konnte nicht abgespielt werden: noise.mp3 — Die Datei ist beschädigt oder kein abspielbares Audioformat']);
		expect(ended).toHaveBeenCalledTimes(1);
		for (let i = 0; i < 6; i++) bridge.fire('player:play-failed', corrupt);
		await settle();
		expect(ended).toHaveBeenCalledTimes(5);
		// A file that plays starts the count again; a failed output never moves on.
		await playFor('/m/a.mp3', 1);
		bridge.fire('player:play-failed', corrupt);
		bridge.fire('player:play-failed', { path: '/m/a.mp3', message: 'Audio-Ausgabe konnte nicht initialisiert werden: no sink' });
		await settle();
		expect(ended).toHaveBeenCalledTimes(6);
		p().setTrackEndedHandler(null);
	});

	it.each([
		['alone', 'Failed to decode: FFmpeg not available (libavcodec.so.59: cannot open shared object file: No such file or directory)'],
		['beside the fallback decoder', 'Failed to decode: FFmpeg not available (libavcodec.so.59: cannot open shared object file: No such file or directory) / FFmpeg decoder not available (/opt/m/libquillet.so: libavcodec.so.59: cannot open shared object file: No such file or directory)']
	])('missing decoding libraries (%s) are named as such, and the list does not run on to files that fail the same', async (_, message) => {
		const toasts = await shownToasts();
		const ended = vi.fn();
		p().setTrackEndedHandler(ended);
		bridge.fire('player:play-failed', { path: '/m/a.mp3', message });
		await settle();
		expect(toasts()).toEqual([
			'Track konnte nicht abgespielt werden: a.mp3 — FFmpeg-Bibliotheken nicht verfügbar (libavcodec.so.59: cannot open shared object file: No such file or directory)'
		]);
		expect(ended).not.toHaveBeenCalled();
		expect(player.isUnreadableFile(message)).toBe(false);
		p().setTrackEndedHandler(null);
	});

	it('an unplayable file someone waits for is left to them: the player does not move on', async () => {
		const ended = vi.fn();
		p().setTrackEndedHandler(ended);
		bridge.on('play_track', (a) => meta(String(a.path)));
		const waiting = p().playTrack('/m/noise.mp3', { untilHeard: true });
		const outcome = waiting.then(() => 'started', (e: Error) => e.message);
		await settle();
		bridge.fire('player:play-failed', { path: '/m/noise.mp3', message: 'Failed to decode: Invalid data found when processing input' });
		await settle();
		expect(await outcome).toBe('Die Datei ist beschädigt oder kein abspielbares Audioformat');
		expect(ended).not.toHaveBeenCalled();
		p().setTrackEndedHandler(null);
	});

	it.each([
		[150, 150.2],
		// Left a moment in: its last position is one a play just begun could have reached soon.
		[1.25, 1.25]
	])('a position of the track before (left at %f s), arriving after an unplayable file was clicked, does not make that file a play', async (left, last) => {
		playlist.playlistStore.addTracks([meta('/m/a.mp3'), meta('/m/x/bad.mp3')]);
		await playFor('/m/a.mp3', left);
		await p().playTrack('/m/x/bad.mp3');
		// Sent by the engine just before it took the click; it reaches the page after the answer.
		bridge.fire('player:position', last);
		await settle();
		bridge.fire('player:play-failed', { path: '/m/x/bad.mp3', message: 'Failed to decode: Invalid data found when processing input' });
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3']);
		expect(ends().map((a) => a.path)).toEqual(['/m/a.mp3']);
		expect(playlist.playlistStore.getState().tracks[1].stats?.play_count ?? 0).toBe(0);
	});

	it('tracks skipped one after the other are plays only where the engine played some of them', async () => {
		await playFor('/m/a.mp3', 1.25);
		await p().playTrack('/m/b.mp3');
		// a's last position, sent as the engine took the click, reaches the page after the answer.
		bridge.fire('player:position', 1.25);
		await vi.advanceTimersByTimeAsync(200);
		bridge.fire('player:position', 0.2);
		await p().playTrack('/m/c.mp3');
		await vi.advanceTimersByTimeAsync(750);
		bridge.fire('player:position', 0.75);
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/c.mp3']);
		expect(ends()).toMatchObject([{ path: '/m/a.mp3', wasSkipped: true }]);
	});

	it('a play seeked into before it sounds counts once it sounds there', async () => {
		await p().playTrack('/m/a.mp3');
		await vi.advanceTimersByTimeAsync(200);
		await p().seek(120);
		for (const at of [120.25, 120.5, 120.75]) bridge.fire('player:position', at);
		await settle();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3']);
	});

	it('a track chosen while a station is being started is what plays: the station does not follow it to the engine', async () => {
		bridge.on('play_radio_stream', ({ url, stationName }) => ({ ...meta(String(url)), title: stationName }));
		let release = () => {};
		bridge.on('stop', () => new Promise<null>((done) => (release = () => done(null))));
		const station = p().playRadioStream('http://radio.example/stream', 'Radio');
		await settle();
		await p().playTrack('/m/b.mp3');
		release();
		await station;
		await settle();
		const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'play_track' || c === 'play_radio_stream');
		expect(order).toEqual(['play_track']);
		expect(p().getState().currentTrack?.path).toBe('/m/b.mp3');
	});

	// The track before may end in the engine while the station's start is on its way: the
	// playlist moving on to its next track took the station's place.
	it('a track that ends while a station is being started does not move the playlist on', async () => {
		bridge.on('play_radio_stream', ({ url, stationName }) => ({ ...meta(String(url)), title: stationName }));
		const ended = vi.fn();
		p().setTrackEndedHandler(ended);
		await playFor('/m/a.mp3', 30);
		let release = () => {};
		bridge.on('stop', () => new Promise<null>((done) => (release = () => done(null))));
		const station = p().playRadioStream('http://radio.example/stream', 'Radio');
		await settle();
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(100);
		release();
		await station;
		await vi.advanceTimersByTimeAsync(100);
		expect(ended).not.toHaveBeenCalled();
		expect(bridge.callsOf('play_radio_stream')).toHaveLength(1);
		expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: 'http://radio.example/stream' } });
		p().setTrackEndedHandler(null);
	});

	it('a station that cannot be reached ends as not playing', async () => {
		bridge.on('play_radio_stream', ({ url, stationName }) => ({ ...meta(String(url)), title: stationName }));
		await p().playRadioStream('http://dead.example/stream', 'Dead FM');
		bridge.fire('radio:status', { url: 'http://other.example/', state: 'failed' });
		await settle();
		expect(p().getState().isPlaying).toBe(true);
		bridge.fire('radio:status', { url: 'http://dead.example/stream', state: 'failed', message: 'Sender nicht erreichbar' });
		await settle();
		expect(p().getState()).toMatchObject({ isPlaying: false, isPaused: false, position: 0 });
	});

	// The engine goes on trying a failed station: once it is back its sound plays, and a player
	// showing it stopped had a Play button that started it anew and no way to stop it.
	it.each([
		['the station comes back', async () => {}, true],
		['the user stopped it meanwhile', () => p().stop(), false],
		['the user played a track meanwhile', () => p().playTrack('/m/b.mp3'), true]
	])('a failed station that plays again when %s', async (_what, meanwhile, playing) => {
		bridge.on('play_radio_stream', ({ url, stationName }) => ({ ...meta(String(url)), title: stationName }));
		const url = 'http://flaky.example/stream';
		await p().playRadioStream(url, 'Flaky FM');
		for (const state of ['playing', 'reconnecting', 'reconnecting', 'failed', 'reconnecting']) bridge.fire('radio:status', { url, state });
		await settle();
		expect(p().getState().isPlaying).toBe(false);
		await meanwhile();
		const shown = p().getState().currentTrack?.path;
		// a status sent before the user's step may reach the page after it
		bridge.fire('radio:status', { url, state: 'playing' });
		await settle();
		expect(p().getState()).toMatchObject({ isPlaying: playing, isPaused: false });
		expect(p().getState().currentTrack?.path).toBe(shown);
	});

	it.each([
		['fails before it sounds', () => bridge.fire('player:play-failed', { path: '/m/x/bad.mp3', message: 'Pfad nicht gefunden: /m/x/bad.mp3' }), 'Pfad nicht gefunden: /m/x/bad.mp3'],
		['is overtaken before it sounds', () => void p().playTrack('/m/b.mp3'), 'Abgelöst durch einen anderen Titel'],
		['is stopped before it sounds', () => void p().stop(), 'Abgelöst durch einen anderen Titel']
	])('a play that %s is no play: no row, no count, and waiting for it fails with the reason', async (_what, end, reason) => {
		playlist.playlistStore.addTracks([meta('/m/x/bad.mp3')]);
		bridge.on('play_track', (a) => meta(String(a.path)));
		const waiting = p().playTrack('/m/x/bad.mp3', { untilHeard: true });
		const outcome = waiting.then(() => 'started', (e: Error) => e.message);
		await settle();
		bridge.fire('player:position', 0.25);
		await settle();
		end();
		await settle();
		await p().settled();
		expect(await outcome).toBe(reason);
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).not.toContain('/m/x/bad.mp3');
		expect(ends().map((a) => a.path)).not.toContain('/m/x/bad.mp3');
		expect(playlist.playlistStore.getState().tracks[0].stats?.play_count ?? 0).toBe(0);
	});

	// A file whose header states far less than it holds (a VBR file without its frame count,
	// files joined into one): the engine plays it whole, its positions running past the
	// stated end. Given the stated length, the statistics took the play for a broken timer
	// and kept only that length of it.
	it('a track that plays on past the length its file states is recorded at the length it had', async () => {
		durations.set('/m/joined.mp3', 60);
		await p().playTrack('/m/joined.mp3');
		for (let s = 1; s <= 299; s++) {
			await vi.advanceTimersByTimeAsync(1000);
			bridge.fire('player:position', s);
		}
		await vi.advanceTimersByTimeAsync(1000 - 50);
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(50);
		await p().settled();
		expect(ends()).toHaveLength(1);
		expect(ends()[0]).toMatchObject({ path: '/m/joined.mp3', playedDuration: 300, wasSkipped: false, naturallyEnded: true });
		expect(ends()[0].totalDuration).toBeGreaterThanOrEqual(299);
	});

	it('waiting for a play answers once it sounds; a short track that ends counts as heard', async () => {
		let done = false;
		const waiting = p().playTrack('/m/a.mp3', { untilHeard: true }).then(() => (done = true));
		await settle();
		expect(done).toBe(false);
		await heard();
		await waiting;
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3']);

		await p().playTrack('/m/short.mp3');
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(50);
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/short.mp3']);
		expect(ends().map((a) => [a.path, a.naturallyEnded])).toEqual([['/m/a.mp3', false], ['/m/short.mp3', true]]);
		expect(get(p().playRecorded)).toEqual({ path: '/m/short.mp3', count: 2 });
	});

	it('the toast texts follow the language', async () => {
		const toasts = await shownToasts();
		(await import('../shared/i18n')).lang.set('en');
		bridge.fire('player:play-failed', { path: '/m/a.mp3', message: 'Pfad nicht gefunden: /m/a.mp3' });
		await settle();
		expect(toasts()).toEqual(['Track could not be played: a.mp3 — Path not found: /m/a.mp3']);
	});
});

describe('engine events', () => {
	it('a gapless change while "Als Nächstes" holds another track plays the queued track', async () => {
		await playFor('/m/a.mp3', 190);
		queue.queueStore.addToQueue(meta('/m/q.mp3'));
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		await settle(40);
		await p().settled();
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/q.mp3']);
		expect(get(queue.queueLength)).toBe(0);
		expect(get(p().currentTrack)?.path).toBe('/m/q.mp3');
	});

	describe('a gapless change to the file pre-queued when the track began', () => {
		const list = () => playlist.playlistStore;
		/** A, B, C in the list, A playing from it; the engine pre-queued `prequeued` then. */
		async function playingA() {
			list().addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3'].map((path) => meta(path)));
			list().setCurrentIndex(0);
			await playFor('/m/a.mp3', 200);
		}
		const played = () => bridge.callsOf('play_track').map((a) => a.path);

		it.each([
			['a track put after the current one meanwhile', () => list().insertAfterCurrent([meta('/m/x.mp3')]), '/m/b.mp3', '/m/x.mp3', 1],
			['the queued file taken out of the queue meanwhile', () => queue.queueStore.clear(), '/m/q.mp3', '/m/b.mp3', 1],
			['repeat one switched on meanwhile', () => list().cycleRepeat(), '/m/b.mp3', '/m/a.mp3', 0],
			['shuffle switched off meanwhile', () => list().toggleShuffle(), '/m/c.mp3', '/m/b.mp3', 1],
			['a track put next under shuffle meanwhile', () => list().putAfterCurrent([meta('/m/x.mp3')]), '/m/c.mp3', '/m/x.mp3', 1]
		])('plays what the list holds next after %s', async (_what, edit, prequeued, next, index) => {
			if (prequeued === '/m/q.mp3') queue.queueStore.addToQueue(meta('/m/q.mp3'));
			if (prequeued === '/m/c.mp3') list().toggleShuffle();
			await playingA();
			edit();
			bridge.fire('player:gapless-track-changed', meta(prequeued));
			await settle(40);
			await p().settled();
			expect(played()).toEqual(['/m/a.mp3', next]);
			expect(get(p().currentTrack)?.path).toBe(next);
			expect(list().getState().currentIndex).toBe(index);
			expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', wasSkipped: false, naturallyEnded: true });
		});

		it.each([
			['the queue cleared', () => queue.queueStore.clear()],
			['the follower taken out of the queue', () => queue.queueStore.removeAt(0)]
		])('a queued track playing outside the list, with %s meanwhile, goes on with the list', async (_what, edit) => {
			bridge.on('queue_next_track', () => null);
			list().addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3'].map((path) => meta(path)));
			list().setCurrentIndex(0);
			// "Als Nächstes" held q and r; q was taken out and plays, the list stays at a.
			queue.queueStore.addMultiple([meta('/m/r.mp3')]);
			await playFor('/m/q.mp3', 200);
			await p().queueNextTrack('/m/r.mp3');
			edit();
			bridge.fire('player:gapless-track-changed', meta('/m/r.mp3'));
			await settle(40);
			await p().settled();
			expect(played()).toEqual(['/m/q.mp3', '/m/b.mp3']);
			expect(get(p().currentTrack)?.path).toBe('/m/b.mp3');
			expect(list().getState().currentIndex).toBe(1);
		});

		it.each([
			['an empty list', () => {}],
			['the list at its last track', () => {
				list().addTracks(['/m/a.mp3', '/m/b.mp3'].map((path) => meta(path)));
				list().setCurrentIndex(1);
			}]
		])('a queued track playing with %s, the queue cleared meanwhile, stops where it ends', async (_what, arrange) => {
			bridge.on('queue_next_track', () => null);
			arrange();
			queue.queueStore.addMultiple([meta('/m/r.mp3')]);
			await playFor('/m/q.mp3', 200);
			await p().queueNextTrack('/m/r.mp3');
			queue.queueStore.clear();
			bridge.fire('player:gapless-track-changed', meta('/m/r.mp3'));
			await settle(40);
			await p().settled();
			expect(played()).toEqual(['/m/q.mp3']);
			expect(bridge.callsOf('stop')).toHaveLength(1);
			expect(p().getState()).toMatchObject({ isPlaying: false, currentTrack: { path: '/m/q.mp3' } });
			expect(ends()[0]).toMatchObject({ path: '/m/q.mp3', wasSkipped: false, naturallyEnded: true });
			expect(open).toEqual([]);
		});

		it('shows the file the engine moved on to when the one to play instead is gone', async () => {
			await playingA();
			list().insertAfterCurrent([meta('/m/x.mp3')]);
			bridge.on('play_track', (a) => {
				if (a.path === '/m/x.mp3') throw 'Datei nicht gefunden: /m/x.mp3';
				return meta(String(a.path));
			});
			bridge.on('get_player_state', () => ({ is_playing: true, position: 0.3, duration: 100, volume: 1, current_track: meta('/m/b.mp3') }));
			bridge.fire('player:gapless-track-changed', meta('/m/b.mp3'));
			await settle(40);
			expect(played()).toEqual(['/m/a.mp3', '/m/x.mp3']);
			expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/b.mp3' } });
		});

		// The file to play instead cannot be had: the one the engine moved on to plays on, and it
		// is a play of its own, where the list stands, so it does not come again after itself.
		it.each([
			['a gone track put after the current one', () => list().insertAfterCurrent([meta('/m/x.mp3')])],
			['a gone track put "Als Nächstes"', () => queue.queueStore.addToQueue(meta('/m/x.mp3'))]
		])('with %s meanwhile, the file the engine moved on to is played and followed', async (_what, edit) => {
			const advanced: string[] = [];
			p().setGaplessAdvanceHandler((t) => advanced.push(t.path));
			await playingA();
			edit();
			bridge.on('play_track', (a) => {
				if (a.path === '/m/x.mp3') throw 'Datei nicht gefunden: /m/x.mp3';
				return meta(String(a.path));
			});
			bridge.on('get_player_state', () => ({ is_playing: true, position: 0.3, duration: 200, volume: 1, current_track: meta('/m/b.mp3') }));
			bridge.fire('player:gapless-track-changed', meta('/m/b.mp3'));
			await settle(40);
			await heard();
			await p().settled();
			expect(played()).toEqual(['/m/a.mp3', '/m/x.mp3']);
			expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/b.mp3' } });
			expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/b.mp3']);
			expect(open).toEqual(['/m/b.mp3']);
			expect(advanced).toEqual(['/m/b.mp3']);
		});

		it.each([
			['the list as it was', () => {}, '/m/b.mp3'],
			[
				'the playing track taken out of the list',
				() => {
					list().addTracks([meta('/m/z.mp3')]);
					list().moveTracksTo([3], 0);
					list().removeTrack(1);
				},
				'/m/b.mp3'
			],
			['shuffle on, a pick of the list', () => list().toggleShuffle(), '/m/c.mp3'],
			// Another window or the library started it: the list's place says nothing of what
			// follows, and a page that merely shows the list must not take the engine over.
			['a track from elsewhere playing while the list stands at another', () => playFor('/m/elsewhere.mp3', 200), '/m/y.mp3']
		])('with %s lets the engine play on', async (_what, edit, prequeued) => {
			const advanced: string[] = [];
			p().setGaplessAdvanceHandler((t) => advanced.push(t.path));
			await playingA();
			await edit();
			const before = played();
			bridge.fire('player:gapless-track-changed', meta(prequeued));
			await settle(40);
			await heard();
			await p().settled();
			expect(played()).toEqual(before);
			expect(advanced).toEqual([prequeued]);
			expect(open).toEqual([prequeued]);
		});
	});

	it('a clicked track of a fraction of a second that the engine leaves for the next file is a play', async () => {
		// Shorter than the position that makes a play heard, or faded out at once under a
		// crossfade longer than it: the engine moves on before it reports that far.
		durations.set('/m/blip.mp3', 0.4);
		await p().playTrack('/m/blip.mp3');
		bridge.fire('player:position', 0.25);
		await vi.advanceTimersByTimeAsync(400);
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		await settle(40);
		await heard();
		// What was left of it fades out under the next file.
		await vi.advanceTimersByTimeAsync(200);
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/blip.mp3', '/m/next.mp3']);
		expect(ends()).toEqual([expect.objectContaining({ path: '/m/blip.mp3', wasSkipped: false, naturallyEnded: true })]);
		expect(open).toEqual(['/m/next.mp3']);
	});

	it('a gapless change to the queued file closes as naturally ended and opens the next', async () => {
		const advanced: TrackMetadata[] = [];
		p().setGaplessAdvanceHandler((t) => advanced.push(t));
		await playFor('/m/a.mp3', 200);
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		await settle(40);
		await heard();
		await p().settled();
		expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', wasSkipped: false, naturallyEnded: true });
		expect(open).toEqual(['/m/next.mp3']);
		expect(advanced.map((t) => t.path)).toEqual(['/m/next.mp3']);
	});

	// With crossfade on, the engine moves on when the fade begins: the track before still
	// sounds to its end under the next one, and that time was heard.
	it.each([
		['a 200 s track under a 12 s fade', 200, 188, 188],
		['a 20 s track under a fade of half its length', 20, 10, 10],
		['a track seeked ahead, under a 12 s fade', 200, 100, 188]
	])('%s counts the fade as heard', async (_what, duration, wall, position) => {
		durations.set('/m/a.mp3', duration);
		playlist.playlistStore.addTracks([meta('/m/a.mp3', { duration })]);
		await playFor('/m/a.mp3', wall, position);
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		await settle(40);
		// The next file's own positions follow at once.
		bridge.fire('player:position', 0.5);
		// The track before sounds on to its end.
		await vi.advanceTimersByTimeAsync((duration - position) * 1000);
		await p().settled();
		const played = wall + (duration - position);
		expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', playedDuration: played, wasSkipped: false, naturallyEnded: true });
		expect(playlist.playlistStore.getState().tracks[0].stats).toMatchObject({ complete_count: played >= 0.95 * duration ? 1 : 0, total_play_time: played });
	});

	describe('a track fading out under the next one', () => {
		/** A 30 s track whose 12 s fade begins at 18 s; `into` seconds of the fade pass. */
		async function intoFade(into: number) {
			durations.set('/m/a.mp3', 30);
			playlist.playlistStore.addTracks([meta('/m/a.mp3', { duration: 30 }), meta('/m/next.mp3', { duration: 200 })]);
			await playFor('/m/a.mp3', 18);
			bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
			await settle(40);
			bridge.fire('player:position', 0.5);
			await vi.advanceTimersByTimeAsync(into * 1000);
		}

		// The engine ends the fade at any command that changes what sounds: the track before
		// stops there, and its play counts what sounded of it, as one that ran out, no skip.
		it.each([
			['another track clicked', () => p().playTrack('/m/c.mp3')],
			['a pause', () => p().pause()],
			['a seek', () => p().seek(60)],
			['a stop', () => p().stop()]
		])('%s 3 s into the fade cuts its listening off there', async (_what, cut) => {
			await intoFade(3);
			expect(ends()).toEqual([]);
			await cut();
			await vi.advanceTimersByTimeAsync(20_000);
			await p().settled();
			const faded = ends().find((e) => e.path === '/m/a.mp3');
			expect(faded).toMatchObject({ playedDuration: 21, totalDuration: 30, wasSkipped: false, naturallyEnded: true });
			expect(ends().filter((e) => e.path === '/m/a.mp3')).toHaveLength(1);
			expect(playlist.playlistStore.getState().tracks[0].stats).toMatchObject({ complete_count: 0, total_play_time: 21 });
			expect(open).not.toContain('/m/a.mp3');
		});

		it('left alone, it closes when its sound ends, heard in full, and the next play runs on', async () => {
			await intoFade(11);
			expect(ends()).toEqual([]);
			await vi.advanceTimersByTimeAsync(1000);
			await p().settled();
			expect(ends()).toEqual([expect.objectContaining({ path: '/m/a.mp3', playedDuration: 30, wasSkipped: false, naturallyEnded: true })]);
			expect(open).toEqual(['/m/next.mp3']);
		});

		// The services show one track playing now: a scrobble of the track before that arrived
		// after the next one's "now playing" would take that back for the rest of the fade.
		it('a track heard enough already is scrobbled once as the fade begins, before the next one plays now', async () => {
			durations.set('/m/a.mp3', 200);
			playlist.playlistStore.addTracks([meta('/m/a.mp3', { duration: 200 })]);
			await playFor('/m/a.mp3', 188);
			const order: string[] = [];
			for (const c of ['lastfm_scrobble', 'lastfm_now_playing'])
				bridge.on(c, (a) => void order.push(`${c}:${String(a.title)}`));
			bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
			await settle(40);
			await heard();
			await vi.advanceTimersByTimeAsync(3000);
			await p().playTrack('/m/c.mp3');
			await vi.advanceTimersByTimeAsync(20_000);
			await p().settled();
			expect(order).toEqual(['lastfm_scrobble:a.mp3', 'lastfm_now_playing:next.mp3']);
			expect(bridge.callsOf('listenbrainz_scrobble').map((a) => a.title)).toEqual(['a.mp3']);
			expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', playedDuration: 191 });
		});

		it('handed to another page mid-fade, it is closed as heard to its end; the next play is handed on', async () => {
			await intoFade(3);
			const handed = p().handOver();
			await p().settled();
			expect(ends()).toEqual([expect.objectContaining({ path: '/m/a.mp3', playedDuration: 30, naturallyEnded: true })]);
			expect(handed?.track.path).toBe('/m/next.mp3');
			await vi.advanceTimersByTimeAsync(20_000);
			expect(ends()).toHaveLength(1);
		});

		// The engine takes a new length at once: a shorter one ends the fade that far from
		// its start (at once when it is past), none at all ends it now.
		it.each([
			['switched off', 0, 21],
			['lowered to 5 s', 5, 23],
			['lowered below the time it ran', 2, 21],
			['raised (no further than the track lasts)', 12, 30]
		])('the crossfade %s 3 s into the fade ends its listening where the engine cut it', async (_what, seconds, played) => {
			await intoFade(3);
			p().crossfadeSet(seconds);
			await vi.advanceTimersByTimeAsync(20_000);
			await p().settled();
			expect(ends()).toEqual([expect.objectContaining({ path: '/m/a.mp3', playedDuration: played, wasSkipped: false, naturallyEnded: true })]);
			expect(open).toEqual(['/m/next.mp3']);
		});

		it('the same track again (repeat one) closes the play before at once, and the new one stays open', async () => {
			durations.set('/m/a.mp3', 30);
			await playFor('/m/a.mp3', 18);
			bridge.fire('player:gapless-track-changed', meta('/m/a.mp3', { duration: 30 }));
			await settle(40);
			await heard();
			await p().settled();
			expect(ends()).toEqual([expect.objectContaining({ path: '/m/a.mp3', playedDuration: 30, naturallyEnded: true })]);
			expect(open).toEqual(['/m/a.mp3']);
			await vi.advanceTimersByTimeAsync(20_000);
			await p().settled();
			expect(ends()).toHaveLength(1);
		});

		it('the crossfade lowered and raised again within the fade lets the track fade out to its end', async () => {
			await intoFade(1);
			p().crossfadeSet(5);
			await vi.advanceTimersByTimeAsync(2000);
			p().crossfadeSet(12);
			await vi.advanceTimersByTimeAsync(20_000);
			await p().settled();
			expect(ends()).toEqual([expect.objectContaining({ path: '/m/a.mp3', playedDuration: 30 })]);
		});
	});

	it('a file the engine moved on to and left before it sounded is no play and no skip; heard, it is one', async () => {
		await playFor('/m/a.mp3', 200);
		await settle();
		bridge.fire('player:gapless-track-changed', meta('/m/b.mp3'));
		await settle(40);
		await vi.advanceTimersByTimeAsync(250);
		bridge.fire('player:position', 0.25);
		await p().playTrack('/m/c.mp3');
		await heard();
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/c.mp3']);
		expect(ends()).toMatchObject([{ path: '/m/a.mp3', wasSkipped: false, naturallyEnded: true }]);
		expect(bridge.callsOf('lastfm_now_playing').map((a) => a.title)).toEqual(['a.mp3', 'c.mp3']);
		// The next one, heard for a while after the engine moved on, is a play (and left early, a skip).
		bridge.fire('player:gapless-track-changed', meta('/m/d.mp3'));
		await settle(40);
		await vi.advanceTimersByTimeAsync(3000);
		bridge.fire('player:position', 3);
		await p().playTrack('/m/e.mp3');
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/c.mp3', '/m/d.mp3']);
		expect(ends().slice(1)).toMatchObject([{ path: '/m/c.mp3', naturallyEnded: true }, { path: '/m/d.mp3', playedDuration: 3, wasSkipped: true }]);
	});

	// The engine's change reaches the page a moment after it happened: a pause (or the sleep
	// timer) in between leaves the engine paused at the next file's start.
	it('a gapless change that arrives after a pause shows the next track paused, counted once heard', async () => {
		const advanced: string[] = [];
		p().setGaplessAdvanceHandler((t) => advanced.push(t.path));
		await playFor('/m/a.mp3', 200);
		await p().pause();
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		await settle(40);
		await p().settled();
		expect(p().getState()).toMatchObject({ isPlaying: false, isPaused: true, currentTrack: { path: '/m/next.mp3' }, position: 0 });
		expect(advanced).toEqual(['/m/next.mp3']);
		expect(ends()).toEqual([expect.objectContaining({ path: '/m/a.mp3', naturallyEnded: true })]);
		expect(open).toEqual([]);
		await vi.advanceTimersByTimeAsync(60_000);
		await p().resume();
		await vi.advanceTimersByTimeAsync(1000);
		await heard(1);
		await p().settled();
		expect(open).toEqual(['/m/next.mp3']);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(2);
	});

	it('a gapless change shows the next track at once while the store is busy with the end of the one before', async () => {
		let refusals = 2;
		bridge.on('record_play_end', (a) => {
			if (refusals-- > 0) throw 'Failed to record play end: database is locked';
			open.splice(open.lastIndexOf(String(a.path)), 1);
		});
		await playFor('/m/a.mp3', 200);
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		await settle(40);
		expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/next.mp3' }, position: 0 });
		await heard();
		await vi.advanceTimersByTimeAsync(player.BUSY_RETRY_DELAYS_MS[0] + player.BUSY_RETRY_DELAYS_MS[1]);
		await p().settled();
		expect(ends()).toHaveLength(3);
		expect(open).toEqual(['/m/next.mp3']);
	});

	it('the play a gapless change opens is recorded at the list position it moved on to', async () => {
		let index = 4;
		p().setPlaybackContextProvider(() => ({ shuffle: false, repeat: 'all', currentIndex: index }));
		p().setGaplessAdvanceHandler(() => (index = 5));
		await playFor('/m/a.mp3', 200);
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		await settle(40);
		await heard();
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => [a.path, a.trackPosition])).toEqual([['/m/a.mp3', 4], ['/m/next.mp3', 5]]);
	});

	it.each([
		['a track put into the queue meanwhile', () => queue.queueStore.addToQueue(meta('/m/q.mp3')), '/m/q.mp3'],
		['a track clicked as it ran out', () => void p().playTrack('/m/c.mp3'), '/m/c.mp3']
	])('a track that runs out by itself before %s is never a skip', async (_what, next, nextPath) => {
		durations.set('/m/a.mp3', 32);
		await playFor('/m/a.mp3', 33.2, 31.9);
		let release!: () => void;
		bridge.on('play_track', (a) => new Promise((r) => (release = () => r(meta(String(a.path))))));
		next();
		await settle();
		bridge.fire('player:gapless-track-changed', meta('/m/next.mp3'));
		// The engine's first position in the file it moved on to.
		bridge.fire('player:position', 0.2);
		await settle();
		release();
		await settle(40);
		await p().settled();
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/m/a.mp3', nextPath]);
		expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', playedDuration: 33.2, wasSkipped: false, naturallyEnded: true });
	});

	it('a track that ran out is a natural end when a play started right after closes it', async () => {
		await playFor('/m/a.mp3', 20);
		bridge.fire('player:track-ended', null);
		await p().playTrack('/m/b.mp3');
		await vi.advanceTimersByTimeAsync(50);
		await p().settled();
		expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', wasSkipped: false, naturallyEnded: true });
	});

	it('a track that runs out while a clicked track is starting leaves the click to play', async () => {
		const ended = vi.fn();
		p().setTrackEndedHandler(ended);
		await playFor('/m/a.mp3', 199);
		let release!: () => void;
		bridge.on('play_track', (a) => new Promise((r) => (release = () => r(meta(String(a.path))))));
		const click = p().playTrack('/m/c.mp3');
		await settle();
		bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(50);
		release();
		await click;
		await heard();
		await p().settled();
		expect(ended).not.toHaveBeenCalled();
		expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/c.mp3' } });
		expect(ends()).toMatchObject([{ path: '/m/a.mp3', wasSkipped: false, naturallyEnded: true }]);
		expect(open).toEqual(['/m/c.mp3']);
	});

	it.each([
		['player:track-ended', null],
		['player:gapless-track-changed', meta('/m/next.mp3')]
	])('%s of the track before, arriving just after a clicked track started, leaves the click playing', async (event, payload) => {
		const ended = vi.fn();
		const advanced = vi.fn();
		p().setTrackEndedHandler(ended);
		p().setGaplessAdvanceHandler(advanced);
		bridge.on('get_player_state', () => ({ is_playing: true, position: 0.05, duration: 200, volume: 1, current_track: meta('/m/c.mp3') }));
		await playFor('/m/a.mp3', 199.9);
		// The engine ended the track an instant before it took the click; its event comes after the answer.
		await p().playTrack('/m/c.mp3');
		bridge.fire(event, payload);
		await vi.advanceTimersByTimeAsync(50);
		await settle(40);
		await p().settled();
		expect(ended).not.toHaveBeenCalled();
		expect(advanced).not.toHaveBeenCalled();
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/c.mp3']);
		expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/c.mp3' } });
		expect(ends()).toMatchObject([{ path: '/m/a.mp3', wasSkipped: false }]);
		// The clicked track is a play of its own, left early like any other.
		await vi.advanceTimersByTimeAsync(20_000 - 50);
		bridge.fire('player:position', 20);
		await p().playTrack('/m/d.mp3');
		await p().settled();
		expect(ends()).toMatchObject([{ path: '/m/a.mp3' }, { path: '/m/c.mp3', playedDuration: 20, wasSkipped: true, naturallyEnded: false }]);
	});

	// Next pressed just as the track ran out: the engine moved on to the file lined up, which
	// is the one clicked, and then took the click (it starts that file again). Its change,
	// forwarded after the answer, is the track before's end, not a second start of the click.
	it('a gapless change to the very track clicked, arriving just after its answer, is no second play and moves nothing on', async () => {
		const advanced = vi.fn();
		p().setGaplessAdvanceHandler(advanced);
		const list = playlist.playlistStore;
		list.addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3'].map((path) => meta(path)));
		list.setCurrentIndex(0);
		await playFor('/m/a.mp3', 199.9);
		await p().queueNextTrack('/m/b.mp3');
		bridge.on('get_player_state', () => ({ is_playing: true, position: 0.05, duration: 200, volume: 1, current_track: meta('/m/b.mp3') }));
		await p().playTrack('/m/b.mp3', { onAccepted: () => list.setCurrentIndex(1) });
		bridge.fire('player:gapless-track-changed', meta('/m/b.mp3'));
		await settle(40);
		await p().settled();
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/b.mp3']);
		expect(advanced).not.toHaveBeenCalled();
		expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/b.mp3' } });
		expect(list.getState().currentIndex).toBe(1);
		// Nothing of b is a play until it sounds; then it is one, ended once.
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3']);
		await vi.advanceTimersByTimeAsync(30_000);
		bridge.fire('player:position', 30);
		await p().playTrack('/m/c.mp3');
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/b.mp3']);
		expect(ends()).toMatchObject([
			{ path: '/m/a.mp3', wasSkipped: false },
			{ path: '/m/b.mp3', playedDuration: 30, wasSkipped: true, naturallyEnded: false }
		]);
	});

	it.each([
		[19.76, false],
		[5, true]
	])('a 21 s track left for a station at %f s: skipped %s', async (at, skipped) => {
		durations.set('/m/a.mp3', 21);
		playlist.playlistStore.addTracks([meta('/m/a.mp3', { duration: 21 })]);
		bridge.on('play_radio_stream', ({ url, stationName }) => ({ ...meta(String(url)), title: stationName }));
		await playFor('/m/a.mp3', at);
		await p().playRadioStream('http://radio.example/stream', 'Radio');
		await p().settled();
		expect(ends()).toEqual([{ path: '/m/a.mp3', playedDuration: at, totalDuration: 21, wasSkipped: skipped, naturallyEnded: false }]);
		expect(playlist.playlistStore.getState().tracks[0].stats).toMatchObject({ skip_count: skipped ? 1 : 0 });
	});

	it('positions apply only while playing; a pause event marks paused on the next turn', async () => {
		await p().playTrack('/m/a.mp3');
		bridge.fire('player:position', 12);
		expect(get(p().position)).toBe(12);
		bridge.fire('player:paused', { position: 13 });
		expect(p().getState().isPaused).toBe(false);
		await vi.advanceTimersByTimeAsync(0);
		expect(p().getState()).toMatchObject({ isPlaying: false, isPaused: true, position: 13 });
		bridge.fire('player:position', 20);
		expect(get(p().position)).toBe(13);
	});

	it('after the engine paused by itself, positions show playing only once the engine says it plays', async () => {
		let engine = { is_playing: false, position: 13, duration: 200, volume: 1, current_track: meta('/m/a.mp3', { duration: 200 }) };
		bridge.on('get_player_state', () => engine);
		await p().playTrack('/m/a.mp3');
		bridge.fire('player:paused', { position: 13 });
		await vi.advanceTimersByTimeAsync(0);
		bridge.fire('player:position', 13.1); // sent before the output went away
		await settle();
		expect(p().getState()).toMatchObject({ isPlaying: false, isPaused: true, position: 13 });
		// The output is back: the engine plays on from where it was.
		engine = { ...engine, is_playing: true, position: 13.3 };
		await vi.advanceTimersByTimeAsync(5000);
		bridge.fire('player:position', 13.3);
		await settle();
		expect(p().getState()).toMatchObject({ isPlaying: true, isPaused: false, position: 13.3 });
		// The sound that follows makes it a play.
		await vi.advanceTimersByTimeAsync(600);
		bridge.fire('player:position', 13.9);
		await settle();
		await vi.advanceTimersByTimeAsync(9400);
		await p().playTrack('/m/b.mp3');
		await p().settled();
		// The 5 s without sound are not listening time; the 10 s after are.
		expect(ends()[0]).toMatchObject({ path: '/m/a.mp3', playedDuration: 10 });
	});

	it.each([
		['a play refused', false],
		['a resume refused mid-track', true]
	])('%s for want of an output is played and recorded once the engine starts it on a device plugged in', async (_, midTrack) => {
		const noOutput = 'Audio-Ausgabe konnte nicht initialisiert werden: Failed to create audio output: no output device';
		let engine = { is_playing: false, position: 0, duration: 200, volume: 1, current_track: meta('/m/a.mp3', { duration: 200 }) };
		bridge.on('get_player_state', () => engine);
		if (midTrack) {
			await playFor('/m/a.mp3', 30);
			bridge.fire('player:paused', { position: 30 });
			await vi.advanceTimersByTimeAsync(0);
			engine = { ...engine, position: 30 };
			bridge.on('resume', () => {
				throw noOutput;
			});
			await p().resume().catch(() => {});
		} else {
			bridge.on('play_track', () => {
				throw noOutput;
			});
			await expect(p().playTrack('/m/a.mp3')).rejects.toBeDefined();
		}
		bridge.fire('player:play-failed', { path: '/m/a.mp3', message: noOutput });
		await settle();
		// The headphones are plugged in a minute later: the engine starts the track it held.
		await vi.advanceTimersByTimeAsync(60_000);
		const from = engine.position;
		engine = { ...engine, is_playing: true, position: from + 0.1 };
		bridge.fire('player:position', from + 0.1);
		await settle();
		expect(p().getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/a.mp3' } });
		for (let second = 1; second <= 40; second++) {
			await vi.advanceTimersByTimeAsync(1000);
			bridge.fire('player:position', from + 0.1 + second);
		}
		await settle();
		bridge.on('play_track', (a) => meta(String(a.path), { duration: 200 }));
		await p().playTrack('/m/b.mp3');
		await p().settled();
		// The minute without an output is no listening; the 40 s after it are.
		expect(bridge.callsOf('record_play_start_full').map((c) => c.path)).toEqual(midTrack ? ['/m/a.mp3', '/m/a.mp3'] : ['/m/a.mp3']);
		const played = ends().filter((e) => e.path === '/m/a.mp3').map((e) => e.playedDuration);
		expect(played).toEqual(midTrack ? [30, 40] : [40]);
	});

	it('a failed volume change keeps the old volume', async () => {
		const err = vi.spyOn(console, 'error').mockImplementation(() => {});
		bridge.on('set_volume', () => {
			throw 'invalid volume';
		});
		await p().setVolume(1.5);
		expect(get(p().volume)).toBe(1);
		expect(err).toHaveBeenCalledWith('Failed to set volume:', 'invalid volume');
	});

	it("a page that starts beside the engine shows the engine's volume, unless one set meanwhile is newer", async () => {
		const engine = (volume: number) => ({ is_playing: true, position: 12, duration: 200, volume, current_track: meta('/m/a.mp3') });
		bridge.on('get_player_state', () => engine(0.45));
		await p().resync();
		expect(get(p().volume)).toBe(0.45);

		// A volume set while the engine's state was on its way: the answer tells the one before.
		let answer!: () => void;
		bridge.on('get_player_state', () => new Promise((done) => (answer = () => done(engine(0.45)))));
		bridge.on('set_volume', () => null);
		const reading = p().resync();
		await settle();
		await p().setVolume(0.8);
		answer();
		await reading;
		expect(get(p().volume)).toBe(0.8);
	});
});

describe('records the back end refuses', () => {
	const busy = (command: string) => `Failed to record play ${command}: database is locked`;
	const allRetries = () => player.BUSY_RETRY_DELAYS_MS.reduce((a, b) => a + b, 0);

	it('keeps a start refused as busy and tries it again; the next play waits for it and keeps its order', async () => {
		let refusals = 2;
		bridge.on('record_play_start_full', (a) => {
			if (refusals-- > 0) throw busy('start');
			open.push(String(a.path));
		});
		await p().playTrack('/m/a.mp3');
		await heard();
		// The user moves on while the first start still waits for its next try.
		await p().playTrack('/m/b.mp3');
		await heard();
		expect(ends()).toEqual([]);
		await vi.advanceTimersByTimeAsync(player.BUSY_RETRY_DELAYS_MS[0] + player.BUSY_RETRY_DELAYS_MS[1]);
		await p().settled();
		expect(bridge.callsOf('record_play_start_full').map((c) => c.path)).toEqual(['/m/a.mp3', '/m/a.mp3', '/m/a.mp3', '/m/b.mp3']);
		expect(ends()).toMatchObject([{ path: '/m/a.mp3' }]);
		expect(open).toEqual(['/m/b.mp3']);
		expect(get(p().playRecorded)).toEqual({ path: '/m/b.mp3', count: 2 });
	});

	it('a start recorded late, after a busy end before it, keeps the list position and modes its play had', async () => {
		let refusals = 2;
		bridge.on('record_play_end', (a) => {
			if (refusals-- > 0) throw busy('end');
			open.splice(open.lastIndexOf(String(a.path)), 1);
		});
		let ctx = { shuffle: false, repeat: 'none', currentIndex: 0 };
		p().setPlaybackContextProvider(() => ctx);
		await playFor('/m/z.mp3', 30);
		ctx = { shuffle: false, repeat: 'none', currentIndex: 1 };
		await p().playTrack('/m/a.mp3');
		await heard();
		ctx = { shuffle: true, repeat: 'all', currentIndex: 2 };
		await p().playTrack('/m/b.mp3');
		await heard();
		await vi.advanceTimersByTimeAsync(player.BUSY_RETRY_DELAYS_MS[0] + player.BUSY_RETRY_DELAYS_MS[1]);
		await p().settled();
		const starts = bridge.callsOf('record_play_start_full').map((a) => [a.path, a.trackPosition, a.shuffleMode, a.repeatMode]);
		expect(starts).toEqual([['/m/z.mp3', 0, false, 'none'], ['/m/a.mp3', 1, false, 'none'], ['/m/b.mp3', 2, true, 'all']]);
	});

	it('keeps an end refused as busy until it is recorded', async () => {
		let refusals = 3;
		bridge.on('record_play_end', (a) => {
			if (refusals-- > 0) throw busy('end');
			open.splice(open.lastIndexOf(String(a.path)), 1);
		});
		await playFor('/m/a.mp3', 150);
		await p().stop();
		await vi.advanceTimersByTimeAsync(allRetries());
		await p().settled();
		expect(ends()).toHaveLength(4);
		expect(open).toEqual([]);
	});

	it.each([
		['an end refused as busy on every try', 'record_play_end', busy('end'), 'every try', 0],
		['an end refused for another reason', 'record_play_end', 'Failed to record play end: disk I/O error', 1, 0],
		['a start refused for another reason', 'record_play_start_full', 'Failed to record play start: disk I/O error', 0, 1]
	])('%s: the heard play is still announced and scrobbled', async (_, command, text, endCalls, startCalls) => {
		bridge.on(command, () => {
			throw text;
		});
		const startedAt = Math.floor(Date.now() / 1000);
		await playFor('/m/a.mp3', 150);
		await settle();
		await p().stop();
		await vi.advanceTimersByTimeAsync(allRetries());
		await p().settled();
		expect(ends()).toHaveLength(endCalls === 'every try' ? player.BUSY_RETRY_DELAYS_MS.length + 1 : Number(endCalls));
		if (command === 'record_play_start_full') expect(bridge.callsOf(command)).toHaveLength(startCalls);
		const announced = [{ artist: 'A', title: 'a.mp3', album: 'B', duration: 200 }];
		expect(bridge.callsOf('lastfm_now_playing')).toEqual(announced);
		expect(bridge.callsOf('listenbrainz_now_playing')).toEqual(announced);
		const want = [{ artist: 'A', title: 'a.mp3', album: 'B', duration: 200, startedAt }];
		expect(bridge.callsOf('lastfm_scrobble')).toEqual(want);
		expect(bridge.callsOf('listenbrainz_scrobble')).toEqual(want);
	});

	it.each([
		['Failed to record play end: database is locked', true],
		['database table is locked', false],
		['Failed to record play start: database is busy', true],
		['Failed to record play end: no play start is open for this track', false]
	])('%s is a refusal for the moment: %s', (text, yes) => {
		expect(player.refusedAsBusy(text)).toBe(yes);
		expect(player.refusedAsBusy(new Error(text))).toBe(yes);
	});

	// A home partition that ran full: the music plays on, while no play reaches the history.
	// The user hears of it once, not at every track, and the notice goes once plays are
	// recorded again; a play whose program was away, or whose start the statistics had
	// closed themselves, is no such loss.
	it.each([
		['start', 'Failed to record play start: database or disk is full', true, 'record_play_start_full'],
		['end', 'Failed to record play end: database or disk is full', true, 'record_play_end'],
		['end', 'Failed to record play end: no play start is open for this track', false, 'record_play_end'],
		['start', 'Programm nicht erreichbar: Failed to fetch', false, 'record_play_start_full']
	])('a play %s refused with "%s" tells the user (%s) once until plays are recorded again', async (_, text, told, command) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const shown = await shownToasts();
		let refusing = true;
		const fake = bridge.handlers.get(command)!;
		bridge.on(command, (a) => {
			if (refusing) throw text;
			return fake(a);
		});
		for (const track of ['/m/a.mp3', '/m/b.mp3', '/m/c.mp3']) await playFor(track, 150);
		await p().stop();
		await p().settled();
		const notice = `Wiedergaben werden nicht in der Statistik gespeichert: ${text}`;
		expect(shown()).toEqual(told ? [notice] : []);

		refusing = false;
		await playFor('/m/d.mp3', 150);
		await p().stop();
		await p().settled();
		const { toasts } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).not.toContain(notice);
	});
});

describe('events of a play', () => {
	const event = (path: string, trackPosition: number, valueAfter: number) =>
		({ path, eventType: 'volume_change', trackPosition, valueBefore: 1, valueAfter });
	const stored = () => bridge.callsOf('record_playback_event').map((e) => [e.path, e.trackPosition, e.valueAfter]);
	beforeEach(() => bridge.on('record_playback_event', () => null));

	// A key or slider let go just after the track changed: what it did belongs to the track
	// left, whose play is in the history; whether the new track ever counts is nothing to it.
	// What was done on the new track before it sounded has no row to belong to.
	it.each([
		['skipped before it sounds', () => p().playTrack('/m/c.mp3').then(() => undefined)],
		['stopped before it sounds', () => p().stop()],
		['a file that fails to play', () => bridge.fire('player:play-failed', { path: '/m/b.mp3', message: 'Datei beschädigt' })]
	])('one of the track left is recorded, the next track %s', async (_n, leaveNext) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		await playFor('/m/a.mp3', 40);
		await settle();
		await p().playTrack('/m/b.mp3');
		p().recordPlaybackEvent(event('/m/a.mp3', 40, 0.8));
		p().recordPlaybackEvent(event('/m/b.mp3', 0, 0.6));
		await leaveNext();
		await vi.advanceTimersByTimeAsync(1000);
		await p().settled();
		await settle();
		expect(stored()).toEqual([['/m/a.mp3', 40, 0.8]]);
	});

	// The track's rows go to its new name with the file: so does the play its events wait for.
	it('one of a play renamed before it sounded waits for its start under the new name', async () => {
		playlist.playlistStore.addTracks([meta('/m/Alt.flac')]);
		await p().playTrack('/m/Alt.flac');
		playlist.playlistStore.renamePath('/m/Alt.flac', '/m/Neu.flac');
		p().recordPlaybackEvent(event('/m/Neu.flac', 0.2, 0.6));
		await settle();
		expect(stored()).toEqual([]);
		await heard();
		await p().settled();
		await settle();
		expect(stored()).toEqual([['/m/Neu.flac', 0.2, 0.6]]);
	});

	// The page that takes the play over records it: this page, following it, keeps no
	// event of it back, as with no play of its own.
	it('one of a play handed to another page before it sounded goes at once', async () => {
		await p().playTrack('/m/b.mp3');
		expect(p().handOver()?.heard).toBe(false);
		p().recordPlaybackEvent(event('/m/b.mp3', 0, 0.6));
		await settle();
		expect(stored()).toEqual([['/m/b.mp3', 0, 0.6]]);
	});

	// The play left still waits for its start (refused as busy for a moment) as the next one
	// begins: its event goes once that start is in, and the next play's once its own is.
	it('waits for the start of the play it was made in, not of the one playing', async () => {
		let refusals = 2;
		bridge.on('record_play_start_full', (a) => {
			if (a.path === '/m/a.mp3' && refusals-- > 0) throw 'Failed to record play start: database is locked';
			open.push(String(a.path));
		});
		await playFor('/m/a.mp3', 40);
		await settle();
		await p().playTrack('/m/b.mp3');
		p().recordPlaybackEvent(event('/m/a.mp3', 40, 0.8));
		await settle();
		expect(stored()).toEqual([]);
		await vi.advanceTimersByTimeAsync(player.BUSY_RETRY_DELAYS_MS[0] + player.BUSY_RETRY_DELAYS_MS[1]);
		await settle();
		expect(stored()).toEqual([['/m/a.mp3', 40, 0.8]]);
		p().recordPlaybackEvent(event('/m/b.mp3', 0.2, 0.6));
		await settle();
		expect(stored()).toHaveLength(1);
		await heard();
		await p().settled();
		await settle();
		const order = bridge.calls.map((c) => (c.cmd === 'record_play_start_full' || c.cmd === 'record_playback_event' ? `${c.cmd} ${c.args.path}` : null)).filter(Boolean);
		expect(order.slice(-2)).toEqual(['record_play_start_full /m/b.mp3', 'record_playback_event /m/b.mp3']);
		expect(stored()).toEqual([['/m/a.mp3', 40, 0.8], ['/m/b.mp3', 0.2, 0.6]]);
	});
});
