// The phone's library rendered on the server side over a stubbed panel: the paired devices'
// source select in the header, the favourite artists' mark, and a paired device's count and
// states in place of this device's.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { Album, Artist, LibraryData, LibraryTrack, LibraryView } from '$lib/library/library';

let bridge: FakeBridge;
let render: typeof import('svelte/server').render;
let createRawSnippet: typeof import('svelte').createRawSnippet;
beforeEach(async () => {
	bridge = installFakeBridge({ page: false });
	({ render } = await import('svelte/server'));
	({ createRawSnippet } = await import('svelte'));
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

const artists: Artist[] = [
	{ name: 'Nordlicht', track_count: 4, album_count: 1 },
	{ name: 'Polarnacht', track_count: 3, album_count: 2 }
];

/** The panel as the phone layout sees it: the artists view, with the given source. */
async function model(opts: {
	devices?: { device_id: string; name: string }[];
	source?: string;
	favs?: string[];
	data?: Partial<LibraryData>;
	view?: LibraryView;
	selection?: Map<string, LibraryTrack>;
	tracksLoaded?: boolean;
	tracksLoading?: boolean;
	listsLoaded?: boolean;
	search?: string;
	allGenres?: number;
}) {
	const { LibrarySource } = await import('$lib/library/librarySource.svelte');
	const src = new LibrarySource();
	src.devices = opts.devices ?? [];
	if (opts.source) src.source = opts.source;
	src.tracksLoaded = opts.tracksLoaded ?? false;
	src.tracksLoading = opts.tracksLoading ?? false;
	const data: LibraryData = { artists, albums: [], tracks: [], folders: [], ...opts.data };
	src.data = data;
	const tree = { key: '', name: '', parent: null, children: [], tracks: [] };
	const lib = {
		data,
		loaded: true,
		listsLoaded: opts.listsLoaded ?? true,
		empty: false,
		scanning: false,
		prefs: { view: opts.view ?? ('artists' as LibraryView), sort: 'name', desc: false, fileNames: false, scope: 'here' },
		tree,
		folder: tree,
		crumbs: [tree],
		searching: !!opts.search,
		search: opts.search ?? '',
		format: '',
		picked: 0,
		formats: [],
		folderRows: [],
		folderTracks: [],
		folderHasTracks: false,
		titleTracks: [],
		artists: data.artists,
		albums: data.albums,
		genres: [],
		genreCount: opts.allGenres ?? 0,
		scopeTracks: [],
		detailTracks: [],
		subject: null,
		subtitle: '',
		selection: opts.selection ?? new Map(),
		selectedSet: new Set(opts.selection?.keys() ?? []),
		ratings: {},
		currentKey: null,
		source: src,
		favs: new Set(opts.favs ?? []),
		subjectName: (s: unknown) => (s as Artist).name,
		groupOf: (e: unknown) => data.tracks.filter((t) => t.artist === (e as Artist).name || t.album === (e as Album).name),
		stateOf: () => 'none' as const
	};
	return lib;
}

async function draw(lib: Awaited<ReturnType<typeof model>>) {
	const { default: LibraryMobile } = await import('./LibraryMobile.svelte');
	const pairedStates = createRawSnippet(() => ({ render: () => '<p>paired state</p>' }));
	return render(LibraryMobile, { props: { lib, pairedStates } }).body;
}

describe('the phone library', () => {
	it('offers the source only when paired devices can be reached, this device first', async () => {
		expect(await draw(await model({}))).not.toContain('Quelle');
		const body = await draw(await model({ devices: [{ device_id: 'k1', name: 'Küche' }] }));
		expect(body).toContain('Quelle');
		expect(body.indexOf('Dieses Gerät')).toBeGreaterThan(-1);
		expect(body.indexOf('Dieses Gerät')).toBeLessThan(body.indexOf('Küche'));
	});

	it('marks the favourite artists and no others', async () => {
		const body = await draw(await model({ favs: ['Polarnacht'] }));
		expect(body.match(/aria-label="Favorit"/g)).toHaveLength(1);
		expect(body.indexOf('aria-label="Favorit"')).toBeGreaterThan(body.indexOf('Nordlicht'));
		expect(body.indexOf('aria-label="Favorit"')).toBeLessThan(body.lastIndexOf('Polarnacht'));
	});

	it("counts a paired device's tracks by its artists and shows its state for an empty list", async () => {
		// The header shows the status in the compact layout only.
		const { mobileLayout } = await import('$lib/frame/touchLayout');
		mobileLayout.set('compact');
		const paired = await model({ devices: [{ device_id: 'k1', name: 'Küche' }], source: 'k1' });
		expect(await draw(paired)).toContain('7 Titel · 2 Künstler');
		const empty = await model({ devices: [{ device_id: 'k1', name: 'Küche' }], source: 'k1', data: { artists: [] } });
		const body = await draw(empty);
		expect(body).toContain('paired state');
		expect(body).not.toContain('Keine Künstler.');
	});

	// An empty list is said to be one only once it has come: before, the phone told of a
	// library without artists for as long as a large one took to answer. A genres list
	// emptied by a search is not taken for a library without genre tags.
	const hints = ['Keine Künstler.', 'Keine Alben.', 'Keine Genres erkannt. Genres kommen aus dem Genre-Tag der Audio-Datei.', 'Keine Einträge für diese Ansicht/Suche.'];
	it.each([
		['the artists while they load', 'artists', { data: { artists: [] }, listsLoaded: false }, null],
		['the albums while they load', 'albums', { listsLoaded: false }, null],
		['the genres while the lists load', 'genres', { listsLoaded: false }, null],
		['no artists', 'artists', { data: { artists: [] } }, 'Keine Künstler.'],
		['no albums', 'albums', {}, 'Keine Alben.'],
		['no genres', 'genres', {}, 'Keine Genres erkannt. Genres kommen aus dem Genre-Tag der Audio-Datei.'],
		// the tags are there, the search found none of them
		['a search that hides every genre', 'genres', { search: 'zzz', allGenres: 12 }, 'Keine Einträge für diese Ansicht/Suche.']
	])('says of %s what it is', async (_, view, opts, text) => {
		const body = await draw(await model({ view: view as LibraryView, ...opts }));
		expect(hints.filter((h) => body.includes(h))).toEqual(text ? [text] : []);
	});

	// The header's tabs pointed at no panel: a reader heard "tab 1 of 5" and no view it chose.
	it.each(['artists', 'albums'] as const)('ties the header tabs to the view below them (%s)', async (view) => {
		const body = await draw(await model({ view }));
		const tabs = [...body.matchAll(/<button[^>]*role="tab"[^>]*>/g)].map((m) => m[0]);
		expect(tabs.length).toBeGreaterThan(1);
		const controls = new Set(tabs.map((t) => /aria-controls="([^"]*)"/.exec(t)?.[1]));
		expect(controls.size).toBe(1);
		const [panelId] = [...controls];
		expect(panelId).toBeTruthy();
		const panel = new RegExp(`<div[^>]*\\bid="${panelId}"[^>]*>`).exec(body)?.[0] ?? '';
		expect(panel).toContain('role="tabpanel"');
		const chosen = tabs.find((t) => t.includes('aria-selected="true"')) ?? '';
		expect(panel).toContain(`aria-labelledby="${/\bid="([^"]*)"/.exec(chosen)?.[1]}"`);
		expect(chosen).toContain(`-tab-${view}"`);
	});

	// The button's colour alone told that a format filter hides part of the library.
	it.each([
		['de', '', 'Sortieren und filtern'],
		['de', 'flac', 'Sortieren und filtern (Filter aktiv)'],
		['en', 'flac', 'Sort and filter (filter on)']
	])('names the sort and filter button by whether a filter is set (%s, format "%s")', async (language, format, name) => {
		const { lang } = await import('$lib/shared/i18n');
		lang.set(language as 'de' | 'en');
		try {
			const lib = await model({});
			lib.format = format;
			const body = await draw(lib);
			const button = /<button[^>]*class="icon-btn mpn-icon-btn[^"]*"[^>]*aria-label="([^"]*)"[^>]*>(?:(?!<\/button>)[\s\S])*sliders/.exec(body);
			expect(button?.[1]).toBe(name);
		} finally {
			lang.set('de');
		}
	});

	// "Umkehren" turns the selection round; in English it read "Reverse" beside "All", which
	// says the list's order is turned round, and a reader heard the bar named "Select".
	it('names the selection bar and its buttons in English as what they do to the selection', async () => {
		const { lang } = await import('$lib/shared/i18n');
		lang.set('en');
		try {
			const track: LibraryTrack = { path: '/m/a.mp3', title: 'A', duration: 60 };
			const body = await draw(await model({ selection: new Map([[track.path, track]]) }));
			const bar = /<div class="m-select-bar[^"]*" role="toolbar" aria-label="([^"]*)">[\s\S]*?<\/div>/.exec(body);
			expect(bar?.[1]).toBe('Selection');
			const buttons = [...(bar?.[0] ?? '').matchAll(/<button[^>]*>([^<]*)<\/button>/g)].map((m) => m[1].trim());
			// the bar's command, as the row's menu names it; "Up next" is the queue's heading
			expect(buttons.slice(0, 4)).toEqual(['All', 'Invert', 'Play', 'Play next']);
		} finally {
			lang.set('de');
		}
	});

	// A music folder of one folder per artist holds thousands of folders, and a paired
	// computer's tags thousands of genres: each was drawn whole, at every keystroke that
	// showed or hid the list, where the artists and albums grow page by page as they are scrolled.
	it.each([
		['folders', /<li class="m-folder[\s"]/g],
		['genres', /<li class="m-entry[\s"]/g]
	] as const)('draws the first page of thousands of %s and a mark that grows it', async (view, row) => {
		const { PAGE_START } = await import('$lib/shared/trackList');
		const lib = await model({ view, data: { artists: [] } });
		const n = 5000;
		const children = Array.from({ length: n }, (_, i) => ({ key: `m/${i}`, name: `Ordner ${i}`, parent: lib.tree, children: [], tracks: [] }));
		Object.assign(lib, {
			folderRows: children,
			genres: Array.from({ length: n }, (_, i) => ({ name: `Genre ${i}`, count: i + 1 })),
			folderSummary: () => '1 Titel',
			trackListKey: () => 'folders'
		});
		const body = await draw(lib);
		expect(body.match(row)?.length).toBe(PAGE_START);
		expect(body).toMatch(/class="m-more[\s"]/);
		expect(body).toContain(view === 'folders' ? 'Ordner 0<' : 'Genre 0<');
	});

	// A group is made of the loaded tracks: before they are all in, its box would tick none or a part.
	it.each([
		['a paired device before its tracks came', { source: 'k1' }, false],
		['a paired device with its tracks', { source: 'k1', tracksLoaded: true }, true],
		["this device while the rest of its tracks is read", { tracksLoading: true }, false],
		['this device with all its tracks', {}, true]
	])('offers the artist and album boxes in select mode for %s', async (_, opts, offered) => {
		const track: LibraryTrack = { path: '/m/Nordlicht/a.mp3', artist: 'Nordlicht', album: 'Eis' };
		const base = { devices: [{ device_id: 'k1', name: 'Küche' }], selection: new Map([[track.path, track]]), data: { tracks: [track], albums: [{ name: 'Eis', artist: 'Nordlicht', year: null, track_count: 1 }] }, ...opts };
		const artistsBody = await draw(await model(base));
		const albumsBody = await draw(await model({ ...base, view: 'albums' }));
		expect([artistsBody.includes('Alle Titel von Nordlicht auswählen'), albumsBody.includes('Album „Eis“ auswählen')]).toEqual([offered, offered]);
	});
});

describe('the track list', () => {
	// "Titel" is the column's "Title"; the list of them is the tracks.
	it('is named "Tracks" in English', async () => {
		const { lang } = await import('$lib/shared/i18n');
		lang.set('en');
		try {
			const { default: LibraryTrackRow } = await import('./LibraryTrackRow.svelte');
			const tracks = [{ path: '/m/a.mp3', title: 'A', duration: 60 }];
			const body = render(LibraryTrackRow, { props: { tracks, selected: new Set<string>(), ratings: {}, onPlay: () => {}, onSelect: () => {} } }).body;
			expect(/<div class="track-list[^>]*role="grid"[^>]*aria-label="([^"]*)"/.exec(body)?.[1]).toBe('Tracks');
		} finally {
			lang.set('de');
		}
	});

	it("titles a paired device's untitled track by its file name, not by its address", async () => {
		const { default: LibraryTrackRow } = await import('./LibraryTrackRow.svelte');
		const { displayPath } = await import('$lib/library/library');
		const tracks = [{ path: `peer://k1/${encodeURIComponent('/home/u/Musik/Nordlicht/01 Eisblau.mp3')}`, title: null, duration: 8 }];
		const props = { tracks, selected: new Set<string>(), ratings: {}, keyOf: (t: { path: string }) => displayPath(t.path), onPlay: () => {}, onSelect: () => {} };
		const body = render(LibraryTrackRow, { props }).body;
		expect(body).toContain('01 Eisblau');
		expect(body).not.toContain('%2F');
		expect(render(LibraryTrackRow, { props: { ...props, showFileNames: true } }).body).toContain('01 Eisblau.mp3');
	});

	it('leaves an artist, album or title of only blanks or invisible marks out of the second line', async () => {
		const { default: LibraryTrackRow } = await import('./LibraryTrackRow.svelte');
		const tracks = [{ path: '/m/Nordlicht.flac', title: '\u200b', artist: ' \ufeff', album: 'Eis', duration: 8 }];
		const props = { tracks, selected: new Set<string>(), ratings: {}, onPlay: () => {}, onSelect: () => {} };
		const second = (body: string) => /<span class="line2[^"]*"[^>]*>(.*?)<\/span>/s.exec(body.replace(/<!--[^>]*-->/g, ''))?.[1].trim();
		expect(second(render(LibraryTrackRow, { props }).body)).toBe('Eis');
		expect(second(render(LibraryTrackRow, { props: { ...props, showFileNames: true } }).body) ?? '').toBe('');
	});

	// The phone numbers every title of the library: from row 1000 on the number ran out of a
	// two-digit cell and was drawn over the title.
	it.each([
		[12, true, '2'],
		[1234, true, '4'],
		[12345, true, '5'],
		[1234, false, null]
	])('sizes the number cell of %i tracks (numbered %s) for %s digits', async (n, numbered, digits) => {
		const { default: LibraryTrackRow } = await import('./LibraryTrackRow.svelte');
		const tracks = Array.from({ length: n }, (_, i) => ({ path: `/m/${i}.mp3`, title: `T${i}`, duration: 60 }));
		const body = render(LibraryTrackRow, { props: { tracks, numbered, selected: new Set<string>(), ratings: {}, onPlay: () => {}, onSelect: () => {} } }).body;
		const list = /<div class="track-list[^>]*>/.exec(body)?.[0] ?? '';
		expect(/--num-digits: (\d+)/.exec(list)?.[1] ?? null).toBe(digits);
	});
});
