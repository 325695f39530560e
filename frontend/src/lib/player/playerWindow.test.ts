import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, ratingsStoredAfterBusy, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';
import { ZERO_STATS, type Track } from '../shared/track';

let bridge: FakeBridge;
let mod: typeof import('./playerWindow');
let player: typeof import('./playerStore');
let playlist: typeof import('../playlist/playlistStore');
let view: ReturnType<typeof import('./playerWindow').createPlayerWindow>;

const events = () => bridge.callsOf('record_playback_event');
const paths = (n: number) => Array.from({ length: n }, (_, i) => `/m/${i}.flac`);

beforeEach(async () => {
	vi.useFakeTimers({ now: 1_000_000 });
	bridge = installFakeBridge({ page: false });
	bridge.on('play_track', (a) => meta(String(a.path)));
	for (const c of [
		'pause', 'resume', 'stop', 'seek', 'set_volume', 'record_play_start_full', 'record_play_end', 'record_playback_event',
		'lastfm_now_playing', 'listenbrainz_now_playing', 'get_track_tags_batch', 'save_playlist_state', 'set_balance',
		'enrich_and_apply', 'set_track_rating', 'get_track_rank', 'get_album_art'
	])
		bridge.on(c, () => null);
	bridge.on('get_track_stats', () => ({ rating: 2, play_count: 7, total_play_time: 30, skip_count: 1 }));
	bridge.on('get_track_stats_batch', () => ({}));
	player = await import('./playerStore');
	playlist = await import('../playlist/playlistStore');
	mod = await import('./playerWindow');
	await player.playerStore.ready;
	vi.spyOn(console, 'error').mockImplementation(() => {});
	view = mod.createPlayerWindow();
});
afterEach(() => {
	view.destroy();
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

async function playAt(tracks: Track[], index: number) {
	playlist.playlistStore.addTracks(tracks);
	playlist.playlistStore.setCurrentIndex(index);
	await player.playerStore.playTrack(tracks[index].path);
	// The engine's first half second: the play is heard, and its events count.
	bridge.fire('player:position', 0.5);
	await settle();
}

describe('texts', () => {
	it.each([
		[187, '03:07'],
		[7500, '125:00'],
		[0, '00:00'],
		[-3, '00:00']
	])('shows %s s as %s', (s, text) => expect(mod.formatTime(s)).toBe(text));

	it('shows the time left, never below zero, and the balance sides', () => {
		expect(mod.formatRemaining(100, 30.5)).toBe('-01:09');
		expect(mod.formatRemaining(100, 130)).toBe('-00:00');
		expect([0, -0.25, 0.004, 1].map(mod.balanceText)).toEqual(['C', 'L25', 'C', 'R100']);
	});

	it('gives the sliders the value the display shows, in the language shown', async () => {
		const { _, lang } = await import('../shared/i18n');
		const said = () => [mod.seekSpoken(42.38, 187.52, get(_)), mod.volumeSpoken(0.754), mod.balanceSpoken(0, get(_)), mod.balanceSpoken(-0.25, get(_)), mod.balanceSpoken(1, get(_))];
		expect(said()).toEqual(['00:42 von 03:07', '75%', 'Mitte', '25 % links', '100 % rechts']);
		// A paired device's seek row writes its times as it shows them, an unknown length as "–:––".
		const { clockText } = await import('../settings/peerRemote.svelte');
		expect(mod.seekSpoken(65.4, NaN, get(_), clockText)).toBe('1:05 von –:––');
		lang.set('en');
		expect(said()).toEqual(['00:42 of 03:07', '75%', 'Centre', '25% left', '100% right']);
		expect(mod.seekSpoken(65.4, 3725, get(_), clockText)).toBe('1:05 of 62:05');
		lang.set('de');
	});

	it('puts those values on the player\'s sliders, named in the language shown', async () => {
		bridge.on('get_eq_settings', () => ({ enabled: true, preamp: 0, bands: [], clip_count: 0 }));
		vi.stubGlobal('requestAnimationFrame', () => 0);
		vi.stubGlobal('cancelAnimationFrame', () => {});
		const { render } = await import('svelte/server');
		const { lang } = await import('../shared/i18n');
		const { default: PlayerWindow } = await import('../components/player/PlayerWindow.svelte');
		const sliders = () => render(PlayerWindow).body.match(/<input type="range"[^>]*>/g)?.map((i) => [/aria-label="([^"]*)"/.exec(i)?.[1], /aria-valuetext="([^"]*)"/.exec(i)?.[1]]);
		expect(sliders()).toEqual([['Track-Position', '00:00 von 00:00'], ['Lautstärke', '100%'], ['Balance', 'Mitte'], ['Preamp', '0 Dezibel']]);
		// The region that tells of a new track is there before the first.
		expect(render(PlayerWindow).body).toMatch(/<p class="track-said[^"]*" role="status">(<!--[^>]*-->)*<\/p>/);
		lang.set('en');
		expect(sliders()?.map(([name, value]) => `${name}: ${value}`)).toEqual(['Track position: 00:00 of 00:00', 'Volume: 100%', 'Balance: Centre', 'Preamp: 0 decibels']);
		lang.set('de');
		vi.unstubAllGlobals();
	});

	it('names the track, a web stream and no track', () => {
		expect(mod.titleLineOf(null)).toBe('Mavelin - Kein Titel geladen');
		expect(mod.titleLineOf(meta('/a.mp3', { artist: null, title: null }))).toBe('Unbekannter Interpret - Unbekannter Titel');
		expect(mod.titleLineOf(meta('https://radio.example/x', { title: null }))).toBe('RADIO · Unbekannter Sender');
	});

	it.each([
		['title, artist and album', { title: ' Nordlicht ', artist: 'Aurora', album: ' Blue ' }, { title: 'Nordlicht', sub: ['Aurora', 'Blue'] }],
		['no tags', { title: null, artist: null, album: null }, { title: 'Polar.flac', sub: [] }],
		['tags of only blanks or invisible marks', { title: '\u200b ', artist: ' \ufeff', album: 'Blue' }, { title: 'Polar.flac', sub: ['Blue'] }]
	])('writes the full-size cover\'s caption of %s', (_, tags, caption) => {
		expect(mod.coverCaption(meta('/m/Polar.flac', tags))).toEqual(caption);
	});

	it.each([
		['blanks', ' \t'],
		['zero-width marks', '\u200b\u2060'],
		['a byte order mark and a direction mark', '\ufeff\u200e']
	])('names a tag of only %s as unknown', (_, empty) => {
		expect(mod.titleLineOf(meta('/a.mp3', { artist: empty, title: empty }))).toBe('Unbekannter Interpret - Unbekannter Titel');
		expect(mod.titleLineOf(meta('/a.mp3', { artist: ' Aurora ', title: empty }))).toBe('Aurora - Unbekannter Titel');
		expect(mod.titleLineOf(meta('https://radio.example/x', { title: empty }))).toBe('RADIO · Unbekannter Sender');
	});

	it('shows a cover only as a raster image of plain Base64 data', () => {
		expect(mod.albumArtSrc({ mime_type: 'image/png', data: 'iVBORw0KGgo=' })).toBe('data:image/png;base64,iVBORw0KGgo=');
		for (const art of [
			{ mime_type: 'text/html', data: 'PGI+' },
			{ mime_type: 'image/svg+xml', data: 'PHN2Zz4=' },
			{ mime_type: 'image/png;x', data: 'AAAA' },
			{ mime_type: 'image/jpeg', data: 'AA"onerror="x' }
		])
			expect(mod.albumArtSrc(art)).toBeNull();
	});

	it('keeps the width within 275..800', () => {
		expect(mod.resizedWidth(300, -900)).toBe(275);
		expect(mod.resizedWidth(300, 900)).toBe(800);
		expect(mod.resizedWidth(300, 40)).toBe(340);
	});
});

describe('the current track', () => {
	it('loads statistics at once, the rank after 500 ms, and applies only what is still current', async () => {
		let answerRank: (v: unknown) => void = () => {};
		bridge.on('get_track_rank', () => new Promise((r) => (answerRank = r)));
		const tracks = paths(2).map((p) => meta(p));
		await playAt(tracks, 0);
		expect(get(view.controls.rating)).toBe(2);
		expect(get(view.controls.playCount)).toBe(7);
		expect(playlist.playlistStore.getState().tracks[0].stats).toMatchObject({ rating: 2, skip_count: 1 });
		expect(bridge.callsOf('get_track_rank')).toHaveLength(0);
		vi.advanceTimersByTime(500);
		await settle();
		expect(bridge.callsOf('get_track_rank')).toHaveLength(1);
		await player.playerStore.playTrack(tracks[1].path);
		answerRank([3, 40]);
		await settle();
		expect(get(view.controls.trackRank)).toBeNull();
	});

	it.each([
		['known to the playlist shows its figures', { rating: 4, play_count: 3 }, 4, 3],
		['new to the playlist shows none', undefined, 0, 0]
	])('a next track %s while its own are read, not those of the track before', async (_case, stats, stars, plays) => {
		const tracks: Track[] = [meta('/m/a.flac'), { ...meta('/m/b.flac'), stats: stats && { ...ZERO_STATS, ...stats } }];
		await playAt(tracks, 0);
		expect([get(view.controls.rating), get(view.controls.playCount)]).toEqual([2, 7]);
		let answer: (v: unknown) => void = () => {};
		bridge.on('get_track_stats', () => new Promise((r) => (answer = r)));
		await player.playerStore.playTrack('/m/b.flac');
		await settle();
		expect([get(view.controls.rating), get(view.controls.playCount)]).toEqual([stars, plays]);
		answer({ rating: 5, play_count: 9 });
		await settle();
		expect([get(view.controls.rating), get(view.controls.playCount)]).toEqual([5, 9]);
	});

	it('shows the play count and rank of the recorded play, not those read when the track started', async () => {
		let plays = 4;
		bridge.on('get_track_stats', () => ({ rating: 0, play_count: plays }));
		bridge.on('record_play_start_full', () => void plays++);
		bridge.on('get_track_rank', () => [plays === 5 ? 2 : 9, 40]);
		playlist.playlistStore.addTracks([meta('/m/x.flac')]);
		await player.playerStore.playTrack('/m/x.flac');
		await settle();
		expect(get(view.controls.playCount)).toBe(4);
		bridge.fire('player:position', 0.5);
		await settle();
		expect(get(view.controls.playCount)).toBe(5);
		vi.advanceTimersByTime(500);
		await settle();
		expect(get(view.controls.trackRank)).toEqual([2, 40]);
	});

	it('keeps the figures of the newest read when the read sent as the track started answers after the one of its recorded play', async () => {
		const reads: ((v: unknown) => void)[] = [];
		bridge.on('get_track_stats', () => new Promise((r) => reads.push(r)));
		const ranks: ((v: unknown) => void)[] = [];
		bridge.on('get_track_rank', () => new Promise((r) => ranks.push(r)));
		playlist.playlistStore.addTracks([meta('/m/x.flac')]);
		await player.playerStore.playTrack('/m/x.flac');
		await settle();
		vi.advanceTimersByTime(500);
		await settle();
		bridge.fire('player:position', 0.5);
		await settle();
		vi.advanceTimersByTime(500);
		await settle();
		expect(reads.length).toBeGreaterThanOrEqual(2);
		expect(ranks.length).toBeGreaterThanOrEqual(2);
		// the reads after the play answer newest first, the one sent as the track started last
		while (reads.length > 1) reads.pop()!({ rating: 3, play_count: 5 });
		while (ranks.length > 1) ranks.pop()!([2, 40]);
		await settle();
		reads.pop()!({ rating: 1, play_count: 4 });
		ranks.pop()!([9, 40]);
		await settle();
		expect([get(view.controls.rating), get(view.controls.playCount), get(view.controls.trackRank)]).toEqual([3, 5, [2, 40]]);
		expect(playlist.playlistStore.getState().tracks[0].stats).toMatchObject({ rating: 3, play_count: 5 });
	});

	it('keeps 24 covers: the first of 25 tracks is fetched again when it returns', async () => {
		const tracks = paths(25).map((p) => meta(p));
		playlist.playlistStore.addTracks(tracks);
		for (const t of tracks) {
			await player.playerStore.playTrack(t.path);
			await settle();
		}
		expect(view.artCacheSize()).toBe(24);
		expect(bridge.callsOf('get_album_art')).toHaveLength(25);
		await player.playerStore.playTrack(tracks[24].path);
		await player.playerStore.playTrack(tracks[0].path);
		await settle();
		expect(bridge.callsOf('get_album_art').map((a) => a.path)).toEqual([...paths(25), paths(25)[0]]);
	});

	it('keeps huge covers within a size bound, the one shown always, and fetches a dropped one again', async () => {
		// Scans embedded at full size: each cover's Base64 text is a quarter of the bound and more.
		const huge = (i: number) => ({ mime_type: 'image/png', data: String(i).padEnd(mod.ART_CACHE_CHARS / 4 + 1, 'A') });
		bridge.on('get_album_art', (a) => huge(Number(String(a.path).match(/(\d+)\.flac$/)![1])));
		const tracks = paths(6).map((p) => meta(p));
		playlist.playlistStore.addTracks(tracks);
		for (const t of tracks) {
			await player.playerStore.playTrack(t.path);
			await settle();
		}
		expect(view.artCacheSize()).toBe(3);
		expect(get(view.controls.albumArt)?.data.startsWith('5')).toBe(true);
		await player.playerStore.playTrack(tracks[4].path);
		await player.playerStore.playTrack(tracks[0].path);
		await settle();
		expect(bridge.callsOf('get_album_art').map((a) => a.path)).toEqual([...paths(6), paths(6)[0]]);

		const alone = new mod.AlbumArtCache(async () => huge(9), 24, 10);
		await alone.load('/m/9.flac');
		expect(alone.size).toBe(1);
	});

	it('shows the cover a file has now once it was replaced or tagged anew, and keeps an unchanged one', async () => {
		const art = { mime_type: 'image/png', data: 'iVBORw0KGgo=' };
		// Tagged elsewhere while the player runs: the file gets a cover and a new size.
		let size = 4_000_000;
		bridge.on('play_track', (a) => meta(String(a.path), { file_size: String(a.path).endsWith('/0.flac') ? size : 1000 }));
		bridge.on('get_album_art', (a) => (String(a.path).endsWith('/0.flac') && size > 4_000_000 ? art : null));
		const tracks = paths(2).map((p) => meta(p));
		playlist.playlistStore.addTracks(tracks);
		const play = async (i: number) => {
			await player.playerStore.playTrack(tracks[i].path);
			await settle();
		};
		await play(0);
		expect(get(view.controls.albumArt)).toBeNull();
		await play(1);
		size = 4_100_000;
		await play(0);
		expect(get(view.controls.albumArt)).toEqual(art);
		await play(1);
		await play(0);
		expect(get(view.controls.albumArt)).toEqual(art);
		expect(bridge.callsOf('get_album_art').map((a) => a.path)).toEqual([tracks[0].path, tracks[1].path, tracks[0].path]);
	});

	it('shows the new cover of a file replaced and played again right away, and asks nothing of one played again unchanged', async () => {
		const art = { mime_type: 'image/png', data: 'iVBORw0KGgo=' };
		let size = 1000;
		bridge.on('play_track', (a) => meta(String(a.path), { file_size: size }));
		bridge.on('get_album_art', () => (size > 1000 ? art : null));
		const [track] = paths(1).map((p) => meta(p));
		playlist.playlistStore.addTracks([track]);
		const play = async () => {
			await player.playerStore.playTrack(track.path);
			await settle();
		};
		await play();
		await play();
		expect(get(view.controls.albumArt)).toBeNull();
		size = 2000;
		await play();
		expect(get(view.controls.albumArt)).toEqual(art);
		expect(bridge.callsOf('get_album_art')).toHaveLength(2);
	});

	it('shows the cover of the file as it is now when it was replaced while its old cover was still being fetched', async () => {
		const old = { mime_type: 'image/png', data: 'T0xE' };
		const fresh = { mime_type: 'image/png', data: 'TkVX' };
		let size = 1000;
		bridge.on('play_track', (a) => meta(String(a.path), { file_size: size }));
		const answers: ((v: unknown) => void)[] = [];
		bridge.on('get_album_art', () => new Promise((r) => answers.push(r)));
		const [track] = paths(1).map((p) => meta(p));
		playlist.playlistStore.addTracks([track]);
		const play = async () => {
			await player.playerStore.playTrack(track.path);
			await settle();
		};
		await play();
		size = 2000;
		await play();
		expect(bridge.callsOf('get_album_art')).toHaveLength(2);
		// the read of the new file answers first, the one of the old file after it
		answers[1](fresh);
		await settle();
		answers[0](old);
		await settle();
		expect(get(view.controls.albumArt)).toEqual(fresh);
		await play();
		expect(get(view.controls.albumArt)).toEqual(fresh);
		expect(bridge.callsOf('get_album_art')).toHaveLength(2);
	});

	it('keeps the newer cover in the cache when a file replaced under its name answers out of order', async () => {
		const answers = new Map<number, (v: unknown) => void>();
		let n = 0;
		const cache = new mod.AlbumArtCache(() => new Promise((r) => answers.set(++n, r as (v: unknown) => void)));
		const first = cache.load('/m/a.flac', 1);
		const second = cache.load('/m/a.flac', 2);
		expect(n).toBe(2);
		answers.get(2)!({ mime_type: 'image/png', data: 'TkVX' });
		answers.get(1)!({ mime_type: 'image/png', data: 'T0xE' });
		expect((await second)?.data).toBe('TkVX');
		await first;
		expect((await cache.load('/m/a.flac', 2))?.data).toBe('TkVX');
		expect(n).toBe(2);
	});

	it('closes the full-size cover when the next track has none, so it does not spring up with a later cover', async () => {
		const art = { mime_type: 'image/png', data: 'iVBORw0KGgo=' };
		bridge.on('get_album_art', (a) => (String(a.path).endsWith('/1.flac') ? null : art));
		const tracks = paths(3).map((p) => meta(p));
		playlist.playlistStore.addTracks(tracks);
		await player.playerStore.playTrack(tracks[0].path);
		await settle();
		view.controls.openCover();
		expect(get(view.dialog)).toBe('cover');
		await player.playerStore.playTrack(tracks[2].path);
		await settle();
		expect(get(view.dialog)).toBe('cover');
		await player.playerStore.playTrack(tracks[1].path);
		await settle();
		expect(get(view.dialog)).toBeNull();
		await player.playerStore.playTrack(tracks[0].path);
		await settle();
		expect(get(view.dialog)).toBeNull();
	});

	it('a cover whose image does not decode gives way to the placeholder; a late failure of the last track keeps the new cover', async () => {
		const broken = { mime_type: 'image/jpeg', data: 'PGh0bWw+' };
		const good = { mime_type: 'image/png', data: 'iVBORw0KGgo=' };
		bridge.on('get_album_art', (a) => (String(a.path).endsWith('/0.flac') ? broken : good));
		const tracks = paths(2).map((p) => meta(p));
		playlist.playlistStore.addTracks(tracks);
		await player.playerStore.playTrack(tracks[0].path);
		await settle();
		view.controls.openCover();
		expect(get(view.dialog)).toBe('cover');
		view.controls.coverFailed(mod.albumArtSrc(broken)!);
		expect(get(view.controls.albumArt)).toBeNull();
		expect(get(view.dialog)).toBeNull();
		view.controls.openCover();
		expect(get(view.dialog)).toBeNull();

		await player.playerStore.playTrack(tracks[1].path);
		await settle();
		view.controls.coverFailed(mod.albumArtSrc(broken)!);
		expect(get(view.controls.albumArt)).toEqual(good);
	});

	it('opens no full-size cover for a cover that is no image', async () => {
		bridge.on('get_album_art', () => ({ mime_type: 'text/html', data: 'PGh0bWw+' }));
		await player.playerStore.playTrack(paths(1)[0]);
		await settle();
		expect(get(view.controls.albumArt)).not.toBeNull();
		view.controls.openCover();
		expect(get(view.dialog)).toBeNull();
	});

	it('enriches a track that stayed 10 s, once; a track left after 4 s never', async () => {
		const tracks = paths(2).map((p) => meta(p, { artist: 'Artist', title: 'Title' }));
		bridge.on('play_track', (a) => meta(String(a.path), { artist: 'Artist', title: 'Title' }));
		await playAt(tracks, 0);
		vi.advanceTimersByTime(4000);
		await player.playerStore.playTrack(tracks[1].path);
		await settle();
		vi.advanceTimersByTime(10_000);
		await settle();
		expect(bridge.callsOf('enrich_and_apply')).toEqual([{ path: tracks[1].path, artist: 'Artist', title: 'Title' }]);
		await player.playerStore.playTrack(tracks[0].path);
		await settle();
		vi.advanceTimersByTime(20_000);
		await player.playerStore.playTrack(tracks[1].path);
		vi.advanceTimersByTime(20_000);
		await settle();
		expect(bridge.callsOf('enrich_and_apply')).toHaveLength(1);
	});

	it('asks a paired device for a cover only while the overview lists it as reachable; a refusal shows the placeholder quietly', async () => {
		let overview: () => unknown = () => ({
			peers: [
				{ device_id: 'k1', name: 'Küche', reachable_role: true },
				{ device_id: 'o1', name: 'Alt', reachable_role: false }
			]
		});
		bridge.on('devices_overview', () => overview());
		bridge.on('peer_tracks_register', () => null);
		bridge.on('get_album_art', ({ path }) => {
			if (path === 'peer://k1/b.mp3') throw 'HTTP 503: Verbindungen sind auf diesem Gerät ausgeschaltet';
			return { mime_type: 'image/png', data: 'iVBORw0KGgo=' };
		});
		const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const showing = async (path: string) => {
			await player.playerStore.playTrack(path);
			await settle();
			return get(view.controls.albumArt);
		};
		expect(await showing('peer://o1/a.mp3')).toBeNull();
		expect(await showing('peer://k1/b.mp3')).toBeNull();
		expect(await showing('peer://k1/c.mp3')).toEqual({ mime_type: 'image/png', data: 'iVBORw0KGgo=' });
		overview = () => {
			throw 'locked';
		};
		expect(await showing('peer://k1/d.mp3')).toBeNull();
		expect(await showing('/m/0.flac')).not.toBeNull();
		expect(bridge.callsOf('get_album_art').map((a) => a.path)).toEqual(['peer://k1/b.mp3', 'peer://k1/c.mp3', '/m/0.flac']);
		expect(console.error).not.toHaveBeenCalled();
		expect(warned).toHaveBeenCalledWith('Failed to load album art:', 'HTTP 503: Verbindungen sind auf diesem Gerät ausgeschaltet');
	});

	it('asks again for a cover whose request failed, once its device or disk answers again', async () => {
		const art = { mime_type: 'image/png', data: 'iVBORw0KGgo=' };
		bridge.on('devices_overview', () => ({ peers: [{ device_id: 'k1', name: 'Küche', reachable_role: true }] }));
		bridge.on('peer_tracks_register', () => null);
		const away = new Set(['peer://k1/b.mp3', '/media/usb/a.flac']);
		bridge.on('get_album_art', ({ path }) => {
			if (away.has(String(path))) throw 'Zeitüberschreitung';
			return art;
		});
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		const showing = async (path: string) => {
			await player.playerStore.playTrack(path);
			await settle();
			return get(view.controls.albumArt);
		};
		for (const path of ['peer://k1/b.mp3', '/media/usb/a.flac']) {
			expect(await showing(path)).toBeNull();
			expect(await showing('/m/other.flac')).toEqual(art);
			away.delete(path);
			expect(await showing(path)).toEqual(art);
		}
		// A cover that came is kept: the track that was away is not asked a third time.
		await showing('/m/other.flac');
		expect(await showing('/media/usb/a.flac')).toEqual(art);
		expect(bridge.callsOf('get_album_art').map((a) => a.path)).toEqual([
			'peer://k1/b.mp3',
			'/m/other.flac',
			'peer://k1/b.mp3',
			'/media/usb/a.flac',
			'/media/usb/a.flac'
		]);
	});

	it('tells a screen reader of each new track, not of the first one shown or of new tags', async () => {
		const tracks = paths(2).map((p) => meta(p));
		playlist.playlistStore.addTracks(tracks);
		playlist.playlistStore.setCurrentIndex(0);
		await player.playerStore.playTrack(tracks[0].path);
		await settle();
		expect(get(view.trackSaid)).toBe('A - 0.flac');
		await player.playerStore.playTrack(tracks[1].path);
		await settle();
		expect(get(view.trackSaid)).toBe('A - 1.flac');
		playlist.playlistStore.updateTrackMetadata(tracks[1].path, { title: 'Lied 2 (live)' });
		await settle();
		expect(get(view.titleLine)).toBe('A - Lied 2 (live)');
		expect(get(view.trackSaid)).toBe('A - 1.flac');
		// A view opened over a track already shown says nothing of it.
		const later = mod.createPlayerWindow();
		expect(get(later.trackSaid)).toBe('');
		later.destroy();
	});

	it('redraws the title line when the language changes after the first track', async () => {
		const i18n = await import('$lib/shared/i18n');
		expect(get(view.titleLine)).toBe('Mavelin - Kein Titel geladen');
		i18n.lang.set('en');
		expect(get(view.titleLine)).toBe('Mavelin - No track loaded');
		i18n.lang.set('de');
	});

	it('asks nothing about a web stream and shows it as radio', async () => {
		await player.playerStore.playTrack('/m/0.flac');
		await settle();
		player.playerStore.setCurrentTrack(meta('https://radio.example/live', { title: 'Live' }));
		await settle();
		expect(get(view.titleLine)).toBe('RADIO · Live');
		expect(bridge.callsOf('get_album_art').map((a) => a.path)).toEqual(['/m/0.flac']);
	});
});

describe('rating', () => {
	it('shows a click at once, clears on the same star, and restores on failure', async () => {
		await playAt([meta('/m/0.flac')], 0);
		await view.controls.setRating(4);
		expect(bridge.callsOf('set_track_rating').at(-1)).toEqual({ path: '/m/0.flac', rating: 4 });
		await view.controls.setRating(4);
		expect(get(view.controls.rating)).toBe(0);
		bridge.on('set_track_rating', () => {
			throw 'Failed to set rating: locked';
		});
		const pending = view.controls.setRating(5);
		expect(get(view.controls.rating)).toBe(5);
		await pending;
		expect(get(view.controls.rating)).toBe(0);
		expect(playlist.playlistStore.getState().tracks[0].stats?.rating).toBe(0);
	});

	it('says why a rating the store refused did not stay, once for clicks in quick succession', async () => {
		await playAt([meta('/m/0.flac')], 0);
		const { toasts } = await import('../shared/toast');
		const held: ((fail?: string) => void)[] = [];
		bridge.on('set_track_rating', () => new Promise((r, no) => held.push((fail) => (fail ? no(fail) : r(null)))));
		// Two quick clicks, both refused: the later one's answer is what the user hears of.
		const clicks = [view.controls.setRating(3), view.controls.setRating(5)];
		await settle();
		held.shift()!('Failed to set rating: database or disk is full');
		await settle();
		held.shift()!('Failed to set rating: database or disk is full');
		await Promise.all(clicks);
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([
			['error', 'Bewertung konnte nicht gespeichert werden: Failed to set rating: database or disk is full']
		]);
	});

	it('keeps a click the busy store refused and stores it once the store takes it', async () => {
		await playAt([meta('/m/0.flac')], 0);
		const stored = ratingsStoredAfterBusy(bridge, 2);
		// Read again meanwhile (the play recorded), the row says what the store holds.
		bridge.on('get_track_stats', () => ({ rating: stored.at(-1) ?? 0, play_count: 1 }));
		const pending = view.controls.setRating(4);
		await vi.advanceTimersByTimeAsync(250 + 500);
		await pending;
		expect(stored).toEqual([4]);
		expect(get(view.controls.rating)).toBe(4);
		expect(playlist.playlistStore.getState().tracks[0].stats?.rating).toBe(4);
	});

	it('puts the stars on the copies of the track the store rated with it', async () => {
		await playAt([meta('/m/0.flac'), meta('/copy/0.flac'), meta('/m/1.flac')], 0);
		const stored: Record<string, number> = {};
		bridge.on('set_track_rating', ({ rating }) => void (stored['/m/0.flac'] = stored['/copy/0.flac'] = Number(rating)));
		bridge.on('get_track_stats_batch', ({ paths }) =>
			Object.fromEntries((paths as string[]).map((p) => [p, [0, stored[p] ?? 0, 0, 0, 0, 0, 0, 0]]))
		);
		await view.controls.setRating(4);
		await settle();
		expect(playlist.playlistStore.getState().tracks.map((t) => t.stats?.rating ?? 0)).toEqual([4, 4, 0]);
	});
});

describe('statistics changed elsewhere', () => {
	it('shows the playing track deleted from the statistics without stars, plays or rank at once', async () => {
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const stop = confirmRequest.subscribe((q) => q && queueMicrotask(() => resolveConfirm(true)));
		bridge.on('get_track_rank', () => [3, 40]);
		await playAt([meta('/m/0.flac'), meta('/m/1.flac')], 0);
		vi.advanceTimersByTime(500);
		await settle();
		expect([get(view.controls.rating), get(view.controls.playCount), get(view.controls.trackRank)]).toEqual([2, 7, [3, 40]]);
		bridge.on('purge_tracks', () => [{ paths: ['/m/0.flac'], rows: 9 }]);
		bridge.on('get_track_stats', () => null);
		bridge.on('get_track_rank', () => null);
		const { purgeTracksFromStats } = await import('../shared/purge');
		expect(await purgeTracksFromStats(['/m/0.flac'])).toBe(true);
		vi.advanceTimersByTime(500);
		await settle();
		expect([get(view.controls.rating), get(view.controls.playCount), get(view.controls.trackRank)]).toEqual([0, 0, null]);
		stop();
	});

	it('lets a star clicked while the figures are read again win over their answer', async () => {
		await playAt([meta('/m/0.flac')], 0);
		const { bumpStatsEpoch } = await import('../shared/ipc');
		const reads: ((v: unknown) => void)[] = [];
		bridge.on('get_track_stats', () => new Promise((r) => reads.push(r)));
		bumpStatsEpoch();
		await settle();
		expect(reads).toHaveLength(1);
		await view.controls.setRating(5);
		reads.shift()!({ rating: 2, play_count: 8 });
		await settle();
		expect(get(view.controls.rating)).toBe(5);
		// The playlist's own bookkeeping may be ahead of a read sent before a write: it stays.
		expect(playlist.playlistStore.getState().tracks[0].stats).toMatchObject({ rating: 5, play_count: 7 });
		// the reads sent after the click answer the figures as they are now
		for (const read of reads) read({ rating: 5, play_count: 8 });
		await settle();
		expect([get(view.controls.rating), get(view.controls.playCount)]).toEqual([5, 8]);
	});
});

describe('ratings clicked in quick succession', () => {
	it('are written one after the other, so the store keeps the last; a refused one restores only when no later click followed', async () => {
		await playAt([meta('/m/0.flac')], 0);
		const held: ((fail?: string) => void)[] = [];
		bridge.on('set_track_rating', () => new Promise((r, no) => held.push((fail) => (fail ? no(fail) : r(null)))));
		const written = () => bridge.callsOf('set_track_rating').map((a) => a.rating);
		const clicks = [view.controls.setRating(3), view.controls.setRating(5)];
		await settle();
		expect(written()).toEqual([3]);
		held.shift()!('Failed to set rating: locked');
		await settle();
		expect(written()).toEqual([3, 5]);
		expect(get(view.controls.rating)).toBe(5);
		held.shift()!();
		await Promise.all(clicks);
		expect(get(view.controls.rating)).toBe(5);
		expect(playlist.playlistStore.getState().tracks[0].stats?.rating).toBe(5);
	});
});

describe('ratings refused in quick succession', () => {
	// On a full disk every click is refused: the stars go back to what the store holds (2), not
	// to those an earlier click, refused as well, had put up.
	it.each([
		['both refused', ['Failed to set rating: database or disk is full', 'Failed to set rating: database or disk is full'], 2],
		['the first stored, the second refused', [undefined, 'Failed to set rating: database or disk is full'], 3]
	])('%s: the stars show what the store holds', async (_, answers, want) => {
		await playAt([meta('/m/0.flac')], 0);
		const held: ((fail?: string) => void)[] = [];
		bridge.on('set_track_rating', () => new Promise((r, no) => held.push((fail) => (fail ? no(fail) : r(null)))));
		const clicks = [view.controls.setRating(3), view.controls.setRating(5)];
		for (const answer of answers) {
			await settle();
			held.shift()!(answer);
		}
		await Promise.all(clicks);
		expect(get(view.controls.rating)).toBe(want);
		expect(playlist.playlistStore.getState().tracks[0].stats?.rating).toBe(want);
	});
});

describe('transport', () => {
	it.each([
		[3.5, 'restart_track', 1],
		[2, 'prev_track', 0]
	])('previous at %s s records %s', async (at, type, index) => {
		const tracks = paths(3).map((p) => meta(p));
		await playAt(tracks, 1);
		bridge.fire('player:position', at);
		await settle();
		bridge.calls.length = 0;
		await view.controls.prev();
		await settle();
		expect(events().map((e) => e.eventType)).toEqual([type]);
		expect(playlist.playlistStore.getState().currentIndex).toBe(index);
		expect(get(view.controls.position)).toBe(0);
		if (type === 'restart_track') expect(bridge.callsOf('seek').at(-1)).toEqual({ position: 0 });
		else expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual([tracks[0].path]);
	});

	// The track gone is named and the one playing goes on where it is: the seek bar showed 0
	// until the engine's next position.
	it.each([
		['previous, to the track before', '/m/0.flac', false],
		['next, to a queued track', '/q/x.flac', true]
	])('%s whose file is gone leaves the seek bar where the playing track stands', async (_, gonePath, queued) => {
		const tracks = paths(3).map((p) => meta(p));
		await playAt(tracks, 1);
		bridge.fire('player:position', 2);
		await settle();
		bridge.on('play_track', (a) => {
			if (a.path === gonePath) throw `Datei nicht gefunden: ${a.path}`;
			return meta(String(a.path));
		});
		if (queued) {
			const { queueStore } = await import('../queue/queueStore');
			queueStore.addToQueue(meta(gonePath));
		}
		await (queued ? view.controls.next() : view.controls.prev());
		await settle();
		expect(bridge.callsOf('play_track').at(-1)).toEqual({ path: gonePath });
		expect(player.playerStore.getState()).toMatchObject({ currentTrack: { path: tracks[1].path }, isPlaying: true, position: 2 });
		expect(get(view.controls.position)).toBe(2);
	});

	it('stop the engine does not carry out leaves the seek bar where the track plays on; one it does shows 0', async () => {
		await playAt(paths(2).map((p) => meta(p)), 0);
		bridge.fire('player:position', 42);
		await settle();
		bridge.on('stop', () => {
			throw 'Audio-Thread nicht erreichbar';
		});
		await view.controls.stop();
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: true, position: 42 });
		expect(get(view.controls.position)).toBe(42);
		bridge.on('stop', () => null);
		await view.controls.stop();
		await settle();
		expect(player.playerStore.getState()).toMatchObject({ isPlaying: false, position: 0 });
		expect(get(view.controls.position)).toBe(0);
	});

	it('previous pressed right after next, before the next track started, goes back to the track left', async () => {
		const tracks = paths(3).map((p) => meta(p));
		await playAt(tracks, 0);
		bridge.fire('player:position', 50);
		await settle();
		bridge.calls.length = 0;
		const held: (() => void)[] = [];
		bridge.on('play_track', (a) => new Promise((r) => held.push(() => r(meta(String(a.path))))));
		const next = view.controls.next();
		await settle();
		const prev = view.controls.prev();
		await settle();
		held.splice(0).forEach((r) => r());
		await Promise.all([next, prev]);
		await settle();
		// The engine plays what it was asked for last: the page shows that track.
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual([tracks[1].path, tracks[0].path]);
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(player.playerStore.getState().currentTrack?.path).toBe(tracks[0].path);
		expect(playlist.playlistStore.getState().currentIndex).toBe(0);
	});

	it('previous while a radio station plays goes back to the playlist track, a live stream has no start to go to', async () => {
		const tracks = paths(3).map((p) => meta(p));
		await playAt(tracks, 1);
		bridge.on('play_radio_stream', (a) => meta(String(a.url), { title: String(a.stationName), duration: null }));
		await player.playerStore.playRadioStream('https://radio.example/live', 'Live');
		bridge.fire('player:position', 40);
		await settle();
		bridge.calls.length = 0;
		await view.controls.prev();
		await settle();
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual([tracks[1].path]);
		expect(events().map((e) => e.eventType)).toEqual(['prev_track']);
		expect(player.playerStore.getState().currentTrack?.path).toBe(tracks[1].path);
	});

	it('records the repeat mode moved to, and shuffle both ways', async () => {
		await playAt([meta('/m/0.flac')], 0);
		for (let i = 0; i < 3; i++) view.controls.cycleRepeat();
		view.controls.toggleShuffle();
		await settle();
		expect(events().map((e) => [e.eventType, e.valueBefore, e.valueAfter])).toEqual([
			['repeat_cycle', 0, 1],
			['repeat_cycle', 1, 2],
			['repeat_cycle', 2, 0],
			['shuffle_toggle', 0, 1]
		]);
	});

	it('opens the first file that plays and ignores the rest', async () => {
		bridge.on('play_track', (a) => {
			if (a.path === '/bad.mp3') throw 'Failed to open file';
			return meta(String(a.path));
		});
		view.destroy();
		view = mod.createPlayerWindow({ pickFiles: async () => ['/bad.mp3', '/good.mp3', '/other.mp3'] });
		await view.controls.openFile();
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/bad.mp3', '/good.mp3']);
		expect(playlist.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/good.mp3']);
		expect(playlist.playlistStore.getState().currentIndex).toBe(0);
	});

	it('says why when none of the opened files plays, and nothing when one did or the pick was cancelled', async () => {
		const { toasts } = await import('../shared/toast');
		const errors = () => get(toasts).filter((t) => t.kind === 'error').map((t) => t.message);
		bridge.on('play_track', (a) => {
			if (a.path === '/good.mp3') return meta('/good.mp3');
			if (a.path === '/gone.mp3') throw 'Datei nicht gefunden: /gone.mp3';
			if (a.path === '/out.mp3') throw 'Audio-Ausgabe konnte nicht initialisiert werden: kein Gerät';
			throw 'Failed to open file: Invalid data found when processing input';
		});
		const cases: [string[] | null, string[]][] = [
			[null, []],
			[['/bad.mp3', '/good.mp3'], []],
			[['/Sommer Äpfel.mp3', '/noise.mp3'], ['Track konnte nicht abgespielt werden: Sommer Äpfel.mp3 — Die Datei ist beschädigt oder kein abspielbares Audioformat']],
			[['/gone.mp3'], ['Datei nicht gefunden: /gone.mp3']],
			[['/out.mp3', '/bad.mp3'], ['Wiedergabe fehlgeschlagen: Audio-Ausgabe konnte nicht initialisiert werden: kein Gerät']]
		];
		for (const [picked, want] of cases) {
			for (const t of get(toasts)) (await import('../shared/toast')).dismissToast(t.id);
			view.destroy();
			view = mod.createPlayerWindow({ pickFiles: async () => picked });
			await view.controls.openFile();
			expect(errors(), JSON.stringify(picked)).toEqual(want);
		}
	});
});

describe('seeking and sliders in bursts', () => {
	it('five wheel notches at 10 s give one seek to 25 s and one event', async () => {
		await playAt([meta('/m/0.flac', { duration: 100 })], 0);
		bridge.fire('player:position', 10);
		await settle();
		bridge.calls.length = 0;
		for (let i = 0; i < 5; i++) {
			view.seekWheel(-100);
			vi.advanceTimersByTime(50);
		}
		expect(bridge.callsOf('seek')).toHaveLength(0);
		vi.advanceTimersByTime(80);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 25 }]);
		expect(events().map((e) => [e.eventType, e.valueBefore, e.valueAfter])).toEqual([['seek', 10, 25]]);
		expect(get(view.seeking)).toBe(true);
		vi.advanceTimersByTime(500);
		expect(get(view.seeking)).toBe(false);
	});

	// A screen reader speaks every change of a focused slider's value: with the focus on the
	// seek bar it told the time once a second for as long as the track played.
	it('says the position of a focused seek bar as the focus came and as the user moves it, not as it plays', async () => {
		await playAt([meta('/m/0.flac', { duration: 200 })], 0);
		const said = () => get(view.controls.seekSaid);
		const stop = view.controls.seekSaid.subscribe(() => {});
		for (const at of [10, 11]) {
			bridge.fire('player:position', at);
			await settle();
		}
		expect(said()).toBe(11);
		view.controls.seekFocus(true);
		for (const at of [12, 13, 14]) {
			bridge.fire('player:position', at);
			await settle();
			expect(said()).toBe(11);
		}
		view.seekArrow(1);
		expect(said()).toBe(19);
		vi.advanceTimersByTime(2000);
		await settle();
		bridge.fire('player:position', 20);
		await settle();
		expect(said()).toBe(19);
		view.controls.seekFocus(false);
		bridge.fire('player:position', 21);
		await settle();
		expect(said()).toBe(21);
		stop();
	});

	it('clamps wheel notches at the end, and arrows step 5 s after 120 ms', async () => {
		await playAt([meta('/m/0.flac', { duration: 20 })], 0);
		bridge.fire('player:position', 14);
		await settle();
		bridge.calls.length = 0;
		view.seekWheel(-1);
		view.seekWheel(-1);
		vi.advanceTimersByTime(80);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 20 }]);
		vi.advanceTimersByTime(500);
		bridge.calls.length = 0;
		view.seekArrow(-1);
		view.seekArrow(-1);
		vi.advanceTimersByTime(119);
		expect(bridge.callsOf('seek')).toHaveLength(0);
		vi.advanceTimersByTime(1);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 10 }]);
		expect(events().map((e) => [e.valueBefore, e.valueAfter])).toEqual([[20, 10]]);
	});

	// The phone's waveform bar steps through the shared controls: a held key is one seek in
	// the track's history, each press still moving the bar at once for a screen reader.
	it('gathers the steps of a held key on the touch seek bar into one seek', async () => {
		await playAt([meta('/m/0.flac', { duration: 60 })], 0);
		bridge.fire('player:position', 30);
		await settle();
		bridge.calls.length = 0;
		for (const d of [1, 1, 1, -1] as const) view.controls.seekStep(d);
		expect(get(view.controls.position)).toBe(40);
		vi.advanceTimersByTime(120);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 40 }]);
		expect(events().map((e) => [e.eventType, e.valueBefore, e.valueAfter])).toEqual([['seek', 30, 40]]);
		// a press after the quiet is a seek of its own
		vi.advanceTimersByTime(500);
		view.controls.seekStep(-1);
		vi.advanceTimersByTime(120);
		await settle();
		expect(events().map((e) => [e.valueBefore, e.valueAfter])).toEqual([[30, 40], [40, 35]]);
	});

	// A VBR file without its frame count plays on past the length its header states.
	it('lets the bar span a file that plays on past its stated end, and seek within that', async () => {
		bridge.on('play_track', (a) => meta(String(a.path), { duration: 20 }));
		await playAt([meta('/m/0.flac', { duration: 20 })], 0);
		for (const at of [19, 21, 23]) bridge.fire('player:position', at);
		await settle();
		expect(get(view.controls.shownLength)).toBe(23);
		bridge.calls.length = 0;
		view.seekArrow(-1);
		vi.advanceTimersByTime(120);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 18 }]);
		vi.advanceTimersByTime(500);
		bridge.fire('player:position', 18);
		await settle();
		// seeking back keeps the length heard, and the bar reaches past the stated end again
		expect(get(view.controls.shownLength)).toBe(23);
		bridge.calls.length = 0;
		view.seekWheel(-1);
		view.seekWheel(-1);
		vi.advanceTimersByTime(80);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 23 }]);
	});

	it('takes no length from a position that jumped there, nor into the next track', async () => {
		const tracks = [meta('/m/0.flac', { duration: 200 }), meta('/m/1.flac', { duration: 20 })];
		bridge.on('play_track', (a) => tracks.find((t) => t.path === a.path)!);
		await playAt(tracks, 0);
		bridge.fire('player:position', 150);
		await player.playerStore.playTrack(tracks[1].path);
		// the engine's last position of the track before, come late
		bridge.fire('player:position', 150.2);
		await settle();
		expect(get(view.controls.shownLength)).toBe(20);
		// a station has no length to stretch
		player.playerStore.setCurrentTrack(meta('https://radio.example/live', { duration: null }));
		for (const at of [0.5, 1, 1.5]) bridge.fire('player:position', at);
		await settle();
		expect(get(view.controls.shownLength)).toBe(0);
	});

	it.each([
		['wheel notches', () => view.seekWheel(-100)],
		['arrow presses', () => view.seekArrow(1)]
	])('%s gathered on a track that then gives way seek nothing in the next one', async (_, step) => {
		const tracks = paths(2).map((p) => meta(p, { duration: 100 }));
		await playAt(tracks, 0);
		bridge.fire('player:position', 60);
		await settle();
		bridge.calls.length = 0;
		step();
		step();
		await player.playerStore.playTrack(tracks[1].path);
		vi.advanceTimersByTime(1000);
		bridge.fire('player:position', 0.8);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(events().filter((e) => e.eventType === 'seek')).toEqual([]);
		expect(get(view.seeking)).toBe(false);
		expect(get(view.controls.position)).toBe(0.8);
	});

	it('a release seeks once and records the drag from where it began', async () => {
		await playAt([meta('/m/0.flac')], 0);
		bridge.fire('player:position', 30);
		await settle();
		view.seekStart();
		view.seekInput(40);
		bridge.fire('player:position', 31);
		view.seekInput(60);
		expect(get(view.controls.position)).toBe(60);
		view.seekRelease(60);
		await settle();
		expect(events().map((e) => [e.eventType, e.valueBefore, e.valueAfter])).toEqual([['seek', 30, 60]]);
	});

	it('a press on the seek input that changes nothing lets the position follow the engine again', async () => {
		await playAt([meta('/m/0.flac', { duration: 100 })], 0);
		bridge.fire('player:position', 30);
		await settle();
		bridge.calls.length = 0;
		view.seekStart();
		view.seekLetGo();
		vi.advanceTimersByTime(500);
		bridge.fire('player:position', 31);
		await settle();
		expect(get(view.seeking)).toBe(false);
		expect(get(view.controls.position)).toBe(31);
		expect(bridge.callsOf('seek')).toEqual([]);

		// A drag lets go before its change arrives: the change still seeks, from where the drag began.
		view.seekStart();
		view.seekInput(60);
		view.seekLetGo();
		view.seekRelease(60);
		bridge.fire('player:position', 32);
		await settle();
		expect(get(view.controls.position)).toBe(60);
		expect(bridge.callsOf('seek')).toEqual([{ position: 60 }]);
		expect(events().map((e) => [e.eventType, e.valueBefore, e.valueAfter])).toEqual([['seek', 31, 60]]);
	});

	it('a cancelled drag seeks nothing and lets the position follow the engine again', async () => {
		await playAt([meta('/m/0.flac', { duration: 100 })], 0);
		bridge.fire('player:position', 30);
		await settle();
		bridge.calls.length = 0;
		view.controls.seekPreview(70);
		expect(get(view.controls.position)).toBe(70);
		view.controls.seekCancel();
		expect(get(view.seeking)).toBe(false);
		expect(get(view.controls.position)).toBe(30);
		bridge.fire('player:position', 31);
		await settle();
		expect(get(view.controls.position)).toBe(31);
		vi.advanceTimersByTime(1000);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(events()).toEqual([]);
	});

	// A drag held near the end of a track as the engine moves on to the next: the place it
	// was aimed at is in the track that ended. Let go, it would throw the new track far in
	// (or to its end) and record a seek that track never had.
	it.each([
		['the range input (seekStart, input, let go, change)', 'range'],
		['the waveform bar (preview, commit)', 'wave']
	])('a drag held across a track change seeks nothing in the new track: %s', async (_name, form) => {
		await playAt([meta('/m/0.flac', { duration: 100 }), meta('/m/1.flac', { duration: 100 })], 0);
		bridge.fire('player:position', 90);
		await settle();
		bridge.calls.length = 0;
		if (form === 'range') view.seekStart();
		view.controls.seekPreview(95);
		await player.playerStore.playTrack('/m/1.flac');
		bridge.fire('player:position', 0.5);
		await settle();
		// The new track shows its own time at once, also while the finger is still down.
		expect(get(view.controls.position)).toBe(0.5);
		view.controls.seekPreview(97);
		expect(get(view.controls.position)).toBe(0.5);
		if (form === 'range') {
			view.seekLetGo();
			view.seekRelease(97);
		} else view.controls.seekCommit(97);
		bridge.fire('player:position', 1.5);
		vi.advanceTimersByTime(1000);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(events().filter((e) => e.eventType === 'seek')).toEqual([]);
		expect(get(view.seeking)).toBe(false);
		expect(get(view.controls.position)).toBe(1.5);

		// The next drag on the new track seeks as ever.
		if (form === 'range') view.seekStart();
		view.controls.seekPreview(40);
		if (form === 'range') view.seekRelease(40);
		else view.controls.seekCommit(40);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 40 }]);
		expect(events().map((e) => [e.path, e.eventType, e.valueBefore, e.valueAfter])).toEqual([['/m/1.flac', 'seek', 1.5, 40]]);
	});

	it('a station has no place to seek to: drag, arrows and wheel leave it and its time as they are', async () => {
		await playAt([meta('/m/0.flac', { duration: 100 })], 0);
		bridge.on('play_radio_stream', (a) => meta(String(a.url), { title: String(a.stationName), duration: null }));
		await player.playerStore.playRadioStream('https://radio.example/live', 'Live');
		bridge.fire('player:position', 40);
		await settle();
		bridge.calls.length = 0;
		view.seekStart();
		view.seekInput(70);
		view.seekRelease(70);
		view.seekArrow(1);
		view.seekWheel(-100);
		view.controls.seekPreview(80);
		view.controls.seekCommit(80);
		expect(get(view.controls.position)).toBe(40);
		vi.advanceTimersByTime(1000);
		bridge.fire('player:position', 41);
		await settle();
		expect(get(view.controls.position)).toBe(41);
		expect(get(view.seeking)).toBe(false);
		expect(bridge.callsOf('seek')).toEqual([]);
		expect(events()).toEqual([]);

		// A remote library's track is a web address too, but with a length: it seeks like a file.
		const remote = meta('https://music.example/rest/stream?id=7', { duration: 200 });
		await player.playerStore.playTrack(remote.path);
		bridge.fire('player:position', 0.5);
		await settle();
		bridge.calls.length = 0;
		view.seekStart();
		view.seekRelease(70);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 70 }]);
	});

	it('records one volume and one balance change per burst, and none for a tiny move', async () => {
		await playAt([meta('/m/0.flac')], 0);
		for (const v of [0.9, 0.8, 0.7]) view.controls.setVolume(v);
		for (const b of [-0.1, -0.25]) view.controls.setBalance(b);
		vi.advanceTimersByTime(250);
		view.controls.setVolume(0.705);
		vi.advanceTimersByTime(250);
		await settle();
		expect(events().map((e) => [e.eventType, e.valueBefore, e.valueAfter])).toEqual([
			['volume_change', 1, 0.7],
			['balance_change', 0, -0.25]
		]);
		expect(bridge.callsOf('set_balance').map((a) => a.balance)).toEqual([-0.1, -0.25]);
	});

	// A drag held on while one track ends and the next begins: what moved before the change
	// belongs to the track that was sounding then, what moved after it to the new one.
	it('records a slider drag across a track change against the track each change was made on', async () => {
		await playAt([meta('/m/0.flac'), meta('/m/1.flac')], 0);
		bridge.fire('player:position', 40);
		await settle();
		for (const v of [0.9, 0.8]) view.controls.setVolume(v);
		view.controls.setBalance(-0.3);
		vi.advanceTimersByTime(100);
		await player.playerStore.playTrack('/m/1.flac');
		bridge.fire('player:position', 0.5);
		await settle();
		for (const v of [0.6, 0.5]) view.controls.setVolume(v);
		view.controls.setBalance(0.2);
		vi.advanceTimersByTime(250);
		await settle();
		expect(events().map((e) => [e.path, e.eventType, e.trackPosition, e.valueBefore, e.valueAfter])).toEqual([
			['/m/0.flac', 'volume_change', 40, 1, 0.8],
			['/m/0.flac', 'balance_change', 40, 0, -0.3],
			['/m/1.flac', 'volume_change', 0.5, 0.8, 0.5],
			['/m/1.flac', 'balance_change', 0.5, -0.3, 0.2]
		]);
	});

	// "Standard (100%)" at 100 %, "Mitte" with the balance centred: nothing changed for the
	// track's history to count, as with a slider let go where it was taken.
	it('records a slider menu entry only when it changes the value', async () => {
		await playAt([meta('/m/0.flac')], 0);
		view.volumePreset(1);
		view.balancePreset(0);
		view.volumePreset(0.5);
		view.balancePreset(-1);
		await settle();
		expect(events().map((e) => [e.eventType, e.valueBefore, e.valueAfter])).toEqual([
			['volume_change', 1, 0.5],
			['balance_change', 0, -1]
		]);
	});
});

describe('the balance', () => {
	it.each([
		['set_balance', 'balance', [-0.1, -0.3, 0.2]],
		['set_volume', 'volume', [0.9, 0.5, 0.7]]
	] as const)('%s of a dragged slider goes out one value at a time, the last given last', async (cmd, key, values) => {
		await playAt([meta('/m/0.flac')], 0);
		const answers: ((fail?: boolean) => void)[] = [];
		bridge.on(cmd, () => new Promise<null>((ok, no) => answers.push((fail) => (fail ? no('busy') : ok(null)))));
		const set = cmd === 'set_balance' ? view.controls.setBalance : view.controls.setVolume;
		for (const v of values) set(v);
		await settle();
		expect(bridge.callsOf(cmd).map((a) => a[key])).toEqual([values[0]]);
		answers.shift()!(true); // a failed one holds back none after it
		await settle();
		expect(bridge.callsOf(cmd).map((a) => a[key])).toEqual(values.slice(0, 2));
		answers.shift()!();
		await settle();
		answers.shift()!();
		await settle();
		expect(bridge.callsOf(cmd).map((a) => a[key])).toEqual([...values]);
		expect(get(cmd === 'set_balance' ? view.controls.balance : view.controls.volume)).toBe(values[2]);
	});

	it('stays where it was set in a view made anew (back from the mini player), and its wheel steps from there', async () => {
		await playAt([meta('/m/0.flac')], 0);
		view.controls.setBalance(-0.4);
		view.destroy();
		view = mod.createPlayerWindow();
		expect(get(view.controls.balance)).toBe(-0.4);
		view.balanceWheel(-100);
		await settle();
		expect(bridge.callsOf('set_balance').map((a) => a.balance)).toEqual([-0.4, -0.35]);
	});
});

describe('a network target', () => {
	it('takes the volume slider and its menu, and the local output stays silent', async () => {
		const { createOutputRouter } = await import('./outputRouter');
		const router = createOutputRouter();
		for (const c of ['sonos_set_volume', 'sonos_status']) bridge.on(c, () => null);
		view.destroy();
		view = mod.createPlayerWindow({ router });
		await playAt([meta('/m/0.flac')], 0);
		router.activeSink.set({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' });
		// The media bridge mutes the engine while the target plays.
		await player.playerStore.setVolume(0);
		bridge.calls.length = 0;
		view.controls.setVolume(0.6);
		view.volumePreset(2);
		await settle();
		expect(bridge.callsOf('sonos_set_volume')).toEqual([
			{ deviceId: 'RINCON_1', volume: 0.6 },
			{ deviceId: 'RINCON_1', volume: 2 }
		]);
		expect(bridge.callsOf('set_volume')).toEqual([]);
		expect(get(view.controls.volume)).toBe(2);
		router.resetToLocal();
	});
});

describe('the volume shown while a network target plays', () => {
	it("is the target's, not the muted engine's, and the engine's again back on this computer", async () => {
		const { createOutputRouter } = await import('./outputRouter');
		const router = createOutputRouter();
		let targetVolume: number | null = null;
		bridge.on('sonos_status', () => ({ state: 'playing', position_seconds: 3, duration_seconds: 100, volume: targetVolume }));
		bridge.on('sonos_stop', () => null);
		view.destroy();
		view = mod.createPlayerWindow({ router });
		await playAt([meta('/m/0.flac')], 0);
		await player.playerStore.setVolume(0.7);
		router.activeSink.set({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' });
		await player.playerStore.setVolume(0);
		await vi.advanceTimersByTimeAsync(2000);
		// No volume from the target yet: the slider keeps its place.
		expect(get(view.controls.volume)).toBe(0.7);
		targetVolume = 0.35;
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(view.controls.volume)).toBe(0.35);
		router.resetToLocal();
		await player.playerStore.setVolume(0.7);
		expect(get(view.controls.volume)).toBe(0.7);
	});

	it('stays where the slider went while the device still takes the new volume', async () => {
		const { createOutputRouter } = await import('./outputRouter');
		const router = createOutputRouter();
		bridge.on('sonos_status', () => ({ state: 'playing', position_seconds: 3, duration_seconds: 100, volume: 0.35 }));
		bridge.on('sonos_stop', () => null);
		const held: (() => void)[] = [];
		bridge.on('sonos_set_volume', () => new Promise((r) => held.push(() => r(null))));
		view.destroy();
		view = mod.createPlayerWindow({ router });
		await playAt([meta('/m/0.flac')], 0);
		router.activeSink.set({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' });
		await player.playerStore.setVolume(0);
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(view.controls.volume)).toBe(0.35);
		view.controls.setVolume(0.8);
		// A status of the volume before comes while the device has not answered yet.
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(view.controls.volume)).toBe(0.8);
		held.splice(0).forEach((done) => done());
		await settle();
		expect(get(view.controls.volume)).toBe(0.8);
		router.resetToLocal();
	});
});

describe('preamp', () => {
	it.each([
		[3.5, '+3.5dB'],
		[0, '0dB'],
		[-2, '-2dB'],
		[-0.04, '0dB']
	])('formats %s as %s', async (db, text) => {
		const { formatDb } = await import('./preamp');
		expect(formatDb(db)).toBe(text);
	});

	// what a screen reader says of a gain: the page's decimal mark, the unit as a word
	it.each([
		[3.5, 'de', '+3,5 Dezibel'],
		[-12, 'de', '-12 Dezibel'],
		[-0.04, 'de', '0 Dezibel'],
		[3.5, 'en', '+3.5 decibels'],
		[1, 'en', '+1 decibel'],
		[-1, 'en', '-1 decibel'],
		[0, 'en', '0 decibels']
	] as const)('says %s dB in %s as %s', async (db, language, said) => {
		const { dbSpoken } = await import('./preamp');
		expect(dbSpoken(db, language)).toBe(said);
	});

	it('clamps, shows at once and writes through', async () => {
		const pre = await import('./preamp');
		bridge.on('set_eq_preamp', () => null);
		pre.setPreamp(20);
		expect(get(pre.eqPreamp)).toBe(12);
		expect(bridge.callsOf('set_eq_preamp')).toEqual([{ preamp: 12 }]);
	});
});

// A target that stops playing or answering showed its warning as a button that appeared
// silently: a screen reader user listening on the target heard nothing until it was lost.
describe('a network target in trouble', () => {
	it.each([
		['plays on', 'playing', ''],
		['stalls', 'stalled', 'Küche spielt nicht weiter — die Position steht still'],
		['stops answering', 'unreachable', 'Küche antwortet nicht mehr']
	])('a screen reader is told when it %s, through a region that is there before', async (_, state, said) => {
		vi.resetModules();
		vi.doMock('$lib/player/outputRouter', async (original) => {
			const { readable } = await import('svelte/store');
			return {
				...(await original<typeof import('./outputRouter')>()),
				activeSink: readable({ kind: 'sonos', deviceId: 'RINCON_1', name: 'Küche' }),
				isRemoteSink: readable(true),
				remoteStatus: readable({ state, positionSeconds: 3, durationSeconds: 60, volume: 0.5 })
			};
		});
		vi.stubGlobal('requestAnimationFrame', () => 0);
		vi.stubGlobal('cancelAnimationFrame', () => {});
		try {
			const { render } = await import('svelte/server');
			const { default: PlayerWindow } = await import('../components/player/PlayerWindow.svelte');
			const body = render(PlayerWindow).body.replace(/<!--[^>]*-->/g, '');
			expect(body.match(/<p class="sink-said[^"]*" role="status">([^<]*)<\/p>/)?.[1]).toBe(said);
		} finally {
			vi.doUnmock('$lib/player/outputRouter');
			vi.unstubAllGlobals();
			vi.resetModules();
		}
	});
});
