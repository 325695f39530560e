import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { _, lang } from './i18n';
import {
	baseName,
	buildFolderTree,
	collectTracks,
	compareNatural,
	discOfFolder,
	displayTitle,
	extensionOf,
	findFolder,
	foldAccents,
	foldText,
	lowerCaseText,
	folderAncestors,
	formatClock,
	formatDurationLong,
	formatTrackCount,
	listFolders,
	matchesSearch,
	searchText,
	searchTerms,
	sortTracks,
	narrowingSearch,
	packTexts,
	splitPath,
	stemOf,
	type ListTrack
} from './listHelpers';

afterEach(() => lang.set('de'));

describe('paths', () => {
	it.each([
		// path, segments, base name, extension, stem
		['C:\\Musik\\\\Rock//a.FLAC', ['C:', 'Musik', 'Rock', 'a.FLAC'], 'a.FLAC', 'flac', 'a'],
		['/home/u/Music/Song.v2.mp3', ['home', 'u', 'Music', 'Song.v2.mp3'], 'Song.v2.mp3', 'mp3', 'Song.v2'],
		['/music/.hidden', ['music', '.hidden'], '.hidden', '', '.hidden'],
		['noext', ['noext'], 'noext', '', 'noext'],
		['/music/Rock/', ['music', 'Rock'], 'Rock', '', 'Rock'],
		['///', [], '///', '', '///']
	])('%s', (path, segments, base, ext, stem) => {
		expect(splitPath(path)).toEqual(segments);
		expect(baseName(path)).toBe(base);
		expect(extensionOf(path)).toBe(ext);
		expect(stemOf(path)).toBe(stem);
	});

	it.each([
		['http://nas:4533/rest/stream?id=tr-1&u=anna&t=9f.x&s=a.b', ''],
		['https://cdn.example/live/radio.MP3?sig=a.b#x', 'mp3'],
		['/m/a?b.flac', 'flac']
	])('the extension of %s ignores a stream address query', (path, ext) => {
		expect(extensionOf(path)).toBe(ext);
	});
});

describe('folding and natural order', () => {
	it('folds accents for search and every mark for filters', () => {
		expect(foldAccents('Beyoncé ÉLAN Ærø')).toBe('beyonce elan ærø');
		// U+20DD (enclosing circle) is a mark outside the Latin accent block
		expect(foldAccents('a\u20dd')).toBe('a\u20dd');
		expect(foldText('a\u20dd Ünïcödé')).toBe('a unicode');
	});

	it('takes ß for the ss of its capitals in every case-blind match', () => {
		// Tags in capitals spell "Straße" STRASSE, and a keyboard without ß types it ss.
		const track = t('/m/Weiße Rose/01.mp3', { title: 'STRASSE DER LIEDER', album: 'Groß' });
		for (const q of ['straße der', 'Strasse', 'STRAẞE', 'weisse rose', 'GROSS', 'groß'])
			expect(matchesSearch(track, searchTerms(q)), q).toBe(true);
		expect(matchesSearch(track, searchTerms('strase'))).toBe(false);
		expect(lowerCaseText('STRASSE')).toBe(lowerCaseText('Straße'));
		expect(foldText('GROẞ')).toBe(foldText('gross'));
	});

	it('takes the capital dotted İ for the i it lowers to', () => {
		// Lowered, İ is an i with a combining dot above: the dot an i has anyway.
		expect(lowerCaseText('İstanbul').includes(lowerCaseText('istanbul'))).toBe(true);
		expect(lowerCaseText('TARKAN İSTANBUL')).toBe(lowerCaseText('tarkan istanbul'));
		expect(lowerCaseText('ıi')).toBe('ıi');
	});

	it('takes a full-width letter or digit for its plain one', () => {
		// Tags of East Asian releases write Latin letters and digits full-width.
		const track = t('/m/ＢＩＧ ＢＡＮＧ/０１.mp3', { title: 'ＨＡＲＵ ＨＡＲＵ', artist: 'Big Bang' });
		for (const q of ['big bang/01', 'haru', 'ＢＩＧ ｂａｎｇ'])
			expect(matchesSearch(track, searchTerms(q)), q).toBe(true);
		expect(lowerCaseText('Ｒｏｃｋ')).toBe(lowerCaseText('rock'));
		expect(foldText('ＭＯＮＯ')).toBe('mono');
	});

	it('orders numbers by value and ignores case and accents', () => {
		const names = ['Track 10', 'track 2', 'Äpfel', 'apfel 1', 'Zebra', 'Track 1'];
		expect([...names].sort(compareNatural)).toEqual(['Äpfel', 'apfel 1', 'Track 1', 'track 2', 'Track 10', 'Zebra']);
		expect(compareNatural('ÉTÉ', 'ete')).toBe(0);
	});
});

const t = (path: string, extra: Partial<ListTrack> = {}): ListTrack => ({ path, ...extra });

describe('folder tree', () => {
	it('starts at the common folder when no roots are given, with sorted children and sums', () => {
		const tracks = [
			t('/mnt/Music/Rock/B/2.mp3', { duration: 100 }),
			t('/mnt/Music/Rock/A/10.mp3', { duration: 30.5 }),
			t('/mnt/Music/Rock/A/9.mp3', { duration: null }),
			t('/mnt/Music/Rock/A/Live 10/x.mp3', { duration: 1 }),
			t('/mnt/Music/Rock/A/Live 9/y.mp3', { duration: 2 })
		];
		const tree = buildFolderTree(tracks);
		expect(tree.key).toBe('mnt/Music/Rock');
		expect(tree.parent).toBeNull();
		expect(tree.children.map((c) => c.name)).toEqual(['A', 'B']);
		expect(tree.children[0].children.map((c) => c.name)).toEqual(['Live 9', 'Live 10']);
		expect(tree.count).toBe(5);
		expect(tree.duration).toBeCloseTo(133.5);
		expect(tree.children[0].count).toBe(4);

		expect(collectTracks(tree).map((x) => baseName(x.path))).toEqual(['10.mp3', '9.mp3', 'y.mp3', 'x.mp3', '2.mp3']);
		expect(listFolders(tree).map((f) => f.name)).toEqual(['A', 'Live 9', 'Live 10', 'B']);
		const live = findFolder(tree, 'mnt/Music/Rock/A/Live 10')!;
		expect(live.name).toBe('Live 10');
		expect(folderAncestors(live).map((f) => f.name)).toEqual(['Rock', 'A', 'Live 10']);
		expect(findFolder(tree, 'mnt/Music/Rock/A/Live')).toBeNull();
		expect(findFolder(tree, 'mnt/Music/Rock')).toBe(tree);
	});

	it('collects a folder of some hundred thousand files, as a flat collection has', () => {
		const n = 300_000;
		const tracks = Array.from({ length: n }, (_, i) => t(`/m/All/${i}.mp3`));
		tracks.push(t('/m/Extra/x.mp3'));
		const all = collectTracks(buildFolderTree(tracks));
		expect(all.length).toBe(n + 1);
		expect(new Set(all).size).toBe(n + 1);
	});

	it('puts roots that share a last name under a nameless top, shown with their full keys', () => {
		const tree = buildFolderTree(
			[t('C:\\Musik\\a.mp3'), t('D:\\Musik\\Jazz\\b.mp3'), t('D:\\Musik\\c.mp3')],
			['D:\\Musik\\', 'C:\\Musik', 'D:\\Musik\\Jazz']
		);
		expect(tree.name).toBe('');
		expect(tree.parent).toBeNull();
		expect(tree.children.map((c) => c.name)).toEqual(['C: › Musik', 'D: › Musik']);
		expect(tree.children.every((c) => c.parent === tree)).toBe(true);
		expect(tree.children[1].children.map((c) => c.name)).toEqual(['Jazz']);
		expect(tree.count).toBe(3);
		expect(findFolder(tree, 'D:/Musik/Jazz')?.name).toBe('Jazz');
	});

	it('starts at a single root, and falls back to the top when a track lies outside every root', () => {
		const tracks = [t('/m/lib/x/a.mp3'), t('/m/lib/b.mp3')];
		expect(buildFolderTree(tracks, ['/m/lib']).key).toBe('m/lib');
		expect(buildFolderTree(tracks, ['/m/lib/x']).key).toBe('m/lib'); // b.mp3 is outside /m/lib/x
		expect(buildFolderTree(tracks, ['/nowhere']).key).toBe('m/lib');
		const own = buildFolderTree([{ file: '/a/b/c.mp3' }], [], (x) => x.file);
		expect(own.key).toBe('a/b');
		expect(own.tracks).toHaveLength(1);
	});

	it('puts a folder written in several ways in one node, and a path ending in a slash in its parent', () => {
		const tree = buildFolderTree([t('/m/A/1.mp3'), t('/m//A\\2.mp3'), t('\\m\\A\\3.mp3'), t('/m/A/sub/'), t('/m/4.mp3'), t('5.mp3')]);
		expect(tree.key).toBe('');
		expect(tree.tracks.map((x) => x.path)).toEqual(['5.mp3']);
		const m = findFolder(tree, 'm')!;
		expect(m.tracks.map((x) => x.path)).toEqual(['/m/4.mp3']);
		expect(m.children.map((c) => c.key)).toEqual(['m/A']);
		expect(m.children[0].tracks.map((x) => x.path)).toEqual(['/m/A/1.mp3', '/m//A\\2.mp3', '\\m\\A\\3.mp3', '/m/A/sub/']);
		expect(m.children[0].children).toEqual([]);
		expect(tree.count).toBe(6);
	});
});

describe('packed search texts', () => {
	it('hold the same texts in the same order', () => {
		const texts = ['kunstler 7/album 3/01 titel 9', 'björk', 'a "quoted" \\ back\nslash', '', '\ud83c\udfb5 \ud800 lone', 'ærø\u0000'];
		const packed = packTexts(texts);
		expect(packed).toEqual(texts);
		expect(packed).not.toBe(texts);
	});
});

describe('narrowing search', () => {
	const texts = ['titel 4', 'titel 42', 'titel 421', 'titel 5', 'künstler 4 titel 9', 'album 42'];
	const all = { list: texts.map((_, i) => i), texts };
	const plain = (terms: string[], keep: Set<number> | null) => all.list.filter((i) => (keep === null || keep.has(i)) && terms.every((w) => texts[i].includes(w)));
	it('finds what a plain filter finds while typing on, back and across', () => {
		const search = narrowingSearch<number>();
		const odd = new Set([1, 3, 5]);
		const steps: [string[], Set<number> | null][] = [
			[['titel'], null],
			[['titel', '4'], null],
			[['titel', '42'], null],
			[['titel', '421'], null],
			[['titel', '42'], null],
			[['4'], null],
			[['4', 'titel', '9'], null],
			[['42'], odd],
			[['421'], odd],
			[['421'], null],
			[['a'], null],
			[['al'], null],
			[['l'], null],
			// back and forth among the kept searches, with and without the same scope
			[['4'], odd],
			[['4'], null],
			[['42'], null],
			[['42'], odd],
			[['4'], odd],
			[['titel', '4'], null],
			[['titel', '421'], null],
			[['t'], null],
			[['titel', '42'], null],
			[['titel', '4'], null],
			[['4', 'titel'], null],
			[['titel', '4', 'titel'], null],
			[['9', 'künstler'], null],
			[[], null]
		];
		for (const [terms, keep] of steps) expect(search(all, terms, keep), terms.join(' ')).toEqual(plain(terms, keep));
	});
	it('keeps each list apart', () => {
		const search = narrowingSearch<number>();
		const other = { list: [0, 1], texts: ['x 42', 'y 4'] };
		expect(search(all, ['42'], null)).toEqual([1, 2, 5]);
		expect(search(other, ['4'], null)).toEqual([0, 1]);
		expect(search(all, ['421'], null)).toEqual([2]);
		expect(search(other, ['42'], null)).toEqual([0]);
	});
});

describe('search', () => {
	const track = t('/home/u/Musik/Café del Mar/01 Olé.flac', { title: 'Señorita', artist: 'Ana', album: 'Été' });
	it.each([
		['cafe ole', true],
		['senorita ANA ete', true],
		['flac', false], // the extension is not searched
		['musik', true],
		['zzz', false],
		['   ', true]
	])('"%s" → %s', (text, expected) => {
		expect(matchesSearch(track, searchTerms(text))).toBe(expected);
	});

	it.each([
		['shared folders', t('/home/u/Musik/Café del Mar/02 Olé.flac', { title: 'Señorita', artist: 'Ana', album: 'Été' })],
		['a title that starts with a combining mark', t('/home/u/Musik/Café del Mar/03.flac', { title: '\u0301Ecole', artist: 'Ana' })],
		['a capital sigma before a piece', t('/home/u/Musik/ΟΔΟΣ/04.flac', { title: 'ΟΔΟΣ', artist: 'Ξ' })],
		['backslashes', t('C:\\Musik\\Björk\\05 Jóga.mp3', { title: null, artist: 'BJÖRK', album: null })]
	])('folds pieces once with a memo to the same text as a whole (%s)', (_name, other) => {
		const memo = new Map<string, string>();
		searchText(track, undefined, '/home/u/Musik', memo);
		expect(searchText(other, undefined, '/home/u/Musik', memo)).toBe(searchText(other, undefined, '/home/u/Musik'));
	});

	// Whether a Greek capital sigma lowers to the final or the medial form depends on what
	// follows it: in a query cut short, or in a title joined to the artist after it.
	it.each([
		['a word typed up to its sigma', 'ΚΑΣ', { title: 'Καστρο' }],
		['a whole word in capitals', 'ΟΔΟΣ', { title: 'Η Οδός Ονείρων' }],
		['a title that ends in its sigma', 'οδος', { title: 'ΟΔΟΣ', artist: 'ΑΛΦΑ' }]
	])('finds Greek text whatever form its sigma takes (%s)', (_name, text, tags) => {
		expect(matchesSearch(t('/m/x.flac', tags), searchTerms(text))).toBe(true);
	});

	// Tags from MusicBrainz write the typographic apostrophe, a phone keyboard types it, a
	// German keyboard types the acute accent for one; most users type the typewriter's.
	it.each([
		["don't", 'Don\u2019t Stop Me Now'],
		['don\u2019t', "Don't Stop Me Now"],
		['don\u00b4t stop', 'DON\u2019T STOP ME NOW'],
		["rock 'n' roll", 'Rock \u2018n\u2019 Roll'],
		["o'connor", 'Sin\u00e9ad O\u02bcConnor']
	])('finds an apostrophe however it is written ("%s")', (typed, title) => {
		expect(matchesSearch(t('/m/x.flac', { title }), searchTerms(typed))).toBe(true);
		expect(foldText(title)).toContain(foldText(typed));
		expect(lowerCaseText(title)).toContain(lowerCaseText(typed));
	});

	it('leaves the root prefix out of the searched path', () => {
		expect(matchesSearch(track, searchTerms('musik'), undefined, '/home/u/Musik')).toBe(false);
		expect(matchesSearch(track, searchTerms('cafe'), undefined, '/home/u/Musik')).toBe(true);
	});
});

describe('sort orders', () => {
	const tracks: ListTrack[] = [
		t('/m/b10.mp3', { title: ' ', artist: 'Beta', album: 'Y', track_number: 2, disc_number: 1, duration: 200, date_added: '2024-01-02' }),
		t('/m/b2.mp3', { title: 'Zulu', artist: 'alpha', album_artist: 'Beta', album: 'Y', track_number: 1, disc_number: 2, duration: 100, date_added: '2024-03-01' }),
		t('/m/a.mp3', { title: 'Ärger', artist: 'Beta', album: 'X', track_number: 1, date_added: '2023-12-31' })
	];
	const names = (list: ListTrack[]) => list.map((x) => baseName(x.path));
	it.each([
		['name', ['a.mp3', 'b2.mp3', 'b10.mp3']],
		['title', ['a.mp3', 'b10.mp3', 'b2.mp3']], // blank title sorts as its file name "b10"
		['artist', ['b2.mp3', 'a.mp3', 'b10.mp3']],
		['album', ['a.mp3', 'b10.mp3', 'b2.mp3']],
		['duration', ['a.mp3', 'b2.mp3', 'b10.mp3']],
		['added', ['b2.mp3', 'b10.mp3', 'a.mp3']]
	])('%s', (id, expected) => {
		const copy = [...tracks];
		expect(names(sortTracks(tracks, id))).toEqual(expected);
		expect(names(sortTracks(tracks, id, true))).toEqual([...expected].reverse());
		expect(tracks).toEqual(copy);
	});

	it("keeps an artist's album of two discs disc by disc", () => {
		const double = [
			t('/d/2-01.flac', { artist: 'A', album: 'Live', disc_number: 2, track_number: 1 }),
			t('/d/1-02.flac', { artist: 'A', album: 'Live', disc_number: 1, track_number: 2 }),
			t('/d/2-02.flac', { artist: 'A', album: 'Live', disc_number: 2, track_number: 2 }),
			t('/d/1-01.flac', { artist: 'A', album: 'Live', disc_number: 1, track_number: 1 })
		];
		expect(names(sortTracks(double, 'artist'))).toEqual(['1-01.flac', '1-02.flac', '2-01.flac', '2-02.flac']);
	});

	it('keeps a set in one folder per disc disc by disc where its tags name no disc', () => {
		const box = [
			t('/b/CD2/01.flac', { artist: 'A', album: 'Box', track_number: 1 }),
			t('/b/CD1/02.flac', { artist: 'A', album: 'Box', track_number: 2 }),
			t('/b/Disc 3 - Live/01.flac', { artist: 'A', album: 'Box', track_number: 1 }),
			t('/b/CD1/01.flac', { artist: 'A', album: 'Box', track_number: 1 }),
			t('/b/CDs/01.flac', { artist: 'A', album: 'Box', disc_number: 1, track_number: 3 }),
			t('/b/CD2/02.flac', { artist: 'A', album: 'Box', track_number: 2 })
		];
		const want = ['/b/CD1/01.flac', '/b/CD1/02.flac', '/b/CDs/01.flac', '/b/CD2/01.flac', '/b/CD2/02.flac', '/b/Disc 3 - Live/01.flac'];
		expect(sortTracks(box, 'album').map((x) => x.path)).toEqual(want);
		expect(sortTracks(box, 'artist').map((x) => x.path)).toEqual(want);
	});

	it('keeps albums of one title by different artists apart, each whole in its order', () => {
		const hits = [
			t('/q/01.mp3', { artist: 'Queen', album: 'Greatest Hits', track_number: 1 }),
			t('/a/01.mp3', { artist: 'ABBA', album: 'Greatest Hits', track_number: 1 }),
			t('/q/02.mp3', { artist: 'Queen', album: 'Greatest Hits', track_number: 2 }),
			t('/v/01.mp3', { artist: 'Zed', album_artist: 'Various Artists', album: 'Greatest Hits', track_number: 1 }),
			t('/a/02.mp3', { artist: 'ABBA ', album: 'Greatest Hits', track_number: 2 }),
			t('/v/02.mp3', { artist: 'Alpha', album_artist: 'Various Artists', album: 'Greatest Hits', track_number: 2 })
		];
		expect(sortTracks(hits, 'album').map((x) => x.path)).toEqual(['/a/01.mp3', '/a/02.mp3', '/q/01.mp3', '/q/02.mp3', '/v/01.mp3', '/v/02.mp3']);
		// an artist's own album beside a sampler of that title with one of the artist's songs on it
		const own = [
			t('/v/05.mp3', { artist: 'Queen', album_artist: 'Various Artists', album: 'Greatest Hits', track_number: 1 }),
			t('/q/02.mp3', { artist: 'Queen', album: 'Greatest Hits', track_number: 2 }),
			t('/q/01.mp3', { artist: 'Queen', album: 'Greatest Hits', track_number: 1 })
		];
		expect(sortTracks(own, 'artist').map((x) => x.path)).toEqual(['/q/01.mp3', '/q/02.mp3', '/v/05.mp3']);
	});

	it.each([
		['/a/CD1/x.mp3', 1],
		['/a/cd 2/x.mp3', 2],
		['/a/Disc_03/x.mp3', 3],
		['/a/DISK-12/x.mp3', 12],
		['/a/CD2 (Bonus)/x.mp3', 2],
		['/a/CDs/x.mp3', null],
		['/a/Discography/x.mp3', null],
		['/a/CD1a/x.mp3', null],
		['/a/Album CD1/x.mp3', null],
		// a paired Windows computer's own paths
		['C:\\Musik\\Box\\CD2\\01.flac', 2],
		['C:\\Musik\\Box\\CDs\\01.flac', null],
		['C:\\Musik/Box\\Disc 3/01.flac', 3],
		['/CD1.mp3', null],
		['x.mp3', null]
	])('reads the disc of the folder of %s', (path, disc) => {
		expect(discOfFolder(path)).toBe(disc);
	});

	it('keeps equal tracks in their order, turned round when descending', () => {
		const same = [t('/x/01 Intro.flac'), t('/y/01 Intro.flac'), t('/z/01 intro.flac')];
		expect(sortTracks(same, 'name').map((x) => x.path)).toEqual(['/x/01 Intro.flac', '/y/01 Intro.flac', '/z/01 intro.flac']);
		expect(sortTracks(same, 'name', true).map((x) => x.path)).toEqual(['/z/01 intro.flac', '/y/01 Intro.flac', '/x/01 Intro.flac']);
	});

	it('shows the file name without extension for a blank title', () => {
		expect(displayTitle(tracks[0])).toBe('b10');
		expect(displayTitle(tracks[1])).toBe('Zulu');
	});
});

describe('duration texts', () => {
	it.each([
		[3725, '1:02:05', '1 Std. 2 Min.', '1 h 2 min'],
		[65, '01:05', '1 Min.', '1 min'],
		[59, '00:59', '59 Sek.', '59 s'],
		[59.6, '00:59', '1 Min.', '1 min'],
		[0, '--:--', '0 Sek.', '0 s'],
		[NaN, '--:--', '0 Sek.', '0 s'],
		// the whole of a large library selected
		[3_600_000 + 125, '1000:02:05', '1.000 Std. 2 Min.', '1,000 h 2 min']
	])('%s s', (seconds, clock, long, english) => {
		expect(formatClock(seconds)).toBe(clock);
		expect(formatDurationLong(seconds)).toBe(long);
		lang.set('en');
		expect(formatDurationLong(seconds)).toBe(english);
	});

	it('counts tracks in the language chosen', () => {
		expect(formatTrackCount(1)).toBe('1 Titel');
		lang.set('en');
		expect(formatTrackCount(1)).toBe('1 track');
		expect(formatTrackCount(0)).toBe('0 tracks');
	});

	// A library of tens of thousands of tracks: its counts are grouped as the language of the
	// text writes them, also where a view hands in its own translate function.
	it('groups a large count as the language of the translate function writes it', () => {
		expect(formatTrackCount(1_000_000)).toBe('1.000.000 Titel');
		const de = get(_);
		lang.set('en');
		expect(formatTrackCount(12_345)).toBe('12,345 tracks');
		expect(formatTrackCount(12_345, de)).toBe('12.345 Titel');
		expect(formatDurationLong(3600 * 1234, de)).toBe('1.234 Std. 0 Min.');
	});
});
