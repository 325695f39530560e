// The radio panel's list rules: storage and its migration, filters and chips, the stream
// status, the directory search parameters and the ways of adding a station.
import { describe, expect, it, vi } from 'vitest';
import {
	DEFAULT_STATIONS,
	RETIRED_URL,
	STORAGE_KEY,
	acceptsStatus,
	addFound,
	addManual,
	addResolved,
	deadStreamsText,
	filterStations,
	followStoredStations,
	foundPlaying,
	fromDirectory,
	stationResolver,
	genreChips,
	hasGenre,
	isOnAir,
	isStreamOf,
	keptSelection,
	listedStation,
	listenersText,
	liveStatusOf,
	liveStreamOf,
	loadStations,
	saveStations,
	namedSearchParams,
	browseParams,
	countryChoices,
	bitrateField,
	directorySearch,
	foundSaid,
	nowPlayingStation,
	playStation,
	statusText,
	streamAddress,
	streamTitleGate,
	withListenerCounts,
	type RadioStatus,
	type Station
} from './radio';

const stored = (value: string | null) => ({ getItem: (k: string) => (k === STORAGE_KEY ? value : null) });
const st = (name: string, over: Partial<Station> = {}): Station => ({ name, url: `https://s/${name}`, genre: null, country: null, listeners: null, favorite: false, ...over });

describe('station list storage', () => {
	it.each([
		['nothing stored', null],
		['an empty array', '[]'],
		['broken JSON', '[{'],
		['not an array', '{"name":"x"}']
	])('%s gives the twelve defaults with three favourites', (_, value) => {
		const list = loadStations(stored(value));
		expect(list).toHaveLength(12);
		expect(list.filter((s) => s.favorite)).toHaveLength(3);
		expect(new Set(list.map((s) => s.url)).size).toBe(12);
	});

	// What the panel filters and shows by must be text: another kind of value there stopped the
	// whole panel at its first filter or genre chip.
	it('takes a damaged entry with its genre, country and count as missing, and the panel still filters it', () => {
		const damaged = [
			{ name: 'A', url: 'http://a', genre: ['Jazz'], country: 5, listeners: '12', favorite: 'yes' },
			{ name: 'B', url: 'http://b', genre: { de: 'Pop' }, country: null, listeners: null },
			{ name: 'C', url: 'http://c', genre: 'Jazz · Pop', country: 'AT', listeners: 7, extra: 1 }
		];
		const list = loadStations(stored(JSON.stringify(damaged)));
		expect(list).toEqual([
			{ name: 'A', url: 'http://a', genre: null, country: null, listeners: null, favorite: true },
			{ name: 'B', url: 'http://b', genre: null, country: null, listeners: null, favorite: false },
			{ name: 'C', url: 'http://c', genre: 'Jazz · Pop', country: 'AT', listeners: 7, favorite: false, extra: 1 }
		]);
		expect(filterStations(list, 'at', false).map((s) => s.name)).toEqual(['C']);
		expect(genreChips(list)).toEqual(['Jazz', 'Pop']);
	});

	// A newer build keeps more about a station than this one shows: a favourite set here, or a
	// station added, writes the whole list back, and that must not take those members along.
	it('keeps the members a newer build stores with a station through a change and save here', () => {
		const later = { ...st('Mine'), codec: 'opus', links: { home: 'https://mine.example' } };
		const list = loadStations(stored(JSON.stringify([later, st('Other')])));
		const changed = list.map((s) => (s.url === later.url ? { ...s, favorite: true } : s));
		let written = '';
		saveStations(changed, { setItem: (_k: string, v: string) => void (written = v) });
		expect(JSON.parse(written)).toEqual([{ ...later, favorite: true }, st('Other')]);
	});

	it('replaces the retired address by its successor, keeping the stored favourite flag', () => {
		const list = loadStations(stored(JSON.stringify([st('Mine'), { ...st('Old jazz'), url: RETIRED_URL, favorite: false }])));
		expect(list.map((s) => s.name)).toEqual(['Mine', 'Radio Swiss Jazz']);
		expect(list[1]).toMatchObject({ url: DEFAULT_STATIONS[6].url, favorite: false });
	});

	// The successor's address may be listed already (found online, or added by hand, while the
	// retired one was still kept): the list shows each stream once, and rows are keyed by it.
	it.each([
		['the retired one first', [{ ...st('Old jazz'), url: RETIRED_URL, favorite: true }, st('Mine'), { ...st('Swiss Jazz'), url: DEFAULT_STATIONS[6].url }]],
		['the successor first', [{ ...st('Swiss Jazz'), url: DEFAULT_STATIONS[6].url }, st('Mine'), { ...st('Old jazz'), url: RETIRED_URL, favorite: true }]]
	])('keeps one station for the successor when it is stored beside the retired address (%s)', (_, list) => {
		const got = loadStations(stored(JSON.stringify(list)));
		expect(got.map((s) => s.url)).toEqual([DEFAULT_STATIONS[6].url, 'https://s/Mine']);
		expect(got[0].favorite).toBe(true);
	});
});

// The detached radio window and the docked panel each hold the list: a station added in one
// must be in the other's before that one writes its list again.
describe('a list changed in another window', () => {
	it('is taken over when its key changes, and nothing else is', () => {
		const listeners: ((e: { key: string | null }) => void)[] = [];
		const target = { addEventListener: (_: string, fn: (e: { key: string | null }) => void) => listeners.push(fn), removeEventListener: () => listeners.splice(0) };
		let value = JSON.stringify([st('Mine')]);
		const got: string[][] = [];
		const stop = followStoredStations((l) => got.push(l.map((s) => s.name)), target as unknown as Window, { getItem: () => value });
		value = JSON.stringify([st('Neu'), st('Mine')]);
		listeners.forEach((fn) => fn({ key: 'v7_queue' }));
		listeners.forEach((fn) => fn({ key: STORAGE_KEY }));
		expect(got).toEqual([['Neu', 'Mine']]);
		stop();
		expect(listeners).toHaveLength(0);
	});
});

describe('what the list shows', () => {
	const list = [st('Alpha', { genre: 'Indie · Rock', country: 'DE', favorite: true }), st('Beta', { genre: 'Jazz', country: 'FR' }), st('Gamma', { genre: 'Rock' })];

	it.each([
		['rock', false, ['Alpha', 'Gamma']],
		['de', false, ['Alpha']],
		['  ', false, ['Alpha', 'Beta', 'Gamma']],
		['', true, ['Alpha']],
		['JAZZ', false, ['Beta']]
	])('search %j, favourites only %s', (search, favs, names) => {
		expect(filterStations(list, search, favs).map((s) => s.name)).toEqual(names);
	});

	it('finds an accented letter typed in a name or genre that holds it as a letter and a combining mark', () => {
		// "Ö" and "é" each written as the base letter followed by its combining mark
		const stations = [st('O\u0308 1 Klassik', { genre: 'Chanson · Varie\u0301te\u0301' }), st('Other')];
		expect(filterStations(stations, 'ö 1', false).map((s) => s.name)).toEqual(['O\u0308 1 Klassik']);
		expect(filterStations(stations, 'VARIÉTÉ', false).map((s) => s.name)).toEqual(['O\u0308 1 Klassik']);
	});

	it.each<[string, (l: Station[]) => Station[], string | null]>([
		['a station added on top', (l) => [st('New'), ...l], 'C'],
		['a station above it removed', (l) => l.filter((s) => s.name !== 'A'), 'C'],
		['its favourite toggled', (l) => l.map((s) => (s.name === 'C' ? { ...s, favorite: true } : s)), 'C'],
		// gone: its place, else the last row
		['it removed', (l) => l.filter((s) => s.name !== 'C'), 'D'],
		['it and all after it removed', (l) => l.slice(0, 2), 'B'],
		['every station removed', () => [], null]
	])('keeps the selected station selected with %s', (_, change, name) => {
		const before = ['A', 'B', 'C', 'D'].map((n) => st(n));
		const after = change(before);
		expect(after[keptSelection(before, 2, after)]?.name ?? null).toBe(name);
	});

	it('orders genre chips by count, then name, and shows none for a single genre', () => {
		expect(genreChips(list)).toEqual(['Rock', 'Indie', 'Jazz']);
		expect(genreChips([st('a', { genre: 'Jazz' }), st('b', { genre: ' Jazz ·' })])).toEqual([]);
	});

	// A station found online carries the directory's lower-case tags beside the capitalised
	// genres of the built-in and typed stations.
	it('takes a genre in another letter case for the same chip, which finds both', () => {
		const mixed = [st('Swiss Jazz', { genre: 'Jazz' }), st('Found', { genre: 'jazz · lounge' }), st('Talk', { genre: 'News' })];
		expect(genreChips(mixed)).toEqual(['Jazz', 'lounge', 'News']);
		expect(mixed.filter((s) => hasGenre(s, 'Jazz')).map((s) => s.name)).toEqual(['Swiss Jazz', 'Found']);
	});

	it('refreshes only the counts of stations named like a built-in one', () => {
		const out = withListenerCounts([st('FIP', { listeners: 1 }), st('Mine', { listeners: 7 })], [['FIP', 9000]]);
		expect(out.map((s) => s.listeners)).toEqual([9000, 7]);
	});

	it('formats listener counts by language and dashes a missing one', () => {
		expect(listenersText(12345, 'de')).toBe('12.345');
		expect(listenersText(12345, 'en')).toBe('12,345');
		expect(listenersText(null, 'de')).toBe('—');
	});

	it('writes the dead streams as name (address), joined', () => {
		expect(deadStreamsText([['A', 'http://a', true], ['B', 'http://b', false], ['C', 'http://c', false]])).toBe('B (http://b), C (http://c)');
	});
});

describe('stream status', () => {
	const held = { url: 'https://a', state: 'connecting' as const, message: null };

	it('takes events for the held address or the live stream only', () => {
		expect(acceptsStatus(held, 'https://b', { url: 'https://a', state: 'playing', message: null })).toBe(true);
		expect(acceptsStatus(held, 'https://b', { url: 'https://b', state: 'playing', message: null })).toBe(true);
		expect(acceptsStatus(held, 'https://b', { url: 'https://c', state: 'failed', message: 'x' })).toBe(false);
		expect(acceptsStatus(null, null, { url: 'https://c', state: 'failed', message: 'x' })).toBe(false);
	});

	// The engine tries a failed station on every few seconds, and the player shows it stopped.
	it('keeps a failure in view through the next tries until the station plays or is played again', () => {
		const follow = (steps: [RadioStatus['state'], boolean][]) => {
			let held: RadioStatus | null = { url: 'https://a', state: 'playing', message: null };
			let playing = true;
			for (const [state, now] of steps) {
				playing = now;
				const next: RadioStatus = { url: 'https://a', state, message: state === 'failed' ? 'Sender nicht erreichbar' : null };
				if (acceptsStatus(held, 'https://a', next, playing)) held = next;
			}
			return statusText(liveStatusOf(held, 'https://a', playing));
		};
		const failed: [RadioStatus['state'], boolean][] = [['reconnecting', true], ['reconnecting', true], ['failed', false]];
		expect(follow([...failed, ['reconnecting', false]])).toBe('Sender nicht erreichbar');
		expect(follow([...failed, ['reconnecting', false], ['failed', false], ['reconnecting', false]])).toBe('Sender nicht erreichbar');
		expect(follow([...failed, ['reconnecting', false], ['playing', true]])).toBeNull();
		// played anew: the player plays it before its first status comes in
		expect(follow([...failed, ['connecting', true]])).toBe('Verbinde …');
	});

	// A tap on a station's name plays it unless it plays now: one stopped, or given up after a
	// failure, is still the player's track, and a tap on it did nothing.
	it.each([
		['the station that plays is on air', 'https://a', true, true],
		['the station stopped or given up is not', 'https://a', false, false],
		['another station is not', 'https://b', true, false],
		['no station is, without a stream', null, true, false]
	] as const)('%s', (_, live, playing, on) => {
		expect(isOnAir('https://a', live, playing)).toBe(on);
	});

	it.each([
		['connecting', null, 'Verbinde …'],
		['reconnecting', null, 'Verbindung unterbrochen – verbinde neu …'],
		['failed', null, 'Sender nicht erreichbar'],
		['failed', 'HTTP 404', 'HTTP 404'],
		['playing', null, null]
	] as const)('%s with %j reads %j', (state, message, text) => {
		expect(statusText({ url: 'u', state, message })).toBe(text);
	});

	it('without a network says so at every step instead of connecting or reconnecting', () => {
		const steps = (['connecting', 'reconnecting', 'failed'] as const).map((state) => statusText({ url: 'u', state, message: 'Sender nicht erreichbar' }, true));
		expect(steps).toEqual(['Keine Netzwerkverbindung', 'Keine Netzwerkverbindung', 'Keine Netzwerkverbindung']);
		expect(statusText({ url: 'u', state: 'playing', message: null }, true)).toBeNull();
	});

	// The panel asks in the language it shows and is drawn again when it changes: read in the
	// store's language at call time, a failed station's line stayed in the old one.
	it.each([
		['connecting', false, 'Connecting …'],
		['failed', false, 'Station unreachable'],
		['reconnecting', true, 'No network connection']
	] as const)('%s (offline: %s) reads %j in English while the store still holds German', async (state, offline, text) => {
		const { lang } = await import('$lib/shared/i18n');
		lang.set('de');
		expect(statusText({ url: 'u', state, message: state === 'failed' ? 'Sender nicht erreichbar' : null }, offline, 'en')).toBe(text);
	});
});

describe('directory search', () => {
	// A number field that the user cleared holds no number: it sets no limit, where a maximum
	// of 0 would find no station at all.
	it.each([
		['an emptied maximum', null, 320, 320],
		['an emptied minimum', null, 0, 0],
		['a maximum', 256, 320, 256],
		['a minimum of 0', 0, 0, 0]
	] as const)('a bit-rate field with %s', (_, field, none, want) => {
		expect(bitrateField(field, none)).toBe(want);
	});

	// Two choices for one value: picking the list's own "Weltweit" showed our "—" instead.
	it('offers "no country" once: the list\'s own entry, or a dash while the list has none', () => {
		const countries: [string, string][] = [
			['', '\u{1F30D} Weltweit'],
			['DE', '\u{1F1E9}\u{1F1EA} Deutschland']
		];
		expect(countryChoices(countries)).toEqual(countries);
		expect(countryChoices(countries.slice(1))).toEqual([['', '—'], countries[1]]);
		expect(countryChoices([])).toEqual([['', '—']]);
	});

	it('browses with the genre ("all" as none) and the country, no bit rates', () => {
		expect(browseParams('all', '')).toEqual({ name: null, tag: null, countrycode: null, bitrate_min: null, bitrate_max: null, order: 'votes', limit: 100 });
		expect(browseParams('jazz', 'CH')).toMatchObject({ tag: 'jazz', countrycode: 'CH' });
	});

	it.each([
		['only a bit-rate range is no search', ['', ' ', '', 64, 256], null],
		['the full range sends no limits', [' FIP ', '', '', 0, 320], { name: 'FIP', tag: null, countrycode: null, bitrate_min: null, bitrate_max: null }],
		['a maximum below 320 is sent', ['', 'jazz', '', 0, 256], { name: null, tag: 'jazz', bitrate_min: null, bitrate_max: 256 }],
		['a minimum above 0 is sent', ['', '', 'DE', 128, 320], { countrycode: 'DE', bitrate_min: 128, bitrate_max: null }],
		['a pasted letter and combining mark go out as the one letter', [' O\u0308 1 ', 'Varie\u0301te\u0301', '', 0, 320], { name: '\u00d6 1', tag: 'Vari\u00e9t\u00e9' }]
	] as const)('%s', (_, [name, tag, country, min, max], want) => {
		const got = namedSearchParams(name, tag, country, min, max);
		if (want === null) expect(got).toBeNull();
		else expect(got).toMatchObject({ ...want, order: 'votes', limit: 100 });
	});

	it('keeps the resolved address and the country code of a resolved entry', () => {
		const d = fromDirectory({ name: 'X', url: 'https://x.example/', url_resolved: 'https://cdn.example/x.mp3', tags: 'jazz', country: 'Germany', countrycode: 'DE', bitrate: 128, clickcount: 5 });
		expect(d).toMatchObject({ url: 'https://cdn.example/x.mp3', genre: 'jazz', country: 'DE', bitrate: 128, listeners: 5, favorite: true });
		expect(fromDirectory({ name: 'Y', url: 'https://y/', country: 'France' })).toMatchObject({ url: 'https://y/', genre: null, country: 'France', bitrate: 0 });
	});
});

describe('directory search answers', () => {
	type Answer = { resolve: (v: { name: string; url: string }[]) => void; reject: (e: unknown) => void };
	/** A directory that answers each search when told, in any order. */
	function directory() {
		const answers: Answer[] = [];
		const search = () => new Promise<{ name: string; url: string }[]>((resolve, reject) => answers.push({ resolve, reject }));
		return { answers, search };
	}

	// Chips tapped one after another: the directory may answer the first one last.
	it('shows the newest search, whatever order the answers come in', async () => {
		const dir = directory();
		const shown: { searching: boolean; names: string[]; error: string }[] = [];
		const run = directorySearch((s) => shown.push({ searching: s.searching, names: s.results.map((r) => r.name), error: s.error }), dir.search);
		const jazz = run(browseParams('jazz', ''), 'Browse-Fehler: {e}', 'Browse failed:');
		const rock = run(browseParams('rock', ''), 'Browse-Fehler: {e}', 'Browse failed:');
		dir.answers[1].resolve([{ name: 'Rock Antenne', url: 'https://rock/' }]);
		await rock;
		dir.answers[0].resolve([{ name: 'Jazz FM', url: 'https://jazz/' }]);
		await jazz;
		expect(shown.at(-1)).toEqual({ searching: false, names: ['Rock Antenne'], error: '' });
	});

	it('keeps searching shown until the newest answer is in, and drops an older failure', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const dir = directory();
		const shown: { searching: boolean; names: string[]; error: string }[] = [];
		const run = directorySearch((s) => shown.push({ searching: s.searching, names: s.results.map((r) => r.name), error: s.error }), dir.search);
		const first = run(browseParams('jazz', ''), 'Browse-Fehler: {e}', 'Browse failed:');
		const second = run(browseParams('jazz', 'CH'), 'Browse-Fehler: {e}', 'Browse failed:');
		dir.answers[0].reject('HTTP-Fehler: timeout');
		await first;
		expect(shown.at(-1)).toEqual({ searching: true, names: [], error: '' });
		dir.answers[1].resolve([{ name: 'Radio Swiss Jazz', url: 'https://rsj/' }]);
		await second;
		expect(shown.at(-1)).toEqual({ searching: false, names: ['Radio Swiss Jazz'], error: '' });
		vi.restoreAllMocks();
	});
});

describe('what a search reads out', () => {
	// A search without a hit leaves the list empty as before any search: only the status
	// region can tell a screen reader that the directory found nothing.
	it('reads the count of the answer, none found included, and nothing before, during or after a failure', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const { _, lang } = await import('../shared/i18n');
		const { get } = await import('svelte/store');
		const said: string[] = [];
		let answered = false;
		const answers: (() => Promise<{ name: string; url: string }[]>)[] = [async () => [], async () => [{ name: 'FIP', url: 'https://fip/' }], async () => Promise.reject('HTTP-Fehler: timeout')];
		const run = directorySearch(
			(s) => {
				if (!s.searching) answered = true;
				said.push(foundSaid(answered, s, get(_)));
			},
			() => answers.shift()!()
		);
		said.push(foundSaid(answered, { searching: false, results: [], error: '' }, get(_)));
		await run(browseParams('jazz', 'LI'), 'Browse-Fehler: {e}', 'Browse failed:');
		lang.set('en');
		await run(browseParams('jazz', ''), 'Browse-Fehler: {e}', 'Browse failed:');
		await run(browseParams('rock', ''), 'Browse-Fehler: {e}', 'Browse failed:');
		lang.set('de');
		expect(said).toEqual(['', '', '0 Stationen gefunden', '', '1 station found', '', '']);
		vi.restoreAllMocks();
	});
});

describe('stream titles', () => {
	type Step = ['status' | 'title', string, string, boolean?];
	// [event, what plays, url, whether the title is taken]
	it.each<[string, Step[]]>([
		['a title after the status of the stream that plays', [['status', 'A', 'A'], ['title', 'A', 'A', true]]],
		['a title before any status of the play', [['title', 'A', 'A', false], ['status', 'A', 'A'], ['title', 'A', 'A', true]]],
		[
			'a late title of the station left, once the next plays',
			[['status', 'A', 'A'], ['title', 'A', 'A', true], ['title', 'B', 'B', false], ['status', 'B', 'B'], ['title', 'B', 'B', true]]
		],
		// the new station's status outran the player's answer: its first title is its own
		['a status of the next one while the one before still plays', [['status', 'A', 'B'], ['title', 'A', 'A', false], ['title', 'B', 'B', true]]],
		['a status of the next one, then another station plays', [['status', 'A', 'B'], ['title', 'C', 'C', false], ['title', 'B', 'B', false]]],
		['back to the first station: heard afresh', [['status', 'A', 'A'], ['status', 'B', 'B'], ['title', 'A', 'A', false]]]
	])('%s', (_, steps) => {
		const gate = streamTitleGate();
		for (const [kind, now, url, taken] of steps) {
			if (kind === 'status') gate.status(now, url);
			else expect(gate.accepts(now, url), `${now} ${url}`).toBe(taken);
		}
	});
});

// A panel opened while a station plays has missed its statuses; the next comes only when the
// stream's state changes, and until then the box named the selected row and every title of
// the stream was dropped.
describe('a panel opened on a station that plays', () => {
	const list = [st('News', { genre: 'Talk' }), st('Jazz', { genre: 'Jazz' })];
	it('names the station, shows it live and takes its titles', () => {
		const live = 'https://s/Jazz';
		const taken = foundPlaying(null, live, true);
		const gate = streamTitleGate();
		if (taken) gate.status(live, taken.url);
		const shown = liveStatusOf(taken, live, true);
		expect(nowPlayingStation(list, list[0], shown, 'Jazz')?.name).toBe('Jazz');
		expect(shown?.state).toBe('playing');
		expect(gate.accepts(live, live)).toBe(true);
	});

	it.each<[string, RadioStatus | null, string | null, boolean]>([
		['a status of its own held', { url: 'https://s/Jazz', state: 'connecting', message: null }, 'https://s/Jazz', true],
		['no stream', null, null, true],
		['the stream stopped', null, 'https://s/Jazz', false]
	])('takes nothing with %s', (_, held, live, playing) => {
		expect(foundPlaying(held, live, playing)).toBeNull();
	});
});

describe('the live stream', () => {
	it.each([
		['a station', { path: 'https://s/Jazz', duration: null }, 'https://s/Jazz'],
		['a station in capitals', { path: 'HTTP://s/Jazz' }, 'HTTP://s/Jazz'],
		["a remote library's track, which has a length", { path: 'https://media.example/rest/stream?id=17', duration: 241 }, null],
		['a file', { path: '/m/a.mp3', duration: 200 }, null],
		['nothing', null, null]
	])('of %s', (_, track, live) => {
		expect(liveStreamOf(track)).toBe(live);
	});
});

describe('now-playing box', () => {
	const list = [st('Jazz', { genre: 'Jazz', country: 'CH' }), st('News', { genre: 'Talk' })];
	const on = (url: string, state: RadioStatus['state'] = 'playing'): RadioStatus => ({ url, state, message: null });
	it.each<[string, Station | null, RadioStatus | null, string | null, string | null, string | null]>([
		['the selected station while nothing is live', list[1], null, null, 'News', 'Talk'],
		['nothing selected, nothing live', null, null, null, null, null],
		// a search typed or the favourites toggled left the selection on another row
		['the live station, not the row the selection moved to', list[1], on('https://s/Jazz'), null, 'Jazz', 'Jazz'],
		['the live station given up', list[1], on('https://s/Jazz', 'failed'), null, 'Jazz', 'Jazz'],
		['a found station not in the list, by the name the player holds', list[0], on('https://found/live'), 'Found FM', 'Found FM', null]
	])('%s', (_, selected, status, liveName, name, genre) => {
		const got = nowPlayingStation(list, selected, status, liveName);
		expect(got?.name ?? null).toBe(name);
		expect(got?.genre ?? null).toBe(genre);
	});
});

describe('adding stations', () => {
	const list = [st('Mine')];

	it('puts a found station on top as a favourite and refuses a listed address', () => {
		const got = addFound(list, { name: 'New', url: 'https://new', tags: 'Pop', countrycode: 'AT', clickcount: 3 });
		expect(got.ok && got.list.map((s) => [s.name, s.favorite, s.listeners])).toEqual([
			['New', true, 3],
			['Mine', false, null]
		]);
		expect(addFound(list, { name: 'Twin', url: 'https://s/Mine' })).toEqual({ ok: false, error: '„Twin" ist bereits in der Liste.' });
	});

	// The directory registers many stations by a playlist, which the player cannot read; its
	// resolved address is the stream itself.
	it('keeps and plays a found station by the stream the directory resolved, not its playlist', () => {
		const found = { name: 'Pls FM', url: 'http://pls.example/listen.pls', url_resolved: 'http://cdn.example:8000/live' };
		expect(streamAddress(found)).toBe('http://cdn.example:8000/live');
		expect(streamAddress({ ...found, url_resolved: null })).toBe('http://pls.example/listen.pls');
		expect(streamAddress({ ...found, url_resolved: '' })).toBe('http://pls.example/listen.pls');
		const got = addFound(list, found);
		expect(got.ok && got.list[0].url).toBe('http://cdn.example:8000/live');
		const again = got.ok ? addFound(got.list, { ...found, url: 'http://pls.example/other.m3u' }) : null;
		expect(again).toEqual({ ok: false, error: '„Pls FM" ist bereits in der Liste.' });
	});

	// Kept before the resolved address was taken, or typed in as the station's site gives it:
	// the station is listed by the address the directory registers it by.
	it('refuses a found station listed by its registered address, and finds it for its heart', () => {
		const found = { name: 'Pls FM', url: 'http://pls.example/listen.pls', url_resolved: 'http://cdn.example:8000/live' };
		const kept = [{ ...st('Pls FM'), url: 'http://pls.example/listen.pls', favorite: true }, st('Mine')];
		expect(addFound(kept, found)).toEqual({ ok: false, error: '„Pls FM" ist bereits in der Liste.' });
		expect(listedStation(kept, found)?.favorite).toBe(true);
		expect(isStreamOf(found, 'http://pls.example/listen.pls')).toBe(true);
		expect(isStreamOf(found, 'http://cdn.example:8000/live')).toBe(true);
		expect(isStreamOf(found, 'https://s/Mine')).toBe(false);
		expect(isStreamOf(found, null)).toBe(false);
		// The resolved stream is the listed one when both are listed.
		const both = [kept[0], { ...st('Pls FM live'), url: 'http://cdn.example:8000/live' }];
		expect(listedStation(both, found)?.name).toBe('Pls FM live');
	});

	// The address typed into the add form is often the one the directory registers the
	// station by, and a station added by hand earlier has it; the answer's stream is another.
	it('refuses a resolved station listed by the address the directory registers it by, and keeps its stream', () => {
		const found = fromDirectory({ name: 'Pls FM', url: 'http://pls.example/listen.pls', url_resolved: 'http://cdn.example:8000/live', tags: 'Jazz', countrycode: 'AT', clickcount: 4 });
		const byHand = [{ ...st('Pls'), url: 'http://pls.example/listen.pls' }];
		expect(addResolved(byHand, found)).toEqual({ ok: false, error: '„Pls FM" ist bereits in der Liste.' });
		const got = addResolved([st('Mine')], found);
		expect(got.ok && got.list[0]).toEqual({ name: 'Pls FM', url: 'http://cdn.example:8000/live', genre: 'Jazz', country: 'AT', listeners: 4, favorite: true });
		expect(got.ok && addResolved(got.list, found).ok).toBe(false);
	});

	// The form fills its name and genre fields from the answer, and on a phone its one button
	// takes the resolved station while the address is still its own: an edit there was lost.
	it.each<[string, { name: string; genre: string }, string, string | null]>([
		['a name and genre typed over', { name: ' FIP ', genre: ' Jazz · Eclectic ' }, 'FIP', 'Jazz · Eclectic'],
		['the genre emptied', { name: 'FIP - Radio France', genre: ' ' }, 'FIP - Radio France', null],
		['the name emptied', { name: '  ', genre: 'Eclectic' }, 'FIP - Radio France', 'Eclectic']
	])('a resolved station keeps %s in the form', (_, edited, name, genre) => {
		const found = fromDirectory({ name: 'FIP - Radio France', url: 'https://fip.example/live.m3u', url_resolved: 'https://fip.example/live.mp3', tags: 'eclectic', countrycode: 'FR', clickcount: 9 });
		const got = addResolved([st('Mine')], found, edited);
		expect(got.ok && got.list[0]).toEqual({ name, url: 'https://fip.example/live.mp3', genre, country: 'FR', listeners: 9, favorite: true });
	});

	it('files a found or resolved station under each of its directory tags', () => {
		const entry = { name: 'Lounge FM', url: 'https://lounge.example/live', tags: 'jazz, smooth jazz,,lounge ' };
		const found = addFound([st('Rock', { genre: 'Rock' })], entry);
		const resolved = addResolved([st('Rock', { genre: 'Rock' })], fromDirectory(entry));
		for (const got of [found, resolved]) {
			expect(got.ok && got.list[0].genre).toBe('jazz · smooth jazz · lounge');
			const list = got.ok ? got.list : [];
			expect(genreChips(list)).toEqual(expect.arrayContaining(['jazz', 'smooth jazz', 'lounge']));
			expect(list.filter((s) => hasGenre(s, 'lounge')).map((s) => s.name)).toEqual(['Lounge FM']);
		}
		expect(addFound([], { ...entry, tags: ' , ' })).toMatchObject({ ok: true, list: [{ genre: null }] });
	});

	it.each([
		[' ', 'https://a', 'Name und URL sind Pflichtfelder.'],
		['A', 'ftp://a', 'URL muss mit http:// oder https:// beginnen.'],
		['A', ' https://s/Mine ', 'Diese URL ist bereits in der Liste.']
	])('by hand: %j %j is refused', (name, url, error) => {
		expect(addManual(list, name, url, '')).toEqual({ ok: false, error });
	});

	it('by hand: trimmed, genre or null, no country, on top', () => {
		const got = addManual(list, ' Lo ', ' HTTPS://lo.example/stream ', '  ');
		expect(got.ok && got.list[0]).toEqual({ name: 'Lo', url: 'HTTPS://lo.example/stream', genre: null, country: null, listeners: null, favorite: true });
	});
});

describe('resolving an address', () => {
	// Enter in the address field asks again while an answer is out (the button waits, the key
	// does not): a corrected address must not be overtaken by the answer for the mistyped one.
	it("takes the newest address's answer, whatever order the answers come in", async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const answers: { resolve: (d: { name: string; url: string }) => void; reject: (e: unknown) => void }[] = [];
		const shown: { resolving: boolean; name: string | null; error: string }[] = [];
		const resolve = stationResolver(
			(s) => shown.push({ resolving: s.resolving, name: s.resolved?.name ?? null, error: s.error }),
			() => new Promise((resolve, reject) => answers.push({ resolve, reject }))
		);
		const typo = resolve('https://fipp.fr');
		const fixed = resolve('https://fip.fr');
		answers[1].resolve({ name: 'FIP', url: 'https://fip/' });
		await fixed;
		answers[0].resolve({ name: 'Fippy FM', url: 'https://fippy/' });
		await typo;
		expect(shown.at(-1)).toEqual({ resolving: false, name: 'FIP', error: '' });

		const again = resolve('https://fip.fr');
		const late = resolve('https://fipjazz.fr');
		answers[2].reject('Station not found');
		await again;
		expect(shown.at(-1)).toEqual({ resolving: true, name: null, error: '' });
		answers[3].resolve({ name: 'FIP Jazz', url: 'https://fipjazz/' });
		await late;
		expect(shown.at(-1)).toEqual({ resolving: false, name: 'FIP Jazz', error: '' });
	});
});

// The station's connection and its songs changed in the now-playing box unheard: a station
// whose connection broke ("Verbindung unterbrochen – verbinde neu …") or that could not be
// reached said nothing to a screen reader, nor did the title of each new song.
describe('the now-playing box for a screen reader', () => {
	it('tells its status line as it changes, from a region that is there before', async () => {
		const { render } = await import('svelte/server');
		const { default: RadioPanel } = await import('$lib/components/radio/RadioPanel.svelte');
		const body = render(RadioPanel, { props: {} }).body.replace(/<!--[^>]*-->/g, '');
		const now = body.slice(body.indexOf('data-testid="radio-now"'));
		expect(now.slice(0, now.indexOf('</div>'))).toMatch(/<span class="status[^"]*" role="status">— · keine Metadaten<\/span>$/);
	});
});

describe('playing a station', () => {
	it('tells a refused play once in the back end\'s words, and nothing when it starts', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const cases: [string, () => Promise<unknown>, string[]][] = [
			['the engine gone', () => Promise.reject('Player thread not running'), ['Wiedergabe fehlgeschlagen: Player thread not running']],
			['a thrown error', () => Promise.reject(new Error('Programm nicht erreichbar: closed')), ['Wiedergabe fehlgeschlagen: Programm nicht erreichbar: closed']],
			['a play that starts', () => Promise.resolve({ path: 'https://s/a' }), []]
		];
		for (const [what, answer, expected] of cases) {
			const told: string[] = [];
			const play = vi.fn(answer);
			await playStation(play, 'https://s/a', 'A', 'Failed to play radio:', (t) => told.push(t));
			expect(play, what).toHaveBeenCalledWith('https://s/a', 'A');
			expect(told, what).toEqual(expected);
		}
		vi.restoreAllMocks();
	});
});
