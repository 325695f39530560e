// The library's rules against a stubbed bridge: stored preferences, display paths, the
// search across folders and tags, group lists and subtitles, and the actions' toasts.
import { describe, expect, it, vi } from 'vitest';
import { answerPlaylistReads, useFakeBridge } from '$lib/shared/testing/fakeBridge';

const dialogAnswer = vi.hoisted(() => ({ next: null as string | null }));
vi.mock('../shared/window', () => ({ dialog: { open: async () => dialogAnswer.next, save: async () => null }, opener: { openUrl: async () => {} } }));

const bridge = useFakeBridge({
	setUp: (b) => {
		answerPlaylistReads(b);
		b.on('play_track', ({ path }) => ({ path, duration: 1 }));
	}
});

async function load() {
	const lib = await import('./library');
	const helpers = await import('../shared/listHelpers');
	const { playlistStore } = await import('../playlist/playlistStore');
	const { queueStore } = await import('../queue/queueStore');
	const { toasts } = await import('../shared/toast');
	const { get } = await import('svelte/store');
	return { ...lib, ...helpers, playlistStore, queueStore, messages: () => get(toasts).map((t) => t.message) };
}

describe('preferences', () => {
	it.each([
		['unknown ids fall back', '{"view":"radio","sort":"bpm","desc":"yes","scope":"everything"}', { view: 'folders', sort: 'name', desc: false, fileNames: false, scope: 'here' }],
		['valid ones stand', '{"view":"albums","sort":"added","desc":true,"fileNames":true,"scope":"all"}', { view: 'albums', sort: 'added', desc: true, fileNames: true, scope: 'all' }],
		['unreadable JSON', '{', { view: 'folders', sort: 'name', desc: false, fileNames: false, scope: 'here' }]
	])('%s', async (_n, text, want) => {
		const { parsePrefs } = await load();
		expect(parsePrefs(text)).toEqual(want);
	});
});

describe('preferences of two windows', () => {
	const stored = () => JSON.parse(bridge.storage.get('v8_library_prefs') ?? 'null');

	it("stores a window's change without taking back the other window's", async () => {
		const { loadPrefs, savePrefs } = await load();
		const a = loadPrefs();
		const b = loadPrefs();
		// the library in one window turned to the albums, then the other's sorted by date
		savePrefs({ ...a, view: 'albums' }, a);
		savePrefs({ ...b, sort: 'added', desc: true }, b);
		expect(stored()).toEqual({ view: 'albums', sort: 'added', desc: true, fileNames: false, scope: 'here' });
		expect(loadPrefs()).toEqual({ view: 'albums', sort: 'added', desc: true, fileNames: false, scope: 'here' });
	});

	it('stores a choice turned back to what the window opened with', async () => {
		const { loadPrefs, savePrefs } = await load();
		const a = loadPrefs();
		const b = { ...loadPrefs(), fileNames: true };
		savePrefs(b, loadPrefs());
		savePrefs({ ...b, fileNames: false }, b);
		savePrefs({ ...a, scope: 'all' }, a);
		expect(stored()).toEqual({ view: 'folders', sort: 'name', desc: false, fileNames: false, scope: 'all' });
	});
});

describe('browsing', () => {
	it('keeps the format filter only while its chip is offered', async () => {
		const { formatCounts, offeredFormat } = await load();
		const files = (...names: string[]) => formatCounts(names.map((n) => ({ path: `/m/${n}` })));
		const mixed = files('a.mp3', 'b.MP3', 'c.flac', 'README');
		expect(mixed).toEqual([['mp3', 2], ['flac', 1]]);
		expect(offeredFormat('flac', mixed)).toBe('flac');
		// the rescan took the last FLAC file: with one format left no chip could clear it
		expect(offeredFormat('flac', files('a.mp3', 'b.mp3'))).toBe('');
		expect(offeredFormat('mp3', files('a.mp3', 'b.mp3'))).toBe('');
		expect(offeredFormat('flac', files('a.mp3', 'b.ogg'))).toBe('');
		expect(offeredFormat('', mixed)).toBe('');
	});

	it('drops the device segment of a paired path and decodes it', async () => {
		const { displayPath } = await load();
		expect(displayPath('peer://dev-1/home/u/M%C3%BCsik/a.flac')).toBe('home/u/Müsik/a.flac');
		expect(displayPath('/m/a.flac')).toBe('/m/a.flac');
	});

	it('finds "beatles help" through the folder name and the title together', async () => {
		const { matchesSearch, searchTerms } = await load();
		const t = { path: '/music/Beatles/01 track.mp3', title: 'Help!', artist: 'The B.', album: 'x' };
		expect(matchesSearch(t, searchTerms('beatles help'), undefined, '/music')).toBe(true);
		expect(matchesSearch(t, searchTerms('beatles yesterday'), undefined, '/music')).toBe(false);
	});

	// A paired device's address carries its whole path as one encoded segment
	// ("peer://dev/%2Fm%2FZeta%2Fa.mp3"): sorted by that, the file-name order was the folders' order.
	it("sorts a paired device's tracks by their file names and untitled ones by them", async () => {
		const { sortedTracks } = await load();
		const peer = (path: string, title: string | null = null) => ({ path: `peer://dev-1/${encodeURIComponent(path)}`, title });
		const tracks = [peer('/m/Alpha/c.mp3'), peer('/m/Beta/a.flac', 'Zz'), peer('/m/Zeta/b.mp3')];
		const names = (list: { path: string }[]) => list.map((t) => t.path.slice(t.path.lastIndexOf('%2F') + 3));
		expect(names(sortedTracks(tracks, '', 'name', false))).toEqual(['a.flac', 'b.mp3', 'c.mp3']);
		expect(names(sortedTracks(tracks, '', 'title', false))).toEqual(['b.mp3', 'c.mp3', 'a.flac']);
		expect(names(sortedTracks(tracks, 'mp3', 'name', true))).toEqual(['c.mp3', 'b.mp3']);
	});

	it('keeps tracks without artist apart in an album without artist', async () => {
		const { byAlbum } = await load();
		const tracks = [
			{ path: '/1', album: 'Hits', artist: null },
			{ path: '/2', album: 'Hits', artist: 'Someone' }
		];
		expect(byAlbum(tracks, { name: 'Hits', artist: null, year: null, track_count: 1 }).map((t) => t.path)).toEqual(['/1']);
	});

	// The artist and album lists come from the store, which files a compilation under its
	// album artist and trims the names: an entry's checkbox (and the phone's whole-list
	// actions) must take the tracks the entry counts.
	it('takes for an entry of the artist or album list the tracks the list counts under it', async () => {
		const { byAlbum, byArtist } = await load();
		const tracks = [
			{ path: '/va/1', album: 'Sommerhits', artist: 'Ana', album_artist: 'Various Artists' },
			{ path: '/va/2', album: 'Sommerhits', artist: 'Ben', album_artist: ' Various Artists ' },
			{ path: '/a/1', album: 'Solo', artist: ' Ana', album_artist: '  ' },
			{ path: '/a/2', album: 'Solo', artist: 'Ana', album_artist: null },
			{ path: '/x/1', album: 'Hits', artist: null, album_artist: 'Queen' },
			{ path: '/x/2', album: 'Hits', artist: '  ', album_artist: null },
			{ path: '/x/3', album: 'Hits', artist: null, album_artist: null }
		];
		const paths = (list: { path: string }[]) => list.map((t) => t.path).sort();
		expect(paths(byArtist(tracks, 'Various Artists'))).toEqual(['/va/1', '/va/2']);
		expect(paths(byArtist(tracks, 'Ana'))).toEqual(['/a/1', '/a/2', '/va/1']);
		expect(paths(byArtist(tracks, 'Queen'))).toEqual(['/x/1']);
		expect(paths(byArtist(tracks, ''))).toEqual(['/x/1', '/x/2', '/x/3']);
		expect(paths(byAlbum(tracks, { name: 'Sommerhits', artist: 'Various Artists', year: null, track_count: 2 }))).toEqual(['/va/1', '/va/2']);
		expect(byAlbum(tracks, { name: 'Sommerhits', artist: 'Ana', year: null, track_count: 0 })).toEqual([]);
		// " Ana" is Ana, as in the artist list: one album, not two of the same name
		expect(paths(byAlbum(tracks, { name: 'Solo', artist: 'Ana', year: null, track_count: 2 }))).toEqual(['/a/1', '/a/2']);
		expect(paths(byAlbum(tracks, { name: 'Hits', artist: '', year: null, track_count: 1 }))).toEqual(['/x/2']);
		expect(paths(byAlbum(tracks, { name: 'Hits', artist: 'Queen', year: null, track_count: 1 }))).toEqual(['/x/1']);
		expect(paths(byAlbum(tracks, { name: 'Hits', artist: null, year: null, track_count: 1 }))).toEqual(['/x/3']);
	});

	// The store lists an artist whose files spell the name partly decomposed (as a Mac writes
	// "é") as one entry, composed: the entry must open the tracks of both spellings.
	it('opens an artist entry with the tracks of its name in both Unicode forms', async () => {
		const { byArtist } = await load();
		const tracks = [
			{ path: '/1', album: 'A', artist: 'Beyonc\u00e9' },
			{ path: '/2', album: 'A', artist: ' Beyonce\u0301' },
			{ path: '/3', album: 'B', artist: 'Someone', album_artist: 'Mo\u0308tley' },
			{ path: '/4', album: 'B', artist: 'M\u00f6tley', album_artist: 'Mo\u0308tley' }
		];
		const paths = (list: { path: string }[]) => list.map((t) => t.path).sort();
		for (const name of ['Beyonc\u00e9', 'Beyonce\u0301']) expect(paths(byArtist(tracks, name))).toEqual(['/1', '/2']);
		// an album artist that is the track artist in the other form files the track once
		expect(paths(byArtist(tracks, 'M\u00f6tley'))).toEqual(['/3', '/4']);
	});

	it('opens an album entry with the tracks of its name and artist in both Unicode forms', async () => {
		const { byAlbum } = await load();
		const tracks = [
			{ path: '/1', album: 'Caf\u00e9', artist: 'Bj\u00f6rk' },
			{ path: '/2', album: 'Cafe\u0301', artist: 'Bjo\u0308rk ' },
			{ path: '/3', album: 'Cafe\u0301', artist: 'Nova', album_artist: 'Bj\u00f6rk' },
			{ path: '/4', album: 'Caf\u00e9', artist: 'Nova' }
		];
		const paths = (list: { path: string }[]) => list.map((t) => t.path).sort();
		for (const name of ['Caf\u00e9', 'Cafe\u0301'])
			expect(paths(byAlbum(tracks, { name, artist: 'Bj\u00f6rk', year: null, track_count: 3 }))).toEqual(['/1', '/2', '/3']);
	});

	it('files each group once and hands it out in album order, of the genre ignoring case', async () => {
		const { libraryGroups } = await load();
		const tracks = [
			{ path: '/b/2', album: 'B', track_number: 2, artist: 'Ana', genre: ' Rock ' },
			{ path: '/a/1', album: 'A', track_number: 1, artist: 'Ben', album_artist: 'Ana', genre: 'rock' },
			{ path: '/b/1', album: 'B', track_number: 1, artist: 'Ana', genre: 'Jazz' }
		];
		const groups = libraryGroups(tracks);
		const paths = (list: { path: string }[]) => list.map((t) => t.path);
		expect(paths(groups.artist('Ana'))).toEqual(['/a/1', '/b/1', '/b/2']);
		expect(paths(groups.artist('Ana'))).toEqual(['/a/1', '/b/1', '/b/2']);
		expect(paths(groups.artist('Ben'))).toEqual(['/a/1']);
		expect(paths(groups.genre('ROCK'))).toEqual(['/a/1', '/b/2']);
		expect(groups.artist('Nobody')).toEqual([]);
		expect(groups.album({ name: 'A', artist: 'Ben', year: null, track_count: 0 })).toEqual([]);
	});

	// A file whose album item is there but empty ("ALBUM=") is listed by the store as an album
	// without a name, apart from the files with no album item at all, which it does not list.
	it('opens the album entry without a name with the tracks tagged so', async () => {
		const { libraryGroups } = await load();
		const tracks = [
			{ path: '/e/2', album: '', artist: 'Ana', track_number: 2 },
			{ path: '/e/1', album: '', artist: 'Ana', track_number: 1 },
			{ path: '/n/1', artist: 'Ana' },
			{ path: '/e/3', album: '', artist: 'Ben' }
		];
		const paths = (list: { path: string }[]) => list.map((t) => t.path);
		expect(paths(libraryGroups(tracks).album({ name: '', artist: 'Ana', year: null, track_count: 2 }))).toEqual(['/e/1', '/e/2']);
	});

	it.each([
		// many albums of one name: the one of the same artist is followed, also when another moved in above it
		['albums', [{ name: 'Greatest Hits', artist: 'B' }], [{ name: 'Greatest Hits', artist: 'A' }, { name: 'Greatest Hits', artist: 'B' }, { name: 'Greatest Hits', artist: null }], 1],
		['albums', [{ name: 'Greatest Hits', artist: null }], [{ name: 'Greatest Hits', artist: 'A' }, { name: 'Greatest Hits', artist: null }], 1],
		['artists', [{ name: 'Zappa' }], [{ name: 'Abba' }, { name: 'ZAPPA' }, { name: 'Zappa' }], 2],
		['genres', [{ name: 'Rock' }], [{ name: 'Jazz' }, { name: 'rock ' }], 1],
		['artists', [{ name: 'Gone' }], [{ name: 'Abba' }], -1]
	])('finds the picked %s entry again in its list read anew', async (view, [was], list, at) => {
		const { entryAfterReload } = await load();
		expect(entryAfterReload(view as 'albums' | 'artists' | 'genres', list, was)).toBe(at);
	});

	it('counts genres, most frequent first, and writes the subtitles by number', async () => {
		const { genresOf, artistSubtitle } = await load();
		const tracks = [{ path: '/1', genre: ' Rock ' }, { path: '/2', genre: 'Jazz' }, { path: '/3', genre: 'Rock' }, { path: '/4', genre: '' }];
		expect(genresOf(tracks)).toEqual([
			{ name: 'Rock', count: 2 },
			{ name: 'Jazz', count: 1 }
		]);
		expect(artistSubtitle({ name: 'A', album_count: 1, track_count: 3 }, [{ path: '/1', duration: 125 }])).toBe('1 Album · 3 Titel · 2 Min.');
		expect(artistSubtitle({ name: 'A', album_count: 2, track_count: 1 }, [])).toBe('2 Alben · 1 Titel · 0 Sek.');
	});

	// Tags of one genre are written in many hands ("Rock", "rock", a decomposed "É"): listed
	// apart, each entry opened the tracks of all of them, under a count of its own.
	it('lists a genre written in other cases or spellings once, under its most frequent form, counting what its detail shows', async () => {
		const { genresOf, byGenre } = await load();
		const tracks = [
			{ path: '/1', genre: 'rock' },
			{ path: '/2', genre: 'Rock' },
			{ path: '/3', genre: ' Rock' },
			{ path: '/4', genre: 'ROCK' },
			{ path: '/5', genre: '\u00c9lectro' },
			{ path: '/6', genre: 'E\u0301lectro' },
			{ path: '/7', genre: 'Jazz' }
		];
		const list = genresOf(tracks);
		expect(list).toEqual([
			{ name: 'Rock', count: 4 },
			{ name: '\u00c9lectro', count: 2 },
			{ name: 'Jazz', count: 1 }
		]);
		for (const g of list) expect(byGenre(tracks, g.name)).toHaveLength(g.count);
	});

	it.each([
		['artists', true, 'Keine Künstler.'],
		['albums', true, 'Keine Alben.'],
		['genres', false, 'Keine Genres erkannt. Genres kommen aus dem Genre-Tag der Audio-Datei.'],
		['genres', true, 'Keine Einträge für diese Ansicht/Suche.']
	])('words an empty %s list (genres in the library: %s) as %s', async (view, anyGenre, text) => {
		const { emptyEntriesText } = await load();
		expect(emptyEntriesText(view as 'artists' | 'albums' | 'genres', anyGenre)).toBe(text);
	});

	// A view hands in its own translate function, which follows the language chosen while it
	// is open: the counts and the detail's subtitle stayed German after a switch to English.
	it('writes the subtitles and counts in the language of the translate function given', async () => {
		const { artistName, artistSubtitle, albumSubtitle, genreSubtitle, formatTrackCount } = await load();
		const { _, lang } = await import('../shared/i18n');
		const { get } = await import('svelte/store');
		lang.set('en');
		const en = get(_);
		lang.set('de');
		const tracks = [{ path: '/1', duration: 125 }];
		expect(artistSubtitle({ name: 'A', album_count: 2, track_count: 1 }, tracks, en)).toBe('2 albums · 1 track · 2 min');
		expect(albumSubtitle({ name: 'B', artist: null, year: 1999, track_count: 3 }, tracks, en)).toBe('— · 1999 · 3 tracks · 2 min');
		expect(genreSubtitle(tracks, en)).toBe('1 track · 2 min');
		expect(formatTrackCount(3, en)).toBe('3 tracks');
		expect(artistName('', en)).toBe('Unknown artist');
		expect(formatTrackCount(3)).toBe('3 Titel');
		// a prolific artist's figures are grouped in the language of the function given
		expect(artistSubtitle({ name: 'A', album_count: 1234, track_count: 12345 }, tracks, en)).toBe('1,234 albums · 12,345 tracks · 2 min');
		expect(artistSubtitle({ name: 'A', album_count: 1234, track_count: 12345 }, tracks)).toBe('1.234 Alben · 12.345 Titel · 2 Min.');
	});

	// The store orders by bytes beyond ASCII: "Ärzte" and "Édith Piaf" came after "Zappa", and
	// the albums of "dEUS" after every artist written with a capital.
	it('lists artists and albums in the order of their names as read, case and accents aside', async () => {
		const { orderArtists, orderAlbums } = await load();
		const artist = (name: string) => ({ name, track_count: 1, album_count: 1 });
		const asStored = ['ABBA', 'abba', 'Beatles', 'Zappa', 'Ärzte', 'Édith Piaf', ''].map(artist);
		expect(orderArtists(asStored).map((a) => a.name)).toEqual(['ABBA', 'abba', 'Ärzte', 'Beatles', 'Édith Piaf', 'Zappa', '']);
		const album = (name: string, artist: string | null, year: number | null = null) => ({ name, artist, year, track_count: 1 });
		const albums = [album('Solo', null), album('Zoo', 'Zappa', 1970), album('Apollo', 'Zappa', 1968), album('Pocket', 'dEUS'), album('Rien', 'Édith Piaf', 1960), album('Live', 'Édith Piaf')];
		expect(orderAlbums(albums).map((a) => `${a.artist}/${a.name}`)).toEqual(['null/Solo', 'dEUS/Pocket', 'Édith Piaf/Live', 'Édith Piaf/Rien', 'Zappa/Apollo', 'Zappa/Zoo']);
	});

	it('reads the rating as element 1 of each counter row', async () => {
		const { fetchRatings } = await load();
		bridge.on('get_track_stats_batch', () => ({ '/a': [3, 4, 100], '/b': [1] }));
		expect(await fetchRatings(['/a', '/b', '/c'])).toEqual({ '/a': 4, '/b': 0, '/c': 0 });
	});

	it('fetches the stars of renamed and relinked files again, once for a whole folder', async () => {
		const { followRenamedRatings } = await import('./library');
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const playlist = createPlaylistStore();
		playlist.setPersistence(false);
		// the moved file's row was fetched before the relink: unrated
		let ratings: Record<string, number> = { '/new/a.mp3': 0, '/new/b.mp3': 0, '/old/a.mp3': 4, '/kept.mp3': 3 };
		const sets: Record<string, number>[] = [];
		const stop = followRenamedRatings(
			() => ratings,
			(r) => sets.push((ratings = r)),
			playlist
		);
		playlist.renamePaths([
			{ from: '/old/a.mp3', to: '/new/a.mp3' },
			{ from: '/old/b.mp3', to: '/new/b.mp3' },
			{ from: '/old/unseen.mp3', to: '/new/unseen.mp3' }
		]);
		await Promise.resolve();
		expect(sets).toHaveLength(1);
		expect(ratings).toEqual({ '/kept.mp3': 3 });
		playlist.renamePath('/old/none.mp3', '/new/none.mp3'); // no row shows either
		await Promise.resolve();
		expect(sets).toHaveLength(1);
		stop();
	});

	it('reads the library again once after a burst of renames and retags of its files, and not for others', async () => {
		vi.useFakeTimers();
		try {
			const { followLibraryFiles, FILES_RELOAD_DELAY_MS } = await import('./library');
			const { createPlaylistStore } = await import('../playlist/playlistStore');
			const playlist = createPlaylistStore();
			playlist.setPersistence(false);
			const library = new Map([['/m/a.mp3', { path: '/m/a.mp3', title: 'a' }], ['/m/b.mp3', { path: '/m/b.mp3', title: 'B' }]]);
			const reload = vi.fn();
			const stop = followLibraryFiles((p) => library.get(p), reload, playlist);
			playlist.renamePaths([
				{ from: '/m/a.mp3', to: '/m/A - Song.mp3' },
				{ from: '/m/b.mp3', to: '/m/B - Song.mp3' }
			]);
			await vi.advanceTimersByTimeAsync(FILES_RELOAD_DELAY_MS - 50);
			playlist.updateTrackMetadata('/m/a.mp3', { title: 'Song' });
			await vi.advanceTimersByTimeAsync(FILES_RELOAD_DELAY_MS - 1);
			expect(reload).not.toHaveBeenCalled();
			await vi.advanceTimersByTimeAsync(1);
			expect(reload).toHaveBeenCalledOnce();
			// the reload hears where the burst's files went
			expect([...reload.mock.calls[0][0]]).toEqual([
				['/m/a.mp3', '/m/A - Song.mp3'],
				['/m/b.mp3', '/m/B - Song.mp3']
			]);
			// files the library does not hold, tags its row shows already, and user tags leave it as it is
			playlist.renamePath('/elsewhere/x.mp3', '/elsewhere/y.mp3');
			playlist.updateTrackMetadata('/elsewhere/y.mp3', { title: 'Y' });
			playlist.updateTrackMetadata('/m/b.mp3', { title: 'B', bitrate: 320 });
			playlist.updateTrackUserTags('/m/a.mp3', ['calm']);
			await vi.advanceTimersByTimeAsync(FILES_RELOAD_DELAY_MS * 2);
			expect(reload).toHaveBeenCalledOnce();
			playlist.updateTrackMetadata('/m/b.mp3', { title: 'B', artist: 'Nordlicht' });
			stop();
			await vi.advanceTimersByTimeAsync(FILES_RELOAD_DELAY_MS * 2);
			expect(reload).toHaveBeenCalledOnce();
		} finally {
			vi.useRealTimers();
		}
	});

	it('reads the stars shown again once after a burst of statistics changes, keeping a star changed meanwhile', async () => {
		vi.useFakeTimers();
		try {
			const { followStatsChanges, RATINGS_RELOAD_DELAY_MS } = await import('./library');
			const { bumpStatsEpoch } = await import('../shared/ipc');
			let ratings: Record<string, number> = { '/m/copy.mp3': 4, '/m/best.mp3': 5, '/m/rated.mp3': 1, '/m/unrated.mp3': 0, 'peer://d/%2Fx.mp3': 3 };
			const asked: string[][] = [];
			let answer: (v: unknown) => void = () => {};
			bridge.on('get_track_stats_batch', ({ paths }) => {
				asked.push(paths as string[]);
				return new Promise((r) => (answer = r));
			});
			const stop = followStatsChanges(
				() => ratings,
				(r) => (ratings = r)
			);
			// the copy deleted from the statistics in the duplicate finder, then a sync
			bumpStatsEpoch({ otherWindows: false });
			await vi.advanceTimersByTimeAsync(RATINGS_RELOAD_DELAY_MS - 1);
			bumpStatsEpoch({ otherWindows: false });
			await vi.advanceTimersByTimeAsync(RATINGS_RELOAD_DELAY_MS);
			expect(asked).toEqual([['/m/copy.mp3', '/m/best.mp3', '/m/rated.mp3']]);
			ratings = { ...ratings, '/m/rated.mp3': 2 }; // rated in the player meanwhile
			answer({ '/m/best.mp3': [9, 5], '/m/rated.mp3': [1, 1] });
			await vi.advanceTimersByTimeAsync(0);
			expect(ratings).toEqual({ '/m/copy.mp3': 0, '/m/best.mp3': 5, '/m/rated.mp3': 2, '/m/unrated.mp3': 0, 'peer://d/%2Fx.mp3': 3 });
			stop();
			bumpStatsEpoch({ otherWindows: false });
			await vi.advanceTimersByTimeAsync(RATINGS_RELOAD_DELAY_MS * 2);
			expect(asked).toHaveLength(1);
		} finally {
			vi.useRealTimers();
		}
	});

	it('reads the unrated rows too after a rating with stars, so the copies the store rated with it show them', async () => {
		vi.useFakeTimers();
		try {
			const { followRatingChanges, followStatsChanges, RATINGS_RELOAD_DELAY_MS } = await import('./library');
			const { broadcastRating, bumpStatsEpoch } = await import('../shared/ipc');
			// Two files of one recording, the copy unrated in the library and in no playlist.
			let ratings: Record<string, number> = { '/m/song.mp3': 0, '/m/song.flac': 0, '/m/other.mp3': 2, 'peer://d/%2Fx.mp3': 0 };
			const asked: string[][] = [];
			let answer: (v: unknown) => void = () => {};
			bridge.on('get_track_stats_batch', ({ paths }) => {
				asked.push(paths as string[]);
				return new Promise((r) => (answer = r));
			});
			const stops = [followRatingChanges(() => ratings, (r) => (ratings = r)), followStatsChanges(() => ratings, (r) => (ratings = r))];
			// Rated in the player, with the statistics change it brings: one read.
			broadcastRating('/m/song.mp3', 4, { otherWindows: false });
			bumpStatsEpoch({ otherWindows: false });
			await vi.advanceTimersByTimeAsync(RATINGS_RELOAD_DELAY_MS);
			expect(asked).toEqual([['/m/song.mp3', '/m/song.flac', '/m/other.mp3']]);
			ratings = { ...ratings, '/m/other.mp3': 1 }; // rated again meanwhile
			answer({ '/m/song.mp3': [1, 4], '/m/song.flac': [0, 4], '/m/other.mp3': [3, 2] });
			await vi.advanceTimersByTimeAsync(0);
			expect(ratings).toEqual({ '/m/song.mp3': 4, '/m/song.flac': 4, '/m/other.mp3': 1, 'peer://d/%2Fx.mp3': 0 });

			// Stars taken away give none to an unrated row: only the rows with stars are read.
			broadcastRating('/m/song.mp3', 0, { otherWindows: false });
			await vi.advanceTimersByTimeAsync(RATINGS_RELOAD_DELAY_MS);
			expect(asked[1]).toEqual(['/m/song.flac', '/m/other.mp3']);
			answer({ '/m/song.flac': [0, 0], '/m/other.mp3': [3, 1] });
			await vi.advanceTimersByTimeAsync(0);
			expect(ratings).toEqual({ '/m/song.mp3': 0, '/m/song.flac': 0, '/m/other.mp3': 1, 'peer://d/%2Fx.mp3': 0 });

			stops.forEach((stop) => stop());
			broadcastRating('/m/other.mp3', 5, { otherWindows: false });
			await vi.advanceTimersByTimeAsync(RATINGS_RELOAD_DELAY_MS * 2);
			expect(asked).toHaveLength(2);
		} finally {
			vi.useRealTimers();
		}
	});

	it('shows a rating set in another view on the rows that already have stars', async () => {
		const { followRatingChanges } = await import('./library');
		const { broadcastRating } = await import('../shared/ipc');
		broadcastRating('/old', 1, { otherWindows: false }); // before the panel: not replayed
		let ratings: Record<string, number> = { '/a': 4, '/b': 2, '/old': 5 };
		const sets: Record<string, number>[] = [];
		const stop = followRatingChanges(
			() => ratings,
			(r) => sets.push((ratings = r))
		);
		expect(sets).toEqual([]);
		broadcastRating('/a', 0, { otherWindows: false }); // cleared in the player
		expect(ratings).toEqual({ '/a': 0, '/b': 2, '/old': 5 });
		broadcastRating('/b', 2, { otherWindows: false }); // already shown: the map stays
		broadcastRating('/c', 3, { otherWindows: false }); // no row yet: its fetch will bring it
		expect(sets).toHaveLength(1);
		stop();
		broadcastRating('/b', 5, { otherWindows: false });
		expect(ratings['/b']).toBe(2);
	});
});

describe('stars fetched as rows first show', () => {
	it('keeps a rating set elsewhere while the row\'s stars were being fetched', async () => {
		const { rowRatingFetches } = await import('./library');
		const { broadcastRating } = await import('../shared/ipc');
		const asked: string[][] = [];
		const answers: ((v: unknown) => void)[] = [];
		bridge.on('get_track_stats_batch', ({ paths }) => {
			asked.push(paths as string[]);
			return new Promise((r) => answers.push(r));
		});
		let ratings: Record<string, number> = { '/m/shown.mp3': 2 };
		const fetches = rowRatingFetches(
			() => ratings,
			(r) => (ratings = r)
		);
		fetches.need(['/m/a.mp3', '/m/b.mp3', '/m/shown.mp3', 'peer://d/%2Fx.mp3']);
		fetches.need(['/m/a.mp3']); // drawn again while the fetch is out: asked once
		expect(asked).toEqual([['/m/a.mp3', '/m/b.mp3']]);
		// rated in the player and on the phone after the store was read
		broadcastRating('/m/a.mp3', 5, { otherWindows: false });
		broadcastRating('/m/b.mp3', 0, { otherWindows: false });
		answers[0]({ '/m/a.mp3': [3, 1], '/m/b.mp3': [7, 4] });
		await vi.waitFor(() => expect(ratings).toEqual({ '/m/shown.mp3': 2, '/m/a.mp3': 5, '/m/b.mp3': 0 }));

		// once answered, a rating of an earlier fetch's row is no longer carried into a later fetch
		fetches.need(['/m/c.mp3']);
		answers[1]({ '/m/c.mp3': [1, 3] });
		await vi.waitFor(() => expect(ratings['/m/c.mp3']).toBe(3));
		expect(ratings['/m/a.mp3']).toBe(5);
		fetches.stop();
	});
});

describe('loading', () => {
	it('asks for all four lists before any answer, and keeps a failed list as it was', async () => {
		const { loadLocal } = await load();
		const open: (() => void)[] = [];
		const later = <T>(value: T, fail = false) => () => new Promise<T>((ok, no) => open.push(() => (fail ? no('gone') : ok(value))));
		bridge.on('library_get_artists', later([{ name: 'A', track_count: 1, album_count: 1 }]));
		bridge.on('library_get_albums', later(null, true));
		bridge.on('library_get_all_tracks', later(null));
		bridge.on('library_get_folders', later(['/m', 7, null]));
		const prev = { artists: [], albums: [{ name: 'Old', artist: null, year: null, track_count: 2 }], tracks: [{ path: '/old' }], folders: ['/x'] };
		const loading = loadLocal(prev);
		await vi.waitFor(() => expect(open).toHaveLength(4));
		expect(bridge.calls.map((c) => c.cmd)).toEqual(['library_get_all_tracks', 'library_get_folders', 'library_get_artists', 'library_get_albums']);
		open.forEach((answer) => answer());
		expect(await loading).toEqual({ artists: [{ name: 'A', track_count: 1, album_count: 1 }], albums: prev.albums, tracks: [], folders: ['/m'] });
		expect(console.error).toHaveBeenCalledWith('Failed to load albums:', expect.anything());
	});

	it('shows a large library\'s first tracks before the rest, which follow in the same order', async () => {
		const { loadLocal, FIRST_TRACKS } = await load();
		const all = Array.from({ length: FIRST_TRACKS + 3 }, (_, i) => ({ path: `/m/${i}` }));
		bridge.on('library_get_all_tracks', ({ offset = 0, limit }) => all.slice(offset as number, limit === undefined ? undefined : (offset as number) + (limit as number)));
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_folders']) bridge.on(cmd, () => []);
		const firsts: [number, boolean][] = [];
		const prev = { artists: [], albums: [], tracks: [{ path: '/old' }], folders: [] };
		const data = await loadLocal(prev, (first, lists) => firsts.push([first.tracks.length, lists]));
		expect(firsts).toEqual([
			[FIRST_TRACKS, false],
			[FIRST_TRACKS, true]
		]);
		expect(data.tracks).toEqual(all);
		expect(bridge.callsOf('library_get_all_tracks')).toEqual([{ limit: FIRST_TRACKS }, { offset: FIRST_TRACKS - 1 }]);

		// a library that fits the first answer is asked for once; a lost rest keeps the old tracks
		const small = all.slice(0, 5);
		bridge.on('library_get_all_tracks', ({ limit }) => small.slice(0, limit as number));
		const once = vi.fn();
		expect((await loadLocal(prev, once)).tracks).toEqual(small);
		expect(once).not.toHaveBeenCalled();
		bridge.on('library_get_all_tracks', ({ offset, limit }) => (offset ? Promise.reject('gone') : all.slice(0, limit as number)));
		expect((await loadLocal(prev)).tracks).toEqual(prev.tracks);
		expect(console.error).toHaveBeenCalledWith('Failed to load tracks:', 'gone');
	});

	it('shows the first tracks with the folders before the artists and albums have come', async () => {
		const { loadLocal, FIRST_TRACKS } = await load();
		const all = Array.from({ length: FIRST_TRACKS + 1 }, (_, i) => ({ path: `/m/${i}` }));
		const open: (() => void)[] = [];
		const later = <T>(value: T, fail = false) => () => new Promise<T>((ok, no) => open.push(() => (fail ? no('gone') : ok(value))));
		bridge.on('library_get_all_tracks', ({ offset = 0, limit }) => all.slice(offset as number, limit === undefined ? undefined : (offset as number) + (limit as number)));
		bridge.on('library_get_folders', () => ['/m']);
		bridge.on('library_get_artists', later([{ name: 'A', track_count: FIRST_TRACKS + 1, album_count: 1 }]));
		bridge.on('library_get_albums', later(null, true));
		const prev = { artists: [{ name: 'Old', track_count: 1, album_count: 1 }], albums: [], tracks: [], folders: [] };
		const seen: { lists: boolean; data: unknown }[] = [];
		const loading = loadLocal(prev, (data, lists) => seen.push({ lists, data: { ...data, tracks: data.tracks.length } }));
		await vi.waitFor(() => expect(seen).toHaveLength(1));
		expect(seen[0]).toEqual({ lists: false, data: { artists: prev.artists, albums: [], tracks: FIRST_TRACKS, folders: ['/m'] } });
		// the rest is already asked for, behind the artists and albums
		expect(bridge.callsOf('library_get_all_tracks')).toEqual([{ limit: FIRST_TRACKS }, { offset: FIRST_TRACKS - 1 }]);
		open.forEach((answer) => answer());
		const data = await loading;
		expect(seen[1]).toEqual({ lists: true, data: { artists: [{ name: 'A', track_count: FIRST_TRACKS + 1, album_count: 1 }], albums: [], tracks: FIRST_TRACKS, folders: ['/m'] } });
		expect([data.tracks.length, data.artists[0].name, data.folders]).toEqual([FIRST_TRACKS + 1, 'A', ['/m']]);
		expect(console.error).toHaveBeenCalledWith('Failed to load albums:', 'gone');
	});

	it('reads a large library whole, each track once, when a scan changes it between the two answers', async () => {
		const { loadLocal, FIRST_TRACKS } = await load();
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_folders']) bridge.on(cmd, () => []);
		const made = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `/m/${String(i).padStart(5, '0')}` }));
		// What the scan does to the library, in the order the program lists it, right after the
		// first answer; and what the load then holds: the library as it is now, or (where the
		// last of the first tracks kept its place) the first tracks as they were and the rest now.
		const cases: [string, number, (l: { path: string }[]) => void, 'now' | 'first as before'][] = [
			['a track added among the first', FIRST_TRACKS + 3, (l) => l.splice(10, 0, { path: '/m/00010a' }), 'now'],
			['a track removed among the first', FIRST_TRACKS + 3, (l) => l.splice(10, 1), 'now'],
			['the last of the first removed', FIRST_TRACKS + 3, (l) => l.splice(FIRST_TRACKS - 1, 1), 'now'],
			['shrunk to fit the first answer', FIRST_TRACKS, (l) => l.splice(5, 2), 'now'],
			['a track added after the first', FIRST_TRACKS + 3, (l) => l.push({ path: '/m/99999' }), 'now'],
			['one removed and one added among the first', FIRST_TRACKS + 3, (l) => (l.splice(10, 1), l.splice(20, 0, { path: '/m/00020a' })), 'first as before'],
			['nothing changed', FIRST_TRACKS + 3, () => {}, 'now']
		];
		for (const [what, size, scan, holds] of cases) {
			let all = made(size);
			bridge.on('library_get_all_tracks', ({ offset = 0, limit }) => {
				const answer = all.slice(offset as number, limit === undefined ? undefined : (offset as number) + (limit as number));
				if (limit !== undefined) scan((all = all.slice()));
				return answer;
			});
			const data = await loadLocal({ artists: [], albums: [], tracks: [], folders: [] });
			const expected = holds === 'now' ? all : [...made(size).slice(0, FIRST_TRACKS), ...all.slice(FIRST_TRACKS)];
			expect({ what, paths: data.tracks.map((t) => t.path) }).toEqual({ what, paths: expected.map((t) => t.path) });
		}
	});

	it('takes a failed folder list for none', async () => {
		const { loadLocal } = await load();
		for (const cmd of ['library_get_artists', 'library_get_albums', 'library_get_all_tracks']) bridge.on(cmd, () => []);
		bridge.on('library_get_folders', () => {
			throw 'locked';
		});
		expect((await loadLocal({ artists: [], albums: [], tracks: [], folders: ['/x'] })).folders).toEqual([]);
	});
});

describe('actions', () => {
	it('keeps of a selection what the library read anew still holds, in selection order, as now read', async () => {
		const { selectionAfterReload } = await load();
		const picked = [{ path: '/m/c.flac', title: 'C' }, { path: '/m/gone.flac' }, { path: '/m/a.flac', title: 'Old' }];
		const selection = new Map(picked.map((t) => [t.path, t]));
		const rescanned = [{ path: '/m/a.flac', title: 'New' }, { path: '/m/b.flac' }, picked[0]];
		const after = selectionAfterReload(selection, rescanned);
		expect([...after.values()]).toEqual([{ path: '/m/c.flac', title: 'C' }, { path: '/m/a.flac', title: 'New' }]);
		// read anew without a change, it is the same selection (the bar is not drawn again)
		const same = new Map([[picked[0].path, picked[0]]]);
		expect(selectionAfterReload(same, rescanned)).toBe(same);
	});

	// Tracks picked in the library and renamed meanwhile (the database panel's file-name
	// fixes, a relink, in another window) left the selection when the library was read anew:
	// their old paths were gone, and the bar counted and played the rest only.
	it('keeps a renamed track of a selection picked under its new path, in its place', async () => {
		const { selectionAfterReload } = await load();
		const picked = [{ path: '/m/a.mp3' }, { path: '/m/b.mp3', title: 'B' }, { path: '/m/c.mp3' }];
		const selection = new Map(picked.map((t) => [t.path, t]));
		const after = [{ path: '/m/a.mp3' }, { path: '/m/02 B.mp3', title: 'B' }, { path: '/m/c.mp3' }, { path: '/m/d.mp3' }];
		// renamed twice in one burst; a rename of a track not picked picks nothing
		const renames = new Map([
			['/m/b.mp3', '/m/B.mp3'],
			['/m/B.mp3', '/m/02 B.mp3'],
			['/m/x.mp3', '/m/d.mp3']
		]);
		expect([...selectionAfterReload(selection, after, renames).keys()]).toEqual(['/m/a.mp3', '/m/02 B.mp3', '/m/c.mp3']);
		// a list read before the rename (an older read answering late) still holds it under its old path
		expect([...selectionAfterReload(selection, picked, renames).keys()]).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3']);
		// without the rename it is gone, as a file the scan no longer found
		expect([...selectionAfterReload(selection, after).keys()]).toEqual(['/m/a.mp3', '/m/c.mp3']);
	});

	it('replaces the playlist and plays the first, adds with the given count, queues', async () => {
		const { libraryActions, playlistStore, queueStore, messages } = await load();
		playlistStore.addTracks([{ path: '/old' } as never]);
		await libraryActions.play([{ path: '/a' }, { path: '/b' }]);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/a', '/b']);
		expect(bridge.callsOf('play_track')[0]).toMatchObject({ path: '/a' });
		// '/a' is there already: only '/c' joins, and the notice counts that one
		libraryActions.addToPlaylist([{ path: '/a' }, { path: '/c' }]);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/a', '/b', '/c']);
		libraryActions.addToQueue([{ path: '/q' }]);
		expect(queueStore.peek()?.path).toBe('/q');
		expect(messages()).toEqual(['Playlist ersetzt: 2 Titel', '1 Titel zur Playlist hinzugefügt', '1 Titel zur Queue hinzugefügt']);
	});

	// A selection the playlist holds already: the success notice said "0 Titel zur Playlist
	// hinzugefügt", as if something had gone wrong, and the playlist's own paths say otherwise.
	it('adding tracks the playlist holds already says so instead of counting none as added', async () => {
		const { libraryActions, playlistStore, messages } = await load();
		playlistStore.addTracks([{ path: '/a' }, { path: '/b' }] as never);
		await libraryActions.addToPlaylist([{ path: '/b' }, { path: '/a' }]);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/a', '/b']);
		expect(messages()).toEqual(['Alle Titel sind schon in der Playlist.']);
		const { toasts } = await import('../shared/toast');
		const { get } = await import('svelte/store');
		expect(get(toasts).map((t) => t.kind)).toEqual(['info']);
	});

	// A library lists files that may be gone since its last scan (a stick pulled, a file
	// deleted): "Abspielen" on a selection that starts with one said the playlist was
	// replaced and then stayed silent, with no word why.
	it.each([
		['in selection order', false],
		['shuffled', true]
	])('plays a selection whose first file is gone from the next one, and names the gone file (%s)', async (_what, shuffle) => {
		const { createLibraryActions, messages } = await load();
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { createPlayerStore } = await import('../player/playerStore');
		const { createTransportController } = await import('../player/transport');
		const playlist = createPlaylistStore();
		const player = createPlayerStore();
		const transport = createTransportController({ player, playlist });
		bridge.on('play_track', ({ path }) => {
			if (path === '/m/gone.mp3') throw 'Datei nicht gefunden: /m/gone.mp3';
			return { path };
		});
		// with a shuffle that leaves the order as it is, the gone file comes first either way
		const actions = createLibraryActions({ playlist, player, transport, random: () => 0.999 });
		await actions.play([{ path: '/m/gone.mp3' }, { path: '/m/b.mp3' }], shuffle);
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/m/gone.mp3', '/m/b.mp3']);
		expect(playlist.getState().currentIndex).toBe(1);
		expect(messages()).toContain('Datei nicht gefunden: /m/gone.mp3');
	});

	it('"play next" puts the tracks after the current one, those the playlist holds already included', async () => {
		const { libraryActions, playlistStore, messages } = await load();
		const list = () => playlistStore.getState().tracks.map((t) => t.path);
		playlistStore.addTracks(['/a', '/b', '/c', '/d'].map((path) => ({ path, stats: { play_count: 7 } })) as never);
		playlistStore.setCurrentIndex(0);
		await libraryActions.playNext([{ path: '/d' }, { path: '/new' }]);
		expect(list()).toEqual(['/a', '/d', '/new', '/b', '/c']);
		expect(playlistStore.getState().currentIndex).toBe(0);
		// The moved track keeps its record.
		expect(playlistStore.getState().tracks[1].stats?.play_count).toBe(7);
		expect(messages().at(-1)).toBe('2 Titel laufen als Nächstes');
		// The playing track stays where it is and current; the others follow it.
		playlistStore.setCurrentIndex(3);
		await libraryActions.playNext([{ path: '/b' }, { path: '/a' }]);
		expect(list()).toEqual(['/d', '/new', '/b', '/a', '/c']);
		expect(playlistStore.getState().currentIndex).toBe(2);
		// the notice counts the track moved, not the playing one beside it
		expect(messages().at(-1)).toBe('1 Titel läuft als Nächstes');
		// the same notice again stands in the place of the first
		await libraryActions.playNext([{ path: '/c' }, { path: '/d' }]);
		expect(messages().filter((m) => m === '2 Titel laufen als Nächstes')).toEqual(['2 Titel laufen als Nächstes']);
	});

	it('"play next" on the playing track alone changes nothing and says nothing', async () => {
		const { libraryActions, playlistStore, messages } = await load();
		const list = () => playlistStore.getState().tracks.map((t) => t.path);
		playlistStore.addTracks(['/a', '/b'].map((path) => ({ path })) as never);
		playlistStore.setCurrentIndex(1);
		const before = messages().length;
		await libraryActions.playNext([{ path: '/b' }]);
		expect([list(), playlistStore.getState().currentIndex]).toEqual([['/a', '/b'], 1]);
		expect(messages().slice(before)).toEqual([]);
	});

	it('plays a row already in the playlist without adding it again', async () => {
		const { libraryActions, playlistStore } = await load();
		playlistStore.addTracks([{ path: '/x' }, { path: '/a' }] as never);
		await libraryActions.playOne({ path: '/a', title: 'A' });
		expect(playlistStore.getState().tracks.length).toBe(2);
		expect(playlistStore.getState().currentIndex).toBe(1);
	});

	it('knows a row is in the playlist after each add, toggle and rename', async () => {
		const { libraryActions, playlistStore } = await load();
		const a = { path: '/m/a.flac' };
		expect(libraryActions.inPlaylist(a)).toBe(false);
		libraryActions.togglePlaylist(a);
		expect(libraryActions.inPlaylist(a)).toBe(true);
		playlistStore.renamePath('/m/a.flac', '/m/b.flac');
		expect([libraryActions.inPlaylist(a), libraryActions.inPlaylist({ path: '/m/b.flac' })]).toEqual([false, true]);
		libraryActions.togglePlaylist({ path: '/m/b.flac' });
		expect(libraryActions.inPlaylist({ path: '/m/b.flac' })).toBe(false);
	});

	it.each([
		['agreed', true],
		['declined', false]
	])('deletes statistics from rows (%s): stars go to none, playlist and queue lose them', async (_what, agree) => {
		const { libraryActions, playlistStore, queueStore } = await load();
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const { get } = await import('svelte/store');
		const questions: string[] = [];
		const stop = confirmRequest.subscribe((q) => {
			if (!q) return;
			questions.push(q.message);
			queueMicrotask(() => resolveConfirm(agree));
		});
		bridge.on('purge_tracks', ({ paths }) => (paths as string[]).map((p) => ({ paths: [p], rows: 2 })));
		playlistStore.addTracks([{ path: '/m/a.mp3' }, { path: '/m/keep.mp3' }] as never);
		queueStore.addMultiple([{ path: '/m/b.mp3' }, { path: '/m/keep.mp3' }] as never);
		const ratings = { '/m/a.mp3': 5, '/m/b.mp3': 3, '/m/keep.mp3': 4 };
		const next = await libraryActions.purgeStats([{ path: '/m/a.mp3' }, { path: '/m/b.mp3' }], ratings);
		stop();
		expect(questions[0]).toMatch(/^2 Titel endgültig löschen\?\n\n/);
		if (agree) {
			expect(next).toEqual({ '/m/a.mp3': 0, '/m/b.mp3': 0, '/m/keep.mp3': 4 });
			expect(bridge.callsOf('purge_tracks')).toEqual([{ paths: ['/m/a.mp3', '/m/b.mp3'] }]);
		} else {
			expect(next).toBeNull();
			expect(bridge.callsOf('purge_tracks')).toEqual([]);
		}
		expect(ratings['/m/a.mp3']).toBe(5);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(agree ? ['/m/keep.mp3'] : ['/m/a.mp3', '/m/keep.mp3']);
		expect(get(queueStore).map((t) => t.path)).toEqual(agree ? ['/m/keep.mp3'] : ['/m/b.mp3', '/m/keep.mp3']);
	});

	it('adds a folder, reloads and reports; a failed scan is an error toast and reloads what it stored', async () => {
		const { libraryActions, messages } = await load();
		const { get } = await import('svelte/store');
		const reload = vi.fn(async () => {});
		const drop = libraryActions.onScanned(reload);
		const flags: boolean[] = [];
		const stop = libraryActions.scanning.subscribe((on) => flags.push(on));
		dialogAnswer.next = '/music';
		bridge.on('library_add_folder_with_progress', () => null);
		expect(await libraryActions.addFolder()).toBe(true);
		expect(bridge.callsOf('library_add_folder_with_progress')[0]).toEqual({ path: '/music' });
		expect(reload).toHaveBeenCalledOnce();
		bridge.on('library_add_folder_with_progress', () => {
			throw 'Folder not found';
		});
		expect(await libraryActions.addFolder()).toBe(false);
		expect(reload).toHaveBeenCalledTimes(2);
		stop();
		drop();
		expect(flags).toEqual([false, true, false, true, false]);
		expect(get(libraryActions.scanning)).toBe(false);
		expect(messages()).toEqual(['Ordner hinzugefügt — Bibliothek aktualisiert.', 'Ordner-Scan fehlgeschlagen: Folder not found']);
	});

	// The tab bar closes a docked panel when another tab opens, and a large folder scans for minutes.
	it('shows a running scan in a panel opened meanwhile and reloads that one, not the closed one', async () => {
		const { libraryActions, messages } = await load();
		const { get } = await import('svelte/store');
		let finish = () => {};
		bridge.on('library_add_folder_with_progress', () => new Promise<number>((done) => (finish = () => done(3))));
		const closed = vi.fn(async () => {});
		const dropClosed = libraryActions.onScanned(closed);
		dialogAnswer.next = '/music';
		const adding = libraryActions.addFolder();
		await vi.waitFor(() => expect(bridge.callsOf('library_add_folder_with_progress')).toHaveLength(1));
		dropClosed();
		const reopened = vi.fn(async () => {});
		const dropReopened = libraryActions.onScanned(reopened);
		expect(get(libraryActions.scanning)).toBe(true);
		expect(await libraryActions.addFolder()).toBe(false);
		finish();
		expect(await adding).toBe(true);
		dropReopened();
		expect([closed.mock.calls.length, reopened.mock.calls.length]).toEqual([0, 1]);
		expect(get(libraryActions.scanning)).toBe(false);
		expect(messages()).toEqual(['Ordner hinzugefügt — Bibliothek aktualisiert.']);
	});

	// The folders are added in the settings as well, which may sit in another window than the
	// library: its list must take the new folder in once that scan is over, not at the next start.
	it('reloads an open panel when a scan started elsewhere completes or fails, and its own scan once', async () => {
		const { libraryActions } = await load();
		const { settle } = await import('$lib/shared/testing/fakeBridge');
		const reload = vi.fn(async () => {});
		const drop = libraryActions.onScanned(reload);
		await settle();
		bridge.fire('library_scan_progress', { status: 'scanning', done: 25, total: 80, current: '/music/a.mp3' });
		await settle();
		expect(reload).not.toHaveBeenCalled();
		bridge.fire('library_scan_progress', { status: 'completed', done: 80, total: 80, current: '', added: 80 });
		await settle();
		expect(reload).toHaveBeenCalledOnce();
		// A scan that failed elsewhere may have stored some of its rows before it stopped.
		bridge.fire('library_scan_progress', { status: 'failed', done: 0, total: 0, current: '', error: 'Failed to scan folder: x' });
		await settle();
		expect(reload).toHaveBeenCalledTimes(2);
		// A scan of this panel's own reloads after its answer; its completion adds no second one.
		bridge.on('library_add_folder_with_progress', () => {
			bridge.fire('library_scan_progress', { status: 'completed', done: 3, total: 3, current: '', added: 3 });
			return 3;
		});
		dialogAnswer.next = '/music';
		expect(await libraryActions.addFolder()).toBe(true);
		await settle();
		expect(reload).toHaveBeenCalledTimes(3);
		drop();
		bridge.fire('library_scan_progress', { status: 'completed', done: 1, total: 1, current: '', added: 1 });
		await settle();
		expect(reload).toHaveBeenCalledTimes(3);
	});

	it('reloads an open panel when a folder was taken out of the library, which no scan follows', async () => {
		const { libraryActions } = await load();
		const { settle } = await import('$lib/shared/testing/fakeBridge');
		const reload = vi.fn(async () => {});
		const drop = libraryActions.onScanned(reload);
		await settle();
		await libraryActions.folderRemoved();
		await settle();
		expect(reload).toHaveBeenCalledOnce();
		drop();
		await libraryActions.folderRemoved();
		await settle();
		expect(reload).toHaveBeenCalledOnce();
	});

	it('asks on a phone to grant the added folder, after the scan and before the notice', async () => {
		const { libraryActions, messages } = await load();
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const questions: string[] = [];
		const stop = confirmRequest.subscribe((q) => {
			if (!q) return;
			questions.push(q.message);
			queueMicrotask(() => resolveConfirm(true));
		});
		try {
			let granted = false;
			// a phone from the scan on (the picker before it is the desktop's stubbed dialog)
			bridge.on('library_add_folder_with_progress', () => {
				vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile' });
				return 3;
			});
			bridge.on('storage_status', () => ({ audio: true, allFiles: false, grants: granted ? ['/storage/emulated/0/Music'] : [] }));
			bridge.on('grant_folder', () => void (granted = true));
			dialogAnswer.next = '/storage/emulated/0/Music';
			expect(await libraryActions.addFolder()).toBe(true);
			expect(questions).toHaveLength(1);
			expect(questions[0]).toMatch(/^Damit Mavelin in diesem Ordner Tags bearbeiten/);
			expect(bridge.callsOf('grant_folder')).toEqual([{ path: '/storage/emulated/0/Music' }]);
			expect(messages()).toEqual(['Ordner hinzugefügt — Bibliothek aktualisiert.']);
		} finally {
			stop();
			vi.unstubAllGlobals();
		}
	});
});

describe('phone back action', () => {
	const base = { selecting: false, optionsOpen: false, detailOpen: false, view: 'folders' as const, search: '', belowTop: false };
	it.each([
		['select mode before anything else', { selecting: true, optionsOpen: true, detailOpen: true, search: 'x', belowTop: true }, 'clear-selection'],
		['the options sheet before the detail', { optionsOpen: true, detailOpen: true }, 'close-options'],
		['an open detail', { detailOpen: true, view: 'artists' as const }, 'close-detail'],
		['a search in a folder three levels down before climbing', { search: 'live', belowTop: true }, 'clear-search'],
		['then one level up per press', { belowTop: true }, 'up'],
		['nothing at the top: the panel closes', {}, null],
		['a search outside the folders view is not undone', { view: 'files' as const, search: 'live' }, null]
	])('undoes %s', async (_, over, step) => {
		const { libraryBackStep } = await import('./library');
		expect(libraryBackStep({ ...base, ...over })).toBe(step);
	});

	it.each([
		['open over a selection', true, 3, true],
		['open over a selection emptied under it', true, 0, false],
		['closed when a new selection begins', false, 2, false]
	])('the selection sheet %s stays open: %s', async (_, open, selected, stays) => {
		const { moreSheetStays } = await import('./library');
		expect(moreSheetStays(open, selected)).toBe(stays);
	});

	it('draws the largest genre full width and the others in proportion', async () => {
		const { genreBarPercent } = await import('./library');
		expect([genreBarPercent(40, 40), genreBarPercent(10, 40), genreBarPercent(1, 3), genreBarPercent(0, 0)]).toEqual([100, 25, 33, 0]);
	});
});

describe('folder places', () => {
	// A walk through /m/Rock/Live and back, each step: from, its offset (null: a search was shown), to, expected offset.
	const walks: [string, [string, number | null, string, number][]][] = [
		[
			'a folder opened from far down starts at its top, and each one gone back up to comes back where it was left',
			[
				['/m', 1200, '/m/Rock', 0],
				['/m/Rock', 300, '/m/Rock/Live', 0],
				['/m/Rock/Live', 50, '/m/Rock', 300],
				['/m/Rock', 300, '/m', 1200]
			]
		],
		['a crumb two levels up returns to that level', [['/m', 900, '/m/Rock', 0], ['/m/Rock', 40, '/m/Rock/Live', 0], ['/m/Rock/Live', 10, '/m', 900]]],
		['a folder opened again after going back up starts at its top', [['/m', 700, '/m/Rock', 0], ['/m/Rock', 250, '/m', 700], ['/m', 700, '/m/Rock', 0]]],
		['a sibling does not take the other\'s place', [['/m/Rock', 500, '/m/Rock/Live', 0], ['/m/Rock/Live', 80, '/m/Rock/Studio', 0], ['/m/Rock/Studio', 0, '/m/Rock', 500]]],
		['a place scrolled to in search results is no place in the folder', [['/m', null, '/m/Rock/Live', 0], ['/m/Rock/Live', 0, '/m', 0]]],
		['the open folder chosen again keeps its place', [['/m/Rock', 320, '/m/Rock', 320]]]
	];
	it.each(walks)('%s', async (_, steps) => {
		const { FolderPlaces, buildFolderTree, findFolder } = await load();
		const tree = buildFolderTree(['/m/Rock/Live/a.mp3', '/m/Rock/Studio/b.mp3', '/m/Pop/c.mp3', '/m/d.mp3'].map((path) => ({ path })), ['/m']);
		// folder keys are the paths without their leading slash
		const node = (path: string) => findFolder(tree, path.slice(1)) ?? expect.unreachable(`no folder ${path}`);
		const places = new FolderPlaces();
		expect(steps.map(([from, top, to]) => places.move(node(from), top, node(to)))).toEqual(steps.map((s) => s[3]));
	});

	it('forgets every place when another library is shown', async () => {
		const { FolderPlaces, buildFolderTree, findFolder } = await load();
		const tree = buildFolderTree([{ path: '/m/Rock/a.mp3' }, { path: '/m/b.mp3' }], ['/m']);
		const top = findFolder(tree, 'm')!;
		const rock = findFolder(tree, 'm/Rock')!;
		const places = new FolderPlaces();
		places.move(top, 800, rock);
		places.forget();
		expect(places.move(rock, 0, top)).toBe(0);
	});
});

describe('favourite artists', () => {
	const stored = () => [...JSON.parse(bridge.storage.get('v7_library_fav_artists') ?? '[]')].sort();

	it.each([
		['marking one keeps those another window marked meanwhile', [], ['Nordlicht'], 'Polarnacht', ['Nordlicht', 'Polarnacht']],
		['unmarking one keeps those another window marked meanwhile', ['Polarnacht'], ['Nordlicht', 'Polarnacht'], 'Polarnacht', ['Nordlicht']],
		['marking one does not bring back one another window unmarked', ['Nordlicht'], [], 'Polarnacht', ['Polarnacht']]
	])('%s', async (_, shown: string[], elsewhere: string[], toggled, want) => {
		const { toggleFavArtist } = await load();
		bridge.storage.set('v7_library_fav_artists', JSON.stringify(elsewhere));
		const next = toggleFavArtist(new Set(shown), toggled);
		expect([...next].sort()).toEqual(want);
		expect(stored()).toEqual(want);
	});

	it('keeps the favourites shown when the stored ones cannot be read', async () => {
		const { toggleFavArtist } = await load();
		bridge.storage.set('v7_library_fav_artists', '[');
		expect([...toggleFavArtist(new Set(['Nordlicht']), 'Polarnacht')].sort()).toEqual(['Nordlicht', 'Polarnacht']);
		expect(stored()).toEqual(['Nordlicht', 'Polarnacht']);
	});

	it('shows the favourites another window stores, and stops following them', async () => {
		const { followFavArtists } = await load();
		const listeners: ((e: { key: string | null }) => void)[] = [];
		const target = { addEventListener: (_: string, fn: (e: { key: string | null }) => void) => listeners.push(fn), removeEventListener: () => listeners.splice(0) };
		const got: string[][] = [];
		const stop = followFavArtists((favs) => got.push([...favs]), target as unknown as Window);
		bridge.storage.set('v7_library_fav_artists', JSON.stringify(['Nordlicht']));
		listeners.forEach((fn) => fn({ key: 'v8_library_prefs' }));
		listeners.forEach((fn) => fn({ key: 'v7_library_fav_artists' }));
		expect(got).toEqual([['Nordlicht']]);
		stop();
		expect(listeners).toHaveLength(0);
	});
});

// Typing in the library's search, a screen reader user heard nothing of what it found: the
// counts stood in the list's summary line only. What is found is told as one types.
describe('what a search tells a screen reader', () => {
	it.each([
		['folders', ' rain ', { folders: 2, tracks: 1234, entries: 0 }, true, '2 Ordner · 1.234 Titel gefunden', '2 folders · 1,234 tracks found'],
		['folders', 'rain', { folders: 0, tracks: 0, entries: 0 }, true, 'Nichts gefunden für „rain“.', 'Nothing found for “rain”.'],
		['files', 'rain', { folders: 0, tracks: 1, entries: 0 }, true, '1 Titel gefunden', '1 track found'],
		['files', 'rain', { folders: 0, tracks: 0, entries: 0 }, true, 'Keine Titel für diese Suche.', 'No tracks for this search.'],
		['artists', 'rain', { folders: 0, tracks: 0, entries: 3 }, true, '3 Künstler', '3 artists'],
		['albums', 'rain', { folders: 0, tracks: 0, entries: 1 }, true, '1 Album', '1 album'],
		['genres', 'rain', { folders: 0, tracks: 0, entries: 2 }, true, '2 Genres', '2 genres'],
		['genres', 'rain', { folders: 0, tracks: 0, entries: 0 }, true, 'Nichts gefunden für „rain“.', 'Nothing found for “rain”.'],
		// no search typed, or a library still being read: nothing to tell
		['files', '  ', { folders: 0, tracks: 9, entries: 0 }, true, '', ''],
		['folders', 'rain', { folders: 0, tracks: 0, entries: 0 }, false, '', '']
	] as const)('%s view, search %j', async (view, search, found, ready, de, en) => {
		const { searchFoundSaid } = await import('./library');
		const { translateIn } = await import('$lib/shared/i18n');
		expect([de, en].map((_, i) => searchFoundSaid(view, search, found, ready, (k, p) => translateIn(i === 0 ? 'de' : 'en', k, p)))).toEqual([de, en]);
	});

	it.each([false, true])('stands in a status region beside the search field before anything is typed (phone: %s)', async (phone) => {
		vi.resetModules();
		vi.doMock('$lib/shared/platform', async (original) => ({ ...(await original<typeof import('$lib/shared/platform')>()), isMobile: () => phone }));
		try {
			const { render } = await import('svelte/server');
			const { default: LibraryPanel } = await import('$lib/components/library/LibraryPanel.svelte');
			const body = render(LibraryPanel, { props: {} }).body.replace(/<!--[^>]*-->/g, '');
			expect(body).toMatch(/<p class="search-said read-out[^"]*" role="status"><\/p>\s*<input type="search"/);
		} finally {
			vi.doUnmock('$lib/shared/platform');
			vi.resetModules();
		}
	});
});
