// Helpers that the list views share and that depend on no store: path pieces, folding for
// filters and search, German natural order, the folder tree built from track paths, the
// library's sort orders and the duration texts.
import { grouped, markText, translate, type TranslateFn } from './i18n';
import { shownTitle } from './track';

/** What these helpers read of a track; every field but the path may be missing. */
export interface ListTrack {
	path: string;
	title?: string | null;
	artist?: string | null;
	album?: string | null;
	album_artist?: string | null;
	duration?: number | null;
	track_number?: number | null;
	disc_number?: number | null;
	date_added?: string | null;
}

export type PathOf<T> = (track: T) => string;

// ---------------------------------------------------------------- paths

/** The segments of a path: split at every run of "/" or "\", empty pieces dropped. */
export function splitPath(path: string): string[] {
	// A scan rather than a regular expression: the folder tree splits every path of the library.
	const out: string[] = [];
	let start = 0;
	for (let i = 0; i <= path.length; i++) {
		const c = i < path.length ? path.charCodeAt(i) : 0x2f;
		if (c === 0x2f || c === 0x5c) {
			if (i > start) out.push(path.slice(start, i));
			start = i + 1;
		}
	}
	return out;
}

export function baseName(path: string): string {
	// The last segment found from the end: sorting by name asks for it once per track.
	let end = path.length;
	while (end > 0 && (path.charCodeAt(end - 1) === 0x2f || path.charCodeAt(end - 1) === 0x5c)) end--;
	if (end === 0) return path;
	let start = end;
	while (start > 0 && path.charCodeAt(start - 1) !== 0x2f && path.charCodeAt(start - 1) !== 0x5c) start--;
	return path.slice(start, end);
}

/** Index of the extension's dot in the base name; -1 for none (a leading dot is a name). */
function extensionDot(base: string): number {
	const dot = base.lastIndexOf('.');
	return dot > 0 ? dot : -1;
}

/** A stream address without its query and fragment, which may carry a server's signed token. */
const withoutQuery = (path: string) => (/^https?:\/\//i.test(path) ? path.replace(/[?#].*$/s, '') : path);

/** Lower case, without the dot; "" when the base name has none (".bashrc" has none). */
export function extensionOf(path: string): string {
	const base = baseName(withoutQuery(path));
	const dot = extensionDot(base);
	return dot < 0 ? '' : base.slice(dot + 1).toLowerCase();
}

export function stemOf(path: string): string {
	const base = baseName(path);
	const dot = extensionDot(base);
	return dot < 0 ? base : base.slice(0, dot);
}

// ---------------------------------------------------------------- folding and order

/**
 * Lower case for matching. A Greek capital sigma lowers to ς or σ by what follows it, so a
 * query cut before a word ends, or a title joined to the text after it, would spell the same
 * letter differently from the text it is looked for in: both forms compare as σ. The capitals
 * of ß are SS, which lower to ss: a tag in capitals ("STRASSE") and a query typed on a
 * keyboard without ß spell it so, and ß compares as ss. A capital İ (Turkish) lowers to an i
 * with a combining dot above, the dot an i has anyway: "İstanbul" is found by "istanbul".
 */
const SHARP_S_OR_DOTTED_I = /\u00df|i\u0307/g;
function lowerForMatch(text: string): string {
	let lower = text.toLowerCase();
	if (lower.includes('ς')) lower = lower.replaceAll('ς', 'σ');
	return lower.replace(SHARP_S_OR_DOTTED_I, (m) => (m.length === 1 ? 'ss' : 'i'));
}

// The typographic apostrophe (as MusicBrainz writes "Don’t"), its opening twin that phone
// keyboards put before "n’", the modifier letter and the acute accent a German keyboard
// types for one all match the typewriter's "'", which most users type. Replaced ahead of
// normalising: the compatibility form turns the acute accent into a blank and a mark.
const APOSTROPHES = /[\u2018\u2019\u02bc\u00b4]/g;
const plainApostrophes = (text: string) => text.replace(APOSTROPHES, "'");

// Matching reads text in its compatibility form, so that a full-width letter or digit (as
// tags of East Asian releases write Latin ones) or a ligature is the plain letter it stands
// for: "ＢＩＧ ＢＡＮＧ" is found by "big bang".

/** For filtering lists: every combining mark removed, lower case. */
export function foldText(text: string): string {
	return lowerForMatch(plainApostrophes(text).normalize('NFKD').replace(/\p{M}/gu, ''));
}

/** For search terms: the Latin combining accents (U+0300..U+036F) removed, lower case. */
export function foldAccents(text: string): string {
	// Plain ASCII has nothing to decompose, and normalising is the costly part.
	if (ASCII.test(text)) return text.toLowerCase();
	return lowerForMatch(plainApostrophes(text).normalize('NFKD').replace(/[\u0300-\u036f]/g, ''));
}

/**
 * Lower case, accents kept, for a case-blind search: composed first, since a tag written
 * decomposed ("o" and a combining diaeresis) is the same text as the "ö" a user types.
 */
export function lowerCaseText(text: string): string {
	return ASCII.test(text) ? text.toLowerCase() : lowerForMatch(plainApostrophes(text).normalize('NFKC'));
}
const ASCII = /^[\x00-\x7f]*$/;

// One collator for every text sort of the front end: building one per comparison is the
// slow part.
const collator = new Intl.Collator('de', { numeric: true, sensitivity: 'base' });

/** German collation; "Track 2" before "Track 10"; case and accents ignored. */
export function compareNatural(a: string, b: string): number {
	return collator.compare(a, b);
}

// ---------------------------------------------------------------- folder tree

export interface FolderNode<T = ListTrack> {
	/** The last segment; for the top of several roots "", for a root sharing its name the full key. */
	name: string;
	/** The path segments down to this folder, joined by "/". */
	key: string;
	parent: FolderNode<T> | null;
	children: FolderNode<T>[];
	/** Tracks directly in this folder. */
	tracks: T[];
	/** Tracks in the whole subtree. */
	count: number;
	/** Their summed duration in seconds (unknown durations count as 0). */
	duration: number;
}

function newNode<T>(name: string, key: string, parent: FolderNode<T> | null): FolderNode<T> {
	return { name, key, parent, children: [], tracks: [], count: 0, duration: 0 };
}

const below = (key: string, root: string) => key === root || key.startsWith(root + '/');

function durationOf(track: unknown): number {
	const d = (track as { duration?: unknown } | null)?.duration;
	return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : 0;
}

function finish<T>(node: FolderNode<T>): void {
	node.children.sort((a, b) => compareNatural(a.name, b.name));
	let count = node.tracks.length;
	let duration = 0;
	for (const t of node.tracks) duration += durationOf(t);
	for (const child of node.children) {
		finish(child);
		count += child.count;
		duration += child.duration;
	}
	node.count = count;
	node.duration = duration;
}

/**
 * The folders of the tracks' paths as a tree. With library roots given and every track
 * below one of them, the tree starts at the root (several roots under one nameless node);
 * otherwise at the top, skipping the chain of folders that hold nothing but one folder.
 */
export function buildFolderTree<T = ListTrack>(
	tracks: readonly T[],
	roots: readonly string[] = [],
	pathOf: PathOf<T> = (t) => (t as unknown as ListTrack).path
): FolderNode<T> {
	const top = newNode<T>('', '', null);
	const byKey = new Map<string, FolderNode<T>>([['', top]]);
	// The folder of each path as written (the path without its last segment): the many
	// tracks of one folder split and look up its segments once.
	const byDir = new Map<string, FolderNode<T>>();
	for (const track of tracks) {
		const path = pathOf(track);
		const dir = path.slice(0, lastSegmentStart(path));
		let node = byDir.get(dir);
		if (!node) {
			node = top;
			let key = '';
			for (const segment of splitPath(dir)) {
				key = key === '' ? segment : `${key}/${segment}`;
				let next = byKey.get(key);
				if (!next) {
					next = newNode(segment, key, node);
					node.children.push(next);
					byKey.set(key, next);
				}
				node = next;
			}
			byDir.set(dir, node);
		}
		node.tracks.push(track);
	}

	const givenKeys = [...new Set(roots.map((r) => splitPath(r).join('/')))].filter((k) => k !== '');
	const rootKeys = givenKeys.filter(
		(k) => byKey.has(k) && !givenKeys.some((other) => other !== k && below(k, other))
	);
	const allInside = [...byDir.values()].every((n) => rootKeys.some((r) => below(n.key, r)));

	let start: FolderNode<T>;
	if (rootKeys.length > 0 && allInside) {
		if (rootKeys.length === 1) {
			start = byKey.get(rootKeys[0])!;
		} else {
			start = newNode<T>('', '', null);
			const nodes = rootKeys.map((k) => byKey.get(k)!);
			const shared = new Set(nodes.filter((n) => nodes.some((o) => o !== n && o.name === n.name)));
			for (const node of nodes) {
				if (shared.has(node)) node.name = node.key.replaceAll('/', ' › ');
				node.parent = start;
				start.children.push(node);
			}
		}
	} else {
		start = top;
		while (start.tracks.length === 0 && start.children.length === 1) start = start.children[0];
	}
	start.parent = null;
	finish(start);
	return start;
}

/** Where the path's last segment starts, trailing separators counted with it ("/m/a/" → 3). */
function lastSegmentStart(path: string): number {
	let end = path.length;
	while (end > 0 && (path.charCodeAt(end - 1) === 0x2f || path.charCodeAt(end - 1) === 0x5c)) end--;
	while (end > 0 && path.charCodeAt(end - 1) !== 0x2f && path.charCodeAt(end - 1) !== 0x5c) end--;
	return end;
}

/**
 * Appends `items` to `out` one by one: spread into `push`, every item becomes an argument of
 * the call, and a folder of some hundred thousand files overflows the engine's stack.
 */
export function appendAll<T>(out: T[], items: readonly T[]): T[] {
	for (let i = 0; i < items.length; i++) out.push(items[i]);
	return out;
}

/** The node's own tracks, then each child's, depth first. */
export function collectTracks<T>(node: FolderNode<T>): T[] {
	const out: T[] = [];
	const walk = (n: FolderNode<T>) => {
		appendAll(out, n.tracks);
		n.children.forEach(walk);
	};
	walk(node);
	return out;
}

/** Every folder below the node, in pre-order (the node itself not included). */
export function listFolders<T>(node: FolderNode<T>): FolderNode<T>[] {
	const out: FolderNode<T>[] = [];
	const walk = (n: FolderNode<T>) => {
		for (const child of n.children) {
			out.push(child);
			walk(child);
		}
	};
	walk(node);
	return out;
}

/** The chain from the tree's start node down to the node, both included. */
export function folderAncestors<T>(node: FolderNode<T>): FolderNode<T>[] {
	const chain: FolderNode<T>[] = [];
	for (let n: FolderNode<T> | null = node; n; n = n.parent) chain.unshift(n);
	return chain;
}

/** The folder with the key, or null when the tree holds none. */
export function findFolder<T>(root: FolderNode<T>, key: string): FolderNode<T> | null {
	let node: FolderNode<T> = root;
	while (node.key !== key) {
		const next = node.children.find((c) => below(key, c.key));
		if (!next) return null;
		node = next;
	}
	return node;
}

// ---------------------------------------------------------------- search

/** The search text as folded terms; empty when there is nothing to look for. */
export function searchTerms(text: string): string[] {
	return foldAccents(text)
		.split(/\s+/)
		.filter((t) => t !== '');
}

/**
 * The folded text a search looks in: the track's path (below the root prefix, without the
 * extension), title, artist and album. With `memo`, pieces seen before (folder names shared by
 * many tracks) are folded once; the result is the same as folding the whole text.
 */
export function searchText<T>(
	track: T,
	pathOf: PathOf<T> = (t) => (t as unknown as ListTrack).path,
	rootPrefix?: string,
	memo?: Map<string, string>
): string {
	let segments = splitPath(pathOf(track));
	const prefix = rootPrefix ? splitPath(rootPrefix) : [];
	if (prefix.length && prefix.every((p, i) => segments[i] === p)) segments = segments.slice(prefix.length);
	if (segments.length) segments[segments.length - 1] = stemOf(segments[segments.length - 1]);
	const t = track as unknown as ListTrack;
	const pieces = [segments.join('/'), t.title ?? '', t.artist ?? '', t.album ?? ''];
	if (!memo) return foldAccents(pieces.join(''));
	// Folding piece by piece equals folding the whole unless a piece starts with a combining
	// mark (it would join the piece before) or a capital sigma's lower case depends on what follows.
	if (pieces.some((p) => LEADING_MARK.test(p) || p.includes('Σ'))) return foldAccents(pieces.join(''));
	const folded = (p: string) => {
		if (ASCII.test(p)) return p.toLowerCase();
		let f = memo.get(p);
		if (f === undefined) memo.set(p, (f = foldAccents(p)));
		return f;
	};
	// Joined rather than added: an added text is kept as its pieces until first searched, and
	// the first search of a large library then paid for joining every one of them.
	return [segments.map(folded).join('/'), folded(pieces[1]), folded(pieces[2]), folded(pieces[3])].join('');
}
const LEADING_MARK = /^\p{M}/u;

/**
 * The texts again, made afresh one after another in the list's order: a search reads them in
 * that order, and texts folded in another order (the library's, before sorting) lie scattered
 * in memory, which made a search of 100,000 tracks several times slower. Coming out of the
 * JSON reader they are also flat, and one byte per letter where they are plain ASCII.
 */
export function packTexts(texts: readonly string[]): string[] {
	return JSON.parse(JSON.stringify(texts)) as string[];
}

/** A list beside each entry's folded search text. */
export interface TextedList<T> {
	list: T[];
	texts: string[];
}

/**
 * A search over texted lists: the entries (of `keep`, when given) whose text holds every
 * term, in list order. The last few searches of each list are kept: the same terms again
 * (a backspace back to them) answer at once, and otherwise the search looks only among the
 * fewest matches of a kept search whose every term lies inside one of the new terms (typing
 * on, or back past a longer term), since only they can match.
 */
export function narrowingSearch<T>(): (from: TextedList<T>, terms: readonly string[], keep: ReadonlySet<T> | null) => T[] {
	type Kept = { keep: ReadonlySet<T> | null; terms: readonly string[]; found: TextedList<T> };
	const kept = new WeakMap<TextedList<T>, Kept[]>();
	const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((w, i) => w === b[i]);
	return (all, terms, keep) => {
		const recent = kept.get(all) ?? [];
		let from = all;
		for (const k of recent) {
			if (k.keep !== keep) continue;
			if (same(k.terms, terms)) return k.found.list;
			if (k.found.list.length < from.list.length && k.terms.every((w) => terms.some((n) => n.includes(w)))) from = k.found;
		}
		const found: TextedList<T> = { list: [], texts: [] };
		outer: for (let i = 0; i < from.list.length; i++) {
			const t = from.list[i];
			if (keep !== null && !keep.has(t)) continue;
			const text = from.texts[i];
			for (const w of terms) if (!text.includes(w)) continue outer;
			found.list.push(t);
			found.texts.push(text);
		}
		recent.unshift({ keep, terms: [...terms], found });
		if (recent.length > KEPT_SEARCHES) recent.pop();
		kept.set(all, recent);
		return found.list;
	};
}
// A handful of searches: enough for typing back and forth, few enough that a library's worth
// of match lists is not held for long.
const KEPT_SEARCHES = 6;

/** Whether every term occurs in the track's `searchText`. No terms accept every track. */
export function matchesSearch<T>(
	track: T,
	terms: readonly string[],
	pathOf: PathOf<T> = (t) => (t as unknown as ListTrack).path,
	rootPrefix?: string
): boolean {
	if (terms.length === 0) return true;
	const haystack = searchText(track, pathOf, rootPrefix);
	return terms.every((term) => haystack.includes(term));
}

// ---------------------------------------------------------------- sort orders

export type LibrarySortId = 'name' | 'title' | 'artist' | 'album' | 'duration' | 'added';

/** Labels are German keys, translated where they are shown. */
export const LIBRARY_SORTS: readonly { id: LibrarySortId; label: string }[] = [
	{ id: 'name', label: markText('Dateiname') },
	{ id: 'title', label: markText('Titel') },
	{ id: 'artist', label: markText('Künstler') },
	{ id: 'album', label: markText('Album & Tracknummer') },
	{ id: 'duration', label: markText('Dauer') },
	{ id: 'added', label: markText('Zuletzt hinzugefügt') }
];

/**
 * The title when it holds a visible character, else the file name without its extension; `path` is the
 * path shown for the track (a paired device's own path, where the track's is its address).
 */
export function displayTitle(track: ListTrack, path: string = track.path): string {
	return shownTitle({ path, title: track.title });
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * One key of a sort order, read of a track and the path it is shown by: a text in natural
 * order or a number; `newestFirst` turns it round.
 */
interface SortKey {
	of: (t: ListTrack, path: string) => string | number;
	newestFirst?: boolean;
}
const byName: SortKey = { of: (_, path) => baseName(path) };

const DISC_FOLDER = /^(?:disc|disk|cd)[ _.-]*(\d{1,4})(?![0-9a-z])/i;

/**
 * The disc a folder of one disc of a set names ("CD1", "cd 2", "Disc_03", "CD2 (Bonus)"),
 * read from the track's last folder; null for any other folder. As the program orders an
 * album's tracks.
 */
export function discOfFolder(path: string): number | null {
	// either separator: a paired Windows computer's tracks hold their paths with backslashes
	const lastSeparator = (before: number) => Math.max(path.lastIndexOf('/', before), path.lastIndexOf('\\', before));
	const end = lastSeparator(path.length);
	if (end < 0) return null;
	const folder = path.slice(lastSeparator(end - 1) + 1, end);
	const m = DISC_FOLDER.exec(folder);
	return m ? Number(m[1]) : null;
}

// A set ripped into one folder per disc often has no disc numbers in its tags while each
// disc's track numbers start at 1 again: the disc its folder names keeps the discs apart.
const byDisc: SortKey = { of: (t, path) => (typeof t.disc_number === 'number' && Number.isFinite(t.disc_number) ? t.disc_number : (discOfFolder(path) ?? 0)) };

// The store trims names of spaces only (its SQL TRIM), not of other white space.
export const trimSpaces = (s: string) => s.replace(/^ +| +$/g, '');

/** The artist the store files the track's album under: its album artist when tagged, else its artist (or null), trimmed. */
export function albumOwner(t: ListTrack): string | null {
	const albumArtist = typeof t.album_artist === 'string' ? trimSpaces(t.album_artist) : '';
	if (albumArtist !== '') return albumArtist;
	return typeof t.artist === 'string' ? trimSpaces(t.artist) : null;
}

// Many artists have an album called "Greatest Hits" or "Live": without its owner beside the
// title, two of them came track by track in turn.
const byAlbumOwner: SortKey = { of: (t) => albumOwner(t) ?? '' };

// Keys rather than comparators: each track's keys are taken once per sort, not once per
// comparison (a path split per comparison dominates the sort of a large library).
const SORT_KEYS: Record<LibrarySortId, readonly SortKey[]> = {
	name: [byName],
	title: [{ of: (t, path) => displayTitle(t, path) }],
	// The disc before the track number: an album of two discs otherwise came as 1-1, 2-1, 1-2, 2-2.
	artist: [{ of: (t) => text(t.artist) }, { of: (t) => text(t.album) }, byAlbumOwner, byDisc, { of: (t) => num(t.track_number) }],
	album: [{ of: (t) => text(t.album) }, byAlbumOwner, byDisc, { of: (t) => num(t.track_number) }, byName],
	duration: [{ of: (t) => num(t.duration) }],
	added: [{ of: (t) => text(t.date_added), newestFirst: true }]
};

function compareKeys(keys: readonly SortKey[], a: readonly (string | number)[], b: readonly (string | number)[]): number {
	for (let k = 0; k < keys.length; k++) {
		const x = a[k];
		const y = b[k];
		const c = typeof x === 'number' ? x - (y as number) : compareNatural(x, y as string);
		if (c !== 0) return keys[k].newestFirst ? -c : c;
	}
	return 0;
}

/**
 * A sorted copy (equal tracks keep their order); an unknown sort id keeps the given order.
 * File names are those of `pathOf` (the track's own path by default).
 */
export function sortTracks<T extends ListTrack>(tracks: readonly T[], sortId: string, descending = false, pathOf: PathOf<T> = (t) => t.path): T[] {
	const keys = SORT_KEYS[sortId as LibrarySortId];
	let out: T[];
	if (keys) {
		const values = tracks.map((t) => {
			const path = pathOf(t);
			return keys.map((k) => k.of(t, path));
		});
		const order = tracks.map((_, i) => i);
		order.sort((a, b) => compareKeys(keys, values[a], values[b]) || a - b);
		out = order.map((i) => tracks[i]);
	} else out = [...tracks];
	return descending ? out.reverse() : out;
}

// ---------------------------------------------------------------- duration texts

const wholeSeconds = (seconds: number) => (Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds) : 0);

/** "1 Std. 2 Min.", "3 Min.", "59 Sek." (translated). */
export function formatDurationLong(seconds: number, t: TranslateFn = translate): string {
	const s = wholeSeconds(seconds);
	if (s >= 3600) return t('{h} Std. {m} Min.', { h: grouped(Math.floor(s / 3600)), m: Math.floor((s % 3600) / 60) });
	if (s >= 60) return t('{m} Min.', { m: Math.floor(s / 60) });
	return t('{s} Sek.', { s });
}

const two = (n: number) => String(n).padStart(2, '0');

/** "01:05", "1:02:05"; "--:--" for 0 or an unknown length. */
export function formatClock(seconds: number | null | undefined): string {
	if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '--:--';
	const s = Math.floor(seconds);
	const h = Math.floor(s / 3600);
	const m = Math.floor((s % 3600) / 60);
	return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

/** "3 Titel"; a view passes its `$_`, so that the count follows a change of language. */
export function formatTrackCount(n: number, t: TranslateFn = translate): string {
	return t('{n} Titel', { n: grouped(n) });
}
