import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { Track } from '../shared/track';
import type { PlayerWindowController as PlayerView } from '../player/playerWindow';

let bridge: FakeBridge;
let mod: typeof import('./mediaBridge');
let player: typeof import('../player/playerStore');
let playlist: typeof import('../playlist/playlistStore');
let router: typeof import('../player/outputRouter');
let ipc: typeof import('../shared/ipc');
let toast: typeof import('../shared/toast');
let media: import('./mediaBridge').MediaBridge;

const track = (path: string, extra: Partial<Track> = {}): Track => ({
	path, title: `T ${path}`, artist: 'A', album: 'B', duration: 200, bitrate: null, sample_rate: null, channels: null,
	replaygain: null, year: null, genre: null, track_number: null, track_total: null, disc_number: null, disc_total: null,
	album_artist: null, composer: null, comment: null, file_size: null, ...extra
});
const published = () => bridge.callsOf('remote_publish').map((a) => a.snapshot as import('./mediaBridge').PlayerSnapshot);

beforeEach(async () => {
	vi.useFakeTimers({ now: 1_000_000 });
	bridge = installFakeBridge({ page: false });
	for (const c of [
		'pause', 'resume', 'stop', 'seek', 'set_volume', 'record_playback_event', 'record_play_start_full', 'record_play_end',
		'save_playlist_state', 'get_track_tags_batch', 'lastfm_now_playing', 'listenbrainz_now_playing', 'remote_publish',
		'media_controls_set_metadata', 'media_controls_set_playback', 'queue_next_track', 'sonos_status', 'sonos_set_volume'
	])
		bridge.on(c, () => null);
	bridge.on('get_track_stats_batch', () => ({}));
	bridge.on('play_track', (a) => track(String(a.path)));
	bridge.on('get_metadata', (a) => {
		if (String(a.path).includes('bad')) throw 'unreadable';
		return track(String(a.path));
	});
	ipc = await import('../shared/ipc');
	toast = await import('../shared/toast');
	player = await import('../player/playerStore');
	playlist = await import('../playlist/playlistStore');
	router = await import('../player/outputRouter');
	mod = await import('./mediaBridge');
	await player.playerStore.ready;
	media = mod.createMediaBridge();
	await media.start();
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	media.stop();
	router.outputRouter.resetToLocal();
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

async function playFirst(n = 3) {
	playlist.playlistStore.addTracks(Array.from({ length: n }, (_, i) => track(`/m/${i}.mp3`)));
	bridge.fire('remote:command', { cmd: 'play_index', index: 0 });
	await settle();
}

describe('OS overlay', () => {
	it('sends metadata once per track and at most one position update per 900 ms', async () => {
		await playFirst();
		expect(bridge.callsOf('media_controls_set_metadata').at(-1)).toEqual({
			meta: { title: 'T /m/0.mp3', artist: 'A', album: 'B', cover_url: null, duration_seconds: 200, track_path: '/m/0.mp3' }
		});
		const before = bridge.callsOf('media_controls_set_playback').length;
		for (let i = 1; i <= 16; i++) {
			vi.advanceTimersByTime(250);
			bridge.fire('player:position', i * 0.25);
		}
		await settle();
		const updates = bridge.callsOf('media_controls_set_playback').slice(before);
		expect(updates.length).toBeGreaterThanOrEqual(4);
		expect(updates.length).toBeLessThanOrEqual(5);
		expect(bridge.callsOf('media_controls_set_metadata')).toHaveLength(2); // nothing shown, then the track
	});

	it('goes on telling the overlay where the track is after the clock was set back (a machine that wakes with its clock fast)', async () => {
		await playFirst();
		vi.advanceTimersByTime(1000);
		bridge.fire('player:position', 1);
		await settle();
		vi.setSystemTime(Date.now() - 3_600_000);
		vi.advanceTimersByTime(1000);
		bridge.fire('player:position', 120); // a seek
		await settle();
		expect(bridge.callsOf('media_controls_set_playback').at(-1)).toMatchObject({ state: 'playing', positionSeconds: 120 });
	});

	it('tells the overlay of a seek in a playing track at once, while the clock\'s own steps stay thinned out', async () => {
		const last = () => bridge.callsOf('media_controls_set_playback').at(-1);
		await playFirst();
		vi.advanceTimersByTime(10_000);
		bridge.fire('player:position', 10);
		await settle();
		expect(last()).toMatchObject({ state: 'playing', positionSeconds: 10 });
		vi.advanceTimersByTime(250);
		bridge.fire('player:position', 10.25);
		await settle();
		expect(last()).toMatchObject({ positionSeconds: 10 });
		for (const [event, payload, at] of [
			['media-controls:set-position', 100, 100],
			['media-controls:seek-by', -30, 70]
		] as const) {
			bridge.fire(event, payload);
			await settle();
			expect(last(), event).toMatchObject({ state: 'playing', positionSeconds: at });
		}
	});

	it('tells the overlay each place a paused track is taken to, however soon after the report before', async () => {
		const last = () => bridge.callsOf('media_controls_set_playback').at(-1);
		await playFirst();
		vi.advanceTimersByTime(1000);
		bridge.fire('player:position', 1);
		await settle();
		bridge.fire('media-controls:pause', null);
		await settle();
		expect(last()).toMatchObject({ state: 'paused', positionSeconds: 1 });
		// No report follows while paused: one held back would be what the overlay shows until Play.
		for (const [event, payload, at] of [
			['media-controls:set-position', 50, 50],
			['media-controls:seek-by', 5, 55],
			['media-controls:seek-by', -5, 50]
		] as const) {
			bridge.fire(event, payload);
			await settle();
			expect(last(), event).toMatchObject({ state: 'paused', positionSeconds: at });
		}
	});

	it('tells the overlay where a paused track stands after its tags changed, which it takes for a new item at 0', async () => {
		await playFirst();
		vi.advanceTimersByTime(95_000);
		bridge.fire('player:position', 95);
		await settle();
		bridge.fire('media-controls:pause', null);
		await settle();
		playlist.playlistStore.updateTrackMetadata('/m/0.mp3', { title: 'Neu' });
		await settle();
		const calls = bridge.calls.filter((c) => c.cmd.startsWith('media_controls_'));
		const retagged = calls.findLastIndex((c) => c.cmd === 'media_controls_set_metadata');
		expect(calls[retagged].args).toMatchObject({ meta: { title: 'Neu', track_path: '/m/0.mp3' } });
		expect(calls.slice(retagged + 1).map((c) => c.args)).toEqual([expect.objectContaining({ state: 'paused', positionSeconds: 95 })]);
	});

	// The system's controls showed an empty artist or album line, or no title at all, for a tag
	// of only blanks or invisible marks that every view of the player names as a missing one.
	it('names a track by the tags that show something, without their outer blanks, else by its file', () => {
		const shown = (tags: Partial<Track>) => {
			const s = { ...player.playerStore.getState(), currentTrack: track('/m/Song.flac', tags) };
			const { title, artist, album } = mod.overlayMetadata(s);
			return { title, artist, album };
		};
		const cases: [Partial<Track>, { title: string; artist: string | null; album: string | null }][] = [
			[{ title: ' Blue Moon ', artist: ' Nova ', album: ' Night ' }, { title: 'Blue Moon', artist: 'Nova', album: 'Night' }],
			[{ title: ' \u200b ', artist: '  ', album: '\ufeff' }, { title: 'Song.flac', artist: null, album: null }],
			[{ title: null, artist: '\u200e\t', album: null }, { title: 'Song.flac', artist: null, album: null }]
		];
		for (const [tags, want] of cases) expect(shown(tags), JSON.stringify(tags)).toEqual(want);
	});

	it('tells the overlay whether Next and Previous would change the track, and again when the list changes', async () => {
		const nav = () => {
			const last = bridge.callsOf('media_controls_set_playback').at(-1)!;
			return [last.canGoNext, last.canGoPrevious];
		};
		await playFirst();
		expect(nav()).toEqual([true, false]);
		bridge.fire('remote:command', { cmd: 'play_index', index: 2 });
		await settle();
		expect(nav()).toEqual([false, true]);
		// A track added after the last one: the playing state is the same, the buttons are not.
		const calls = bridge.callsOf('media_controls_set_playback').length;
		playlist.playlistStore.addTracks([track('/m/3.mp3')]);
		await settle();
		expect(bridge.callsOf('media_controls_set_playback').length).toBe(calls + 1);
		expect(nav()).toEqual([true, true]);
		playlist.playlistStore.clear();
		await settle();
		expect(nav()).toEqual([false, false]);
	});
});

describe('a station on the overlay', () => {
	const lastMeta = () => bridge.callsOf('media_controls_set_metadata').at(-1)?.meta;
	beforeEach(() => {
		bridge.on('play_radio_stream', (a) => ({
			...track(String(a.url), { title: String(a.stationName), artist: 'Internet Radio', album: null, genre: 'Radio' }),
			duration: null
		}));
	});

	it("shows the song the station names, under its artist, until another stream plays", async () => {
		await player.playerStore.playRadioStream('http://r/eins', 'Radio Eins');
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Radio Eins', artist: 'Internet Radio' });
		// The station's thread reports its status before it reads any title.
		bridge.fire('radio:status', { url: 'http://r/eins', state: 'connecting', message: null });
		bridge.fire('radio:icy-metadata', { title: 'Nova - Blue Moon', station: null, genre: null });
		await settle();
		expect(lastMeta()).toEqual({
			title: 'Blue Moon', artist: 'Nova', album: 'Radio Eins', cover_url: null, duration_seconds: null, track_path: 'http://r/eins'
		});
		const sent = bridge.callsOf('media_controls_set_metadata').length;
		bridge.fire('radio:icy-metadata', { title: 'Nova - Blue Moon' });
		await settle();
		expect(bridge.callsOf('media_controls_set_metadata')).toHaveLength(sent);
		bridge.fire('radio:icy-metadata', { title: 'Nachrichten' });
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Nachrichten', artist: 'Radio Eins', album: 'Radio Eins' });

		await player.playerStore.playRadioStream('http://r/zwei', 'Radio Zwei');
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Radio Zwei', artist: 'Internet Radio', track_path: 'http://r/zwei' });

		await playFirst();
		bridge.fire('radio:icy-metadata', { title: 'Late - Title' });
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'T /m/0.mp3', artist: 'A', track_path: '/m/0.mp3' });
	});

	it("never shows a title of the station before under the one that took its place", async () => {
		await player.playerStore.playRadioStream('http://r/eins', 'Radio Eins');
		bridge.fire('radio:status', { url: 'http://r/eins', state: 'playing', message: null });
		bridge.fire('radio:icy-metadata', { title: 'Nova - Blue Moon' });
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Blue Moon', artist: 'Nova', track_path: 'http://r/eins' });

		await player.playerStore.playRadioStream('http://r/zwei', 'Radio Zwei');
		// Sent by the first station's thread an instant before it was left.
		bridge.fire('radio:icy-metadata', { title: 'Nova - Blue Moon' });
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Radio Zwei', artist: 'Internet Radio', track_path: 'http://r/zwei' });
		bridge.fire('radio:status', { url: 'http://r/zwei', state: 'connecting', message: null });
		bridge.fire('radio:icy-metadata', { title: 'Zwei - Lied' });
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Lied', artist: 'Zwei', album: 'Radio Zwei', track_path: 'http://r/zwei' });
	});

	// The new station's thread may report before the player's answer names the station: its
	// first title, sent once while it buffers, is its own all the same.
	it('shows the first title of a station whose status came before the answer', async () => {
		bridge.on('play_radio_stream', (a) => {
			bridge.fire('radio:status', { url: String(a.url), state: 'connecting', message: null });
			return { ...track(String(a.url), { title: String(a.stationName), artist: 'Internet Radio', album: null, genre: 'Radio' }), duration: null };
		});
		await player.playerStore.playRadioStream('http://r/drei', 'Radio Drei');
		await settle();
		bridge.fire('radio:icy-metadata', { title: 'Drei - Erstes Lied' });
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Erstes Lied', artist: 'Drei', album: 'Radio Drei', track_path: 'http://r/drei' });
	});

	// A station that names nothing a reader sees (a title of blanks or marks, its own name
	// blank) left the controls without a title, or with an empty album line.
	it('keeps its name when its stream title shows nothing, and leaves a blank station name out', async () => {
		await player.playerStore.playRadioStream('http://r/eins', 'Radio Eins');
		bridge.fire('radio:status', { url: 'http://r/eins', state: 'playing', message: null });
		bridge.fire('radio:icy-metadata', { title: 'Nova - Blue Moon' });
		await settle();
		bridge.fire('radio:icy-metadata', { title: '\u200b\ufeff' });
		await settle();
		expect(lastMeta()).toMatchObject({ title: 'Radio Eins', artist: 'Internet Radio', album: null });
		const s = player.playerStore.getState();
		const blankStation = { ...s, currentTrack: { ...s.currentTrack!, title: ' \u200b ' } };
		expect(mod.overlayMetadata(blankStation, 'Nachrichten')).toMatchObject({ title: 'Nachrichten', artist: null, album: null });
	});

	it('splits a stream title at its first " - " only when both sides have text', () => {
		const cases: [string, { title: string; artist: string | null }][] = [
			['Nova - Blue Moon', { artist: 'Nova', title: 'Blue Moon' }],
			['A - B - Live', { artist: 'A', title: 'B - Live' }],
			['Nova-Blue', { artist: 'Station', title: 'Nova-Blue' }],
			[' - Blue', { artist: 'Station', title: ' - Blue' }],
			['Nova - ', { artist: 'Station', title: 'Nova - ' }],
			['\u200b - Blue', { artist: 'Station', title: '\u200b - Blue' }],
			['Nova - \ufeff', { artist: 'Station', title: 'Nova - \ufeff' }]
		];
		for (const [text, want] of cases) expect(mod.streamTitleParts(text, 'Station'), text).toEqual(want);
	});
});

describe('snapshot', () => {
	it('republishes every 5 s while playing, at once on a seek or a pause, and with a new rating', async () => {
		await playFirst();
		const n = published().length;
		const last = published().at(-1)!;
		expect(Object.keys(last)).toEqual(['track', 'state', 'position', 'volume', 'shuffle', 'repeat', 'index', 'count', 'upcoming']);
		expect(last).toMatchObject({ state: 'playing', index: 0, count: 3, upcoming: [{ index: 1, title: 'T /m/1.mp3', artist: 'A' }, { index: 2, title: 'T /m/2.mp3', artist: 'A' }] });
		for (let s = 1; s <= 10; s++) {
			vi.advanceTimersByTime(1000);
			bridge.fire('player:position', s);
		}
		await settle();
		expect(published().length - n).toBe(2);
		vi.advanceTimersByTime(500);
		bridge.fire('player:position', 20.5); // a seek by 10 s
		await settle();
		expect(published().length - n).toBe(3);
		bridge.fire('remote:command', { cmd: 'pause' });
		await settle();
		expect(published().at(-1)!.state).toBe('paused');
		ipc.broadcastRating('/m/0.mp3', 4);
		await settle();
		expect(published().at(-1)!.track!.rating).toBe(4);
	});

	it('a queued track, which plays outside the playlist, carries its stored rating and a new one', async () => {
		bridge.on('get_track_stats', (a) => (a.path === '/q/x.mp3' ? { rating: 4, play_count: 2 } : null));
		await playFirst();
		const { queueStore } = await import('../queue/queueStore');
		queueStore.addToQueue(track('/q/x.mp3'));
		bridge.fire('remote:command', { cmd: 'next' });
		await settle(60);
		expect(published().at(-1)!.track).toMatchObject({ path: '/q/x.mp3', rating: 4 });
		ipc.broadcastRating('/q/x.mp3', 2);
		await settle();
		expect(published().at(-1)!.track).toMatchObject({ path: '/q/x.mp3', rating: 2 });
		// Rated while the store is still asked: the store's older answer does not undo it.
		let answer = (_: unknown) => {};
		bridge.on('get_track_stats', () => new Promise((r) => (answer = r)));
		queueStore.addToQueue(track('/q/y.mp3'));
		bridge.fire('remote:command', { cmd: 'next' });
		await settle(60);
		ipc.broadcastRating('/q/y.mp3', 1);
		await settle();
		answer({ rating: 4 });
		await settle();
		expect(published().at(-1)!.track).toMatchObject({ path: '/q/y.mp3', rating: 1 });
		// Back in the playlist, its tracks' own ratings count again.
		ipc.broadcastRating('/m/1.mp3', 5);
		bridge.fire('remote:command', { cmd: 'next' });
		await settle(60);
		expect(published().at(-1)!.track).toMatchObject({ path: '/m/1.mp3', rating: 5 });
	});

	it('a pause right after a publish ends up as the state paired devices read, whatever order the back end runs the calls in', async () => {
		// The back end runs each call as a task of its own: two calls out at once may be
		// applied in either order. This one applies the later one first.
		let kept: import('./mediaBridge').PlayerSnapshot | null = null;
		let held: (() => void)[] = [];
		bridge.on('remote_publish', (a) => new Promise((done) => held.push(() => ((kept = a.snapshot as typeof kept), done(null)))));
		const releaseNewestFirst = async () => {
			for (let round = 0; round < 10 && held.length; round++) {
				const now = held.reverse();
				held = [];
				now.forEach((run) => run());
				await settle();
			}
		};
		await playFirst();
		await releaseNewestFirst();
		expect(kept!.state).toBe('playing');
		vi.advanceTimersByTime(6000);
		bridge.fire('player:position', 6); // the 5 s republish, still on its way when the pause comes
		await settle();
		bridge.fire('remote:command', { cmd: 'pause' });
		await settle();
		await releaseNewestFirst();
		expect(kept!.state).toBe('paused');
		expect(kept!.position).toBe(6);
	});
});

describe('remote commands', () => {
	it.each([
		['none', 'all', 2],
		['all', 'all', 0],
		['one', 'none', 2]
	] as const)('"repeat" from %s to %s cycles %i times', async (from, to, cycles) => {
		while (playlist.playlistStore.getState().repeat !== from) playlist.playlistStore.cycleRepeat();
		const spy = vi.spyOn(playlist.playlistStore, 'cycleRepeat');
		bridge.fire('remote:command', { cmd: 'repeat', mode: to });
		await settle();
		expect(spy).toHaveBeenCalledTimes(cycles);
		expect(playlist.playlistStore.getState().repeat).toBe(to);
	});

	it('"play_paths" next while paused inserts after the current track without playing; replace plays index 0', async () => {
		await playFirst();
		bridge.fire('remote:command', { cmd: 'pause' });
		await settle();
		const plays = bridge.callsOf('play_track').length;
		bridge.fire('remote:command', { cmd: 'play_paths', paths: ['/n/x.mp3', '/n/bad.mp3', '/n/y.mp3'], mode: 'next' });
		await settle(60);
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/0.mp3', '/n/x.mp3', '/n/y.mp3', '/m/1.mp3', '/m/2.mp3']);
		// A track the playlist holds already moves up.
		bridge.fire('remote:command', { cmd: 'play_paths', paths: ['/m/2.mp3'], mode: 'next' });
		await settle(60);
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/0.mp3', '/m/2.mp3', '/n/x.mp3', '/n/y.mp3', '/m/1.mp3']);
		expect(bridge.callsOf('play_track')).toHaveLength(plays);
		bridge.fire('remote:command', { cmd: 'play_paths', paths: ['/r/z.mp3'], mode: 'replace' });
		await settle(60);
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/r/z.mp3']);
		expect(bridge.callsOf('play_track').at(-1)).toEqual({ path: '/r/z.mp3' });
	});

	it('"play_paths" next while stopped plays the first of them, not the track stopped before', async () => {
		await playFirst();
		bridge.fire('remote:command', { cmd: 'play_index', index: 1 });
		await settle();
		const { transport } = await import('../player/transport');
		await transport.stopPlayback();
		bridge.fire('remote:command', { cmd: 'play_paths', paths: ['/n/x.mp3', '/n/y.mp3'], mode: 'next' });
		await settle(60);
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/0.mp3', '/m/1.mp3', '/n/x.mp3', '/n/y.mp3', '/m/2.mp3']);
		expect(bridge.callsOf('play_track').at(-1)).toEqual({ path: '/n/x.mp3' });
		expect(playlist.playlistStore.getState().currentIndex).toBe(2);
	});

	it('"play_paths" take effect in the order they came, also when the earlier list takes longer to read', async () => {
		await playFirst();
		let release = () => {};
		const held = new Promise<void>((r) => (release = r));
		bridge.on('get_metadata', async (a) => {
			if (String(a.path).startsWith('/long/')) await held;
			return track(String(a.path));
		});
		bridge.fire('remote:command', { cmd: 'play_paths', paths: ['/long/1.mp3', '/long/2.mp3'], mode: 'replace' });
		bridge.fire('remote:command', { cmd: 'play_paths', paths: ['/short/1.mp3'], mode: 'replace' });
		await settle(60);
		release();
		await settle(120);
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/short/1.mp3']);
		expect(bridge.callsOf('play_track').at(-1)).toEqual({ path: '/short/1.mp3' });
		expect(player.playerStore.getState().currentTrack?.path).toBe('/short/1.mp3');
	});

	it.each([['media-controls:play'], ['media-controls:toggle']])(
		'%s while a chosen track is still starting leaves that track to start',
		async (event) => {
			playlist.playlistStore.addTracks(Array.from({ length: 3 }, (_, i) => track(`/m/${i}.mp3`)));
			let release = () => {};
			const held = new Promise<void>((r) => (release = r));
			bridge.on('play_track', async (a) => {
				if (a.path === '/m/2.mp3') await held;
				return track(String(a.path));
			});
			const { transport } = await import('../player/transport');
			const chosen = transport.playAt(2);
			await settle();
			bridge.fire(event, null);
			await settle(60);
			release();
			await chosen;
			await settle(60);
			expect(bridge.callsOf('play_track')).toEqual([{ path: '/m/2.mp3' }]);
			expect(player.playerStore.getState().currentTrack?.path).toBe('/m/2.mp3');
			expect(playlist.playlistStore.getState().currentIndex).toBe(2);
		}
	);

	it('"seek" is a place in the loaded track: none with nothing loaded, its end at most', async () => {
		bridge.fire('remote:command', { cmd: 'seek', position: 83.5 });
		await settle();
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(player.playerStore.getState().position).toBe(0);
		await playFirst();
		for (const position of [83.5, 1e9]) {
			bridge.fire('remote:command', { cmd: 'seek', position });
			await settle();
		}
		expect(bridge.callsOf('seek')).toEqual([{ position: 83.5 }, { position: 200 }]);
		expect(published().at(-1)!.position).toBe(200);
	});

	// A phone's remote sends what was tapped as it was tapped: the engine has not answered
	// the first when the second comes. The player ends as the last one leaves it.
	it.each([
		['toggle twice while playing', ['toggle', 'toggle'], 'playing'],
		['toggle three times while playing', ['toggle', 'toggle', 'toggle'], 'paused'],
		['pause then play', ['pause', 'play'], 'playing'],
		['pause, play, pause', ['pause', 'play', 'pause'], 'paused']
	] as const)('a burst of %s ends %s', async (_what, cmds, end) => {
		await playFirst();
		for (const cmd of cmds) bridge.fire('remote:command', { cmd });
		await settle(60);
		const s = player.playerStore.getState();
		expect(s.isPlaying ? 'playing' : s.isPaused ? 'paused' : 'stopped').toBe(end);
		const sent = bridge.calls.filter((c) => c.cmd === 'pause' || c.cmd === 'resume').map((c) => c.cmd);
		expect(sent.at(-1)).toBe(end === 'playing' ? 'resume' : 'pause');
		expect(bridge.callsOf('play_track')).toHaveLength(1);
	});

	// Played from the radio panel or the library, with nothing in the list: Play starts it
	// again, as the tray's Play/Pause and the player's own button do.
	it.each([
		['a station', 'media-controls:toggle'],
		['a station', 'media-controls:play'],
		['a station', 'remote:command'],
		['a track', 'media-controls:toggle'],
		['a track', 'media-controls:play']
	] as const)('%s stopped with an empty list plays again on %s', async (what, event) => {
		bridge.on('play_radio_stream', (a) => ({ ...track(String(a.url), { title: String(a.stationName) }), duration: null }));
		if (what === 'a station') await player.playerStore.playRadioStream('http://r/eins', 'Radio Eins');
		else await player.playerStore.playTrack('/m/lose.mp3');
		await settle();
		bridge.fire('media-controls:stop', null);
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: false });
		const starts = () => [...bridge.callsOf('play_radio_stream').map((a) => a.url), ...bridge.callsOf('play_track').map((a) => a.path)];
		expect(starts()).toHaveLength(1);
		bridge.fire(event, event === 'remote:command' ? { cmd: 'play' } : null);
		await settle(60);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true });
		expect(starts()).toEqual(what === 'a station' ? ['http://r/eins', 'http://r/eins'] : ['/m/lose.mp3', '/m/lose.mp3']);
	});

	it('a media key pressed while the pause before it is on its way resumes', async () => {
		await playFirst();
		bridge.fire('media-controls:pause', null);
		bridge.fire('media-controls:toggle', null);
		await settle(60);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, isPaused: false });
	});

	// The player's own button and a headset's or the phone's Play/Pause pressed together: the
	// second read the player as the first left it, before the engine answered, and paused a
	// second time instead of resuming.
	it.each([
		['the player\'s button, then the media key', 'button', 'media-controls:toggle'],
		['the media key, then the player\'s button', 'media-controls:toggle', 'button'],
		['the player\'s button, then the phone', 'button', 'remote:command']
	] as const)('Play/Pause from %s before the engine answered ends playing', async (_what, first, second) => {
		await playFirst();
		const { transport } = await import('../player/transport');
		const held: (() => void)[] = [];
		bridge.on('pause', () => new Promise((done) => held.push(() => done(null))));
		const press = async (from: string) => {
			if (from === 'button') void transport.togglePlayPause();
			else bridge.fire(from, from === 'remote:command' ? { cmd: 'toggle' } : null);
			await settle();
		};
		await press(first);
		await press(second);
		for (let i = 0; i < 3; i++) {
			held.splice(0).forEach((done) => done());
			await settle(60);
		}
		expect(bridge.calls.filter((c) => c.cmd === 'pause' || c.cmd === 'resume').map((c) => c.cmd)).toEqual(['pause', 'resume']);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, isPaused: false });
	});

	// The engine takes each call on a task of its own, and a file read slowly (on a share, on a
	// paired device) is taken long after the call: a pause sent meanwhile reached the engine
	// before the new track, which then played on while the phone had asked for a pause.
	it.each([['pause'], ['toggle']] as const)('Next and then %s from the phone, while the next file is still read, ends paused on it', async (cmd) => {
		await playFirst();
		let take = () => {};
		bridge.on('play_track', (a) => new Promise((done) => (take = () => done(track(String(a.path))))));
		bridge.fire('remote:command', { cmd: 'next' });
		await settle();
		bridge.fire('remote:command', { cmd });
		await settle(60);
		const engine = () => bridge.calls.filter((c) => c.cmd === 'play_track' || c.cmd === 'pause').map((c) => c.cmd);
		expect(engine()).toEqual(['play_track', 'play_track']);
		take();
		await settle(60);
		expect(engine()).toEqual(['play_track', 'play_track', 'pause']);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: true, currentTrack: { path: '/m/1.mp3' } });
		expect(published().at(-1)).toMatchObject({ state: 'paused', track: { path: '/m/1.mp3' } });
	});

	it('"play_index" outside the list and unknown commands change nothing', async () => {
		await playFirst();
		const before = bridge.calls.length;
		bridge.fire('remote:command', { cmd: 'play_index', index: 3 });
		bridge.fire('remote:command', { cmd: 'rate', rating: 5 });
		await settle();
		expect(bridge.callsOf('play_track').length).toBe(1);
		expect(bridge.calls.slice(before).filter((c) => c.cmd !== 'remote_publish')).toEqual([]);
	});
});

describe('network target', () => {
	const REFUSED = 'Stube: UPnP-Fehler 710 (Seek mode not supported)';

	// The first track plays (after `first`, where given) on the renderer "Stube", which answers
	// each seek as `seek` does, with a player view open on it.
	async function onRenderer(seek: () => unknown, first?: () => Promise<void>): Promise<PlayerView> {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('dlna_play', () => null);
		bridge.on('dlna_status', () => null);
		bridge.on('dlna_seek', seek);
		await playFirst();
		await first?.();
		router.activeSink.set({ kind: 'dlna', deviceId: 'R1', name: 'Stube' });
		await settle();
		const { createPlayerWindow } = await import('../player/playerWindow');
		const view = createPlayerWindow();
		onTestFinished(() => view.destroy());
		return view;
	}

	it('sends the playing track once, mutes the local output and restores it afterwards', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		let plays = 0;
		bridge.on('sonos_play', () => void plays++);
		await playFirst();
		await player.playerStore.setVolume(0.7);
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		bridge.fire('player:position', 3);
		await settle();
		expect(plays).toBe(1);
		expect(player.playerStore.getState().volume).toBe(0);
		router.outputRouter.resetToLocal();
		await settle();
		expect(player.playerStore.getState().volume).toBe(0.7);
	});

	// A renderer without volume control tells none: the keys stepped from the muted engine's
	// 0, the published snapshot said 1, and the slider showed the volume played here before.
	it('shows, publishes and steps a target that tells no volume at the one played here before', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('sonos_play', () => null);
		bridge.on('sonos_status', () => ({ state: 'PLAYING', position_seconds: 3, duration_seconds: 200, volume: null }));
		await playFirst();
		await player.playerStore.setVolume(0.7);
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		await vi.advanceTimersByTimeAsync(2000);
		bridge.fire('player:position', 3);
		await settle();
		expect(player.playerStore.getState().volume).toBe(0);
		const { transport } = await import('../player/transport');
		const { createPlayerWindow } = await import('../player/playerWindow');
		// a player view made while the target plays (back from the mini player)
		const view = createPlayerWindow();
		onTestFinished(() => view.destroy());
		expect([published().at(-1)?.volume, transport.currentVolume(), get(view.controls.volume)]).toEqual([0.7, 0.7, 0.7]);
		router.outputRouter.resetToLocal();
		await settle();
		expect([player.playerStore.getState().volume, router.outputRouter.shownVolume()]).toEqual([0.7, null]);
	});

	it('a target chosen in the middle of a track goes on from where the track is, so both reach its end together', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		for (const c of ['sonos_play', 'sonos_seek']) bridge.on(c, () => null);
		await playFirst();
		bridge.fire('player:position', 42.5);
		await settle();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		expect(bridge.callsOf('sonos_seek')).toEqual([{ deviceId: 'S1', positionSeconds: 42.5 }]);
		// The next track starts at its beginning there too: nothing to catch up.
		bridge.fire('remote:command', { cmd: 'next' });
		await settle();
		expect(bridge.callsOf('sonos_play').map((a) => a.url)).toEqual(['http://127.0.0.1:9//m/0.mp3', 'http://127.0.0.1:9//m/1.mp3']);
		expect(bridge.callsOf('sonos_seek')).toHaveLength(1);
	});

	// The engine's end brings the next track: left where it was, it cut off the renderer's
	// last stretch of the track, as long as the place it had reached here.
	it('a target chosen mid-track that cannot seek plays it from its start, and the engine here goes there too', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('dlna_play', () => null);
		bridge.on('dlna_seek', () => {
			throw 'Stube: UPnP-Fehler 710 (Seek mode not supported)';
		});
		await playFirst();
		bridge.fire('player:position', 42.5);
		await settle();
		const before = bridge.callsOf('seek').length;
		router.activeSink.set({ kind: 'dlna', deviceId: 'R1', name: 'Stube' });
		await settle();
		expect(bridge.callsOf('dlna_seek')).toEqual([{ deviceId: 'R1', positionSeconds: 42.5 }]);
		const moved = bridge.callsOf('seek').slice(before);
		expect(moved).toHaveLength(1);
		expect(moved[0].position).toBeGreaterThan(0);
		expect(moved[0].position).toBeLessThan(1);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(bridge.callsOf('dlna_play')).toHaveLength(1);
	});

	// The renderer plays on from where it was: an engine left at the place asked for ended the
	// song apart from it, its end bringing the next track while the renderer still played this one.
	it.each([
		['the seek bar', async (view: PlayerView) => view.seekRelease(150)],
		['the arrow keys', async (view: PlayerView) => {
			view.seekArrow(1);
			await vi.advanceTimersByTimeAsync(120);
		}],
		['the mouse wheel', async (view: PlayerView) => {
			view.seekWheel(-100);
			await vi.advanceTimersByTimeAsync(80);
		}],
		['a media key', async () => bridge.fire('media-controls:set-position', 150)]
	])('a seek from %s that the renderer refuses leaves the engine where the renderer plays', async (_, seekBy) => {
		let refuse = false;
		const view = await onRenderer(() => {
			if (refuse) throw REFUSED;
			return null;
		});
		bridge.fire('player:position', 60);
		await settle();
		const starts = bridge.callsOf('record_play_start_full').length;
		const before = bridge.callsOf('seek').length;
		refuse = true;
		await seekBy(view);
		await settle();
		expect(bridge.callsOf('dlna_seek').at(-1)?.positionSeconds).toBeGreaterThan(60);
		const moved = bridge.callsOf('seek').slice(before).map((a) => a.position as number);
		expect(moved.length).toBe(2);
		expect(moved[0]).toBeGreaterThan(60);
		expect(moved[1]).toBeGreaterThanOrEqual(60);
		expect(moved[1]).toBeLessThan(61);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(player.playerStore.getState().position).toBe(moved[1]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(view.controls.position)).toBe(moved[1]);
		// the same play goes on: a correction is no restart
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(starts);
	});

	// The renderer plays on while its refusal is on its way. Of seeks given in a row, the last
	// one it took is where it plays: a refusal answered late takes no newer seek back, and a
	// row of refused ones leaves it where it was before them.
	it('a refused seek leaves the engine where the renderer has played to since, of seeks in a row the last it took', async () => {
		const answers: ((refused: boolean) => void)[] = [];
		const view = await onRenderer(() => new Promise<void>((done, fail) => answers.push((refused) => (refused ? fail(REFUSED) : done()))));
		bridge.fire('player:position', 60);
		await settle();
		const starts = bridge.callsOf('record_play_start_full').length;
		const seeks = () => bridge.callsOf('seek').map((a) => a.position as number);

		view.seekRelease(150);
		await settle();
		await vi.advanceTimersByTimeAsync(3000);
		answers.shift()!(true);
		await settle();
		expect(seeks().at(-1)).toBeGreaterThanOrEqual(63);
		expect(seeks().at(-1)).toBeLessThan(64);

		view.seekRelease(150);
		await settle();
		view.seekRelease(100);
		await settle();
		answers.shift()!(true);
		await settle();
		answers.shift()!(false);
		await settle();
		expect(bridge.callsOf('dlna_seek').slice(-2).map((a) => a.positionSeconds)).toEqual([150, 100]);
		expect(seeks().slice(-2)).toEqual([150, 100]);
		expect(player.playerStore.getState().position).toBe(100);

		// taken, then refused: at the place taken, and on from there
		view.seekRelease(120);
		await settle();
		view.seekRelease(170);
		await settle();
		answers.shift()!(false);
		await settle();
		await vi.advanceTimersByTimeAsync(2000);
		answers.shift()!(true);
		await settle();
		expect(seeks().at(-1)).toBeGreaterThanOrEqual(122);
		expect(seeks().at(-1)).toBeLessThan(123);

		// held arrow keys, every step refused: back where it was before the first
		const held = seeks().at(-1)!;
		for (let i = 0; i < 3; i++) {
			view.seekArrow(1);
			await vi.advanceTimersByTimeAsync(150);
		}
		while (answers.length) {
			answers.shift()!(true);
			await settle();
		}
		expect(seeks().at(-1)).toBeGreaterThanOrEqual(held);
		expect(seeks().at(-1)).toBeLessThan(held + 1);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(starts);
	});

	// The engine here counts a return to the start as a new play. A renderer that refuses to
	// go there plays on with the one it has: ending it and opening another split one listening
	// into two plays in the history.
	it.each([
		['Back in the player', async (view: PlayerView) => view.controls.prev()],
		['the playing track chosen again on a paired phone', async () => bridge.fire('remote:command', { cmd: 'play_index', index: 0 })],
		['a media key sending it to its start', async () => bridge.fire('media-controls:set-position', 0)]
	])('%s: a start over the renderer refuses counts no new play, one it takes does', async (_, restart) => {
		let refuse = true;
		const view = await onRenderer(() => {
			if (refuse) throw REFUSED;
			return null;
		});
		const runOn = async (from: number, to: number) => {
			for (let t = from; t <= to; t++) {
				await vi.advanceTimersByTimeAsync(1000);
				bridge.fire('player:position', t);
			}
			await settle();
		};
		await runOn(1, 60);
		const starts = bridge.callsOf('record_play_start_full').length;
		expect(starts).toBe(1);

		await restart(view);
		await settle();
		expect(bridge.callsOf('dlna_seek').at(-1)).toEqual({ deviceId: 'R1', positionSeconds: 0 });
		expect(bridge.callsOf('seek')).not.toContainEqual({ position: 0 });
		await runOn(61, 66);
		expect(bridge.callsOf('record_play_end')).toEqual([]);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(starts);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(player.playerStore.getState().position).toBeGreaterThanOrEqual(60);
		expect(get(view.controls.position)).toBeGreaterThanOrEqual(60);

		refuse = false;
		await restart(view);
		await settle();
		expect(bridge.callsOf('seek').at(-1)).toEqual({ position: 0 });
		expect(get(view.controls.position)).toBeLessThan(1);
		await runOn(1, 3);
		expect(bridge.callsOf('record_play_end')).toMatchObject([{ path: '/m/0.mp3', wasSkipped: false }]);
		expect(bridge.callsOf('record_play_start_full')).toHaveLength(starts + 1);
	});

	// Next on repeat-one starts the track over as Back does: refused, the renderer plays on
	// from where it was, and the seek bar showed 0 until its next report.
	it('Next on repeat-one on a renderer that refuses the start over shows where the track stands; one it takes shows 0', async () => {
		let refuse = true;
		const view = await onRenderer(
			() => {
				if (refuse) throw REFUSED;
				return null;
			},
			async () => {
				while (playlist.playlistStore.getState().repeat !== 'one') playlist.playlistStore.cycleRepeat();
			}
		);
		for (let t = 10; t <= 60; t += 10) {
			await vi.advanceTimersByTimeAsync(10_000);
			bridge.fire('player:position', t);
		}

		await view.controls.next();
		expect(bridge.callsOf('dlna_seek').at(-1)).toEqual({ deviceId: 'R1', positionSeconds: 0 });
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, position: 60 });
		expect(get(view.controls.position)).toBe(60);

		refuse = false;
		await view.controls.next();
		expect(get(view.controls.position)).toBe(0);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, position: 0 });
	});

	// Back in a track's first seconds on repeat-one starts it over as well (the track before is
	// itself): refused, the renderer plays on from where it was, and the seek bar showed 0.
	it('Back in the first seconds on repeat-one on a renderer that refuses the start over shows where the track stands; one it takes shows 0', async () => {
		let refuse = true;
		const view = await onRenderer(() => {
			if (refuse) throw REFUSED;
			return null;
		});
		while (playlist.playlistStore.getState().repeat !== 'one') playlist.playlistStore.cycleRepeat();
		await vi.advanceTimersByTimeAsync(2000);
		bridge.fire('player:position', 2);
		await settle();

		await view.controls.prev();
		await settle();
		expect(bridge.callsOf('dlna_seek').at(-1)).toEqual({ deviceId: 'R1', positionSeconds: 0 });
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, position: 2 });
		expect(get(view.controls.position)).toBe(2);

		refuse = false;
		await view.controls.prev();
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, position: 0 });
		expect(get(view.controls.position)).toBe(0);
	});

	// Pressed twice, Back goes to the track before, as it does here: the first press's start

	// Paused, no position comes from the engine to take the seek bar back to where the track
	// stands: it showed 0 for a start over the renderer refused until Play.
	it('Back while paused on a renderer that refuses the start over shows where the track stands; one it takes shows 0', async () => {
		bridge.on('dlna_pause', () => null);
		let refuse = true;
		const view = await onRenderer(() => {
			if (refuse) throw REFUSED;
			return null;
		});
		for (let t = 10; t <= 60; t += 10) {
			await vi.advanceTimersByTimeAsync(10_000);
			bridge.fire('player:position', t);
		}
		await view.controls.playPause();
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPaused: true, position: 60 });

		await view.controls.prev();
		await vi.advanceTimersByTimeAsync(5000);
		expect(bridge.callsOf('dlna_seek').at(-1)).toEqual({ deviceId: 'R1', positionSeconds: 0 });
		expect(get(view.controls.position)).toBe(60);
		expect(player.playerStore.getState()).toMatchObject({ isPaused: true, position: 60 });

		refuse = false;
		await view.controls.prev();
		await settle();
		expect(get(view.controls.position)).toBe(0);
		expect(player.playerStore.getState()).toMatchObject({ isPaused: true, position: 0 });
	});
	// over, still on its way to the renderer, leaves the track at its start for the second.
	it('Back pressed again while the renderer is still going to the start plays the track before', async () => {
		const answers: (() => void)[] = [];
		const view = await onRenderer(() => new Promise<void>((done) => answers.push(done)), async () => {
			bridge.fire('remote:command', { cmd: 'play_index', index: 1 });
			await settle();
		});
		for (let t = 1; t <= 60; t += 10) {
			await vi.advanceTimersByTimeAsync(10_000);
			bridge.fire('player:position', t);
		}
		await settle();
		const back = view.controls.prev();
		await settle();
		expect(answers).toHaveLength(1);
		await view.controls.prev();
		await settle();
		expect(bridge.callsOf('play_track').at(-1)).toEqual({ path: '/m/0.mp3' });
		answers.shift()!();
		await back;
		await settle();
		expect(player.playerStore.getState().currentTrack?.path).toBe('/m/0.mp3');
		expect(bridge.callsOf('seek')).not.toContainEqual({ position: 0 });
		expect(bridge.callsOf('dlna_play').at(-1)?.url).toBe('http://127.0.0.1:9//m/0.mp3');
	});

	// A Sonos speaker answers the DLNA search too, under the same id: its other row is
	// another target, which the track moves to from where it is.
	it('a track moves mid-way from a Sonos to the same speaker chosen as a DLNA renderer', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		for (const c of ['sonos_play', 'sonos_stop', 'dlna_play', 'dlna_seek']) bridge.on(c, () => null);
		await playFirst();
		router.activeSink.set({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' });
		await settle();
		bridge.fire('player:position', 42.5);
		await settle();
		router.activeSink.set({ kind: 'dlna', deviceId: 'RINCON_1', name: 'Küche' });
		await settle();
		expect(bridge.callsOf('sonos_stop')).toEqual([{ deviceId: 'RINCON_1' }]);
		expect(bridge.callsOf('dlna_play').map((a) => a.url)).toEqual(['http://127.0.0.1:9//m/0.mp3']);
		expect(bridge.callsOf('dlna_seek')).toEqual([{ deviceId: 'RINCON_1', positionSeconds: 42.5 }]);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, volume: 0 });
	});

	it('the same track played again after a stop starts again on the target', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		let plays = 0;
		bridge.on('sonos_play', () => void plays++);
		bridge.on('sonos_stop', () => null);
		await playFirst();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		expect(plays).toBe(1);
		bridge.fire('media-controls:stop', null);
		await settle();
		expect(bridge.callsOf('sonos_stop')).toEqual([{ deviceId: 'S1' }]);
		bridge.fire('media-controls:play', null);
		await settle();
		expect(bridge.callsOf('play_track').length).toBe(2);
		expect(plays).toBe(2);
		// Engine reports of the same play do not send it again.
		bridge.fire('player:position', 3);
		await settle();
		expect(plays).toBe(2);
	});

	it('a track sent from its start to a receiver slow to load it starts there from its start, not where the engine got to meanwhile', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('sonos_seek', () => null);
		// The receiver answers once it has loaded and started the track, a few seconds later.
		bridge.on('sonos_play', () => new Promise((r) => setTimeout(() => r(null), 2500)));
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await playFirst();
		for (const at of [1, 2]) {
			await vi.advanceTimersByTimeAsync(1000);
			bridge.fire('player:position', at);
		}
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('sonos_play').map((a) => a.url)).toEqual(['http://127.0.0.1:9//m/0.mp3']);
		expect(bridge.callsOf('sonos_seek')).toEqual([]);
	});

	it('a target chosen while nothing sounds gets the track once it plays, from where it is', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		for (const c of ['sonos_play', 'sonos_seek', 'sonos_pause', 'sonos_resume']) bridge.on(c, () => null);
		// Only shown (a fresh start): choosing the target starts nothing there.
		playlist.playlistStore.addTracks([track('/m/0.mp3'), track('/m/1.mp3')]);
		player.playerStore.setCurrentTrackWithoutPlaying(track('/m/0.mp3'));
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		expect(bridge.callsOf('sonos_play')).toEqual([]);
		router.outputRouter.resetToLocal();
		await settle();
		// Paused in the middle: the target waits for the resume, and goes on from there.
		bridge.fire('remote:command', { cmd: 'play_index', index: 0 });
		await settle();
		bridge.fire('player:position', 42.5);
		await settle();
		bridge.fire('media-controls:pause', null);
		await settle();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		expect(bridge.callsOf('sonos_play')).toEqual([]);
		bridge.fire('media-controls:play', null);
		await settle();
		expect(bridge.callsOf('sonos_play').map((a) => a.url)).toEqual(['http://127.0.0.1:9//m/0.mp3']);
		expect(bridge.callsOf('sonos_seek')).toEqual([{ deviceId: 'S1', positionSeconds: 42.5 }]);
		// A pause and resume of the play it has does not send it again.
		bridge.fire('media-controls:pause', null);
		await settle();
		bridge.fire('media-controls:play', null);
		await settle();
		expect(bridge.callsOf('sonos_play')).toHaveLength(1);
	});

	it('a play the target refused is sent again when the target is chosen again', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		let plays = 0;
		bridge.on('chromecast_play', () => {
			if (++plays === 1) throw 'Küche hat nicht mit der Wiedergabe begonnen (Zeitüberschreitung)';
		});
		await playFirst();
		const kitchen = { kind: 'chromecast' as const, deviceId: 'C1', name: 'Küche' };
		router.activeSink.set({ ...kitchen });
		await settle();
		expect(plays).toBe(1);
		router.activeSink.set({ ...kitchen });
		await settle();
		expect(plays).toBe(2);
		// Once it plays, choosing it again does not start the track over.
		router.activeSink.set({ ...kitchen });
		await settle();
		expect(plays).toBe(2);
	});

	it('a volume from the OS goes to the target while one plays, and the local output stays silent', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('sonos_play', () => null);
		await playFirst();
		bridge.fire('media-controls:set-volume', 0.4);
		await settle();
		expect(player.playerStore.getState().volume).toBe(0.4);
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		// The back end has given 0.6 to the local engine already: the page silences it again.
		const local = bridge.callsOf('set_volume').length;
		bridge.fire('media-controls:set-volume', 0.6);
		await settle();
		expect(bridge.callsOf('sonos_set_volume').at(-1)).toMatchObject({ deviceId: 'S1', volume: 0.6 });
		expect(bridge.callsOf('set_volume').slice(local)).toEqual([{ volume: 0 }]);
		router.outputRouter.resetToLocal();
		await settle();
		expect(player.playerStore.getState().volume).toBe(0.4);
	});

	// The speaker plays at a level of its own, which its first status tells. Stepped from the
	// volume played here before, it jumped to a level the user never set.
	it.each([
		['a volume key', ['ArrowUp'], [0.35]],
		['a volume key held', ['ArrowUp', 'ArrowUp', 'ArrowUp'], [0.45]],
		['the mute key, twice', ['KeyM', 'KeyM'], [0.3]],
		['the wheel over the player', ['wheel'], [0.35]]
	])('%s pressed as the target is chosen steps from the volume it plays at', async (_, presses, sent) => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		// still loading the track while the keys are pressed
		let loaded: (v: unknown) => void = () => {};
		bridge.on('sonos_play', () => new Promise((done) => (loaded = done)));
		bridge.on('sonos_status', () => ({ state: 'transitioning', position_seconds: 0, duration_seconds: null, volume: 0.3 }));
		await playFirst();
		await player.playerStore.setVolume(0.7);
		const { createInputActions } = await import('./shortcuts');
		const actions = createInputActions();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		for (const code of presses) {
			if (code === 'wheel') actions.onWheel({ deltaY: -100, ctrlKey: false, preventDefault: vi.fn() } as unknown as WheelEvent, true);
			else actions.onKeyDown({ code, ctrlKey: false, shiftKey: false, altKey: false, target: { tagName: 'BODY' }, preventDefault: vi.fn(), stopPropagation: vi.fn() } as unknown as KeyboardEvent);
		}
		await vi.advanceTimersByTimeAsync(2000);
		loaded(null);
		await settle();
		expect(bridge.callsOf('sonos_set_volume').map((a) => a.volume)).toEqual(sent);
		expect(player.playerStore.getState().volume).toBe(0);
		router.outputRouter.resetToLocal();
		await settle();
		expect(player.playerStore.getState().volume).toBe(0.7);
	});

	it('a volume from the OS silences the local output again before the target has answered it', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('sonos_play', () => null);
		await playFirst();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		let answer: (v: unknown) => void = () => {};
		bridge.on('sonos_set_volume', () => new Promise((resolve) => (answer = resolve)));
		const local = bridge.callsOf('set_volume').length;
		bridge.fire('media-controls:set-volume', 0.6);
		await settle();
		expect(bridge.callsOf('sonos_set_volume').at(-1)).toMatchObject({ deviceId: 'S1', volume: 0.6 });
		// The renderer is still on its way: the engine, which the back end turned up, is silent again.
		expect(bridge.callsOf('set_volume').slice(local)).toEqual([{ volume: 0 }]);
		answer(null);
		await settle();
		expect(bridge.callsOf('set_volume').slice(local)).toEqual([{ volume: 0 }]);
	});

	it('paired devices read the volume of the target that plays, not the muted local output', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('sonos_play', () => null);
		let volume = 0.35;
		bridge.on('sonos_status', () => ({ state: 'playing', position_seconds: 1, duration_seconds: 200, volume }));
		await playFirst();
		await player.playerStore.setVolume(0.7);
		bridge.fire('remote:command', { cmd: 'toggle' });
		await settle();
		expect(published().at(-1)).toMatchObject({ state: 'paused', volume: 0.7 });
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		await vi.advanceTimersByTimeAsync(2000);
		await settle();
		expect(player.playerStore.getState().volume).toBe(0);
		expect(published().at(-1)?.volume).toBe(0.35);
		// Turned down on the device itself while paused: the next status tells the paired devices.
		volume = 0.2;
		await vi.advanceTimersByTimeAsync(2000);
		await settle();
		expect(published().at(-1)?.volume).toBe(0.2);
		router.outputRouter.resetToLocal();
		await settle();
		expect(published().at(-1)?.volume).toBe(0.7);
	});

	it('shows a failed hand-over as "{name}: {error}"', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', () => {
			throw 'LAN server not running';
		});
		await playFirst();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		expect(get(toast.toasts).at(-1)).toMatchObject({ kind: 'error', message: 'Küche: LAN server not running' });
	});

	// The output here is muted for the target: a track it did not take would run on unheard and
	// be recorded, scrobbled and followed by the next as if it had been listened to.
	it('a track the target did not take pauses here, unheard; Play tries the target again', async () => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		let refuse = true;
		bridge.on('register_stream_url', (a) => {
			if (refuse) throw 'LAN server not running';
			return `http://127.0.0.1:9/${a.path}`;
		});
		for (const c of ['sonos_play', 'sonos_pause', 'sonos_resume', 'sonos_seek']) bridge.on(c, () => null);
		await playFirst();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: true, currentTrack: { path: '/m/0.mp3' } });
		vi.advanceTimersByTime(600_000);
		bridge.fire('player:position', 0.5);
		await settle();
		expect(bridge.callsOf('record_play_start_full')).toEqual([]);
		refuse = false;
		bridge.fire('remote:command', { cmd: 'toggle' });
		await settle();
		expect(player.playerStore.getState().isPlaying).toBe(true);
		expect(bridge.callsOf('sonos_play').map((a) => a.url)).toEqual(['http://127.0.0.1:9//m/0.mp3']);
	});

	// A receiver that never starts the track answers only when the wait for it ends: the muted
	// engine here ran on meanwhile, and Play went on from there, past what was never heard.
	it.each([
		['sent from its start', 0],
		['chosen in the middle of the track', 40]
	])('a track %s that the target gives up on after a long wait pauses here where it was sent, counting none of the wait', async (_what, from) => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		for (const c of ['chromecast_keepalive', 'chromecast_status', 'chromecast_seek', 'lastfm_scrobble', 'listenbrainz_scrobble']) bridge.on(c, () => null);
		bridge.on('chromecast_play', () => new Promise((_r, no) => setTimeout(() => no('TV hat nicht mit der Wiedergabe begonnen (Zeitüberschreitung)'), 15_000)));
		await playFirst();
		for (let t = 1; t <= from; t++) {
			await vi.advanceTimersByTimeAsync(1000);
			bridge.fire('player:position', t);
		}
		router.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		await settle();
		for (let t = from + 1; t <= from + 16; t++) {
			await vi.advanceTimersByTimeAsync(1000);
			if (player.playerStore.getState().isPlaying) bridge.fire('player:position', t);
		}
		await settle();
		const { position, isPaused } = player.playerStore.getState();
		expect(isPaused).toBe(true);
		expect(position).toBeLessThanOrEqual(from + 1);
		// Left much later: the play counts what sounded before the target took over, not the wait.
		await vi.advanceTimersByTimeAsync(300_000);
		bridge.fire('media-controls:next', null);
		await settle();
		for (const end of bridge.callsOf('record_play_end')) expect(end.playedDuration as number).toBeLessThanOrEqual(from + 1);
	});
});

describe('a target that goes silent mid-track', () => {
	const sent = 'http://127.0.0.1:9//m/0.mp3';
	let status: unknown;
	beforeEach(() => {
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		for (const c of ['chromecast_play', 'chromecast_keepalive', 'chromecast_pause', 'chromecast_resume', 'chromecast_seek', 'lastfm_scrobble', 'listenbrainz_scrobble'])
			bridge.on(c, () => null);
		status = { state: 'playing', current_track_url: sent, position_seconds: 1, duration_seconds: 200, volume: 0.5 };
		bridge.on('chromecast_status', () => {
			if (status === 'fail') throw 'Failed to connect: No route to host';
			if (status === 'slow-fail') return new Promise((_r, no) => setTimeout(() => no('tcp connect 10.0.0.7: timed out'), 5000));
			return status;
		});
	});

	/** Plays the first track on the TV for `seconds`, the engine telling its place as it goes. */
	async function playThere(seconds: number) {
		await playFirst();
		router.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		await settle();
		await runOn(1, seconds);
	}

	async function runOn(from: number, to: number) {
		for (let t = from; t <= to; t++) {
			await vi.advanceTimersByTimeAsync(1000);
			if (player.playerStore.getState().isPlaying) bridge.fire('player:position', t);
		}
		await settle();
	}

	// The output here is muted for the target: the play would run on unheard to its end, and
	// be counted as listened to, scrobbled and followed by the next track nobody hears.
	it.each([
		['switched off: its polls keep failing, each after a wait', 'slow-fail', 'TV antwortet nicht mehr — die Wiedergabe hier ist angehalten'],
		['it gave up on the stream (idle after an error)', { state: 'stopped', volume: 0.5 }, 'TV spielt den Titel nicht mehr — die Wiedergabe hier ist angehalten'],
		["another app's media took it over", { state: 'playing', current_track_url: 'https://www.youtube.com/watch?v=abc', position_seconds: 3 }, 'TV spielt den Titel nicht mehr — die Wiedergabe hier ist angehalten']
	])('%s: the play here pauses, and counts only what was heard', async (_name, after, text) => {
		const told = vi.spyOn(toast.toast, 'error');
		await playThere(40);
		status = after;
		await runOn(41, 60);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: true, currentTrack: { path: '/m/0.mp3' } });
		// Back to where the sound stopped: Play goes on from there, here or on the target.
		const { position } = player.playerStore.getState();
		expect(position).toBeGreaterThanOrEqual(40);
		expect(position).toBeLessThanOrEqual(42);
		expect(bridge.callsOf('seek').at(-1)).toEqual({ position });
		expect(told.mock.calls).toEqual([[text]]);
		// Whatever plays there now is not told to pause.
		expect(bridge.callsOf('chromecast_pause')).toEqual([]);
		// Left much later: a play of the 40 seconds it sounded (the first status that told of the
		// silence was asked two seconds at most after it began), no listen of the whole, no scrobble.
		await vi.advanceTimersByTimeAsync(300_000);
		bridge.fire('media-controls:next', null);
		await settle();
		const [end] = bridge.callsOf('record_play_end');
		expect(end).toMatchObject({ path: '/m/0.mp3', naturallyEnded: false });
		expect(end.playedDuration as number).toBeGreaterThanOrEqual(40);
		expect(end.playedDuration as number).toBeLessThanOrEqual(42);
		expect(bridge.callsOf('lastfm_scrobble')).toEqual([]);
		expect(bridge.callsOf('listenbrainz_scrobble')).toEqual([]);
	});

	it('a play the target let go of while paused here (a receiver idle after a long pause) is sent there again by Play', async () => {
		await playThere(40);
		bridge.fire('media-controls:pause', null);
		await settle();
		const { position } = player.playerStore.getState();
		status = { state: 'stopped' };
		bridge.on('chromecast_resume', () => {
			throw 'keine aktive Media-Session';
		});
		await vi.advanceTimersByTimeAsync(900_000);
		status = { state: 'playing', current_track_url: sent, position_seconds: position, duration_seconds: 200 };
		bridge.fire('media-controls:play', null);
		await settle();
		expect(player.playerStore.getState().isPlaying).toBe(true);
		expect(bridge.callsOf('chromecast_play').map((a) => a.url)).toEqual([sent, sent]);
		expect(bridge.callsOf('chromecast_seek').at(-1)).toEqual({ deviceId: 'C1', positionSeconds: position });
	});

	it('paused on the device itself (its remote, its app), the play here pauses too, and goes on when it goes on there', async () => {
		const told = vi.spyOn(toast.toast, 'error');
		await playThere(40);
		status = { state: 'paused', current_track_url: sent, position_seconds: 38, duration_seconds: 200 };
		await runOn(41, 46);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: true });
		// The engine here ran on for the statuses it took to see it: it goes back, or it would end the track early there.
		expect(player.playerStore.getState().position).toBeLessThanOrEqual(42);
		// Long enough for the track to have ended here: the next one is not started there.
		await vi.advanceTimersByTimeAsync(600_000);
		status = { state: 'playing', current_track_url: sent, position_seconds: 39, duration_seconds: 200 };
		await runOn(47, 52);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(bridge.callsOf('chromecast_play')).toHaveLength(1);
		expect(bridge.callsOf('chromecast_pause')).toEqual([]);
		expect(bridge.callsOf('chromecast_resume')).toEqual([]);
		expect(told).not.toHaveBeenCalled();

		// Paused here, while the device plays on (it missed the pause): it is not resumed here.
		bridge.fire('media-controls:pause', null);
		await runOn(53, 60);
		expect(player.playerStore.getState().isPaused).toBe(true);
	});

	it.each([
		['forward', 150],
		['back', 10]
	])('moved %s on the device itself (its app), the play here goes to the same place, and both end the track together', async (_way, to) => {
		const told = vi.spyOn(toast.toast, 'error');
		const { transport } = await import('../player/transport');
		// As the application root does: the end of a track brings the next.
		player.playerStore.setTrackEndedHandler(() => void transport.playNext());
		onTestFinished(() => player.playerStore.setTrackEndedHandler(null));
		await playThere(40);
		const seeksThere = bridge.callsOf('chromecast_seek').length;
		// The device plays on from where it was moved to; the engine here tells its place as it goes.
		let there = to;
		const tick = async () => {
			await vi.advanceTimersByTimeAsync(1000);
			there = Math.min(200, there + 1);
			status = there >= 200 ? { state: 'stopped' } : { state: 'playing', current_track_url: sent, position_seconds: there, duration_seconds: 200 };
			const s = player.playerStore.getState();
			if (!s.isPlaying) return;
			if (s.position + 1 >= 200) bridge.fire('player:track-ended', null);
			else bridge.fire('player:position', s.position + 1);
		};
		for (let i = 0; i < 8; i++) await tick();
		const { position } = player.playerStore.getState();
		expect(Math.abs(position - there)).toBeLessThanOrEqual(3);
		// Nothing goes back to the device: it moved itself.
		expect(bridge.callsOf('chromecast_seek')).toHaveLength(seeksThere);
		while (there < 200 || player.playerStore.getState().currentTrack?.path === '/m/0.mp3') {
			await tick();
			if (there >= 200 && bridge.callsOf('record_play_end').length > 0) break;
		}
		await settle();
		await vi.advanceTimersByTimeAsync(100);
		expect(told).not.toHaveBeenCalled();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/1.mp3' } });
		expect(bridge.callsOf('chromecast_play').map((a) => a.url)).toEqual([sent, 'http://127.0.0.1:9//m/1.mp3']);
		// One play of the first track, heard to its end as long as it sounded; no skip.
		const ends = bridge.callsOf('record_play_end');
		expect(ends).toHaveLength(1);
		expect(ends[0]).toMatchObject({ path: '/m/0.mp3', naturallyEnded: true, wasSkipped: false });
	});

	// A moment off the network (a Wi-Fi hiccup) need not stop the TV: it plays on from its
	// buffer. The play here, paused when the answers stopped, stayed paused while the track
	// went on there, and the list stopped with it.
	it('a target back from a moment off the network, still playing the track, takes the play here on with it', async () => {
		await playThere(40);
		let there = 40;
		for (let i = 0; i < 16; i++) {
			await vi.advanceTimersByTimeAsync(1000);
			there += 1;
			status = i < 8 ? 'fail' : { state: 'playing', current_track_url: sent, position_seconds: there, duration_seconds: 200 };
			const s = player.playerStore.getState();
			if (s.isPlaying) bridge.fire('player:position', s.position + 1);
			if (i === 7) expect(s).toMatchObject({ isPlaying: false, isPaused: true });
		}
		await settle();
		const s = player.playerStore.getState();
		expect(s).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(Math.abs(s.position - there)).toBeLessThanOrEqual(2);
		// Nothing goes to the TV: it played on by itself.
		expect(bridge.callsOf('chromecast_play')).toHaveLength(1);
		expect(bridge.callsOf('chromecast_seek')).toEqual([]);
		expect(bridge.callsOf('chromecast_resume')).toEqual([]);
	});

	it('a renderer that counts its place its own way (from its last seek) is left to it, and its end brings the next track', async () => {
		await playFirst();
		bridge.fire('player:position', 150);
		router.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		await settle();
		const seeks = bridge.callsOf('seek').length;
		for (let i = 0; i < 49; i++) {
			await vi.advanceTimersByTimeAsync(1000);
			const s = player.playerStore.getState();
			if (!s.isPlaying) break;
			bridge.fire('player:position', s.position + 1);
			status = s.position + 1 < 198 ? { state: 'playing', current_track_url: sent, position_seconds: s.position + 1 - 100, duration_seconds: 200 } : { state: 'stopped' };
		}
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(player.playerStore.getState().position).toBeGreaterThanOrEqual(198);
		expect(bridge.callsOf('seek')).toHaveLength(seeks);
	});

	// Pause on the remote as a song ends, to stop after it: taken for the device's end of the
	// track, the engine here ran on to its end and the next song started there.
	it.each([
		['paused on its remote a few seconds before the end: the play here pauses and the next track waits', { position_seconds: 195, duration_seconds: 200 }, true],
		['held paused at the end of the track as it counts it, shorter than here: the next track follows', { position_seconds: 197, duration_seconds: 197 }, false]
	])('%s', async (_what, place, pauses) => {
		await playThere(40);
		bridge.fire('player:position', 193);
		status = { state: 'playing', current_track_url: sent, position_seconds: 193, duration_seconds: place.duration_seconds };
		await vi.advanceTimersByTimeAsync(2000);
		status = { state: 'paused', current_track_url: sent, ...place };
		await runOn(195, 199);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: !pauses, isPaused: pauses, currentTrack: { path: '/m/0.mp3' } });
		if (!pauses) return;
		await vi.advanceTimersByTimeAsync(600_000);
		expect(player.playerStore.getState()).toMatchObject({ isPaused: true, currentTrack: { path: '/m/0.mp3' } });
		expect(bridge.callsOf('chromecast_play')).toHaveLength(1);
		expect(bridge.callsOf('chromecast_pause')).toEqual([]);
	});

	// Stop on the remote as a song ends: taken for the device's end of the track, the next
	// song started there, and took the target back from an app that had just taken it over.
	const otherApp = { state: 'playing', current_track_url: 'https://www.youtube.com/watch?v=abc', position_seconds: 3 };
	it.each([
		['stopped on its remote seconds before the end: the play here pauses and the next track waits', 200, { state: 'stopped' }, true],
		["taken over by another app's media seconds before the end: the next track does not take it back", 200, otherApp, true],
		['done with the track as it counts it, shorter than here: the next track follows', 195, { state: 'stopped' }, false]
	])('%s', async (_what, length, after, pauses) => {
		await playThere(40);
		for (const at of [190, 192, 194]) {
			if (at >= length) break;
			bridge.fire('player:position', at);
			status = { state: 'playing', current_track_url: sent, position_seconds: at, duration_seconds: length };
			await vi.advanceTimersByTimeAsync(2000);
		}
		status = after;
		await runOn(195, 199);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: !pauses, isPaused: pauses, currentTrack: { path: '/m/0.mp3' } });
		if (!pauses) return;
		await vi.advanceTimersByTimeAsync(600_000);
		expect(bridge.callsOf('chromecast_play')).toHaveLength(1);
	});

	// A receiver starts each track a moment after the engine here (it loads it first) and
	// plays that far behind it: the engine reached the end first, and the next track sent
	// there cut off the last seconds of every song.
	it.each([
		['behind the engine here, as a receiver that took seconds to load the track', -3, true],
		['ahead of the engine here', 3, true],
		['less than a second behind, as a renderer that counts whole seconds', -0.9, false],
		['half a minute apart, as a renderer that counts its place its own way', 30, false]
	])('a target whose play runs %s: the engine goes where the target is only for a stray it can tell, and once', async (_what, offset, moves) => {
		await playFirst();
		router.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		await settle();
		let there = offset;
		for (let i = 0; i < 12; i++) {
			await vi.advanceTimersByTimeAsync(1000);
			there += 1;
			status = { state: 'playing', current_track_url: sent, position_seconds: Math.max(0, there), duration_seconds: 200 };
			const s = player.playerStore.getState();
			if (s.isPlaying) bridge.fire('player:position', s.position + 1);
		}
		await settle();
		const s = player.playerStore.getState();
		expect(s).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		// Where the target is, or where the engine's own run took it.
		expect(Math.abs(s.position - (moves ? there : there - offset))).toBeLessThanOrEqual(1.5);
		expect(bridge.callsOf('seek')).toHaveLength(moves ? 1 : 0);
		// The same play goes on, and nothing goes to the device: it plays as it did.
		expect(bridge.callsOf('record_play_end')).toEqual([]);
		expect(bridge.callsOf('chromecast_seek')).toEqual([]);
		expect(bridge.callsOf('chromecast_play')).toHaveLength(1);
	});

	// The target has no fade of its own: the next track sent there as the fade here begins
	// takes the place of the one before, whose last seconds it never plays.
	it('a crossfade while the target plays ends the play of the track before where the target left it', async () => {
		await playThere(188);
		status = { state: 'playing', current_track_url: sent, position_seconds: 188, duration_seconds: 200 };
		bridge.fire('player:gapless-track-changed', track('/m/1.mp3'));
		await settle(40);
		expect(bridge.callsOf('chromecast_play').map((a) => a.url)).toEqual([sent, 'http://127.0.0.1:9//m/1.mp3']);
		status = { state: 'playing', current_track_url: 'http://127.0.0.1:9//m/1.mp3', position_seconds: 1, duration_seconds: 200 };
		await runOn(1, 20);
		await player.playerStore.settled();
		const ends = bridge.callsOf('record_play_end');
		expect(ends).toHaveLength(1);
		expect(ends[0]).toMatchObject({ path: '/m/0.mp3', naturallyEnded: true, wasSkipped: false });
		expect(ends[0].playedDuration as number).toBeGreaterThanOrEqual(187);
		expect(ends[0].playedDuration as number).toBeLessThanOrEqual(190);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/1.mp3' } });
	});

	it('a target whose play stands still while it says it plays (stalled) pauses the play here where the sound stopped', async () => {
		const told = vi.spyOn(toast.toast, 'error');
		await playThere(10);
		const there = (position_seconds: number, state = 'playing') => ({ state, current_track_url: sent, position_seconds, duration_seconds: 200 });
		for (let t = 11; t <= 30; t++) {
			status = there(t - 2);
			await runOn(t, t);
		}
		// Its pipeline died at 28: it goes on saying it plays until the back end calls it stalled.
		status = there(28);
		await runOn(31, 40);
		status = there(28, 'stalled');
		await runOn(41, 60);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: true, currentTrack: { path: '/m/0.mp3' } });
		const { position } = player.playerStore.getState();
		expect(position).toBeGreaterThanOrEqual(28);
		expect(position).toBeLessThanOrEqual(33);
		expect(told.mock.calls).toEqual([['TV spielt den Titel nicht mehr — die Wiedergabe hier ist angehalten']]);
		// Left later: the play counts what sounded, no full listen, no scrobble.
		await vi.advanceTimersByTimeAsync(300_000);
		bridge.fire('media-controls:next', null);
		await settle();
		const [end] = bridge.callsOf('record_play_end');
		expect(end.playedDuration as number).toBeLessThanOrEqual(33);
		expect(bridge.callsOf('lastfm_scrobble')).toEqual([]);
	});

	it('a renderer that never counts its place, which the back end calls stalled all along, plays on', async () => {
		const told = vi.spyOn(toast.toast, 'error');
		status = { state: 'stalled', current_track_url: sent, position_seconds: 0, duration_seconds: 200 };
		await playThere(60);
		expect(player.playerStore.getState().isPlaying).toBe(true);
		expect(told).not.toHaveBeenCalled();
	});

	it('the engine here pausing by itself (its output gone) pauses the target too; a pause of ours reaches it once', async () => {
		await playThere(40);
		// The output here could not be opened again: the engine stops its clock and says so.
		bridge.fire('player:paused', { position: 40 });
		await vi.advanceTimersByTimeAsync(0);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: true });
		// What sounds is what is counted: the target holds too, and Play goes on on both.
		expect(bridge.callsOf('chromecast_pause')).toEqual([{ deviceId: 'C1' }]);
		await vi.advanceTimersByTimeAsync(120_000);
		bridge.fire('media-controls:play', null);
		await settle();
		expect(bridge.callsOf('chromecast_resume')).toEqual([{ deviceId: 'C1' }]);
		await runOn(41, 50);
		// Paused from here: the engine's word of it a moment later is no second pause there.
		bridge.fire('media-controls:pause', null);
		await settle();
		bridge.fire('player:paused', { position: 50 });
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.callsOf('chromecast_pause')).toHaveLength(2);
		// Paused on the device itself: the engine's word of the pause here goes nowhere either.
		bridge.fire('media-controls:play', null);
		await runOn(51, 60);
		status = { state: 'paused', current_track_url: sent, position_seconds: 58, duration_seconds: 200 };
		await runOn(61, 66);
		bridge.fire('player:paused', { position: 60 });
		await vi.advanceTimersByTimeAsync(0);
		expect(player.playerStore.getState().isPaused).toBe(true);
		expect(bridge.callsOf('chromecast_pause')).toHaveLength(2);
	});

	it('the engine here failing to go on (its output still gone) stops the target too, which would play on unheard of', async () => {
		bridge.on('chromecast_stop', () => null);
		await playThere(40);
		bridge.fire('player:play-failed', { path: '/m/0.mp3', message: 'Audio-Ausgabe konnte nicht initialisiert werden: kein Gerät' });
		await vi.advanceTimersByTimeAsync(0);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, isPaused: false });
		expect(bridge.callsOf('chromecast_stop')).toEqual([{ deviceId: 'C1' }]);
		// A file the engine here cannot read is passed over, and the next track takes the target: it is not stopped for it.
		bridge.fire('media-controls:play', null);
		await settle();
		expect(bridge.callsOf('chromecast_play')).toHaveLength(2);
		bridge.fire('player:play-failed', { path: '/m/0.mp3', message: 'unsupported format' });
		await vi.advanceTimersByTimeAsync(100);
		expect(bridge.callsOf('chromecast_stop')).toHaveLength(1);
	});

	it('started over on the device itself (its Previous), the track is played anew here too, as a restart here is', async () => {
		await playThere(40);
		const starts = bridge.callsOf('record_play_start_full').length;
		// Statuses of the play going on, then of its start over.
		for (const at of [41, 43, 1]) {
			status = { state: 'playing', current_track_url: sent, position_seconds: at, duration_seconds: 200 };
			await vi.advanceTimersByTimeAsync(2000);
			if (at > 1) bridge.fire('player:position', at);
		}
		await settle();
		// The play before ends where it was left; the new one is a play of its own.
		expect(bridge.callsOf('record_play_end')).toMatchObject([{ path: '/m/0.mp3', wasSkipped: false, naturallyEnded: false }]);
		expect(bridge.callsOf('seek').at(-1)).toEqual({ position: 0 });
		await runOn(3, 6);
		expect(bridge.callsOf('record_play_start_full').length).toBe(starts + 1);
		expect(bridge.callsOf('chromecast_play')).toHaveLength(1);
	});

	it('a device that goes back to the start as it finishes the track (paused at 0) is not taken to start it over', async () => {
		await playThere(40);
		bridge.fire('player:position', 193);
		for (const at of [192, 194, 0, 0]) {
			status = { state: at ? 'playing' : 'paused', current_track_url: sent, position_seconds: at, duration_seconds: 200 };
			await vi.advanceTimersByTimeAsync(2000);
		}
		await settle();
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(bridge.callsOf('record_play_end')).toEqual([]);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
	});

	it("a station whose count starts over there is not sought here: a live stream has no place to go to", async () => {
		const station = 'http://127.0.0.1:9/live';
		bridge.on('play_radio_stream', (a) => track(String(a.url), { title: String(a.stationName), duration: null }));
		await player.playerStore.playRadioStream(station, 'Eins');
		router.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		await settle();
		for (const at of [300, 302, 2, 4, 6]) {
			status = { state: 'playing', current_track_url: station, position_seconds: at };
			await vi.advanceTimersByTimeAsync(2000);
		}
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(player.playerStore.getState().isPlaying).toBe(true);
	});

	it('after a lost play, Play sends the track there again; paused here, or at the end of the track, a stopped target changes nothing', async () => {
		await playThere(40);
		status = { state: 'stopped' };
		await runOn(41, 46);
		const { isPaused, position } = player.playerStore.getState();
		expect(isPaused).toBe(true);
		status = { state: 'playing', current_track_url: sent, position_seconds: 47, duration_seconds: 200 };
		bridge.fire('remote:command', { cmd: 'toggle' });
		await settle();
		expect(player.playerStore.getState().isPlaying).toBe(true);
		expect(bridge.callsOf('chromecast_play').map((a) => a.url)).toEqual([sent, sent]);
		expect(bridge.callsOf('chromecast_seek').at(-1)?.positionSeconds).toBe(position);

		// Paused by the user: the target stops after a while, nothing is told.
		bridge.fire('media-controls:pause', null);
		await settle();
		const told = vi.spyOn(toast.toast, 'error');
		status = { state: 'stopped' };
		await runOn(47, 60);
		expect(told).not.toHaveBeenCalled();
		status = { state: 'playing', current_track_url: sent, position_seconds: 47, duration_seconds: 200 };
		bridge.fire('media-controls:play', null);
		await runOn(47, 50);
		expect(player.playerStore.getState().isPlaying).toBe(true);

		// Done with the track a moment before the engine here, stopped or held paused at its end:
		// the next track follows as usual.
		bridge.fire('player:position', 193);
		status = { state: 'paused', current_track_url: sent, position_seconds: 200, duration_seconds: 200 };
		await runOn(194, 197);
		expect(player.playerStore.getState().isPlaying).toBe(true);
		status = { state: 'stopped' };
		await runOn(198, 199);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(told).not.toHaveBeenCalled();
	});
});

describe('gapless pre-queue', () => {
	/** The transport follows the engine's moves on to the next file, as on the player page. */
	async function followGaplessAdvances(): Promise<void> {
		const { createTransportController } = await import('../player/transport');
		const transport = createTransportController();
		player.playerStore.setGaplessAdvanceHandler((t) => transport.followGaplessAdvance(t));
		onTestFinished(() => player.playerStore.setGaplessAdvanceHandler(null));
	}

	it('pre-queues the next track once, and anew when the queue changes what follows', async () => {
		await playFirst();
		expect(bridge.callsOf('queue_next_track')).toEqual([{ path: '/m/1.mp3' }]);
		bridge.fire('player:position', 5);
		await settle();
		expect(bridge.callsOf('queue_next_track')).toHaveLength(1);
		const queue = await import('../queue/queueStore');
		queue.queueStore.addToQueue(track('/q/a.mp3'));
		queue.queueStore.addToQueue(track('/q/b.mp3'));
		bridge.fire('player:position', 6);
		await settle();
		queue.queueStore.move(1, 0);
		await settle();
		queue.queueStore.removeAt(0);
		queue.queueStore.removeAt(0);
		bridge.fire('player:position', 7);
		await settle();
		expect(bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path)).toEqual([
			'/m/1.mp3',
			'/q/a.mp3',
			'/q/b.mp3',
			'/q/a.mp3',
			'/m/1.mp3'
		]);
	});

	it.each([
		['repeat one', 3, 1],
		['a list of one track with repeat all', 1, 2]
	])('under %s lines up the playing file itself, each loop a play of its own', async (_what, n, presses) => {
		await playFirst(n);
		for (let i = 0; i < presses; i++) playlist.playlistStore.cycleRepeat();
		bridge.fire('player:position', 5);
		await settle();
		const lined = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		expect(lined().at(-1)).toBe('/m/0.mp3');
		vi.advanceTimersByTime(195_000);
		bridge.fire('player:position', 199);
		await settle();
		bridge.fire('player:gapless-track-changed', track('/m/0.mp3'));
		await settle();
		for (const at of [1, 2, 3]) {
			vi.advanceTimersByTime(1000);
			bridge.fire('player:position', at);
		}
		await settle();
		expect(bridge.callsOf('play_track')).toHaveLength(1);
		expect(bridge.callsOf('record_play_end')).toMatchObject([{ path: '/m/0.mp3', naturallyEnded: true }]);
		expect(bridge.callsOf('record_play_start_full')).toMatchObject([{ path: '/m/0.mp3' }, { path: '/m/0.mp3' }]);
		// The next loop is lined up again for the play that began.
		expect(lined().filter((p) => p === '/m/0.mp3')).toHaveLength(2);
	});

	it('the playing track queued again plays again right after itself, and the list goes on after it', async () => {
		await followGaplessAdvances();
		const queue = await import('../queue/queueStore');
		onTestFinished(() => queue.queueStore.clear());
		await playFirst();
		queue.queueStore.addToQueue(track('/m/0.mp3'));
		await settle();
		// The list's next file, lined up before, would start and be cut off for the queued play.
		expect(bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path)).toEqual(['/m/1.mp3', '/m/0.mp3']);
		vi.advanceTimersByTime(200_000);
		bridge.fire('player:position', 199);
		await settle();
		bridge.fire('player:gapless-track-changed', track('/m/0.mp3'));
		await settle();
		expect(bridge.callsOf('play_track').map((c) => c.path)).toEqual(['/m/0.mp3']);
		expect(get(queue.queueTracks)).toEqual([]);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(playlist.playlistStore.getState().currentIndex).toBe(0);
		expect(bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path)).toEqual(['/m/1.mp3', '/m/0.mp3', '/m/1.mp3']);
		// Two plays of the track, the first one ended as a whole one.
		vi.advanceTimersByTime(1500);
		bridge.fire('player:position', 1);
		await settle();
		await player.playerStore.settled();
		expect(bridge.callsOf('record_play_start_full').map((c) => c.path)).toEqual(['/m/0.mp3', '/m/0.mp3']);
		expect(bridge.callsOf('record_play_end')).toHaveLength(1);
	});

	// Nothing follows any more: the engine lets go of the file lined up (an empty path), or it
	// would follow the track and be cut off again, a fade's share of the track's end with it.
	it.each([
		['the list\'s next track taken out', 2, async () => {}, () => playlist.playlistStore.removeTrack(1), ['/m/1.mp3', '']],
		[
			'the queued track taken out with the list at its end',
			1,
			async () => (await import('../queue/queueStore')).queueStore.addToQueue(track('/q/a.mp3')),
			async () => (await import('../queue/queueStore')).queueStore.removeAt(0),
			['/q/a.mp3', '']
		]
	])('with %s lets go of the file lined up, and lines up what is put next then', async (_what, n, arrange, edit, lined) => {
		const queue = await import('../queue/queueStore');
		onTestFinished(() => queue.queueStore.clear());
		await playFirst(n);
		await arrange();
		await settle();
		await edit();
		await settle();
		bridge.fire('player:position', 5);
		await settle();
		const sent = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		expect(sent()).toEqual(lined);
		queue.queueStore.addToQueue(track('/q/b.mp3'));
		await settle();
		expect(sent()).toEqual([...lined, '/q/b.mp3']);
	});

	// The list's next file cannot be read (its drive unplugged), and the engine, told of it,
	// keeps the file lined up before: the queued track the user just took out, which played.
	it('with the file that follows now unreadable lets go of the one lined up before, not of one asked for since', async () => {
		const queue = await import('../queue/queueStore');
		onTestFinished(() => queue.queueStore.clear());
		let refuse: (() => void) | null = null;
		bridge.on('queue_next_track', (a) =>
			String(a.path).includes('bad') ? new Promise((_, reject) => (refuse = () => reject('Datei nicht gefunden'))) : null
		);
		const sent = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		playlist.playlistStore.addTracks(['/m/0.mp3', '/m/bad.mp3', '/m/2.mp3'].map((p) => track(p)));
		queue.queueStore.addToQueue(track('/q/a.mp3'));
		bridge.fire('remote:command', { cmd: 'play_index', index: 0 });
		await settle();
		queue.queueStore.removeAt(0);
		await settle();
		refuse!();
		await settle();
		expect(sent()).toEqual(['/q/a.mp3', '/m/bad.mp3', '']);
		// Another track put next while the unreadable one is still being asked for stays lined up.
		queue.queueStore.addToQueue(track('/q/b.mp3'));
		await settle();
		queue.queueStore.removeAt(0);
		await settle();
		queue.queueStore.addToQueue(track('/q/c.mp3'));
		await settle();
		refuse!();
		await settle();
		expect(sent()).toEqual(['/q/a.mp3', '/m/bad.mp3', '', '/q/b.mp3', '/m/bad.mp3', '/q/c.mp3']);
	});

	// The engine moved on to the list's next file by itself: the file lined up after it is the
	// list's next from there. Drawn from the place the list stood at before it followed, it was
	// the very file that began, and under shuffle that pick was kept: the track played twice.
	it.each([
		['in the list\'s order', false, '/m/2.mp3'],
		['under shuffle', true, '/m/2.mp3']
	])('%s lines up what follows the file the engine moved on to, not that file again', async (_what, shuffle, after) => {
		await followGaplessAdvances();
		// Each shuffle pick is the first track not played lately.
		vi.spyOn(Math, 'random').mockReturnValue(0);
		await playFirst(20);
		if (shuffle) playlist.playlistStore.toggleShuffle();
		bridge.fire('player:position', 1);
		await settle();
		const lined = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		expect(lined().at(-1)).toBe('/m/1.mp3');
		const before = lined().length;
		vi.advanceTimersByTime(200_000);
		bridge.fire('player:position', 199);
		await settle();
		bridge.fire('player:gapless-track-changed', track('/m/1.mp3'));
		await settle();
		expect(playlist.playlistStore.getState().currentIndex).toBe(1);
		expect(lined().slice(before)).toEqual([after]);
		for (let at = 1; at <= 3; at++) bridge.fire('player:position', at);
		await settle();
		expect(lined().slice(before)).toEqual([after]);
	});

	// A track of the list queued "Als Nächstes" plays outside the list, which stays where it
	// was: under shuffle its pick of what follows, drawn from a history without that track, was
	// the playing track itself, kept as any pick, and it played twice.
	it('under shuffle lines up another track than a queued one of the list that plays', async () => {
		await followGaplessAdvances();
		const queue = await import('../queue/queueStore');
		onTestFinished(() => queue.queueStore.clear());
		await playFirst(20);
		playlist.playlistStore.toggleShuffle();
		queue.queueStore.addToQueue(track('/m/5.mp3'));
		await settle();
		const lined = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		expect(lined().at(-1)).toBe('/m/5.mp3');
		const before = lined().length;
		// Each pick is the fifth of the tracks not played lately: the queued one.
		vi.spyOn(Math, 'random').mockReturnValue(4.5 / 19);
		vi.advanceTimersByTime(200_000);
		bridge.fire('player:position', 199);
		await settle();
		bridge.fire('player:gapless-track-changed', track('/m/5.mp3'));
		await settle();
		for (let at = 1; at <= 3; at++) bridge.fire('player:position', at);
		await settle();
		expect(player.playerStore.getState().currentTrack?.path).toBe('/m/5.mp3');
		expect(lined().length).toBeGreaterThan(before);
		expect(lined().slice(before)).not.toContain('/m/5.mp3');
	});

	// Paused in the last seconds, the queue changed, then played on: the engine, which held the
	// file lined up before, began it (under a crossfade at once, the track being that near its
	// end) before it heard of the change, and the page cut it off for the right one.
	it('lines up what follows while the track is paused, not only once it plays on', async () => {
		const queue = await import('../queue/queueStore');
		onTestFinished(() => queue.queueStore.clear());
		await playFirst();
		queue.queueStore.addToQueue(track('/q/a.mp3'));
		await settle();
		const lined = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		expect(lined()).toEqual(['/m/1.mp3', '/q/a.mp3']);
		bridge.fire('remote:command', { cmd: 'pause' });
		await settle();
		expect(player.playerStore.getState().isPaused).toBe(true);
		queue.queueStore.removeAt(0);
		await settle();
		expect(lined()).toEqual(['/m/1.mp3', '/q/a.mp3', '/m/1.mp3']);
		bridge.fire('remote:command', { cmd: 'play' });
		await settle();
		expect(player.playerStore.getState().isPlaying).toBe(true);
		expect(lined()).toEqual(['/m/1.mp3', '/q/a.mp3', '/m/1.mp3']);
	});

	// The list changed while paused, when no positions come that would line up its next file.
	it.each([
		['its next track taken out', () => playlist.playlistStore.removeTrack(1), '/m/2.mp3'],
		['repeat one switched on', () => playlist.playlistStore.cycleRepeat(), '/m/0.mp3']
	])('lines up what follows the paused track with %s', async (_what, edit, next) => {
		await playFirst();
		bridge.fire('remote:command', { cmd: 'pause' });
		await settle();
		const lined = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		expect(lined()).toEqual(['/m/1.mp3']);
		edit();
		await settle();
		expect(lined()).toEqual(['/m/1.mp3', next]);
	});

	it('a track played from the list, or by Next, lines up what follows it once', async () => {
		await playFirst(5);
		bridge.fire('remote:command', { cmd: 'play_index', index: 2 });
		await settle();
		bridge.fire('remote:command', { cmd: 'next' });
		await settle();
		expect(bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path)).toEqual(['/m/1.mp3', '/m/3.mp3', '/m/4.mp3']);
	});

	it('under shuffle keeps the list\'s pick, drawn anew each time it is asked, while it stays in the list', async () => {
		await playFirst(20);
		playlist.playlistStore.toggleShuffle();
		await settle();
		const first = bridge.callsOf('queue_next_track').length;
		for (let i = 1; i <= 8; i++) bridge.fire('player:position', i);
		await settle();
		expect(bridge.callsOf('queue_next_track')).toHaveLength(first);
		// The pick taken out of the list is no pick: another one is lined up in its place.
		const lined = () => bridge.callsOf('queue_next_track').map((c) => (c as { path: string }).path);
		const pick = lined().at(-1)!;
		const list = playlist.playlistStore.getState();
		playlist.playlistStore.removeTrack(list.tracks.findIndex((t) => t.path === pick));
		bridge.fire('player:position', 9);
		await settle();
		expect(lined()).toHaveLength(first + 1);
		const now = playlist.playlistStore.getState().tracks.map((t) => t.path);
		expect(now).toContain(lined().at(-1));
		expect(lined().at(-1)).not.toBe('/m/0.mp3');
	});
});

describe('gapless pre-queue of a track played again', () => {
	// The engine lets go of its next file when it starts a file or stops; a seek keeps it.
	it.each([
		['stopped and started again', async () => {
			bridge.fire('media-controls:stop', null);
			await settle();
			expect(player.playerStore.getState().isPlaying).toBe(false);
			bridge.fire('remote:command', { cmd: 'play' });
		}],
		['paused and played again from its start', async () => {
			bridge.fire('remote:command', { cmd: 'pause' });
			await settle();
			bridge.fire('remote:command', { cmd: 'play_index', index: 0 });
		}]
	])('%s, lines up the next file anew', async (_what, again) => {
		await playFirst();
		await again();
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/0.mp3' } });
		expect(bridge.callsOf('queue_next_track')).toEqual([{ path: '/m/1.mp3' }, { path: '/m/1.mp3' }]);
	});

	it('started over by a seek, or retagged while it plays, keeps the one lined up', async () => {
		await playFirst();
		vi.advanceTimersByTime(100_000);
		bridge.fire('player:position', 100);
		await settle();
		bridge.fire('remote:command', { cmd: 'seek', position: 0 });
		await settle();
		playlist.playlistStore.updateTrackMetadata('/m/0.mp3', { title: 'Neu' });
		await settle();
		expect(player.playerStore.getState().currentTrack?.title).toBe('Neu');
		expect(bridge.callsOf('queue_next_track')).toEqual([{ path: '/m/1.mp3' }]);
	});
});

describe('back from a lost bridge', () => {
	it('a restarted program is told the paused track, its state and the snapshot again', async () => {
		const { writable } = await import('svelte/store');
		const connection = writable({ connected: true, reconnects: 0 });
		media.stop();
		media = mod.createMediaBridge({ connection });
		await media.start();
		await playFirst();
		bridge.fire('remote:command', { cmd: 'pause' });
		await settle();
		const before = bridge.calls.length;
		connection.set({ connected: false, reconnects: 0 });
		await settle();
		expect(bridge.calls.length).toBe(before);
		// The program restarted at the same address: its overlay and hub start empty.
		connection.set({ connected: true, reconnects: 1 });
		await settle();
		const since = bridge.calls.slice(before);
		const of = (cmd: string) => since.filter((c) => c.cmd === cmd).map((c) => c.args);
		expect(of('media_controls_set_metadata')).toEqual([
			{ meta: { title: 'T /m/0.mp3', artist: 'A', album: 'B', cover_url: null, duration_seconds: 200, track_path: '/m/0.mp3' } }
		]);
		expect(of('media_controls_set_playback')).toMatchObject([{ state: 'paused', canGoNext: true }]);
		expect(of('remote_publish')).toMatchObject([{ snapshot: { state: 'paused', track: { path: '/m/0.mp3' }, count: 3 } }]);
	});
});

describe('a program restarted while a network target plays', () => {
	it('its engine, which starts at full volume, is muted again for the target', async () => {
		const { writable } = await import('svelte/store');
		const connection = writable({ connected: true, reconnects: 0 });
		media.stop();
		media = mod.createMediaBridge({ connection });
		await media.start();
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('sonos_play', () => null);
		await playFirst();
		await player.playerStore.setVolume(0.7);
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		const volumes = () => bridge.callsOf('set_volume').map((a) => a.volume);
		expect(volumes()).toEqual([0.7, 0]);
		connection.set({ connected: false, reconnects: 0 });
		await settle();
		connection.set({ connected: true, reconnects: 1 });
		await settle();
		expect(volumes()).toEqual([0.7, 0, 0]);
		// Back to this computer, the volume from before the cast sounds.
		router.outputRouter.resetToLocal();
		await settle();
		expect(volumes().at(-1)).toBe(0.7);
	});
});

describe('a page reloaded while a network target plays', () => {
	const sonos = { kind: 'sonos', deviceId: 'S1', name: 'Küche' } as const;

	/** Casts the first track at volume 0.7, then the page goes and a new one starts beside the engine as it is then. */
	let status: Record<string, unknown>;
	async function castThenReload(engine: { volume: number; path: string | null; playing?: boolean }) {
		status = { state: engine.playing === false ? 'paused' : 'playing', position_seconds: 31, duration_seconds: 200, volume: 0.4 };
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('sonos_play', () => null);
		await playFirst();
		await player.playerStore.setVolume(0.7);
		router.activeSink.set({ ...sonos });
		await settle();
		expect(bridge.callsOf('sonos_play')).toHaveLength(1);
		// The page goes; the engine and the target play on.
		const kept = new Map(bridge.storage);
		media.stop();
		bridge.uninstall();
		bridge = installFakeBridge({ page: false });
		for (const [k, v] of kept) bridge.storage.set(k, v);
		for (const c of [
			'set_volume', 'record_playback_event', 'remote_publish', 'media_controls_set_metadata', 'media_controls_set_playback',
			'queue_next_track', 'save_playlist_state', 'sonos_play', 'sonos_stop', 'sonos_pause', 'sonos_resume', 'sonos_seek',
			'get_track_stats', 'record_play_start_full', 'lastfm_now_playing', 'listenbrainz_now_playing'
		])
			bridge.on(c, () => null);
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:9/${a.path}`);
		bridge.on('resume', () => void (engine.playing = true));
		bridge.on('sonos_status', () => status);
		bridge.on('get_player_state', () => ({
			is_playing: engine.path !== null && engine.playing !== false, position: 30, duration: 200, volume: engine.volume,
			current_track: engine.path ? track(engine.path) : null
		}));
		player = await import('../player/playerStore');
		router = await import('../player/outputRouter');
		mod = await import('./mediaBridge');
		const role = await import('./playerRole');
		await player.playerStore.ready;
		media = mod.createMediaBridge();
		await media.start();
		await role.startPlayerRole({ player: player.playerStore, playlist: (await import('../playlist/playlistStore')).playlistStore, command: async () => {} });
		await settle();
	}

	it('takes the target back with the engine still muted, without starting the track there again or stopping it', async () => {
		await castThenReload({ volume: 0, path: '/m/0.mp3' });
		expect(router.outputRouter.currentSink()).toMatchObject(sonos);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, volume: 0 });
		expect(bridge.callsOf('sonos_play')).toEqual([]);
		expect(bridge.callsOf('sonos_stop')).toEqual([]);
		expect(bridge.callsOf('set_volume').every((a) => a.volume === 0)).toBe(true);
		// Its status is polled again, and the player controls it.
		vi.advanceTimersByTime(2000);
		await settle();
		expect(get(router.remoteStatus)).toMatchObject({ state: 'playing', volume: 0.4 });
		// Back to this computer: the target stops and the volume from before the cast sounds here.
		router.outputRouter.resetToLocal();
		await settle();
		expect(bridge.callsOf('sonos_stop')).toEqual([{ deviceId: 'S1' }]);
		expect(bridge.callsOf('set_volume').at(-1)).toEqual({ volume: 0.7 });
		expect(bridge.storage.has(mod.LIVE_OUTPUT_KEY)).toBe(false);
	});

	it.each([
		['goes on there', false],
		['sends the track there again when the target let go of it meanwhile', true]
	])('reloaded while paused, Play %s', async (_, letGo) => {
		await castThenReload({ volume: 0, path: '/m/0.mp3', playing: false });
		expect(player.playerStore.getState()).toMatchObject({ isPaused: true, volume: 0 });
		expect(router.outputRouter.currentSink()).toMatchObject(sonos);
		if (letGo) status = { state: 'stopped', position_seconds: 0, duration_seconds: null, volume: 0.4 };
		for (let i = 0; i < 6; i++) {
			vi.advanceTimersByTime(2000);
			await settle();
		}
		bridge.fire('remote:command', { cmd: 'play' });
		await settle();
		expect(bridge.callsOf('sonos_play').map((a) => a.url)).toEqual(letGo ? ['http://127.0.0.1:9//m/0.mp3'] : []);
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, volume: 0 });
	});

	// The sleep timer ran out while no page was open (the tab closed, a reload): the back end
	// paused the engine, but nothing told the target, which played on under a page showing
	// the pause.
	it('pauses the target too when the engine paused while no page was there', async () => {
		await castThenReload({ volume: 0, path: '/m/0.mp3', playing: false });
		status = { ...status, state: 'playing' };
		for (let i = 0; i < 4; i++) {
			vi.advanceTimersByTime(2000);
			await settle();
		}
		expect(player.playerStore.getState()).toMatchObject({ isPaused: true, volume: 0 });
		expect(bridge.callsOf('sonos_pause')).toEqual([{ deviceId: 'S1' }]);
		expect(bridge.callsOf('sonos_play')).toEqual([]);
	});

	// Paused on the target's own remote while no page was there: the muted engine went on,
	// and would have run to the track's end, counted it heard and sent the next one there.
	it('pauses here when the target it takes back was paused meanwhile on its own controls', async () => {
		await castThenReload({ volume: 0, path: '/m/0.mp3' });
		bridge.on('pause', () => null);
		status = { ...status, state: 'paused' };
		for (let i = 0; i < 4; i++) {
			vi.advanceTimersByTime(2000);
			await settle();
		}
		expect(player.playerStore.getState()).toMatchObject({ isPaused: true, volume: 0 });
		expect(bridge.callsOf('sonos_pause')).toEqual([]);
	});

	it('a program started since plays here, as every start does, and forgets the target', async () => {
		await castThenReload({ volume: 1, path: null });
		expect(router.outputRouter.currentSink().kind).toBe('local');
		expect(bridge.callsOf('sonos_status')).toEqual([]);
		expect(bridge.callsOf('set_volume')).toEqual([]);
		expect(bridge.storage.has(mod.LIVE_OUTPUT_KEY)).toBe(false);
	});
});
