// The radio panel's station list and what it shows: storage with its one migration, the
// filters, the genre chips, the stream status text, and the directory search and the ways of
// adding a station. The panel components hold only their layout.
import { get } from 'svelte/store';
import { grouped, lang, translate, translateBackend, translateBackendIn, translateIn, type LangId } from '../shared/i18n';
import { errorText, invoke } from '../shared/ipc';
import { compareNatural, lowerCaseText } from '../shared/listHelpers';
import { followStoredKey } from '../shared/storedElsewhere';
import { isLiveStream } from '../player/waveform';
import { toast } from '../shared/toast';

export interface Station {
	name: string;
	url: string;
	/** Several genres in one text, separated by "·". */
	genre: string | null;
	country: string | null;
	listeners: number | null;
	favorite: boolean;
}

/** A directory entry as `search_radio_stations` and `resolve_radio_station_url` return it. */
export interface DirectoryStation {
	name: string;
	url: string;
	url_resolved?: string | null;
	tags?: string | null;
	country?: string | null;
	countrycode?: string | null;
	bitrate?: number | null;
	votes?: number | null;
	clickcount?: number | null;
}

export type RadioState = 'connecting' | 'reconnecting' | 'playing' | 'failed';
export interface RadioStatus {
	url: string;
	state: RadioState;
	message: string | null;
}

/** What the search and add views need of the panel that holds the list. */
export interface RadioContext {
	readonly stations: Station[];
	/** The stream the player has, when it is one. */
	readonly live: string | null;
	readonly playing: boolean;
	/** A play of a found station starts from this panel: its title is cleared, its statuses will come. */
	startingPlay(): void;
	store(next: Station[]): void;
	toggleFavorite(url: string): void;
	/** A station was added by address: the form closes, the list shows from the top. */
	afterAdd(): void;
}

export const STORAGE_KEY = 'v7_radio_stations';

const station = (name: string, url: string, genre: string, country: string, listeners: number, favorite = false): Station => ({
	name,
	url,
	genre,
	country,
	listeners,
	favorite
});

/** Public broadcasters' own streams. */
export const DEFAULT_STATIONS: readonly Station[] = [
	station('Deutschlandfunk', 'https://st01.sslstream.dlf.de/dlf/01/128/mp3/stream.mp3', 'News · Talk', 'DE', 5200, true),
	station('Deutschlandfunk Kultur', 'https://st02.sslstream.dlf.de/dlf/02/128/mp3/stream.mp3', 'Kultur · Talk', 'DE', 2100),
	station('Deutschlandfunk Nova', 'https://st03.sslstream.dlf.de/dlf/03/128/mp3/stream.mp3', 'Indie · Pop', 'DE', 1800),
	station('FIP', 'https://icecast.radiofrance.fr/fip-midfi.mp3', 'Eclectic · Jazz', 'FR', 6400, true),
	station('FIP Jazz', 'https://icecast.radiofrance.fr/fipjazz-midfi.mp3', 'Jazz', 'FR', 2300),
	station('France Inter', 'https://icecast.radiofrance.fr/franceinter-midfi.mp3', 'News · Talk', 'FR', 3900),
	station('Radio Swiss Jazz', 'https://stream.srg-ssr.ch/m/rsj/mp3_128', 'Jazz', 'CH', 4100, true),
	station('Radio Swiss Classic', 'https://stream.srg-ssr.ch/m/rsc_de/mp3_128', 'Classical', 'CH', 3600),
	station('Radio Swiss Pop', 'https://stream.srg-ssr.ch/m/rsp/mp3_128', 'Pop', 'CH', 2500),
	station('FM4', 'https://orf-live.ors-shoutcast.at/fm4-q2a', 'Alternative · Indie', 'AT', 3300),
	station('1LIVE', 'https://wdr-1live-live.icecastssl.wdr.de/wdr/1live/live/mp3/128/stream.mp3', 'Pop · Rock', 'DE', 4700),
	station('SWR3', 'https://liveradio.swr.de/sw282p3/swr3/play.mp3', 'Pop · Rock', 'DE', 4400)
];

/** The one stream address that moved; a stored station with it becomes its successor. */
export const RETIRED_URL = 'http://stream.srg-ssr.ch/m/rsj/mp3_128';
const RETIRED_REPLACEMENT = 6;

const isStation = (v: unknown): v is Station =>
	typeof v === 'object' && v !== null && typeof (v as Station).name === 'string' && typeof (v as Station).url === 'string';

const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/**
 * A stored entry as the list holds it. The filter, the genre chips and the rows take genre and
 * country as texts, and one entry with another kind of value there (a damaged or foreign list)
 * would stop the whole panel; such a value counts as missing, as does a listener count that
 * is no number. The members a newer build stores beside these stay with the entry, so that a
 * list written back from here still holds them.
 */
const storedStation = (s: Station): Station => ({
	...s,
	name: s.name,
	url: s.url,
	genre: textOrNull(s.genre),
	country: textOrNull(s.country),
	listeners: typeof s.listeners === 'number' && Number.isFinite(s.listeners) ? s.listeners : null,
	favorite: !!s.favorite
});

/** The stored list, or the defaults when nothing usable is stored. */
export function loadStations(storage: Pick<Storage, 'getItem'> | null = globalThis.localStorage ?? null): Station[] {
	let stored: unknown = null;
	try {
		stored = JSON.parse(storage?.getItem(STORAGE_KEY) ?? 'null');
	} catch {
		stored = null;
	}
	if (!Array.isArray(stored) || stored.length === 0) return DEFAULT_STATIONS.map((s) => ({ ...s }));
	const migrated = stored
		.filter(isStation)
		.map((s) => (s.url === RETIRED_URL ? { ...DEFAULT_STATIONS[RETIRED_REPLACEMENT], favorite: !!s.favorite } : storedStation(s)));
	// The successor's stream may be listed already beside the retired one; a stream shows once
	// (the rows are keyed by it), at its first place, a favourite when either entry was one.
	const byUrl = new Map<string, Station>();
	for (const s of migrated) {
		const held = byUrl.get(s.url);
		if (held) held.favorite ||= s.favorite;
		else byUrl.set(s.url, s);
	}
	return [...byUrl.values()];
}

export function saveStations(list: readonly Station[], storage: Pick<Storage, 'setItem'> | null = globalThis.localStorage ?? null): void {
	try {
		storage?.setItem(STORAGE_KEY, JSON.stringify(list));
	} catch {
		// a full or refused storage keeps the list for this session only
	}
}

/**
 * Calls `onChange` with the stored list whenever another window of the program stores one
 * (the detached radio window beside the docked panel): a panel that kept its older list would
 * write it over the other's at its next change, and a station added there would be lost.
 * Returns the stop.
 */
export function followStoredStations(
	onChange: (list: Station[]) => void,
	target: Pick<Window, 'addEventListener' | 'removeEventListener'> | null = typeof window === 'undefined' ? null : window,
	storage: Pick<Storage, 'getItem'> | null = globalThis.localStorage ?? null
): () => void {
	return followStoredKey(STORAGE_KEY, () => onChange(loadStations(storage)), target);
}

/**
 * Favourites only when asked; the search text, lower-cased and untrimmed, in name, genre or
 * country. Both are composed first: a name may hold an accented letter as the base letter and
 * a combining mark, the same text as the one letter a user types.
 */
export function filterStations(list: readonly Station[], search: string, favoritesOnly: boolean): Station[] {
	const q = search.trim() === '' ? '' : lowerCaseText(search);
	return list.filter(
		(s) => (!favoritesOnly || s.favorite) && (q === '' || [s.name, s.genre, s.country].some((f) => lowerCaseText(f ?? '').includes(q)))
	);
}

/**
 * The selected row after the list changed from `before` to `after` (both as filtered): the
 * station selected stays so where its row moved to. A station added at the top, or one above
 * it removed, moved the selection by index onto its neighbour, which the now-playing box then
 * named. When it is gone, the selection stays at its place, at most the last row (0 when
 * none is left).
 */
export function keptSelection(before: readonly Station[], selected: number, after: readonly Station[]): number {
	const url = before[selected]?.url;
	const at = url === undefined ? -1 : after.findIndex((s) => s.url === url);
	return at >= 0 ? at : Math.max(0, Math.min(selected, after.length - 1));
}

export const genreParts = (genre: string | null | undefined): string[] =>
	(genre ?? '')
		.split('·')
		.map((g) => g.trim())
		.filter((g) => g !== '');

/**
 * The genres of the list, most frequent first, then by name; none when there is only one.
 * A genre is one whatever its letter case: the directory's tags are lower-case ("jazz"),
 * the built-in stations' and most typed ones capitalised ("Jazz"), and as two chips neither
 * found the other's stations, and the capitalised ones all sorted before the others. A chip
 * reads as the genre was first met.
 */
export function genreChips(list: readonly Station[]): string[] {
	const counts = new Map<string, { name: string; n: number }>();
	for (const s of list)
		for (const g of genreParts(s.genre)) {
			const key = lowerCaseText(g);
			const held = counts.get(key);
			if (held) held.n++;
			else counts.set(key, { name: g, n: 1 });
		}
	const chips = [...counts.values()].sort((a, b) => b.n - a.n || compareNatural(a.name, b.name)).map((c) => c.name);
	return chips.length > 1 ? chips : [];
}

export const hasGenre = (s: Station, genre: string | null) =>
	genre === null || genreParts(s.genre).some((g) => lowerCaseText(g) === lowerCaseText(genre));

/**
 * The current track's path when it is a station's stream. A remote library's track comes as
 * a web address too, but with its length: the panel took it for a station, and its header
 * read "● LIVE" with the song's title while a song of a music server played.
 */
export const liveStreamOf = (track: { path: string; duration?: number | null } | null | undefined): string | null =>
	track && isLiveStream(track.path, track.duration) ? track.path : null;

/**
 * Whether the station of `url` plays now: the live stream while the player plays it. Its
 * play button stops it then, and a tap on its name leaves it be. Stopped, or given up after
 * a failure, it is still the live stream (the player holds it as its track), and a tap
 * tunes it in again.
 */
export const isOnAir = (url: string, live: string | null, playing: boolean): boolean => live !== null && url === live && playing;

/**
 * A status event counts when it is about the status held so far or the live stream. The
 * engine tries a failed station on, and the player shows it stopped meanwhile (`playing`
 * false): its next attempts keep the reason in view, in place of a text that came and went
 * every few seconds between the tries, until it plays again or is played anew.
 */
export const acceptsStatus = (held: RadioStatus | null, live: string | null, incoming: RadioStatus, playing = true) =>
	(incoming.url === held?.url || incoming.url === live) &&
	!(held?.state === 'failed' && incoming.url === held.url && !playing && (incoming.state === 'connecting' || incoming.state === 'reconnecting'));

/**
 * Whether a stream title belongs to what plays now. A station left a moment ago may still
 * have titles on their way to the page when the next play has begun. The radio thread of
 * the new one reports a status before it reads any title, and those of the one before it
 * have all been sent by then; so a title counts only once a status of the stream has come
 * in since the play began. `play` names the play (the live stream's address, or the track
 * record); a new one forgets what was heard, unless that was its own stream: the status of
 * a new station often comes in before the player's answer names it, and its first title
 * (sent once, while it buffers) would be lost until the song changes.
 */
export function streamTitleGate() {
	let play: unknown;
	let heard: string | null = null;
	const follow = (now: unknown, stream: string | null | undefined) => {
		if (now !== play) {
			play = now;
			if (!stream || heard !== stream) heard = null;
		}
	};
	return {
		status(now: unknown, url: string): void {
			follow(now, null);
			heard = url;
		},
		/** `url`: the stream of the play `now`. */
		accepts(now: unknown, url: string | null | undefined): boolean {
			follow(now, url);
			return !!url && heard === url;
		}
	};
}

/**
 * The status a panel takes for a stream it finds the player playing without having heard
 * of it: opened while a station plays (its tab opened again, or undocked into a window of
 * its own), it has missed the stream's statuses, and the engine sends the next one only
 * when the stream's state changes. Taken as playing, the stream is named in the box and its
 * titles show; its next status replaces this one.
 */
export const foundPlaying = (held: RadioStatus | null, live: string | null, playing: boolean): RadioStatus | null =>
	held === null && live !== null && playing ? { url: live, state: 'playing', message: null } : null;

/**
 * The status shown for the live stream: while the player plays it, and after it failed, when
 * the player shows it stopped and its reason stays in view until another play starts.
 */
export const liveStatusOf = (status: RadioStatus | null, live: string | null, playing: boolean): RadioStatus | null =>
	status && live !== null && status.url === live && (playing || status.state === 'failed') ? status : null;

/**
 * The stream's state in words. Without a network (`offline`, the browser's own word for it)
 * every attempt and the giving up say so, not that a connection is being made or was lost.
 */
export function statusText(status: RadioStatus | null, offline = false, language: LangId = get(lang)): string | null {
	if (!status) return null;
	if (offline && status.state !== 'playing') return translateIn(language, 'Keine Netzwerkverbindung');
	if (status.state === 'connecting') return translateIn(language, 'Verbinde …');
	if (status.state === 'reconnecting') return translateIn(language, 'Verbindung unterbrochen – verbinde neu …');
	if (status.state === 'failed') return status.message ? translateBackendIn(language, status.message) : translateIn(language, 'Sender nicht erreichbar');
	return null;
}

/**
 * The station the now-playing box names: the live one while its status shows there (the
 * status line and the stream title speak of it), else the selected one. A search typed,
 * the favourites toggled or a found station played leave the selection on another row,
 * whose name beside the live stream's title would misname what plays. A live stream that
 * is not in the list goes by the name the player holds for it (`liveName`).
 */
export function nowPlayingStation(
	list: readonly Station[],
	selected: Station | null,
	liveStatus: RadioStatus | null,
	liveName: string | null | undefined
): Pick<Station, 'name' | 'genre' | 'country'> | null {
	if (!liveStatus) return selected;
	return list.find((s) => s.url === liveStatus.url) ?? { name: liveName || liveStatus.url, genre: null, country: null };
}

export function listenersText(n: number | null | undefined, language: string): string {
	return typeof n === 'number' && Number.isFinite(n) ? n.toLocaleString(language === 'en' ? 'en-US' : 'de-DE') : '—';
}

/** Takes the directory's click counts for stations named like a built-in one. */
export function withListenerCounts(list: readonly Station[], pairs: readonly [string, number][]): Station[] {
	const counts = new Map(pairs);
	return list.map((s) => (counts.has(s.name) ? { ...s, listeners: counts.get(s.name) ?? s.listeners } : s));
}

export const deadStreamsText = (entries: readonly [string, string, boolean][]) =>
	entries
		.filter((e) => !e[2])
		.map(([name, url]) => `${name} (${url})`)
		.join(', ');

// ---------------------------------------------------------------- directory search

export interface SearchParams {
	name: string | null;
	tag: string | null;
	countrycode: string | null;
	bitrate_min: number | null;
	bitrate_max: number | null;
	order: 'votes';
	limit: 100;
}

const orNull = (s: string | null | undefined) => {
	const t = (s ?? '').trim();
	return t === '' ? null : t;
};

/**
 * The country select's choices: the back end's list, whose first entry is already "no
 * country" (the empty code); a "—" of our own only while no such entry came. Both at once
 * were two choices for one value, and picking the list's own one showed the other.
 */
export const countryChoices = (countries: readonly [string, string][]): [string, string][] =>
	countries.some(([value]) => value === '') ? [...countries] : [['', '—'], ...countries];

export const browseParams = (genre: string, country: string): SearchParams => ({
	name: null,
	tag: genre === 'all' ? null : orNull(genre),
	countrycode: orNull(country),
	bitrate_min: null,
	bitrate_max: null,
	order: 'votes',
	limit: 100
});

/** A bit-rate field's number; an emptied field (no number) stands for `none`, no limit. */
export const bitrateField = (v: number | null | undefined, none: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : none);

/**
 * Null when no criterion is given: a bit-rate range alone is no search. Name and tag go out
 * composed: the directory matches them as they are stored, an accented letter as one
 * character, and one pasted as the letter and a combining mark would find nothing.
 */
export function namedSearchParams(name: string, tag: string, country: string, min: number, max: number): SearchParams | null {
	const composed = (t: string) => orNull(t)?.normalize('NFC') ?? null;
	const p = { name: composed(name), tag: composed(tag), countrycode: orNull(country) };
	if (!p.name && !p.tag && !p.countrycode) return null;
	return { ...p, bitrate_min: min > 0 ? min : null, bitrate_max: max < 320 ? max : null, order: 'votes', limit: 100 };
}

export interface DirectoryResults {
	searching: boolean;
	results: DirectoryStation[];
	error: string;
}

/**
 * What the search's status region reads out of the results shown, once a search has
 * `answered`: the count of stations found, also when none was, for the list then simply stays
 * empty; nothing before, while searching or when an error stands, which is an alert of its own.
 */
export const foundSaid = (answered: boolean, shown: DirectoryResults, t: (key: string, params?: Record<string, unknown>) => string): string =>
	!answered || shown.searching || shown.error ? '' : t('{n} Station gefunden | {n} Stationen gefunden', { n: grouped(shown.results.length) });

/**
 * The directory searches of one panel, each shown through `show` as it starts and ends.
 * Only the newest search's answer is shown: one for a genre tapped before another may come
 * last, and would show stations of a choice no longer made. `failure` is the German text of
 * a failed search with {e} for the back end's text.
 */
export function directorySearch(
	show: (s: DirectoryResults) => void,
	search: (params: SearchParams) => Promise<DirectoryStation[] | null> = (params) => invoke<DirectoryStation[]>('search_radio_stations', { params })
) {
	let request = 0;
	return async (params: SearchParams, failure: string, log: string): Promise<void> => {
		const mine = ++request;
		show({ searching: true, results: [], error: '' });
		try {
			const results = (await search(params)) ?? [];
			if (mine === request) show({ searching: false, results, error: '' });
		} catch (e) {
			if (mine !== request) return;
			console.error(log, e);
			show({ searching: false, results: [], error: translate(failure, { e: translateBackend(errorText(e)) }) });
		}
	};
}

/**
 * Where a directory entry's sound comes from. Its `url` is the address as registered, often a
 * playlist (.pls, .m3u) or one that redirects; the player reads a stream only, and the
 * directory's own resolution of that address is the stream.
 */
export const streamAddress = (d: Pick<DirectoryStation, 'url' | 'url_resolved'>): string => d.url_resolved || d.url;

/**
 * Whether `url` is a directory entry's stream: its resolved address or the one it is
 * registered by. A station kept before the resolved address was taken, or typed in as the
 * station's web site gives it, has the registered one; the same station found again is the
 * same station.
 */
export const isStreamOf = (d: Pick<DirectoryStation, 'url' | 'url_resolved'>, url: string | null | undefined): boolean =>
	!!url && (url === streamAddress(d) || url === d.url);

/** The listed station that plays a directory entry's stream, if any. */
export const listedStation = (list: readonly Station[], d: Pick<DirectoryStation, 'url' | 'url_resolved'>): Station | undefined =>
	list.find((s) => s.url === streamAddress(d)) ?? list.find((s) => isStreamOf(d, s.url));

/**
 * A directory entry's tags as a list station's genre. The directory lists them separated by
 * commas ("jazz,smooth jazz,lounge"), the list by "·": taken as they come, a found station
 * made one genre chip of all its tags, and choosing one of them did not find it.
 */
export function directoryGenre(tags: string | null | undefined): string | null {
	const parts = (tags ?? '')
		.split(',')
		.map((t) => t.trim())
		.filter((t) => t !== '');
	return parts.length ? parts.join(' · ') : null;
}

/** A resolved or found entry as a list station: the resolved address wins, the code over the country name. */
export function fromDirectory(
	d: DirectoryStation
): Station & { bitrate: number; votes: number | null; clickcount: number | null; registered: string } {
	return {
		name: d.name,
		url: streamAddress(d),
		// what the directory registers it by, for telling a station already listed by it
		registered: d.url,
		genre: directoryGenre(d.tags),
		country: d.countrycode || d.country || null,
		listeners: d.clickcount ?? null,
		favorite: true,
		bitrate: d.bitrate ?? 0,
		votes: d.votes ?? null,
		clickcount: d.clickcount ?? null
	};
}

export type FoundStation = ReturnType<typeof fromDirectory>;

export interface Resolving {
	resolving: boolean;
	resolved: FoundStation | null;
	/** The back end's failure text, translated. */
	error: string;
}

/**
 * The add form's look-ups of an address, each shown through `show` as it starts and ends.
 * Only the newest one's answer is shown: one for an address since corrected may come last,
 * and would fill the form with a station the user no longer asked for.
 */
export function stationResolver(
	show: (s: Resolving) => void,
	resolve: (rawUrl: string) => Promise<DirectoryStation> = (rawUrl) => invoke<DirectoryStation>('resolve_radio_station_url', { rawUrl })
) {
	let request = 0;
	return async (rawUrl: string): Promise<void> => {
		const mine = ++request;
		show({ resolving: true, resolved: null, error: '' });
		try {
			const found = fromDirectory(await resolve(rawUrl));
			if (mine === request) show({ resolving: false, resolved: found, error: '' });
		} catch (e) {
			if (mine === request) show({ resolving: false, resolved: null, error: translateBackend(errorText(e)) });
		}
	};
}

/** genre · country · "128 kbps" (the bit rate only when known), or "—". */
export function resultLine(d: { genre?: string | null; tags?: string | null; country?: string | null; countrycode?: string | null; bitrate?: number | null }): string {
	const parts = [d.genre ?? d.tags, d.countrycode ?? d.country, d.bitrate ? `${d.bitrate} kbps` : null].filter((p): p is string => !!p);
	return parts.length ? parts.join(' · ') : '—';
}

export type AddResult = { ok: true; list: Station[] } | { ok: false; error: string };

/** A found station at the top of the list, as a favourite, unless it is listed by either of its addresses. */
export function addFound(list: readonly Station[], d: DirectoryStation): AddResult {
	const url = streamAddress(d);
	if (listedStation(list, d)) return { ok: false, error: translate('„{name}" ist bereits in der Liste.', { name: d.name }) };
	const s: Station = { name: d.name, url, genre: directoryGenre(d.tags), country: d.countrycode || d.country || null, listeners: d.clickcount ?? null, favorite: true };
	return { ok: true, list: [s, ...list] };
}

/**
 * A resolved station at the top of the list, as a favourite, unless either of its addresses
 * is listed. The form shows its name and genre in fields of their own, and what the user
 * typed there (`edited`) is what the station is called and filed under; a name field left
 * empty keeps the directory's name.
 */
export const addResolved = (list: readonly Station[], found: FoundStation, edited?: { name: string; genre: string }): AddResult =>
	addFound(list, {
		name: (edited && orNull(edited.name)) ?? found.name,
		tags: edited ? orNull(edited.genre) : found.genre,
		url: found.registered,
		url_resolved: found.url,
		countrycode: found.country,
		clickcount: found.clickcount
	});

/** A station typed in by hand. */
export function addManual(list: readonly Station[], name: string, url: string, genre: string): AddResult {
	const n = name.trim();
	const u = url.trim();
	if (!n || !u) return { ok: false, error: translate('Name und URL sind Pflichtfelder.') };
	if (!/^https?:\/\//i.test(u)) return { ok: false, error: translate('URL muss mit http:// oder https:// beginnen.') };
	if (list.some((s) => s.url === u)) return { ok: false, error: translate('Diese URL ist bereits in der Liste.') };
	return { ok: true, list: [{ name: n, url: u, genre: orNull(genre), country: null, listeners: null, favorite: true }, ...list] };
}

/**
 * Plays a station through `play` (the player store's radio play). A refused play (the audio
 * engine gone, the window that plays closed) starts no stream, so no status of it ever
 * comes: only logged, the click did nothing the user could see. It is said once, as a
 * notice in the back end's words; `logLine` names the view in the log.
 */
export async function playStation(
	play: (url: string, name: string) => Promise<unknown>,
	url: string,
	name: string,
	logLine: string,
	notify: (text: string) => void = (text) => toast.error(text)
): Promise<void> {
	try {
		await play(url, name);
	} catch (e) {
		console.error(logLine, e);
		notify(translate('Wiedergabe fehlgeschlagen: {e}', { e: translateBackend(errorText(e)) }));
	}
}
