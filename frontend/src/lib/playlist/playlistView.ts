// What the playlist view computes, apart from drawing: its columns and their stored widths,
// the quick filters and the search, the display list with its order snapshot, the stable
// sorts, the play order handed to the store, the drop index, the virtual window of rows
// and the footer's figures.
import { grouped, markText, translate, type TranslateFn } from '../shared/i18n';
import { extensionOf, foldText, lowerCaseText } from '../shared/listHelpers';
import { hasVisibleText, pathKey, shownTitle, type Track } from '../shared/track';
import { rowWindow as windowOf, type RowWindow } from '../shared/rowWindow';
import type { Join } from './playlistStore';
export type { RowWindow } from '../shared/rowWindow';

export type ColumnKey = 'i' | 'artist' | 'title' | 'album' | 'rating' | 'plays' | 'year' | 'tags' | 'format' | 'duration';

export interface Column {
	key: ColumnKey;
	label: string;
	width: number;
	min: number;
	flex: boolean;
}

export const COLUMNS: readonly Column[] = [
	{ key: 'i', label: '#', width: 36, min: 28, flex: false },
	{ key: 'artist', label: markText('Künstler'), width: 200, min: 60, flex: true },
	{ key: 'title', label: markText('Titel'), width: 260, min: 60, flex: true },
	{ key: 'album', label: markText('Album'), width: 200, min: 60, flex: true },
	{ key: 'rating', label: '★', width: 76, min: 70, flex: false },
	{ key: 'plays', label: markText('Plays'), width: 50, min: 30, flex: false },
	{ key: 'year', label: markText('Jahr'), width: 50, min: 30, flex: false },
	{ key: 'tags', label: markText('Tags'), width: 110, min: 40, flex: true },
	{ key: 'format', label: markText('Format'), width: 60, min: 40, flex: false },
	{ key: 'duration', label: markText('Dauer'), width: 60, min: 40, flex: false }
];

export const WIDTHS_KEY = 'v7_playlist_col_widths';

export type Widths = Record<ColumnKey, number>;

export function defaultWidths(): Widths {
	return Object.fromEntries(COLUMNS.map((c) => [c.key, c.width])) as Widths;
}

/** A stored width counts when it is a number of at least the column's minimum. */
export function parseWidths(text: string | null): Widths {
	const out = defaultWidths();
	if (!text) return out;
	let stored: unknown;
	try {
		stored = JSON.parse(text);
	} catch {
		return out;
	}
	if (!stored || typeof stored !== 'object') return out;
	for (const c of COLUMNS) {
		const v = (stored as Record<string, unknown>)[c.key];
		if (typeof v === 'number' && Number.isFinite(v) && v !== 0 && v >= c.min) out[c.key] = v;
	}
	return out;
}

export function loadWidths(): Widths {
	try {
		return parseWidths(globalThis.localStorage?.getItem(WIDTHS_KEY) ?? null);
	} catch {
		return defaultWidths();
	}
}

export function saveWidths(widths: Widths): void {
	try {
		globalThis.localStorage?.setItem(WIDTHS_KEY, JSON.stringify(widths));
	} catch {
		// the widths only last this session then
	}
}

export const resizedWidth = (column: Column, start: number, dx: number) => Math.max(column.min, start + dx);

// ---------------------------------------------------------------- filters and search

export type QuickFilter = 'all' | 'r1' | 'r2' | 'r3' | 'r4' | 'favorites' | 'unrated' | 'top-rated';

export const DESKTOP_FILTERS: readonly { id: QuickFilter; label: string }[] = [
	{ id: 'all', label: markText('Alle') },
	{ id: 'r1', label: '1★' },
	{ id: 'r2', label: '2★' },
	{ id: 'r3', label: '3★' },
	{ id: 'r4', label: '4★' },
	{ id: 'favorites', label: '5★' },
	{ id: 'unrated', label: markText('Unbewertet') }
];

export const MOBILE_FILTERS: readonly { id: QuickFilter; label: string }[] = [
	{ id: 'all', label: markText('Alle') },
	{ id: 'top-rated', label: '4★+' },
	{ id: 'favorites', label: '5★' },
	{ id: 'unrated', label: markText('Unbewertet') }
];

export const ratingOf = (t: Track) => (typeof t.stats?.rating === 'number' ? t.stats.rating : 0);

export function passesFilter(t: Track, filter: QuickFilter): boolean {
	const r = ratingOf(t);
	switch (filter) {
		case 'all':
			return true;
		case 'top-rated':
			return r >= 4;
		case 'favorites':
			return r === 5;
		case 'unrated':
			return r === 0;
		default:
			return r === Number(filter.slice(1));
	}
}

/** The query as the view compares it: trimmed, lower case; folded as well on touch builds. */
export function normaliseQuery(text: string, mobile: boolean): string {
	const q = text.trim();
	return mobile ? foldText(q) : lowerCaseText(q);
}

// Track records are replaced, never changed, when the store updates them, so a record's
// normalised texts can be kept for as long as the record lives: a keystroke then compares
// strings instead of lower-casing every field of the playlist again.
const normalisedTexts = [new WeakMap<Track, string[]>(), new WeakMap<Track, string[]>()];

function textsOf(t: Track, mobile: boolean): string[] {
	const cache = normalisedTexts[mobile ? 1 : 0];
	let texts = cache.get(t);
	if (!texts) {
		texts = [];
		for (const s of [t.artist, t.title, t.album, ...(t.tags ?? [])]) if (typeof s === 'string') texts.push(mobile ? foldText(s) : lowerCaseText(s));
		cache.set(t, texts);
	}
	return texts;
}

export function matchesQuery(t: Track, query: string, mobile: boolean): boolean {
	if (query === '') return true;
	return textsOf(t, mobile).some((s) => s.includes(query));
}

// ---------------------------------------------------------------- sorting and display list

export type SortDir = 'asc' | 'desc';

export interface Row {
	track: Track;
	index: number;
}

function sortValue(row: Row, key: ColumnKey): number | string {
	const t = row.track;
	const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
	switch (key) {
		case 'i':
			return row.index;
		case 'artist':
		case 'title':
		case 'album':
			return typeof t[key] === 'string' ? (t[key] as string).toLowerCase() : '';
		case 'rating':
			return ratingOf(t);
		case 'plays':
			return n(t.stats?.play_count);
		case 'year':
			return n(t.year);
		case 'duration':
			return n(t.duration);
		case 'tags':
			return (t.tags ?? []).join(', ');
		case 'format':
			return extensionOf(t.path);
	}
}

/** Plain order (numbers numerically, text by code units); equal values keep playlist order. */
export function sortRows(rows: readonly Row[], key: ColumnKey, dir: SortDir): Row[] {
	const sign = dir === 'asc' ? 1 : -1;
	// Each row's value once, not once per comparison.
	const values = rows.map((r) => sortValue(r, key));
	const order = rows.map((_, i) => i);
	order.sort((a, b) => {
		const va = values[a];
		const vb = values[b];
		const c = va < vb ? -1 : va > vb ? 1 : 0;
		return c !== 0 ? c * sign : rows[a].index - rows[b].index;
	});
	return order.map((i) => rows[i]);
}

export interface ViewQuery {
	sortKey: ColumnKey;
	dir: SortDir;
	filter: QuickFilter;
	/** Already normalised. */
	query: string;
	mobile: boolean;
}

/**
 * What a screen reader is told while a search or a filter narrows the playlist: how many
 * tracks stay, or that none does. The heading's count changed on screen only, so typing in
 * the filter or choosing a chip went by unheard. Nothing while the whole list shows.
 */
export function narrowedSaid(q: Pick<ViewQuery, 'filter' | 'query'>, shown: number, t: TranslateFn = translate): string {
	if (q.query === '' && q.filter === 'all') return '';
	return shown === 0 ? t('Kein Treffer') : t('{n} Titel gefunden', { n: grouped(shown) });
}

export const isPlainView = (q: ViewQuery) => q.sortKey === 'i' && q.query === '' && q.filter === 'all';

const shows = (t: Track, i: number, current: number, q: ViewQuery) =>
	i === current || (passesFilter(t, q.filter) && matchesQuery(t, q.query, q.mobile));

/** The order snapshot: the path keys of the rows shown, sorted; null for the plain view. */
export function takeSnapshot(tracks: readonly Track[], current: number, q: ViewQuery): string[] | null {
	if (isPlainView(q)) return null;
	let rows: Row[] = [];
	tracks.forEach((track, index) => {
		if (shows(track, index, current, q)) rows.push({ track, index });
	});
	if (q.sortKey !== 'i') rows = sortRows(rows, q.sortKey, q.dir);
	else if (q.dir === 'desc') rows.reverse();
	return rows.map((r) => pathKey(r.track.path));
}

// The store hands out a new list on every change, so the lookup of a list holds as long as the list.
const indexByKey = new WeakMap<readonly Track[], Map<string, number>>();

function firstIndexByKey(tracks: readonly Track[]): Map<string, number> {
	let byKey = indexByKey.get(tracks);
	if (!byKey) {
		byKey = new Map();
		for (let i = 0; i < tracks.length; i++) {
			const k = pathKey(tracks[i].path);
			if (!byKey.has(k)) byKey.set(k, i);
		}
		indexByKey.set(tracks, byKey);
	}
	return byKey;
}

/** The snapshot's rows that still exist, then in playlist order every other row that shows. */
export function displayList(tracks: readonly Track[], current: number, q: ViewQuery, snapshot: readonly string[] | null): Row[] {
	if (snapshot === null) return tracks.map((track, index) => ({ track, index }));
	const byKey = firstIndexByKey(tracks);
	const taken = new Set<number>();
	const out: Row[] = [];
	for (const k of snapshot) {
		const i = byKey.get(k);
		if (i === undefined || taken.has(i)) continue;
		taken.add(i);
		out.push({ track: tracks[i], index: i });
	}
	tracks.forEach((track, index) => {
		if (!taken.has(index) && shows(track, index, current, q)) out.push({ track, index });
	});
	return out;
}

/**
 * The keys of the rows drawn, in their order: each row's path, so that a row keeps its
 * element, and the focus with it, through moves and new figures. A list read from an older
 * file may hold a file twice; the repeat goes by its place as well, since two rows of one
 * key leave the whole list undrawn. Only the drawn rows are looked at: a long list's window.
 */
export function rowKeys(rows: readonly { track: { path: string }; index: number }[]): string[] {
	const seen = new Set<string>();
	return rows.map(({ track, index }) => {
		if (!seen.has(track.path)) {
			seen.add(track.path);
			return track.path;
		}
		return `${track.path}\u0000${index}`;
	});
}

/**
 * The snapshot after tracks were put right after the current one ("Als Nächstes"): their keys
 * follow the current track's, so that the sorted or filtered list, and the play order taken
 * from it, has them next; with none current they lead, as in the playlist. A current track
 * that came after the snapshot joins it, ahead of them.
 */
export function placeAfterCurrent(snapshot: readonly string[] | null, placement: Pick<Join, 'keys' | 'after'>): string[] | null {
	if (snapshot === null) return null;
	const moving = new Set(placement.keys);
	const rest = snapshot.filter((k) => !moving.has(k));
	if (placement.after === null) return [...placement.keys, ...rest];
	const at = rest.indexOf(placement.after);
	if (at < 0) return [...rest, placement.after, ...placement.keys];
	return [...rest.slice(0, at + 1), ...placement.keys, ...rest.slice(at + 1)];
}

/**
 * The snapshot after the view moved tracks (a drag, "Nach oben", "Nach unten"): a list in
 * playlist order, only filtered or searched, shows its rows in their new order, and plays
 * them so, where the old order held them in place as if nothing had moved. A list sorted by
 * a column keeps its order.
 */
export function afterMove(snapshot: readonly string[] | null, tracks: readonly Track[], q: Pick<ViewQuery, 'sortKey' | 'dir'>): string[] | null {
	if (snapshot === null || q.sortKey !== 'i') return snapshot as string[] | null;
	const byKey = firstIndexByKey(tracks);
	const sign = q.dir === 'asc' ? 1 : -1;
	// Keys no longer held stay behind the rest; the display list leaves them out anyway.
	const at = snapshot.map((k) => byKey.get(k));
	const order = snapshot.map((_, i) => i);
	order.sort((a, b) => {
		const x = at[a];
		const y = at[b];
		if (x === undefined || y === undefined) return (x === undefined ? 1 : 0) - (y === undefined ? 1 : 0) || a - b;
		return (x - y) * sign;
	});
	return order.map((i) => snapshot[i]);
}

/**
 * The snapshot after files were renamed (the tag editor, a relink of moved files), `renames`
 * from old key to new key: each track keeps its place in the sorted or filtered list, where
 * under its old key it fell to the end, and so played last. Renamed onto a path the list
 * holds, it stands where the first of the two stood.
 */
export function renameInSnapshot(snapshot: readonly string[] | null, renames: ReadonlyMap<string, string>): string[] | null {
	if (snapshot === null) return null;
	if (!snapshot.some((k) => renames.has(k))) return snapshot as string[];
	return [...new Set(snapshot.map((k) => renames.get(k) ?? k))];
}

/**
 * Renames heard one after the other, as old key to new key for renameInSnapshot: a key
 * renamed before and now again goes to the latest name.
 */
export class KeyRenames {
	readonly byOld = new Map<string, string>();
	private readonly byNew = new Map<string, string[]>();

	note(from: string, to: string): void {
		const oldKey = pathKey(from);
		const newKey = pathKey(to);
		if (oldKey === newKey) return;
		const moved = this.byNew.get(oldKey) ?? [];
		this.byNew.delete(oldKey);
		if (!this.byOld.has(oldKey)) moved.push(oldKey);
		for (const k of moved) this.byOld.set(k, newKey);
		this.byNew.set(newKey, [...(this.byNew.get(newKey) ?? []), ...moved]);
	}
}

const passes = (r: Row, q: ViewQuery) => passesFilter(r.track, q.filter) && matchesQuery(r.track, q.query, q.mobile);

/**
 * The first row that passes filter and search: the current track is shown whatever they
 * hold, so it is only a match when it passes them too.
 */
export const firstMatch = (rows: readonly Row[], q: ViewQuery): Row | undefined => rows.find((r) => passes(r, q));

/**
 * The tracks an export of the view writes, in its order: those that pass filter and search.
 * The current track stands in the list whatever they hold, so that it does not vanish while
 * it plays; a file of the user's 5★ tracks would hold whichever track played.
 */
export const exportedTracks = (rows: readonly Row[], q: ViewQuery): Track[] => rows.filter((r) => passes(r, q)).map((r) => r.track);

/** The play order for the store: the display list's paths, or none in the plain view. */
export const playOrderOf = (rows: readonly Row[], q: ViewQuery): string[] => (isPlainView(q) ? [] : rows.map((r) => r.track.path));

/** An element as the window's key handler meets it; `closest` as the DOM's. */
interface KeyTarget {
	closest?: (selector: string) => unknown;
}

const LIST_ITEMS = '[role="row"], [role="grid"], [role="treegrid"], [role="listbox"], [role="option"], [role="tree"], [role="treeitem"]';

/**
 * Whether Delete pressed with the focus on `target` takes the playlist's selection out. The
 * key is heard window-wide, so that it acts after a row was clicked, but not on a row of
 * another list (the queue, the library, the database): Delete there is read as meant for
 * that row, and the selection, often just the playing track clicked earlier, left the
 * playlist unseen.
 */
export function deleteIsPlaylists(target: KeyTarget | null, view: { contains: (node: never) => boolean } | null | undefined): boolean {
	if (!target || typeof target.closest !== 'function') return true;
	if (view?.contains(target as never)) return true;
	return !target.closest(LIST_ITEMS);
}

/** Where the dragged rows go: after the target when it lies below all of them, else before it. */
export function dropIndex(dragged: readonly number[], target: number): number {
	return dragged.every((i) => target > i) ? target + 1 : target;
}

/**
 * Where the rows at `indices` of `before` stand in `after`, ascending; rows no longer held are
 * dropped. The store keeps its track records through a move, so a record names its row; a
 * record replaced meanwhile (new figures, tags or metadata) is found by its path key.
 */
export function followRows(before: readonly Track[], after: readonly Track[], indices: Iterable<number>): number[] {
	const at = new Map(after.map((t, i) => [t, i]));
	let byKey: Map<string, number> | null = null;
	const out: number[] = [];
	for (const i of indices) {
		if (i < 0 || i >= before.length) continue;
		let j = at.get(before[i]);
		if (j === undefined) {
			byKey ??= firstIndexByKey(after);
			j = byKey.get(pathKey(before[i].path));
		}
		if (j !== undefined) out.push(j);
	}
	return out.sort((a, b) => a - b);
}

// A grip drag (touch layout) scrolls the list while the finger stays near one of its edges.
export const EDGE_PX = 48;
export const EDGE_STEP_PX = 12;
export const EDGE_TICK_MS = 30;

/** The scroll of one tick of a grip drag at height y: up near the list's top, down near its bottom. */
export function edgeScroll(y: number, top: number, bottom: number): number {
	if (y <= top + EDGE_PX) return -EDGE_STEP_PX;
	if (y >= bottom - EDGE_PX) return EDGE_STEP_PX;
	return 0;
}

/** Where a grip drag released over a row moves the dragged rows; none over no row or one of them. */
export function gripDropIndex(dragged: readonly number[], target: number | null): number | null {
	return target === null || dragged.includes(target) ? null : dropIndex(dragged, target);
}

// ---------------------------------------------------------------- virtual rows

export const VIRTUAL_FROM = 400;
export const OVERSCAN = 8;
export const DEFAULT_ROW_H = 22;

/** The `--row-h` custom property as pixels; 22 when absent, not a number or not positive. */
export function parseRowHeight(value: string | null | undefined): number {
	const n = Number.parseFloat(value ?? '');
	return Number.isFinite(n) && n > 0 ? n : DEFAULT_ROW_H;
}

/** The playlist's rows to draw (see rowWindow.ts); below `from` rows every row is drawn. */
export const rowWindow = (count: number, scrollTop: number, viewport: number, rowH: number, from = VIRTUAL_FROM): RowWindow =>
	windowOf(count, scrollTop, viewport, rowH, from, OVERSCAN);

/** Whether a row at this display position lies outside the viewport. */
export function rowOutside(position: number, rowH: number, scrollTop: number, viewport: number): boolean {
	const top = position * rowH;
	return top + rowH <= scrollTop || top >= scrollTop + viewport;
}

// ---------------------------------------------------------------- cell and footer texts

export const indexCell = (position: number, isCurrent: boolean) => (isCurrent ? '▶' : String(position + 1).padStart(2, '0'));

export const titleCell = (t: Track): string => shownTitle(t, 'file');

/** A phone row's tooltip: the title, and " – " and the artist when it shows something. */
export const titleTooltip = (t: Track): string => (hasVisibleText(t.artist) ? `${titleCell(t)} – ${t.artist.trim()}` : titleCell(t));

/** Minutes and seconds, each two digits; minutes are not folded into hours. */
export function durationCell(seconds: number | null | undefined): string {
	const s = typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
	return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

export function totalDuration(rows: readonly Row[]): number {
	let sum = 0;
	for (const r of rows) {
		const d = r.track.duration;
		if (typeof d === 'number' && Number.isFinite(d) && d > 0) sum += d;
	}
	return sum;
}

/**
 * "{h}h {m}min {s}sek" from one hour on, else "{m}min {s}sek". A view passes its `$_`, so the
 * text follows a change of language as the view's other texts do.
 */
export function footerDuration(seconds: number, t: TranslateFn = translate): string {
	const s = Math.floor(seconds);
	const h = Math.floor(s / 3600);
	const m = Math.floor((s % 3600) / 60);
	return h > 0 ? t('{h}h {m}min {s}sek', { h: grouped(h), m, s: s % 60 }) : t('{m}min {s}sek', { m, s: s % 60 });
}

// ---------------------------------------------------------------- row menu

export interface MenuItem {
	id: string;
	/** Already translated. */
	label: string;
	icon?: string;
	hint?: string;
	title?: string;
	danger?: boolean;
	/** Shown but not offered (an action already running). */
	disabled?: boolean;
}

/** The row menu's items for n selected tracks (the one-track block only for n = 1). */
export function menuItems(n: number, desktop: boolean): (MenuItem | 'sep')[] {
	const one = n === 1;
	const items: (MenuItem | 'sep')[] = [
		{ id: 'play', label: translate(one ? 'Abspielen' : 'Erstes abspielen'), icon: 'play' },
		{ id: 'play-next', label: one ? translate('Als Nächstes@@action') : translate('{n} als Nächstes', { n: grouped(n) }), icon: 'skip-forward' },
		{ id: 'add-queue', label: one ? translate('Zur Queue') : translate('{n} zur Queue', { n: grouped(n) }), icon: 'queue' },
		'sep'
	];
	if (one) {
		for (const r of [5, 4, 3, 2, 1])
			items.push({ id: `rate-${r}`, label: `${'★'.repeat(r)}${'☆'.repeat(5 - r)} ${translate('Bewerten: {r}', { r })}` });
		items.push({ id: 'rate-0', label: `☆☆☆☆☆ ${translate('Bewertung entfernen')}` }, 'sep');
		items.push(
			{ id: 'edit-tags', label: translate('Tags & Dateiname bearbeiten…'), icon: 'pencil' },
			{ id: 'find-similar', label: translate('Ähnliche Tracks finden'), icon: 'search' },
			{ id: 'similarity-radio', label: translate('Ähnlichkeits-Radio starten'), icon: 'radio' },
			{ id: 'ai-enrich', label: translate('KI: Infos finden…'), icon: 'robot' }
		);
		if (desktop) items.push({ id: 'show-in-explorer', label: translate('Im Explorer zeigen'), icon: 'folder' });
		items.push(
			{ id: 'search-youtube', label: translate('Auf YouTube suchen'), icon: 'search' },
			{ id: 'search-spotify', label: translate('Auf Spotify suchen'), icon: 'search' },
			'sep'
		);
	}
	items.push(
		{ id: 'move-up', label: translate('Nach oben'), icon: 'chevron-up' },
		{ id: 'move-down', label: translate('Nach unten'), icon: 'chevron-down' },
		'sep',
		{ id: 'remove', label: one ? translate('Entfernen') : translate('{n} entfernen', { n: grouped(n) }), icon: 'trash', hint: 'Entf', danger: true },
		{
			id: 'purge',
			label: one ? translate('Endgültig löschen') : translate('{n} endgültig löschen', { n: grouped(n) }),
			icon: 'trash',
			title: 'Bewertung, Wiedergaben und Statistik löschen — die Datei bleibt erhalten',
			danger: true
		}
	);
	return items;
}
