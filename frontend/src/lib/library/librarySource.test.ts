// A paired device as the library's source, against a stubbed bridge: the devices offered,
// loading and its failure, late answers of a former source, the tracks fetched only when a
// view needs them, the device's title search, the album detail, and the actions that
// register the device's tracks or start them on the device; favourite artists.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { answerPlaylistReads, useFakeBridge, settle } from '$lib/shared/testing/fakeBridge';

const bridge = useFakeBridge({
	setUp: (b) => {
		answerPlaylistReads(b);
		b.on('play_track', ({ path }) => ({ path, duration: 1 }));
		b.on('devices_overview', () => ({
			peers: [
				{ device_id: 'k1', name: 'Küche', reachable_role: true },
				{ device_id: 'o1', name: 'Alt', reachable_role: false }
			]
		}));
	}
});
afterEach(() => {
	vi.useRealTimers();
});

const peerTrack = (path: string, extra: Record<string, unknown> = {}) => ({ path: `peer://k1/${encodeURIComponent(path)}`, rating: 0, ...extra });

async function source() {
	const { LibrarySource, unreachableDetail } = await import('./librarySource.svelte');
	const ratings: Record<string, number> = {};
	const src = new LibrarySource((r) => Object.assign(ratings, r));
	return { src, ratings, unreachableDetail };
}

/** A command answered only when the test says so. */
function held(cmd: string) {
	const open: { args: Record<string, unknown>; ok: (v: unknown) => void; no: (e: unknown) => void }[] = [];
	bridge.on(cmd, (args) => new Promise((ok, no) => open.push({ args, ok, no })));
	return open;
}

describe('the source', () => {
	it('offers only the paired devices that can be reached, and none when the overview fails', async () => {
		const { src } = await source();
		await src.loadDevices();
		expect(src.devices).toEqual([{ device_id: 'k1', name: 'Küche' }]);
		bridge.on('devices_overview', () => {
			throw 'locked';
		});
		await src.loadDevices();
		expect(src.devices).toEqual([]);
	});

	// The picker was read once, when the panel opened: a device removed in the settings stayed
	// offered, and its library stayed shown with every play and search failing; a device that
	// paired meanwhile was not offered until the panel was opened anew.
	it('follows the paired devices as they are removed or paired, and leaves a removed device it shows', async () => {
		const { src } = await source();
		const { announcePairedDevicesChanged } = await import('$lib/shared/pairedDevices');
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_all_tracks', 'library_get_folders']) bridge.on(cmd, () => []);
		bridge.on('peer_library_artists', () => [{ name: 'Nordlicht', track_count: 3, album_count: 2 }]);
		bridge.on('peer_library_albums', () => []);
		await src.loadDevices();
		await src.setSource('k1');
		const left: string[] = [];
		const stop = src.followDevices(() => {
			left.push(src.source);
			void src.setSource('local');
		});
		await settle();

		// Paired from the other side: the back end tells it.
		const peers = [
			{ device_id: 'k1', name: 'Küche', reachable_role: true },
			{ device_id: 'b2', name: 'Bad', reachable_role: true }
		];
		bridge.on('devices_overview', () => ({ peers }));
		bridge.fire('peers:changed', 'paired');
		await vi.waitFor(() => expect(src.devices.map((d) => d.device_id)).toEqual(['k1', 'b2']));
		expect([src.source, left]).toEqual(['k1', []]);

		// A sync pass changes no device: the list is not read for it.
		const asked = bridge.callsOf('devices_overview').length;
		bridge.fire('peers:changed', 'status');
		bridge.fire('peers:changed', 'synced');
		await settle();
		expect(bridge.callsOf('devices_overview')).toHaveLength(asked);

		// A list that cannot be read now keeps what is shown.
		bridge.on('devices_overview', () => {
			throw 'locked';
		});
		await announcePairedDevicesChanged();
		await settle();
		expect([src.source, src.devices.length, left]).toEqual(['k1', 2, []]);

		// Removed here (in any window): the device shown leaves, the other stays offered.
		bridge.on('devices_overview', () => ({ peers: [peers[1]] }));
		await announcePairedDevicesChanged();
		await vi.waitFor(() => expect(src.paired).toBe(false));
		expect(left).toEqual(['k1']);
		expect(src.devices).toEqual([{ device_id: 'b2', name: 'Bad' }]);

		// Stopped, it follows no more.
		stop();
		bridge.on('devices_overview', () => ({ peers: [] }));
		await announcePairedDevicesChanged();
		await settle();
		expect(src.devices).toHaveLength(1);
	});

	it('loads artists and albums of the device together; a failure leaves the error until a retry succeeds', async () => {
		const { src } = await source();
		await src.loadDevices();
		let reachable = false;
		bridge.on('peer_library_artists', () => {
			if (!reachable) throw 'Küche ist nicht erreichbar';
			return [{ name: 'Nordlicht', track_count: 3, album_count: 2 }];
		});
		bridge.on('peer_library_albums', () => [{ name: 'Polarnacht', artist: 'Nordlicht', year: null, track_count: 2 }]);
		await src.setSource('k1');
		expect(src.device).toEqual({ device_id: 'k1', name: 'Küche' });
		expect(src.pairedState).toBe('error');
		expect(src.error).toBe('Küche ist nicht erreichbar');
		reachable = true;
		const retry = src.load();
		expect(src.pairedState).toBe('loading');
		await retry;
		expect(src.pairedState).toBeNull();
		expect(src.data.artists.map((a) => a.name)).toEqual(['Nordlicht']);
		expect(bridge.callsOf('peer_library_albums').at(-1)).toEqual({ deviceId: 'k1' });
	});

	it('drops the answers of a device once the source changed', async () => {
		const { src } = await source();
		const artists = held('peer_library_artists');
		bridge.on('peer_library_albums', () => []);
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_all_tracks', 'library_get_folders']) bridge.on(cmd, () => []);
		const first = src.setSource('k1');
		await vi.waitFor(() => expect(artists).toHaveLength(1));
		await src.setSource('local');
		artists[0].ok([{ name: 'Spät', track_count: 1, album_count: 1 }]);
		await first;
		expect(src.data.artists).toEqual([]);
		expect(src.loading).toBe(false);
		expect(src.paired).toBe(false);
	});

	it('calls this device\'s library empty only once it has been read again after a paired source', async () => {
		const { src } = await source();
		bridge.on('peer_library_artists', () => []);
		bridge.on('peer_library_albums', () => []);
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_folders']) bridge.on(cmd, () => []);
		bridge.on('library_get_all_tracks', () => [{ path: '/m/a.flac' }]);
		await src.load();
		expect([src.empty, src.data.tracks.length]).toEqual([false, 1]);
		await src.setSource('k1');
		const tracks = held('library_get_all_tracks');
		const back = src.setSource('local');
		await vi.waitFor(() => expect(tracks).toHaveLength(1));
		expect(src.empty).toBe(false);
		tracks[0].ok([]);
		await back;
		expect(src.empty).toBe(true);
	});

	it("never calls this device's library empty when its tracks could not be read, until a retry reads them", async () => {
		const { src } = await source();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_folders']) bridge.on(cmd, () => []);
		let tracks: unknown[] | null = null;
		bridge.on('library_get_all_tracks', () => {
			if (!tracks) throw 'database is locked';
			return tracks;
		});
		await src.load();
		expect([src.unreadable, src.error]).toEqual([true, 'database is locked']);

		// The retry keeps saying so while it runs, and a library truly empty is empty.
		tracks = [];
		const retry = src.load();
		expect(src.unreadable).toBe(true);
		await retry;
		expect([src.unreadable, src.empty, src.error]).toEqual([false, true, null]);

		// Once read, a failed reload keeps the tracks shown: they are no unreadable library.
		tracks = [{ path: '/m/a.flac' }];
		await src.load();
		tracks = null;
		await src.load();
		expect([src.unreadable, src.empty, src.data.tracks.length]).toEqual([false, false, 1]);
	});

	it.each([
		['folders', '', true],
		['genres', 'x', true],
		['files', '', true],
		['files', 'ab', false],
		['artists', '', false],
		['albums', '', false]
	] as const)('view %s with search "%s" fetches all tracks: %s', async (view, search, fetches) => {
		const { src } = await source();
		bridge.on('peer_library_artists', () => []);
		bridge.on('peer_library_albums', () => []);
		bridge.on('peer_library_tracks', () => [peerTrack('/m/a.flac')]);
		await src.setSource('k1');
		await src.ensureTracks(view, search);
		expect(bridge.callsOf('peer_library_tracks').length).toBe(fetches ? 1 : 0);
		expect(src.hasTracks).toBe(fetches);
	});

	it('fetches the tracks once, after the artists, and takes their stars', async () => {
		const { src, ratings } = await source();
		const artists = held('peer_library_artists');
		bridge.on('peer_library_albums', () => []);
		const tracks = held('peer_library_tracks');
		const switching = src.setSource('k1');
		await src.ensureTracks('folders', '');
		expect(tracks).toHaveLength(0);
		await vi.waitFor(() => expect(artists).toHaveLength(1));
		artists[0].ok([{ name: 'N', track_count: 1, album_count: 1 }]);
		await switching;
		const fetching = src.ensureTracks('folders', '');
		expect(src.pairedState).toBe('tracks');
		void src.ensureTracks('genres', '');
		await vi.waitFor(() => expect(tracks).toHaveLength(1));
		expect(tracks[0].args).toEqual({ deviceId: 'k1' });
		tracks[0].ok([peerTrack('/m/a.flac', { rating: 4 }), peerTrack('/m/b.flac')]);
		await fetching;
		expect(src.tracksLoaded).toBe(true);
		expect(ratings).toEqual({ 'peer://k1/%2Fm%2Fa.flac': 4, 'peer://k1/%2Fm%2Fb.flac': 0 });
		await src.ensureTracks('files', '');
		expect(tracks).toHaveLength(1);
	});

	it("counts a device's tracks by its artists until the tracks themselves are loaded", async () => {
		const { src } = await source();
		bridge.on('peer_library_artists', () => [
			{ name: 'A', track_count: 5, album_count: 1 },
			{ name: 'B', track_count: 7, album_count: 2 }
		]);
		bridge.on('peer_library_albums', () => []);
		bridge.on('peer_library_tracks', () => [peerTrack('/m/a.flac'), peerTrack('/m/b.flac')]);
		await src.setSource('k1');
		expect(src.trackCount).toBe(12);
		await src.ensureTracks('folders', '');
		expect(src.trackCount).toBe(2);
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_folders']) bridge.on(cmd, () => (cmd === 'library_get_artists' ? [{ name: 'C', track_count: 9, album_count: 1 }] : []));
		bridge.on('library_get_all_tracks', () => []);
		await src.setSource('local');
		expect(src.trackCount).toBe(0);
	});

	it('shows this device\'s first tracks at once, and offers whole groups only once the rest is in', async () => {
		const { src } = await source();
		const { FIRST_TRACKS } = await import('./library');
		const all = Array.from({ length: FIRST_TRACKS + 1 }, (_, i) => ({ path: `/m/${i}.flac` }));
		let rest: (() => void) | null = null;
		bridge.on('library_get_all_tracks', ({ offset, limit }) =>
			offset ? new Promise((done) => (rest = () => done(all.slice(offset as number)))) : all.slice(0, limit as number)
		);
		let artists: (() => void) | null = null;
		bridge.on('library_get_artists', () => new Promise((done) => (artists = () => done([{ name: 'A', track_count: FIRST_TRACKS + 1, album_count: 1 }]))));
		for (const cmd of ['library_get_albums', 'library_get_folders']) bridge.on(cmd, () => []);
		const loading = src.setSource('local');
		// the first tracks show before the artists: the count is theirs meanwhile
		await vi.waitFor(() => expect(src.loaded).toBe(true));
		expect([src.data.tracks.length, src.listsLoading, src.hasTracks, src.trackCount]).toEqual([FIRST_TRACKS, true, false, FIRST_TRACKS]);
		artists!();
		await vi.waitFor(() => expect(src.listsLoading).toBe(false));
		expect([src.data.tracks.length, src.data.artists.length, src.hasTracks, src.trackCount]).toEqual([FIRST_TRACKS, 1, false, FIRST_TRACKS + 1]);
		await vi.waitFor(() => expect(rest).not.toBeNull());
		rest!();
		await loading;
		expect([src.data.tracks.length, src.hasTracks, src.tracksLoading, src.listsLoading]).toEqual([FIRST_TRACKS + 1, true, false, false]);
	});

	it('keeps the whole library shown while a reload after a scan reads it again', async () => {
		const { src } = await source();
		const { FIRST_TRACKS } = await import('./library');
		let all = Array.from({ length: FIRST_TRACKS * 3 }, (_, i) => ({ path: `/m/${i}.flac` }));
		let rest: (() => void) | null = null;
		let holdRest = false;
		bridge.on('library_get_all_tracks', ({ offset, limit }) => {
			if (!offset) return all.slice(0, limit as number);
			if (!holdRest) return all.slice(offset as number);
			return new Promise((done) => (rest = () => done(all.slice(offset as number))));
		});
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_folders']) bridge.on(cmd, () => []);
		await src.setSource('local');
		expect(src.data.tracks.length).toBe(FIRST_TRACKS * 3);

		// the scan added a track; until the rest is in, the former whole stands, not the first page
		all = [...all, { path: '/m/new.flac' }];
		holdRest = true;
		const reloading = src.load();
		await vi.waitFor(() => expect(rest).not.toBeNull());
		await settle();
		expect([src.data.tracks.length, src.trackCount, src.hasTracks]).toEqual([FIRST_TRACKS * 3, FIRST_TRACKS * 3, true]);
		rest!();
		await reloading;
		expect(src.data.tracks.length).toBe(FIRST_TRACKS * 3 + 1);
	});

	it('shows the newest of two reloads when the older one answers last, on this device and on a paired one', async () => {
		const { src } = await source();
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_folders']) bridge.on(cmd, () => []);
		const tracks = held('library_get_all_tracks');
		// two scans end close together: the reload after the first reads the library as it was then
		const older = src.load();
		const newer = src.load();
		await vi.waitFor(() => expect(tracks).toHaveLength(2));
		tracks[1].ok([{ path: '/m/a.flac' }, { path: '/m/b.flac' }]);
		await newer;
		tracks[0].ok([{ path: '/m/a.flac' }]);
		await older;
		expect(src.data.tracks.map((t) => t.path)).toEqual(['/m/a.flac', '/m/b.flac']);

		bridge.on('peer_library_albums', () => []);
		const artists = held('peer_library_artists');
		const switching = src.setSource('k1');
		await vi.waitFor(() => expect(artists).toHaveLength(1));
		const retry = src.load();
		await vi.waitFor(() => expect(artists).toHaveLength(2));
		artists[1].ok([{ name: 'Neu', track_count: 1, album_count: 1 }]);
		await retry;
		expect([src.loading, src.data.artists.map((a) => a.name)]).toEqual([false, ['Neu']]);
		artists[0].no('Küche ist nicht erreichbar');
		await switching;
		expect([src.error, src.pairedState, src.data.artists.map((a) => a.name)]).toEqual([null, null, ['Neu']]);
	});

	it('names the device empty only when it has neither artists, albums nor tracks', async () => {
		const { src } = await source();
		bridge.on('peer_library_artists', () => []);
		bridge.on('peer_library_albums', () => []);
		bridge.on('peer_library_tracks', () => []);
		await src.setSource('k1');
		expect(src.pairedState).toBe('empty');
		await src.ensureTracks('folders', '');
		expect(src.pairedState).toBe('empty');
	});

	it('leaves out the error line when it already says the device is unreachable', async () => {
		const { unreachableDetail } = await source();
		expect(unreachableDetail('Küche ist nicht erreichbar')).toBeNull();
		expect(unreachableDetail('Zugang fehlt — bitte neu koppeln')).toBe('Zugang fehlt — bitte neu koppeln');
		expect(unreachableDetail(null)).toBeNull();
	});
});

describe("the device's title search", () => {
	async function pairedSource() {
		const s = await source();
		bridge.on('peer_library_artists', () => []);
		bridge.on('peer_library_albums', () => []);
		bridge.on('peer_library_tracks', ({ query }) => [peerTrack(`/m/${String(query)}.flac`, { rating: 2 })]);
		await s.src.setSource('k1');
		vi.useFakeTimers();
		return s;
	}

	it('asks the device from two characters on, once typing has paused', async () => {
		const { src, ratings } = await pairedSource();
		src.search('a');
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('peer_library_tracks')).toEqual([]);
		src.search('ab');
		await vi.advanceTimersByTimeAsync(200);
		src.search(' abc ');
		await vi.advanceTimersByTimeAsync(299);
		expect(bridge.callsOf('peer_library_tracks')).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(bridge.callsOf('peer_library_tracks')).toEqual([{ deviceId: 'k1', query: 'abc' }]);
		await vi.waitFor(() => expect(src.searchResult?.map((t) => t.path)).toEqual(['peer://k1/%2Fm%2Fabc.flac']));
		expect(ratings['peer://k1/%2Fm%2Fabc.flac']).toBe(2);
		src.search('a');
		expect(src.searchResult).toBeNull();
	});

	it('keeps of an answer to an earlier text only the tracks this text matches, until the device answers it', async () => {
		const { src } = await pairedSource();
		const answers = held('peer_library_tracks');
		src.search('ab');
		await vi.advanceTimersByTimeAsync(300);
		answers[0].ok([peerTrack('/m/Abba/Waterloo.flac', { title: 'Waterloo' }), peerTrack('/m/Abbey Road/Help.flac', { title: 'Help' })]);
		await settle();
		const hits = (text: string) => src.searchHits(text, '')?.map((t) => t.title);
		expect(hits('ab')).toEqual(['Waterloo', 'Help']);
		src.search('ab help');
		expect(hits('ab help')).toEqual(['Help']);
		await vi.advanceTimersByTimeAsync(300);
		// the device does not answer the new text: the former answer still shows only what matches
		answers[1].no('Küche ist nicht erreichbar');
		await settle();
		expect(hits('ab help')).toEqual(['Help']);
		// the device's own answer to the text stands as it is
		src.search('abbey');
		await vi.advanceTimersByTimeAsync(300);
		answers[2].ok([peerTrack('/m/Abbey Road/Something.flac', { title: 'Something', album: 'Abbey Road' }), peerTrack('/m/x.flac', { title: 'X' })]);
		await settle();
		expect(hits('abbey')).toEqual(['Something', 'X']);
	});

	it("searches the whole list once the device's tracks are in: its own search stops at 100 hits", async () => {
		const { src } = await source();
		bridge.on('peer_library_artists', () => []);
		bridge.on('peer_library_albums', () => []);
		const all = Array.from({ length: 150 }, (_, i) => peerTrack(`/m/Love ${i}.flac`, { title: `Love ${i}` }));
		bridge.on('peer_library_tracks', ({ query }) => (query === undefined ? all : all.slice(0, 100)));
		await src.setSource('k1');
		// not yet loaded: the device's answer is all there is to show
		vi.useFakeTimers();
		src.search('love');
		await vi.advanceTimersByTimeAsync(300);
		await vi.waitFor(() => expect(src.searchHits('love', '')).toHaveLength(100));
		vi.useRealTimers();
		await src.ensureTracks('files', '');
		expect(src.tracksLoaded).toBe(true);
		// loaded: the view matches every track itself, none of the 50 past the device's cap lost
		expect(src.searchHits('love', '')).toBeNull();
	});

	it('drops an answer that arrives after the text changed', async () => {
		const { src } = await pairedSource();
		const answers = held('peer_library_tracks');
		src.search('ab');
		await vi.advanceTimersByTimeAsync(300);
		expect(answers).toHaveLength(1);
		src.search('x');
		answers[0].ok([peerTrack('/m/ab.flac')]);
		await settle();
		expect(src.searchResult).toBeNull();
	});
});

describe('the detail', () => {
	it("asks for an album by its artist, and keeps of an album without artist only the tracks without one", async () => {
		const { src } = await source();
		bridge.on('peer_library_artists', () => []);
		bridge.on('peer_library_albums', () => []);
		// an album artist files a track under that artist's album, an empty artist under its own
		bridge.on('peer_library_tracks', () => [
			peerTrack('/1', { artist: null }),
			peerTrack('/2', { artist: 'Someone' }),
			peerTrack('/3', { artist: null, album_artist: 'Queen' }),
			peerTrack('/4', { artist: '', album_artist: null })
		]);
		await src.setSource('k1');
		const got = await src.detailTracks('albums', { name: 'Hits', artist: null, year: null, track_count: 1 });
		expect(bridge.callsOf('peer_library_tracks')).toEqual([{ deviceId: 'k1', album: 'Hits', albumArtist: null }]);
		expect(got?.map((t) => t.path)).toEqual(['peer://k1/%2F1']);
		await src.detailTracks('artists', { name: 'Someone', track_count: 1, album_count: 1 });
		expect(bridge.callsOf('peer_library_tracks')[1]).toEqual({ deviceId: 'k1', artist: 'Someone' });
	});

	it('gives an empty list for a failed fetch and nothing for an answer of a former source', async () => {
		const { src } = await source();
		bridge.on('peer_library_artists', () => []);
		bridge.on('peer_library_albums', () => []);
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_all_tracks', 'library_get_folders']) bridge.on(cmd, () => []);
		await src.setSource('k1');
		bridge.on('peer_library_tracks', () => {
			throw 'Küche ist nicht erreichbar';
		});
		expect(await src.detailTracks('artists', { name: 'N', track_count: 1, album_count: 1 })).toEqual([]);
		const answers = held('peer_library_tracks');
		const late = src.detailTracks('artists', { name: 'N', track_count: 1, album_count: 1 });
		await vi.waitFor(() => expect(answers).toHaveLength(1));
		await src.setSource('local');
		answers[0].ok([peerTrack('/x')]);
		expect(await late).toBeNull();
	});
});

describe("a paired device's tracks in the player", () => {
	async function actions() {
		const lib = await import('./library');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { queueStore } = await import('../queue/queueStore');
		const { toasts } = await import('../shared/toast');
		const { get } = await import('svelte/store');
		return { ...lib, playlistStore, queueStore, messages: () => get(toasts).map((t) => t.message) };
	}

	it('registers the tracks before any enters the playlist, and plays even when that fails', async () => {
		const { libraryActions, playlistStore } = await actions();
		const order: string[] = [];
		bridge.on('peer_tracks_register', (args) => {
			order.push(`register ${playlistStore.getState().tracks.length}`);
			expect(args).toEqual({
				tracks: [
					{ path: 'peer://k1/%2Fa', audio_hash: 'h1', fp_id: null },
					{ path: 'peer://k1/%2Fb', audio_hash: null, fp_id: 'f2' }
				]
			});
			throw 'stats locked';
		});
		bridge.on('play_track', ({ path }) => (order.push(`play ${String(path)}`), { path, duration: 1 }));
		await libraryActions.play([peerTrack('/a', { audio_hash: 'h1' }), peerTrack('/b', { fp_id: 'f2' })]);
		expect(order).toEqual(['register 0', 'play peer://k1/%2Fa']);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['peer://k1/%2Fa', 'peer://k1/%2Fb']);
		expect(console.error).toHaveBeenCalledWith('peer_tracks_register failed:', 'stats locked');
	});

	it('registers a played row and the tracks added to playlist and queue; local tracks are not registered', async () => {
		const { libraryActions, playlistStore, queueStore } = await actions();
		bridge.on('peer_tracks_register', () => null);
		await libraryActions.playOne(peerTrack('/row'));
		await libraryActions.addToQueue([peerTrack('/q')]);
		libraryActions.addToPlaylist([{ path: '/local.flac' }]);
		expect(bridge.callsOf('peer_tracks_register').map((a) => (a.tracks as { path: string }[]).map((t) => t.path))).toEqual([['peer://k1/%2Frow'], ['peer://k1/%2Fq']]);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['peer://k1/%2Frow', '/local.flac']);
		expect(bridge.callsOf('play_track').at(-1)).toMatchObject({ path: 'peer://k1/%2Frow' });
		expect(queueStore.peek()?.path).toBe('peer://k1/%2Fq');
	});

	it("starts the tracks on the device by its own paths, in order, and names the device in a failure", async () => {
		const { libraryActions, playlistStore, messages } = await actions();
		bridge.on('peer_remote_command', () => null);
		await libraryActions.playOnDevice([peerTrack('/m/Zwei Töne.flac'), peerTrack('/m/a.flac')], { device_id: 'k1', name: 'Küche' });
		expect(bridge.callsOf('peer_remote_command')).toEqual([
			{ deviceId: 'k1', command: { cmd: 'play_paths', paths: ['/m/Zwei Töne.flac', '/m/a.flac'], mode: 'replace' } }
		]);
		expect(playlistStore.getState().tracks).toEqual([]);
		expect(bridge.callsOf('play_track')).toEqual([]);
		bridge.on('peer_remote_command', () => {
			throw 'Küche ist nicht erreichbar';
		});
		await libraryActions.playOnDevice([peerTrack('/m/a.flac')], { device_id: 'k1', name: 'Küche' });
		expect(messages()).toEqual(['Läuft auf Küche', 'Küche: Küche ist nicht erreichbar']);
	});
});

describe('favourite artists', () => {
	it('keeps the set in local storage; unreadable or foreign values read as none', async () => {
		const { loadFavArtists, toggleFavArtist, FAV_ARTISTS_KEY } = await import('./library');
		expect(loadFavArtists()).toEqual(new Set());
		let favs = toggleFavArtist(loadFavArtists(), 'Nordlicht');
		favs = toggleFavArtist(favs, 'Wüstenwind');
		favs = toggleFavArtist(favs, 'Nordlicht');
		expect(JSON.parse(bridge.storage.get(FAV_ARTISTS_KEY)!)).toEqual(['Wüstenwind']);
		expect(loadFavArtists()).toEqual(new Set(['Wüstenwind']));
		bridge.storage.set(FAV_ARTISTS_KEY, '{');
		expect(loadFavArtists()).toEqual(new Set());
		bridge.storage.set(FAV_ARTISTS_KEY, '["A", 3, null]');
		expect(loadFavArtists()).toEqual(new Set(['A']));
	});
});
