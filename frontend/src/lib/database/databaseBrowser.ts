// The statistics database as a table: the rows of one view, their filter and sort, the
// virtual window of a long list, column widths, and the texts of the cells.
import { compareNatural, lowerCaseText } from '../shared/listHelpers';
import { safeSetItem } from '../shared/ipc';
import { bareTrack, fileName, hasVisibleText, shownTitle, type Track } from '../shared/track';
import { rowWindow as windowOf, type RowWindow } from '../shared/rowWindow';

export type ViewMode = 'all' | 'rated' | 'hashed' | 'gaps' | 'parseable' | 'junk' | 'copies';
export const TRIAGE_VIEWS: readonly ViewMode[] = ['gaps', 'parseable', 'junk', 'copies'];
export const isTriageView = (v: ViewMode) => TRIAGE_VIEWS.includes(v);

/** The largest unsigned 32-bit value: the back end's "every row". */
export const ALL_ROWS_LIMIT = 4294967295;
export const RELOAD_DELAY_MS = 350;
/** From this many shown rows on only the visible window is rendered. */
export const VIRTUAL_FROM = 150;
export const VIRTUAL_OVERSCAN = 10;
export const ROW_HEIGHT = 23;
export const MOBILE_ROW_HEIGHT = { compact: 52, standard: 64 } as const;
export const FEATURED_LIMIT = 12;

export interface DbRow {
	path: string;
	title: string | null;
	artist: string | null;
	rating: number;
	play_count: number;
	last_played: string | null;
	audio_hash: string | null;
	rating_updated_at: string | null;
}

export interface NameAnalysis {
	artist: string | null;
	title: string | null;
}

export interface TriageCounts {
	no_artist: number;
	no_title: number;
	junk: number;
	copies: number;
	parseable: number;
}
export const ZERO_TRIAGE: TriageCounts = { no_artist: 0, no_title: 0, junk: 0, copies: 0, parseable: 0 };

export interface FeaturedArtist {
	name: string;
	count: number;
}

// ---------------------------------------------------------------- columns

export type ColumnId = 'id' | 'path' | 'artist' | 'title' | 'suggest' | 'rating' | 'plays' | 'time' | 'hash';
export const COLUMNS: readonly { id: ColumnId; width: number; min: number }[] = [
	// wide enough for six digits and five stars; a stored width below that is taken for the default
	{ id: 'id', width: 56, min: 48 },
	{ id: 'path', width: 280, min: 80 },
	{ id: 'artist', width: 140, min: 60 },
	{ id: 'title', width: 170, min: 60 },
	{ id: 'suggest', width: 260, min: 80 },
	{ id: 'rating', width: 84, min: 76 },
	{ id: 'plays', width: 55, min: 36 },
	{ id: 'time', width: 110, min: 60 },
	{ id: 'hash', width: 90, min: 50 }
];
export const COL_WIDTHS_KEY = 'v8_db_col_widths';
export type ColumnWidths = Record<ColumnId, number>;

export const defaultWidths = (): ColumnWidths => Object.fromEntries(COLUMNS.map((c) => [c.id, c.width])) as ColumnWidths;

/** The stored widths; a missing, broken or too small entry takes the default. */
export function loadWidths(read: () => string | null = () => localStorage.getItem(COL_WIDTHS_KEY)): ColumnWidths {
	const out = defaultWidths();
	let stored: unknown = null;
	try {
		stored = JSON.parse(read() ?? 'null');
	} catch {
		return out;
	}
	if (!stored || typeof stored !== 'object') return out;
	for (const c of COLUMNS) {
		const v = (stored as Record<string, unknown>)[c.id];
		if (typeof v === 'number' && Number.isFinite(v) && v >= c.min) out[c.id] = v;
	}
	return out;
}

export function saveWidths(widths: ColumnWidths): void {
	safeSetItem(COL_WIDTHS_KEY, JSON.stringify(widths));
}

export const minWidth = (id: ColumnId) => COLUMNS.find((c) => c.id === id)?.min ?? 20;
export const resizedWidth = (id: ColumnId, start: number, dx: number) => Math.max(minWidth(id), start + dx);

// ---------------------------------------------------------------- filter and sort

export type SortKey = 'path' | 'artist' | 'title' | 'rating' | 'play_count' | 'last_played' | 'rating_updated_at' | 'audio_hash';
export type SortDir = 'asc' | 'desc';
const TIME_KEYS: ReadonlySet<SortKey> = new Set(['last_played', 'rating_updated_at']);

/** Same key flips the direction; another key starts ascending. */
export function nextSort(key: SortKey | null, dir: SortDir, clicked: SortKey): { key: SortKey; dir: SortDir } {
	return key === clicked ? { key, dir: dir === 'asc' ? 'desc' : 'asc' } : { key: clicked, dir: 'asc' };
}

/**
 * A stored time in milliseconds, NaN when unparsable. The store writes UTC, sometimes
 * without a zone ("2026-01-02 10:00:00"), which the browser would read as local time.
 */
export function parseTime(text: string | null | undefined): number {
	if (typeof text !== 'string' || text.trim() === '') return NaN;
	const t = text.trim();
	const bare = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(t);
	return Date.parse(bare ? t.replace(' ', 'T') + 'Z' : t);
}

const missing = (v: unknown) => v === null || v === undefined || v === '';

/** A rating of 0 is "not rated": it sorts with the missing values. */
function sortValue(row: DbRow, key: SortKey): string | number | null {
	const v = row[key];
	if (key === 'rating') return typeof v === 'number' && v > 0 ? v : null;
	return missing(v) ? null : (v as string | number);
}

/**
 * A sorted copy. Missing values go last in both directions; numbers compare as numbers,
 * two parseable times as times, everything else with German collation. Texts are ranked
 * once over their distinct values so the sort itself compares integers.
 */
export function sortRows(rows: readonly DbRow[], key: SortKey | null, dir: SortDir): DbRow[] {
	if (!key) return rows.slice();
	const f = dir === 'asc' ? 1 : -1;
	const n = rows.length;
	const values = new Array<string | number | null>(n);
	for (let i = 0; i < n; i++) values[i] = sortValue(rows[i], key);
	// Per row: the number to compare (a time, a number, or a text's rank), NaN for missing.
	const keys = new Float64Array(n);
	const isTime = TIME_KEYS.has(key);
	const texts: string[] = [];
	const textAt: number[] = [];
	for (let i = 0; i < n; i++) {
		const v = values[i];
		if (v === null) keys[i] = NaN;
		else if (typeof v === 'number') keys[i] = v;
		else {
			const t = isTime ? parseTime(v) : NaN;
			if (!Number.isNaN(t)) keys[i] = t;
			else {
				texts.push(v);
				textAt.push(i);
			}
		}
	}
	// Texts among times (an unparsable time) rank after every parseable one.
	const textBase = isTime ? Number.MAX_SAFE_INTEGER / 2 : 0;
	if (texts.length) {
		const distinct = [...new Set(texts)].sort(compareNatural);
		const rank = new Map<string, number>();
		let r = 0;
		for (let i = 0; i < distinct.length; i++) {
			if (i > 0 && compareNatural(distinct[i - 1], distinct[i]) !== 0) r++;
			rank.set(distinct[i], r);
		}
		for (let j = 0; j < texts.length; j++) keys[textAt[j]] = textBase + (rank.get(texts[j]) ?? 0);
	}
	const order = Array.from({ length: n }, (_, i) => i);
	order.sort((a, b) => {
		const x = keys[a];
		const y = keys[b];
		const xm = Number.isNaN(x);
		const ym = Number.isNaN(y);
		if (xm || ym) return xm && ym ? a - b : xm ? 1 : -1;
		return x === y ? a - b : (x < y ? -1 : 1) * f;
	});
	return order.map((i) => rows[i]);
}

/** The filter (artist, title or path containing the lower-cased text), then the featured artist's set. */
export function filterRows(rows: readonly DbRow[], filter: string, featured: ReadonlySet<string> | null): DbRow[] {
	const q = lowerCaseText(filter.trim());
	if (q === '' && !featured) return rows.slice();
	return rows.filter(
		(r) =>
			(q === '' || lowerCaseText(r.artist ?? '').includes(q) || lowerCaseText(r.title ?? '').includes(q) || lowerCaseText(r.path).includes(q)) &&
			(!featured || featured.has(r.path))
	);
}

export const shownRows = (rows: readonly DbRow[], filter: string, featured: ReadonlySet<string> | null, key: SortKey | null, dir: SortDir) =>
	sortRows(filterRows(rows, filter, featured), key, dir);

// ---------------------------------------------------------------- virtual window

/** The rendered slice of n rows of height h at scroll offset s in a view of height v. */
export const rowWindow = (n: number, s: number, v: number, h: number): RowWindow => windowOf(n, s, v, h, VIRTUAL_FROM, VIRTUAL_OVERSCAN);

// ---------------------------------------------------------------- cells

const two = (n: number) => String(n).padStart(2, '0');

/** Local time as YYYY-MM-DD HH:MM; "—" for a missing or unparsable time. */
export function timeCell(text: string | null | undefined): string {
	const t = parseTime(text);
	if (Number.isNaN(t)) return '—';
	const d = new Date(t);
	return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const hashCell = (hash: string | null | undefined) => (hash ? hash.slice(0, 8) : '—');
/** The row's number among the shown rows, counted from 1 as a person counts. */
export const idCell = (index: number) => String(index + 1);
export const starsCell = (rating: number) => '★'.repeat(Math.max(0, Math.min(5, Math.round(rating || 0))));

/** Artist — title, else whichever exists, else nothing. */
export function suggestionCell(a: NameAnalysis | undefined): string {
	if (!a) return '';
	if (a.artist && a.title) return `${a.artist} — ${a.title}`;
	return a.artist || a.title || '';
}

/** The name in the play messages: artist and title present joined by " — ", else the file name. */
export function rowName(row: Pick<DbRow, 'path' | 'artist' | 'title'>): string {
	const parts = [row.artist, row.title].filter(hasVisibleText).map((p) => p.trim());
	return parts.length ? parts.join(' — ') : fileName(row.path);
}

/** A tag suggestion's heading: artist – title when both show something, else the file name. */
export function suggestionHeading(row: { path: string; artist?: string | null; title?: string | null }): string {
	return hasVisibleText(row.artist) && hasVisibleText(row.title) ? `${row.artist.trim()} – ${row.title.trim()}` : fileName(row.path);
}

/** The mobile title line: artist – title, else the title, the artist, the file name or the path. */
export function mobileTitle(row: Pick<DbRow, 'path' | 'artist' | 'title'>): string {
	const artist = hasVisibleText(row.artist) ? row.artist.trim() : '';
	if (!hasVisibleText(row.title)) return artist || fileName(row.path) || row.path;
	return artist ? `${artist} – ${shownTitle(row)}` : shownTitle(row);
}

/** A row as a playlist entry: path, title, artist; nothing else known yet. */
export function rowTrack(row: DbRow): Track {
	return bareTrack(row.path, { title: row.title, artist: row.artist });
}

/** The back end's rows, with texts that may be absent made null. */
export function normaliseRows(answer: unknown): DbRow[] {
	if (!Array.isArray(answer)) return [];
	const text = (v: unknown) => (typeof v === 'string' ? v : null);
	const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
	return answer
		.filter((r) => r && typeof r.path === 'string')
		.map((r) => ({
			path: r.path,
			title: text(r.title),
			artist: text(r.artist),
			rating: num(r.rating),
			play_count: num(r.play_count),
			last_played: text(r.last_played),
			audio_hash: text(r.audio_hash),
			rating_updated_at: text(r.rating_updated_at)
		}));
}

/** The analysis answer as a map path → artist and title (entry i belongs to path i). */
export function analysisMap(paths: readonly string[], answer: unknown, into = new Map<string, NameAnalysis>()): Map<string, NameAnalysis> {
	const list = Array.isArray(answer) ? answer : [];
	const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
	paths.forEach((p, i) => {
		const a = list[i];
		if (a && typeof a === 'object') into.set(p, { artist: text(a.artist), title: text(a.title) });
	});
	return into;
}

/** YYYY-MM-DD of the moment in UTC. */
export const utcDate = (now: Date) => now.toISOString().slice(0, 10);
export const backupName = (now: Date) => `mavelin-stats-${utcDate(now)}.db`;
export const ratingsCsvName = (now: Date) => `mavelin-ratings-${utcDate(now)}.csv`;
