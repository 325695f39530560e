// The library panel's data and actions: its stored preferences, the display path of a
// track, genres and group lists, the detail's header texts, and the actions that move
// library tracks into the playlist, the queue or the player, and adding a music folder.
import { grouped, markText, translate, translateBackend, type TranslateFn } from '../shared/i18n';
import { afterStatsChange, broadcastRatings, emit, errorText, invoke, listen, onRatingChange, onRatingsChange, safeSetItem, statsEpoch, type UnlistenFn } from '../shared/ipc';
import { albumOwner, compareNatural, extensionOf, foldAccents, folderAncestors, formatDurationLong, formatTrackCount, lowerCaseText, sortTracks, trimSpaces, type FolderNode, type LibrarySortId, LIBRARY_SORTS } from '../shared/listHelpers';
import { pickFolder } from '../shared/pickers';
import { followStoredKey } from '../shared/storedElsewhere';
import { purgeTracksFromStats } from '../shared/purge';
import { ensureFolderAccess } from '../shared/storageAccess';
import { playerStore as defaultPlayer, type PlayerStore } from '../player/playerStore';
import { playlistStore as defaultPlaylist, type PlaylistStore } from '../playlist/playlistStore';
import { queueStore as defaultQueue, type QueueStore } from '../queue/queueStore';
import { derived, get, writable, type Readable } from 'svelte/store';
import { toast } from '../shared/toast';
import { isPeerPath, pathKey, peerOwnPath, type Track } from '../shared/track';
import { transport as defaultTransport, type TransportController } from '../player/transport';

export interface LibraryTrack {
	path: string;
	title?: string | null;
	artist?: string | null;
	album?: string | null;
	album_artist?: string | null;
	genre?: string | null;
	year?: number | null;
	track_number?: number | null;
	disc_number?: number | null;
	duration?: number | null;
	bitrate?: number | null;
	sample_rate?: number | null;
	channels?: number | null;
	file_size?: number | null;
	date_added?: string | null;
	date_modified?: string | null;
	/** A paired device's tracks come with their stars and their identity. */
	rating?: number | null;
	audio_hash?: string | null;
	fp_id?: string | null;
}

export interface Artist {
	name: string;
	track_count: number;
	album_count: number;
}
export interface Album {
	name: string;
	artist: string | null;
	year: number | null;
	track_count: number;
}

export type LibraryView = 'folders' | 'artists' | 'albums' | 'genres' | 'files';

export const LIBRARY_VIEWS: readonly { id: LibraryView; label: string }[] = [
	{ id: 'folders', label: markText('Ordner@@folders') },
	{ id: 'artists', label: markText('Künstler@@artists') },
	{ id: 'albums', label: markText('Alben') },
	{ id: 'genres', label: markText('Genres') },
	{ id: 'files', label: markText('Titel@@tracks') }
];

// ---------------------------------------------------------------- preferences

export const PREFS_KEY = 'v8_library_prefs';

export interface LibraryPrefs {
	view: LibraryView;
	sort: LibrarySortId;
	desc: boolean;
	fileNames: boolean;
	scope: 'here' | 'all';
}

export const DEFAULT_PREFS: Readonly<LibraryPrefs> = { view: 'folders', sort: 'name', desc: false, fileNames: false, scope: 'here' };

export function parsePrefs(text: string | null): LibraryPrefs {
	let raw: Record<string, unknown>;
	try {
		const v: unknown = text ? JSON.parse(text) : null;
		if (!v || typeof v !== 'object') return { ...DEFAULT_PREFS };
		raw = v as Record<string, unknown>;
	} catch {
		return { ...DEFAULT_PREFS };
	}
	return {
		view: LIBRARY_VIEWS.some((v) => v.id === raw.view) ? (raw.view as LibraryView) : DEFAULT_PREFS.view,
		sort: LIBRARY_SORTS.some((s) => s.id === raw.sort) ? (raw.sort as LibrarySortId) : DEFAULT_PREFS.sort,
		desc: raw.desc === true,
		fileNames: raw.fileNames === true,
		scope: raw.scope === 'all' ? 'all' : 'here'
	};
}

export function loadPrefs(): LibraryPrefs {
	try {
		return parsePrefs(globalThis.localStorage?.getItem(PREFS_KEY) ?? null);
	} catch {
		return { ...DEFAULT_PREFS };
	}
}

/**
 * Stores what changed from `was` to `now` over the preferences stored. The library open in
 * another window (a browser tab, the phone's) holds those of its opening, and written whole
 * they took back the view or sort chosen elsewhere since, for the next start.
 */
export function savePrefs(now: LibraryPrefs, was: LibraryPrefs = now): void {
	const next: Record<string, unknown> = { ...loadPrefs() };
	for (const key of Object.keys(now) as (keyof LibraryPrefs)[]) if (now[key] !== was[key]) next[key] = now[key];
	void safeSetItem(PREFS_KEY, JSON.stringify(next));
}

// ---------------------------------------------------------------- favourite artists

export const FAV_ARTISTS_KEY = 'v7_library_fav_artists';

/** The stored favourites; null when the storage cannot be read. */
function storedFavArtists(): Set<string> | null {
	try {
		const storage = globalThis.localStorage;
		if (!storage) return null;
		const v: unknown = JSON.parse(storage.getItem(FAV_ARTISTS_KEY) ?? '[]');
		return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
	} catch {
		return null;
	}
}

export const loadFavArtists = (): Set<string> => storedFavArtists() ?? new Set();

/**
 * The stored set with the name added or taken out (as `favs`, the set shown, has it or not),
 * already saved. Made from the stored set, not the shown one: the library open in another
 * window (a browser tab, the phone's) holds the set of its opening, and saved whole it took
 * back every favourite marked or unmarked elsewhere since.
 */
export function toggleFavArtist(favs: ReadonlySet<string>, name: string): Set<string> {
	// without a readable store the shown set is all there is
	const next = storedFavArtists() ?? new Set(favs);
	if (favs.has(name)) next.delete(name);
	else next.add(name);
	void safeSetItem(FAV_ARTISTS_KEY, JSON.stringify([...next]));
	return next;
}

/** Calls `onChange` with the favourites whenever another window stores them; returns the stop. */
export function followFavArtists(
	onChange: (favs: Set<string>) => void,
	target: Pick<Window, 'addEventListener' | 'removeEventListener'> | null = typeof window === 'undefined' ? null : window
): () => void {
	return followStoredKey(FAV_ARTISTS_KEY, () => onChange(loadFavArtists()), target);
}

// ---------------------------------------------------------------- paths, groups, texts

/** The path shown: for a paired device's track the device segment dropped, URL-decoded. */
export function displayPath(path: string): string {
	return peerOwnPath(path) ?? path;
}

export const artistName = (name: string, t: TranslateFn = translate) => (name === '' ? t('Unbekannter Künstler') : name);

// A genre's identity: trimmed, composed, lower case.
const genreKey = (name: string) => lowerCaseText(name.trim());

/**
 * Genres of the tracks with their counts, most frequent first. A genre is one whatever its
 * case or spelling ("Rock", "rock", an "É" written decomposed), as its detail and its group
 * gather it, and is named as most of its tracks write it: listed once per spelling, every
 * entry opened the tracks of all of them, under a count of its own.
 */
export function genresOf(tracks: readonly LibraryTrack[]): { name: string; count: number }[] {
	const byKey = new Map<string, { count: number; forms: Map<string, number> }>();
	for (const t of tracks) {
		const g = typeof t.genre === 'string' ? t.genre.trim() : '';
		if (!g) continue;
		const key = genreKey(g);
		let genre = byKey.get(key);
		if (!genre) byKey.set(key, (genre = { count: 0, forms: new Map() }));
		genre.count++;
		genre.forms.set(g, (genre.forms.get(g) ?? 0) + 1);
	}
	const out: { name: string; count: number }[] = [];
	for (const { count, forms } of byKey.values()) {
		let name = '';
		let most = 0;
		for (const [form, n] of forms) if (n > most) (name = form), (most = n);
		out.push({ name, count });
	}
	return out.sort((a, b) => b.count - a.count);
}

// Names as the store's artist and album lists count them: composed, since a file tagged on a
// Mac spells an accented letter decomposed; an artist trimmed too. ASCII is composed already.
const ASCII = /^[\x00-\x7f]*$/;
const composed = (s: string) => (ASCII.test(s) ? s : s.normalize('NFC'));
const artistKey = (s: string) => composed(trimSpaces(s));

export { albumOwner };

const shownPath = (t: LibraryTrack) => displayPath(t.path);

/**
 * The tracks of the format (all for none), in the chosen order. File names are those of the
 * display path: a paired device's address holds its whole path as one encoded segment.
 */
export function sortedTracks(tracks: readonly LibraryTrack[], format: string, sort: LibrarySortId, desc: boolean): LibraryTrack[] {
	return sortTracks(format ? tracks.filter((t) => extensionOf(shownPath(t)) === format) : tracks, sort, desc, shownPath);
}

/** The extensions of the tracks with their counts, most frequent first. */
export function formatCounts(tracks: readonly LibraryTrack[]): [string, number][] {
	const counts = new Map<string, number>();
	for (const t of tracks) {
		const e = extensionOf(shownPath(t));
		if (e) counts.set(e, (counts.get(e) ?? 0) + 1);
	}
	return [...counts].sort((a, b) => b[1] - a[1]);
}

/**
 * The format filter as the chips can still show it: none once its format is not among them
 * (chips are offered for two formats and more). A rescan that took the last files of the
 * chosen format, or all but one format, left every view empty with no chip to clear it.
 */
export const offeredFormat = (format: string, formats: readonly [string, number][]) =>
	format !== '' && formats.length > 1 && formats.some(([e]) => e === format) ? format : '';

/** The group lists of the artist, album and genre entries over one list of tracks. */
export interface LibraryGroups {
	artist(name: string): LibraryTrack[];
	album(a: Album): LibraryTrack[];
	genre(name: string): LibraryTrack[];
}

/**
 * The groups of the tracks, each sorted by album: every track filed once per kind, on the
 * first question of that kind. A checkbox on each entry of the artist list asks for every
 * artist's group whenever the selection changes, and filtering all tracks for each of them
 * took seconds per click in a library of many artists.
 */
export function libraryGroups(tracks: readonly LibraryTrack[]): LibraryGroups {
	let artists: Map<string, LibraryTrack[]> | null = null;
	let albums: Map<string, Map<string | null, LibraryTrack[]>> | null = null;
	let genres: Map<string, LibraryTrack[]> | null = null;
	const sorted = new WeakMap<LibraryTrack[], LibraryTrack[]>();
	const take = (list: LibraryTrack[] | undefined): LibraryTrack[] => {
		if (!list) return [];
		let out = sorted.get(list);
		if (!out) sorted.set(list, (out = sortedTracks(list, '', 'album', false)));
		return [...out];
	};
	const file = <K>(map: Map<K, LibraryTrack[]>, key: K, t: LibraryTrack) => {
		const list = map.get(key);
		if (list) list.push(t);
		else map.set(key, [t]);
	};
	return {
		artist(name) {
			// As the store's artist list counts them: under the artist trimmed, and under the
			// album artist trimmed (a compilation's "Various Artists"); the empty name holds the
			// tracks without a usable artist.
			if (!artists) {
				artists = new Map();
				for (const t of tracks) {
					const artist = typeof t.artist === 'string' ? artistKey(t.artist) : '';
					file(artists, artist, t);
					const by = typeof t.album_artist === 'string' ? artistKey(t.album_artist) : '';
					if (by !== '' && by !== artist) file(artists, by, t);
				}
			}
			return take(artists.get(artistKey(name)));
		},
		album(a) {
			if (!albums) {
				albums = new Map();
				for (const t of tracks) {
					// An empty album item is an album of the store's list, one without a name.
					if (typeof t.album !== 'string') continue;
					const name = composed(t.album);
					let owners = albums.get(name);
					if (!owners) albums.set(name, (owners = new Map()));
					const owner = albumOwner(t);
					file(owners, owner === null ? null : composed(owner), t);
				}
			}
			return take(albums.get(composed(a.name))?.get(a.artist == null ? null : composed(a.artist)));
		},
		genre(name) {
			if (!genres) {
				genres = new Map();
				for (const t of tracks) file(genres, genreKey(t.genre ?? ''), t);
			}
			return take(genres.get(genreKey(name)));
		}
	};
}

export const byArtist = (tracks: readonly LibraryTrack[], name: string) => libraryGroups(tracks).artist(name);
export const byAlbum = (tracks: readonly LibraryTrack[], a: Album) => libraryGroups(tracks).album(a);
export const byGenre = (tracks: readonly LibraryTrack[], name: string) => libraryGroups(tracks).genre(name);

/**
 * What makes an entry of the artists, albums or genres list itself across a reading anew
 * (after a scan): an album its name and artist together, since a large library holds many a
 * "Greatest Hits" and the store answers each artist's on its own; a genre its name in any case.
 */
export function entryKey(view: LibraryView, entry: unknown): string {
	if (entry == null) return '';
	const name = (entry as { name: string }).name;
	if (view === 'albums') return JSON.stringify([name, (entry as Album).artist ?? null]);
	return view === 'genres' ? genreKey(name) : name;
}

/** Where the entry `was` stands in its list read anew, -1 when it is gone. */
export function entryAfterReload(view: LibraryView, list: readonly unknown[], was: unknown): number {
	if (was == null) return -1;
	const key = entryKey(view, was);
	return list.findIndex((e) => entryKey(view, e) === key);
}

/**
 * The selection over the library read anew (a scan finished): the tracks it no longer holds
 * left out, the others as now read, in selection order; the same map when nothing changed.
 * Kept as picked, the removed files were still counted in the bar and went into the
 * playlist with its actions, and a retagged track went in under its former tags.
 */
export function selectionAfterReload(
	selection: Map<string, LibraryTrack>,
	tracks: readonly LibraryTrack[],
	renames: ReadonlyMap<string, string> = new Map()
): Map<string, LibraryTrack> {
	if (selection.size === 0) return selection;
	// A picked file renamed since the last read (a file-name fix, a relink) stays picked
	// under the path it went to, through every rename of the burst.
	const wentTo = (path: string): string => {
		const seen = new Set<string>();
		let at = path;
		while (!seen.has(at) && renames.has(at)) (seen.add(at), (at = renames.get(at)!));
		return at;
	};
	const wanted = new Set<string>();
	for (const path of selection.keys()) wanted.add(path).add(wentTo(path));
	const byPath = new Map<string, LibraryTrack>();
	for (const t of tracks) if (wanted.has(t.path)) byPath.set(t.path, t);
	let changed = false;
	const out = new Map<string, LibraryTrack>();
	for (const [path, was] of selection) {
		// a list read before the rename still holds the file under its old path
		const to = byPath.has(wentTo(path)) ? wentTo(path) : path;
		const now = byPath.get(to);
		if (!now || out.has(to)) {
			changed = true;
			continue;
		}
		if (now !== was || to !== path) changed = true;
		out.set(to, now);
	}
	return changed ? out : selection;
}

/**
 * The artists as a reader looks them up: by name in German collation, case and accents
 * aside, the empty name last. The store's order ignores the case of ASCII letters only and
 * puts every other letter after "z": "Ärzte" and "Édith Piaf" came after "Zappa".
 */
export function orderArtists(list: readonly Artist[]): Artist[] {
	return [...list].sort((a, b) => Number(a.name === '') - Number(b.name === '') || compareNatural(a.name, b.name));
}

/**
 * The albums in the store's order of artist (none first), year (none first) and name, with
 * the names compared as `orderArtists` does: by bytes, the albums of "dEUS" or "Édith Piaf"
 * came after those of every artist written with a capital.
 */
export function orderAlbums(list: readonly Album[]): Album[] {
	return [...list].sort(
		(a, b) =>
			Number(a.artist != null) - Number(b.artist != null) ||
			compareNatural(a.artist ?? '', b.artist ?? '') ||
			Number(a.year != null) - Number(b.year != null) ||
			(a.year ?? 0) - (b.year ?? 0) ||
			compareNatural(a.name, b.name)
	);
}

/** The entries whose name (or an album's artist) holds the folded, trimmed search text. */
export function filterNames<T>(items: readonly T[], search: string, names: (item: T) => string[]): T[] {
	const q = foldAccents(search.trim());
	if (q === '') return [...items];
	return items.filter((it) => names(it).some((n) => foldAccents(n).includes(q)));
}

/**
 * What an empty artists, albums or genres list says. A library with genres whose search finds
 * none of them is told so as for any list: "no genres found, they come from the tag" sent
 * the user to tag files that are tagged.
 */
export function emptyEntriesText(view: 'artists' | 'albums' | 'genres', anyGenre: boolean): string {
	if (view === 'artists') return markText('Keine Künstler.');
	if (view === 'albums') return markText('Keine Alben.');
	return anyGenre ? markText('Keine Einträge für diese Ansicht/Suche.') : markText('Keine Genres erkannt. Genres kommen aus dem Genre-Tag der Audio-Datei.');
}

/** What a search of each view finds: its folders and tracks, or the entries listed. */
export interface SearchFound {
	folders: number;
	tracks: number;
	entries: number;
}

/**
 * What a screen reader is told of a search while one types in it: how much it finds, or that
 * it finds nothing, as the counts beside the list say. Nothing while no search is typed, nor
 * while the list it looks through is still being read (it would tell "nothing found" of a
 * library not yet there).
 */
export function searchFoundSaid(view: LibraryView, search: string, found: SearchFound, ready: boolean, t: TranslateFn = translate): string {
	const query = search.trim();
	if (query === '' || !ready) return '';
	const none = () => t('Nichts gefunden für „{query}“.', { query });
	if (view === 'folders')
		return found.folders + found.tracks === 0 ? none() : `${t('{n} Ordner', { n: grouped(found.folders) })} · ${t('{n} Titel gefunden', { n: grouped(found.tracks) })}`;
	if (view === 'files') return found.tracks === 0 ? t('Keine Titel für diese Suche.') : t('{n} Titel gefunden', { n: grouped(found.tracks) });
	if (found.entries === 0) return none();
	const n = grouped(found.entries);
	return view === 'artists' ? t('{n} Künstler', { n }) : view === 'albums' ? t('{n} Album | {n} Alben', { n }) : t('{n} Genre | {n} Genres', { n });
}

const sumDuration = (tracks: readonly LibraryTrack[]) => tracks.reduce((s, t) => s + (typeof t.duration === 'number' && t.duration > 0 ? t.duration : 0), 0);

// The detail's subtitles are written with the view's `$_`: written in the language of their
// moment, they stayed in it after a change of language while the panel was open.
export function artistSubtitle(a: Artist, tracks: readonly LibraryTrack[], t: TranslateFn = translate): string {
	return [t('{n} Album | {n} Alben', { n: grouped(a.album_count) }), formatTrackCount(a.track_count, t), formatDurationLong(sumDuration(tracks), t)].join(' · ');
}
export function albumSubtitle(a: Album, tracks: readonly LibraryTrack[], t: TranslateFn = translate): string {
	return [a.artist || '—', a.year ? String(a.year) : '', formatTrackCount(a.track_count, t), formatDurationLong(sumDuration(tracks), t)]
		.filter((p) => p !== '')
		.join(' · ');
}
export const genreSubtitle = (tracks: readonly LibraryTrack[], t: TranslateFn = translate) =>
	[formatTrackCount(tracks.length, t), formatDurationLong(sumDuration(tracks), t)].join(' · ');
export const totalDuration = sumDuration;

/** A library track as the playlist holds it. */
export function playlistRecord(t: LibraryTrack): Track {
	const v = <K extends keyof LibraryTrack>(k: K) => t[k] ?? null;
	return {
		path: t.path,
		title: v('title'),
		artist: v('artist'),
		album: v('album'),
		duration: v('duration'),
		bitrate: v('bitrate'),
		sample_rate: v('sample_rate'),
		channels: v('channels'),
		year: v('year'),
		genre: v('genre'),
		track_number: v('track_number'),
		disc_number: v('disc_number'),
		album_artist: v('album_artist'),
		file_size: v('file_size'),
		replaygain: null,
		track_total: null,
		disc_total: null,
		composer: null,
		comment: null
	} as Track;
}

export function shuffled<T>(list: readonly T[], random: () => number = Math.random): T[] {
	const out = [...list];
	for (let i = out.length - 1; i > 0; i--) {
		const j = Math.floor(random() * (i + 1));
		[out[i], out[j]] = [out[j], out[i]];
	}
	return out;
}

// ---------------------------------------------------------------- actions

export interface LibraryDeps {
	playlist?: PlaylistStore;
	queue?: QueueStore;
	player?: PlayerStore;
	transport?: TransportController;
	random?: () => number;
}

/** The windows' own word that a folder left the library. */
const FOLDER_REMOVED = 'library:folder-removed';

export function createLibraryActions(deps: LibraryDeps = {}) {
	const playlist = deps.playlist ?? defaultPlaylist;
	const queue = deps.queue ?? defaultQueue;
	const player = deps.player ?? defaultPlayer;
	const transport = deps.transport ?? defaultTransport;
	const random = deps.random ?? Math.random;

	/**
	 * Hands the tracks' playlist records to `use`; a paired device's tracks are registered
	 * first, so that their plays count for the same track here (a failed registration does
	 * not stop the action). This device's tracks go through at once.
	 */
	function prepared<R>(tracks: readonly LibraryTrack[], use: (records: Track[]) => R): R | Promise<R> {
		const peer = tracks.filter((t) => isPeerPath(t.path));
		if (!peer.length) return use(tracks.map(playlistRecord));
		return invoke('peer_tracks_register', { tracks: peer.map((t) => ({ path: t.path, audio_hash: t.audio_hash ?? null, fp_id: t.fp_id ?? null })) })
			.catch((e) => console.error('peer_tracks_register failed:', e))
			.then(() => use(tracks.map(playlistRecord)));
	}

	async function play(tracks: readonly LibraryTrack[], shuffle = false): Promise<void> {
		if (!tracks.length) return;
		const records = await prepared(shuffle ? shuffled(tracks, random) : tracks, (r) => r);
		playlist.clear();
		playlist.addTracks(records);
		playlist.setCurrentIndex(0);
		toast.success(translate('Playlist ersetzt: {n} Titel', { n: grouped(records.length) }));
		// Through the transport, as every start of a playlist row: a first file gone since the
		// last scan is named and the list goes on past it, where the player alone stayed silent.
		await transport.playAt(0);
	}

	function addToPlaylist(tracks: readonly LibraryTrack[]): void | Promise<void> {
		if (!tracks.length) return;
		return prepared(tracks, (records) => {
			// The playlist holds each file once: a row it holds already is not added again.
			const added = playlist.addTracks(records);
			// None joined: the same word as the statistics' "all to the playlist", not a success of none.
			if (added.length === 0) return void toast.info(translate('Alle Titel sind schon in der Playlist.'));
			toast.success(translate('{n} Titel zur Playlist hinzugefügt', { n: grouped(added.length) }));
		});
	}

	function playNext(tracks: readonly LibraryTrack[]): void | Promise<void> {
		if (!tracks.length) return;
		return prepared(tracks, (records) => {
			// The playing track is not put next: alone, nothing changed to tell of.
			const n = playlist.putAfterCurrent(records);
			if (n > 0) toast.success(translate('{n} Titel laufen als Nächstes', { n: grouped(n) }));
		});
	}

	function addToQueue(tracks: readonly LibraryTrack[]): void | Promise<void> {
		if (!tracks.length) return;
		return prepared(tracks, (records) => {
			queue.addMultiple(records);
			toast.success(translate('{n} Titel zur Queue hinzugefügt', { n: grouped(tracks.length) }));
		});
	}

	/** Starts the tracks on the paired device itself, by its own paths; nothing plays here. */
	async function playOnDevice(tracks: readonly LibraryTrack[], device: { device_id: string; name: string }): Promise<void> {
		if (!tracks.length) return;
		try {
			await invoke('peer_remote_command', { deviceId: device.device_id, command: { cmd: 'play_paths', paths: tracks.map((t) => displayPath(t.path)), mode: 'replace' } });
			toast.success(translate('Läuft auf {name}', { name: device.name }));
		} catch (e) {
			toast.error(`${device.name}: ${translateBackend(errorText(e))}`);
		}
	}

	/** Plays one row: added when missing, then its (last) playlist entry is played. */
	async function playOne(t: LibraryTrack): Promise<void> {
		try {
			await prepared([t], ([record]) => playlist.addTrack(record));
			const key = pathKey(t.path);
			const all = playlist.getState().tracks;
			let at = -1;
			for (let i = all.length - 1; i >= 0; i--)
				if (pathKey(all[i].path) === key) {
					at = i;
					break;
				}
			if (at >= 0) await transport.playAt(at);
			else await player.playTrack(t.path);
		} catch (e) {
			console.error('Failed to play library track:', e);
		}
	}

	// Asked for every drawn row on every render: the playlist's keys are made once per list
	// (the store replaces its list on every change, never edits it in place).
	const playlistKeys = new WeakMap<readonly Track[], Set<string>>();
	const inPlaylist = (t: LibraryTrack) => {
		const tracks = playlist.getState().tracks;
		let keys = playlistKeys.get(tracks);
		if (!keys) playlistKeys.set(tracks, (keys = new Set(tracks.map((p) => pathKey(p.path)))));
		return keys.has(pathKey(t.path));
	};

	function togglePlaylist(t: LibraryTrack): void | Promise<void> {
		const at = playlist.getState().tracks.findIndex((p) => pathKey(p.path) === pathKey(t.path));
		if (at >= 0) return void playlist.removeTrack(at);
		return prepared([t], ([record]) => void playlist.addTrack(record));
	}

	/**
	 * Deletes the tracks' statistics through the shared question and purge; on success the
	 * ratings map with their stars set to none, so the rows show it at once; null otherwise.
	 */
	async function purgeStats(tracks: readonly LibraryTrack[], ratings: Readonly<Record<string, number>>): Promise<Record<string, number> | null> {
		const paths = tracks.map((t) => t.path);
		if (!(await purgeTracksFromStats(paths))) return null;
		const out = { ...ratings };
		for (const p of paths) out[p] = 0;
		return out;
	}

	// The scan outlives the panel that started it (the tab bar closes a docked panel when
	// another opens): whichever panel is open shows it running and is reloaded when it ends.
	const scanningNow = writable(false);
	const reloads = new Set<() => Promise<void>>();
	// A scan run elsewhere (the settings' folders, another window's library) is over when the
	// back end says so, done or failed; one of this window's own reloads after its answer instead.
	// A folder taken out of the library (in the settings, maybe in a window of their own) tells
	// every window itself: no scan follows it.
	let stopHearing: Promise<(UnlistenFn | null)[]> | null = null;
	/** Set while this window tells the others of a folder it took out; its own views reload apart. */
	let removingHere = false;
	/** Every open panel reads the library anew; answers when all have, whatever each answered. */
	const reloadEvery = () => Promise.all([...reloads].map((reload) => reload().catch(() => {}))).then(() => {});
	const reloadAll = () => void reloadEvery();
	function hearScans(): void {
		const heard = (what: string, p: Promise<UnlistenFn>) =>
			p.catch((e) => {
				console.error(`Failed to listen for ${what}:`, e);
				return null;
			});
		stopHearing ??= Promise.all([
			heard(
				'library scans',
				listen<{ status?: unknown }>('library_scan_progress', (e) => {
					// A failed scan may have stored some of its rows before it stopped.
					if ((e.payload?.status !== 'completed' && e.payload?.status !== 'failed') || get(scanningNow)) return;
					reloadAll();
				})
			),
			heard(
				'removed library folders',
				listen(FOLDER_REMOVED, () => {
					if (!removingHere) reloadAll();
				})
			)
		]);
	}
	function stopHearingScans(): void {
		const stopping = stopHearing;
		stopHearing = null;
		void stopping?.then((stops) => stops.forEach((stop) => stop?.()));
	}
	/**
	 * After a folder was taken out of the library: the open views of every window read it anew,
	 * this window's once, and answers when they have (a view moves its focus after the row).
	 */
	async function folderRemoved(): Promise<void> {
		// The event reaches this window at once, inside the call: its views reload below instead.
		removingHere = true;
		try {
			await emit(FOLDER_REMOVED, null);
		} finally {
			removingHere = false;
		}
		await reloadEvery();
	}
	/** Registers an open panel's reload, which a finished scan or a removed folder runs; answers its removal. */
	function onScanned(reload: () => Promise<void>): () => void {
		reloads.add(reload);
		hearScans();
		return () => {
			reloads.delete(reload);
			if (reloads.size === 0) stopHearingScans();
		};
	}

	/**
	 * Scans a folder into the library (a new one or one listed already) and then reloads every
	 * open panel once: its own end event is passed over while it runs, or each panel read the
	 * library twice. Throws what the scan answered.
	 */
	async function scanFolder(path: string): Promise<void> {
		// Inside addFolder the flag stays up until its question and notice are done.
		const holds = !get(scanningNow);
		if (holds) scanningNow.set(true);
		try {
			await invoke('library_add_folder_with_progress', { path });
		} finally {
			// A scan that failed part way has stored the rows it read so far, and its own
			// failure event is passed over while it runs: the panels show them all the same.
			await reloadEvery();
			if (holds) scanningNow.set(false);
		}
	}

	/** Picks a folder and adds it to the library; false when nothing was added. */
	async function addFolder(): Promise<boolean> {
		if (get(scanningNow)) return false;
		// A refused choice is told by the picker, and answers none.
		const path = await pickFolder('Musikordner wählen');
		if (!path) return false;
		scanningNow.set(true);
		try {
			await scanFolder(path);
			// On a phone the scan can read the folder, but tags, renames and folder covers
			// need it granted (the desktop needs no grant: this answers at once there).
			await ensureFolderAccess(path, 'Damit Mavelin in diesem Ordner Tags bearbeiten, Dateien umbenennen und Ordner-Cover anzeigen kann, gib ihn einmal frei.');
			toast.success(translate('Ordner hinzugefügt — Bibliothek aktualisiert.'));
			return true;
		} catch (e) {
			toast.error(translate('Ordner-Scan fehlgeschlagen: {error}', { error: translateBackend(e instanceof Error ? e.message : String(e)) }));
			return false;
		} finally {
			scanningNow.set(false);
		}
	}

	const scanning: Readable<boolean> = { subscribe: scanningNow.subscribe };
	return { play, addToPlaylist, playNext, addToQueue, playOnDevice, playOne, inPlaylist, togglePlaylist, purgeStats, scanning, onScanned, folderRemoved, addFolder, scanFolder };
}

export const libraryActions = createLibraryActions();

// ---------------------------------------------------------------- loading

export interface LibraryData {
	artists: Artist[];
	albums: Album[];
	tracks: LibraryTrack[];
	folders: string[];
}

/** How many tracks the first answer holds: enough to fill the views, small enough to come at once. */
export const FIRST_TRACKS = 2000;

/**
 * Asks for the four lists at once (asked one after another, a large library's tracks waited
 * for the artists and albums first), the tracks only as far as `FIRST_TRACKS`: the program
 * answers one call after another, and the whole list of a large library took a second and
 * more to make, send and read. The folders are asked right after the first tracks: the two
 * are all the folders view needs. When the first tracks fill their answer, the rest is asked
 * for in the same order and `onFirst` gets the lists so far: once the folders are in, with
 * the artists and albums as they were (`lists` false), and again once those have followed
 * (`lists` true). A failed list stays as it was; failed folders are none.
 */
export async function loadLocal(
	prev: LibraryData,
	onFirst: (first: LibraryData, lists: boolean) => void = () => {},
	onTracksFailed: (e: unknown) => void = () => {}
): Promise<LibraryData> {
	// settled together as soon as asked, so that no failure goes unhandled while another is awaited
	const firstAsked = Promise.allSettled([
		invoke<LibraryTrack[] | null>('library_get_all_tracks', { limit: FIRST_TRACKS }),
		invoke<unknown>('library_get_folders')
	]);
	const listsAsked = Promise.allSettled([invoke<Artist[]>('library_get_artists'), invoke<Album[]>('library_get_albums')]);
	const [tracks, folders] = await firstAsked;
	const out = { ...prev };
	const f = folders.status === 'fulfilled' ? folders.value : null;
	out.folders = Array.isArray(f) ? f.filter((x): x is string => typeof x === 'string') : [];
	if (tracks.status === 'rejected') {
		console.error('Failed to load tracks:', tracks.reason);
		onTracksFailed(tracks.reason);
	}
	const first = tracks.status === 'fulfilled' ? (tracks.value ?? []) : null;
	const more = first !== null && first.length >= FIRST_TRACKS;
	if (more) onFirst({ ...out, tracks: first }, false);
	// asked before the artists and albums are in: the program answers it after them all the same.
	// It starts at the last of the first tracks, which must still be there: a scan between the
	// two answers that added or removed a track before it shifted the rest by one, and the
	// library showed a track twice or left one out.
	const rest = more ? invoke<LibraryTrack[] | null>('library_get_all_tracks', { offset: FIRST_TRACKS - 1 }) : null;
	rest?.catch(() => {});
	const [artists, albums] = await listsAsked;
	if (artists.status === 'fulfilled') out.artists = artists.value ?? [];
	else console.error('Failed to load artists:', artists.reason);
	if (albums.status === 'fulfilled') out.albums = albums.value ?? [];
	else console.error('Failed to load albums:', albums.reason);
	if (first === null) return out;
	if (!rest) return { ...out, tracks: first };
	onFirst({ ...out, tracks: first }, true);
	try {
		const after = (await rest) ?? [];
		if (after[0]?.path === first[FIRST_TRACKS - 1].path) return { ...out, tracks: first.concat(after.slice(1)) };
		// the library changed under the two answers: read whole, in one answer, it is one moment's
		return { ...out, tracks: (await invoke<LibraryTrack[] | null>('library_get_all_tracks')) ?? [] };
	} catch (e) {
		// half a library shown as the whole would mislead: the tracks stay as they were
		console.error('Failed to load tracks:', e);
		onTracksFailed(e);
		return out;
	}
}

/** Ratings (element 1 of each counter row) of the paths, 0 where the answer has none. */
export async function fetchRatings(paths: readonly string[]): Promise<Record<string, number>> {
	const rows = (await invoke<Record<string, unknown[]>>('get_track_stats_batch', { paths })) ?? {};
	const out: Record<string, number> = {};
	for (const p of paths) {
		const r = rows[p]?.[1];
		out[p] = typeof r === 'number' ? r : 0;
	}
	return out;
}

/**
 * Tells each listed track whose stored rating differs from the stars it shows, as a rating
 * given here would be: the playlist of every window holds its own copy of the stars and
 * learns of a rating only through the rating broadcast, while the store rates more rows than
 * the one asked for (an import's, every copy of one recording). With `only`, just the tracks
 * now stored with that rating are told: a read crossing a later rating tells nothing stale.
 * With `unnamed`, the store rated files beyond the listed ones (an import): the change says
 * so, also when it names none, for the views that list other files.
 */
export async function tellStoredRatings(
	playlist: Pick<PlaylistStore, 'getState'> = defaultPlaylist,
	{ only, unnamed = false }: { only?: number; unnamed?: boolean } = {}
): Promise<void> {
	const tracks = playlist.getState().tracks.filter((t) => !isPeerPath(t.path));
	if (tracks.length === 0) return broadcastRatings([], { unnamed });
	try {
		const stored = await fetchRatings(tracks.map((t) => t.path));
		const told = new Map<string, number>();
		for (const t of tracks) {
			const rating = stored[t.path];
			if (rating === (t.stats?.rating ?? 0) || (only !== undefined && rating !== only) || told.has(t.path)) continue;
			told.set(t.path, rating);
		}
		// One change for them all: an import's thousands reach every view in one pass.
		broadcastRatings([...told].map(([path, rating]) => ({ path, rating })), { unnamed });
	} catch (e) {
		console.error('Failed to read the stored ratings:', e);
		if (unnamed) broadcastRatings([], { unnamed });
	}
}

/**
 * The rating clicks on each path whose writes are still out, for the stars to go back to
 * when the store refuses the last of them: back to what the store holds, neither to the
 * stars of an earlier click refused as well (on a full disk each one is) nor while a later
 * click is still on its way.
 */
export function ratingClicks() {
	let count = 0;
	const newest = new Map<string, number>();
	const stored = new Map<string, number>();
	return {
		/** A click on `path`'s stars, which showed `before`; its number for the answers. */
		given(path: string, before: number): number {
			newest.set(path, ++count);
			if (!stored.has(path)) stored.set(path, before);
			return count;
		},
		/** The store took click `click` with `rating`. */
		taken(path: string, click: number, rating: number): void {
			if (newest.get(path) !== click) return void stored.set(path, rating);
			newest.delete(path);
			stored.delete(path);
		},
		/** The store refused click `click`: the stars to show, or null while a later click is out. */
		refused(path: string, click: number): number | null {
			if (newest.get(path) !== click) return null;
			const back = stored.get(path) ?? 0;
			newest.delete(path);
			stored.delete(path);
			return back;
		}
	};
}

/**
 * Says why the stars of a rating the store refused (a full disk, a store that fails to
 * write) went back: without a word it reads as a misclick, and the user clicks again.
 */
export function tellRatingRefused(error: unknown): void {
	toast.error(translate('Bewertung konnte nicht gespeichert werden: {error}', { error: translateBackend(errorText(error)) }));
}

/**
 * Forgets the stars of files renamed or relinked, so that their rows fetch them again: the
 * statistics went to the new path (a relinked file's merged with what was there), and a row
 * of the new path fetched before the relink, as after the scan that found the moved file,
 * went on showing it unrated for as long as the panel stayed open. A relink of a moved folder
 * renames thousands at once: one change of the map for all of them.
 */
export function followRenamedRatings(
	current: () => Readonly<Record<string, number>>,
	set: (ratings: Record<string, number>) => void,
	playlist: Pick<PlaylistStore, 'followFiles'> = defaultPlaylist
): () => void {
	let gone: Set<string> | null = null;
	return playlist.followFiles((change) => {
		if (!change.renamed) return;
		const { from, to } = change.renamed;
		const ratings = current();
		if (!(from in ratings) && !(to in ratings)) return;
		if (!gone) {
			gone = new Set();
			queueMicrotask(() => {
				const drop = gone!;
				gone = null;
				const out = { ...current() };
				for (const p of drop) delete out[p];
				set(out);
			});
		}
		gone.add(from).add(to);
	});
}

/** How long after the last rename or retag of a burst this device's library is read again. */
export const FILES_RELOAD_DELAY_MS = 250;

// What a library row shows of a file's tags.
const ROW_TAGS = ['title', 'artist', 'album', 'album_artist', 'genre', 'year', 'track_number', 'disc_number'] as const;

/** Whether the library's row of a retagged file shows other tags than the file now has. */
function showsOtherTags(row: LibraryTrack, fields: Readonly<Record<string, unknown>>): boolean {
	return ROW_TAGS.some((k) => k in fields && (fields[k] ?? null) !== (row[k] ?? null));
}

/**
 * Runs `reload` after files the library holds (`rowOf` finds their rows) were renamed, or
 * retagged so that their rows read otherwise, here or in another window (the tag dialog,
 * the database panel's fixes, a relink): the store moves and re-reads their rows, but the
 * panel went on listing a track under its former tags, and a renamed one under a path that
 * is gone, where playing it failed without a word. A burst (a relink of a moved folder
 * renames thousands, a batch of tag writes) reloads once.
 */
export function followLibraryFiles(
	rowOf: (path: string) => LibraryTrack | undefined,
	reload: (renames: ReadonlyMap<string, string>) => void,
	playlist: Pick<PlaylistStore, 'followFiles'> = defaultPlaylist
): () => void {
	let timer: ReturnType<typeof setTimeout> | null = null;
	// Where the burst's files went, for what the view keeps of them (its selection).
	let renames = new Map<string, string>();
	let renamedTo = new Set<string>();
	const stop = playlist.followFiles((change) => {
		if (change.renamed) {
			const { from, to } = change.renamed;
			// a file renamed twice in the burst is no row under its middle name
			if (!rowOf(from) && !renamedTo.has(from)) return;
			renames.set(from, to);
			renamedTo.add(to);
		} else if (change.retagged) {
			const row = rowOf(change.retagged.path);
			if (!row || !showsOtherTags(row, change.retagged.fields as Record<string, unknown>)) return;
		} else return;
		if (timer !== null) clearTimeout(timer);
		timer = setTimeout(() => {
			timer = null;
			const heard = renames;
			renames = new Map();
			renamedTo = new Set();
			reload(heard);
		}, FILES_RELOAD_DELAY_MS);
	});
	return () => {
		stop();
		if (timer !== null) clearTimeout(timer);
		timer = null;
	};
}

/**
 * Keeps the rows' stars in step with ratings set elsewhere (the player, the playlist, the
 * phone): a row's stars are fetched once, when it first renders, and would show the old
 * rating for as long as the panel stays open. A path without stars yet is left to that
 * fetch; the change delivered at subscription is an old one and is passed over.
 */
export function followRatingChanges(
	current: () => Readonly<Record<string, number>>,
	set: (ratings: Record<string, number>) => void
): () => void {
	return onRatingsChange(
		(changes) => {
			const ratings = current();
			const byKey = new Map(changes.map((r) => [pathKey(r.path), r.rating]));
			let out: Record<string, number> | null = null;
			for (const p in ratings) {
				const rating = byKey.get(pathKey(p));
				if (rating === undefined || ratings[p] === rating) continue;
				out ??= { ...ratings };
				out[p] = rating;
			}
			if (out) set(out);
		},
		{ held: false }
	);
}

/**
 * The stars of rows fetched as they first render, each path once while its fetch is out. A
 * paired device's stars come with its tracks. A rating set elsewhere while a row's fetch is
 * out (the player, the phone, a paired device's change) passes the rating broadcast by,
 * which only updates rows that have stars, and the fetch, read before it, would put the old
 * stars on the row: the rating set meanwhile stands over the fetched one.
 */
export function rowRatingFetches(
	current: () => Readonly<Record<string, number>>,
	set: (ratings: Record<string, number>) => void
): { need(paths: readonly string[]): void; stop(): void } {
	// path → the rating set while its fetch is out, or null
	const out = new Map<string, number | null>();
	const stop = onRatingChange(
		(r) => {
			const key = pathKey(r.path);
			for (const p of out.keys()) if (pathKey(p) === key) out.set(p, r.rating);
		},
		{ held: false }
	);
	return {
		need(paths) {
			const ask = paths.filter((p) => !isPeerPath(p) && !(p in current()) && !out.has(p));
			if (!ask.length) return;
			ask.forEach((p) => out.set(p, null));
			fetchRatings(ask)
				.then(
					(r) => {
						for (const p of ask) {
							const meanwhile = out.get(p);
							if (meanwhile !== null && meanwhile !== undefined) r[p] = meanwhile;
						}
						set({ ...current(), ...r });
					},
					() => {}
				)
				.finally(() => ask.forEach((p) => out.delete(p)));
		},
		stop
	};
}

/** How long after the last of a burst of statistics changes the stars shown are read again. */
export const RATINGS_RELOAD_DELAY_MS = 350;

/**
 * Reads the stars of this device's rated rows shown so far again once the statistics
 * changed elsewhere: a track deleted from the statistics in the playlist, the queue, the
 * duplicate finder or another window went on showing its stars here for as long as the
 * panel stayed open. Unrated rows gain stars only by a rating; and a read of them, mostly
 * tracks never played, is the costly lookup by name, made only after a rating with stars:
 * its broadcast names the path rated, while the store rates every copy of the recording,
 * which the library may list outside the playlist. A burst reads once; a row whose stars
 * changed while the read was out keeps them.
 */
export function followStatsChanges(
	current: () => Readonly<Record<string, number>>,
	set: (ratings: Record<string, number>) => void,
	epoch: Readable<number> = statsEpoch
): () => void {
	let stopped = false;
	let starsGiven = false;
	const ratingsGiven = writable(0);
	const stopGiven = onRatingsChange(
		(changes, { unnamed }) => {
			if (unnamed || changes.some((r) => r.rating > 0)) starsGiven = true;
			ratingsGiven.update((n) => n + 1);
		},
		{ held: false }
	);
	async function reread(): Promise<void> {
		const unrated = starsGiven;
		starsGiven = false;
		const shown = current();
		const paths = Object.keys(shown).filter((p) => (unrated || shown[p] > 0) && !isPeerPath(p));
		if (paths.length === 0) return;
		let fresh: Record<string, number>;
		try {
			fresh = await fetchRatings(paths);
		} catch {
			return;
		}
		if (stopped) return;
		const now = current();
		let out: Record<string, number> | null = null;
		for (const p of paths) {
			if (now[p] !== shown[p] || fresh[p] === now[p]) continue;
			out ??= { ...now };
			out[p] = fresh[p];
		}
		if (out) set(out);
	}
	const changes = derived([epoch, ratingsGiven], ([a, b]) => a + b);
	const stop = afterStatsChange(() => void reread(), RATINGS_RELOAD_DELAY_MS, { epoch: changes });
	return () => {
		stopped = true;
		stop();
		stopGiven();
	};
}

// ---------------------------------------------------------------- folder places

/**
 * Where the folders above the open one were left scrolled. A folder's rows replace its
 * parent's in the same scroller, which kept its offset: a folder opened from far down a long
 * list opened far down too, its first rows out of sight, and back up the parent stood wherever
 * the child had been scrolled to. A folder opened from above starts at its top; one gone back
 * up to comes back where it was left.
 */
export class FolderPlaces {
	readonly #places = new Map<string, number>();

	/**
	 * Leaves `from`, scrolled to `top` (null when a search result was shown: its offset is no
	 * place in the folder's own list), for `to`; returns the offset `to` opens at.
	 */
	move<T>(from: FolderNode<T>, top: number | null, to: FolderNode<T>): number {
		if (top !== null) this.#places.set(from.key, top);
		else this.#places.delete(from.key);
		const above = new Set(folderAncestors(to).map((f) => f.key));
		for (const key of [...this.#places.keys()]) if (!above.has(key)) this.#places.delete(key);
		return this.#places.get(to.key) ?? 0;
	}

	/** Another library is shown: its folders were never scrolled. */
	forget(): void {
		this.#places.clear();
	}
}

// ---------------------------------------------------------------- touch layout

/**
 * Whether the selection's "Mehr" sheet stays open once the selection is `selected` tracks:
 * a selection that empties under it (its paired device removed, a rescan dropping the picked
 * tracks) leaves nothing for its rows to act on, so it closes, and a new selection does not
 * bring it back.
 */
export const moreSheetStays = (open: boolean, selected: number) => open && selected > 0;

export type LibraryBackStep = 'clear-selection' | 'close-options' | 'close-detail' | 'clear-search' | 'up' | null;

export interface LibraryBackState {
	selecting: boolean;
	optionsOpen: boolean;
	detailOpen: boolean;
	view: LibraryView;
	search: string;
	belowTop: boolean;
}

/**
 * What the back action undoes in the phone's library, most recent kind of step first; null
 * when there is nothing, so the back action goes on to close the panel.
 */
export function libraryBackStep(s: LibraryBackState): LibraryBackStep {
	if (s.selecting) return 'clear-selection';
	if (s.optionsOpen) return 'close-options';
	if (s.detailOpen) return 'close-detail';
	if (s.view === 'folders' && s.search !== '') return 'clear-search';
	if (s.view === 'folders' && s.belowTop) return 'up';
	return null;
}

/** A genre's bar in the phone's list: its track count in percent of the largest genre's. */
export const genreBarPercent = (count: number, largest: number) => (largest > 0 ? Math.round((count / largest) * 100) : 0);
