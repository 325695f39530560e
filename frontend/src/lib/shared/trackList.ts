// The pieces of the library's track list that other panels reuse: paging of long lists,
// the monogram that stands in for cover art, the tri-state checkbox and ranges of rows.
import { placeAfterRemoval } from './removalFocus';

export const PAGE_START = 200;
/** Grown when the "more" button comes within the observer's margin of the view. */
export const PAGE_STEP = 200;
/** Grown by a click on the "more" button. */
export const PAGE_CLICK = 1000;
export const PAGE_MARGIN_PX = 400;

/**
 * The mark at the end of a list shown page by page: runs `grow` as the mark comes within
 * PAGE_MARGIN_PX of the view. The mark stands inside the list's own scroller, where it is
 * out of sight until the list is scrolled to its end.
 */
export const onApproach = (grow: () => void) => (el: HTMLElement) => {
	if (typeof IntersectionObserver === 'undefined') return;
	const seen = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && grow(), { rootMargin: `${PAGE_MARGIN_PX}px` });
	seen.observe(el);
	return () => seen.disconnect();
};

export type CheckState = 'all' | 'some' | 'none';

/** The checkbox's aria-checked value. */
export function ariaChecked(state: CheckState): 'true' | 'mixed' | 'false' {
	return state === 'all' ? 'true' : state === 'some' ? 'mixed' : 'false';
}

/** Whether all, some or none of the paths are in the selection. */
export function selectionState(paths: readonly string[], selected: { has(path: string): boolean }): CheckState {
	let n = 0;
	for (const p of paths) if (selected.has(p)) n++;
	return n === 0 ? 'none' : n === paths.length ? 'all' : 'some';
}

/**
 * A character of a word: a letter or digit with the marks that follow it. A mark is no word
 * break, and an initial keeps its marks: a vowel sign of an Indic script, or an accent that
 * has no composed form ("Spın̈al Tap"), belongs to the letter before it.
 */
const CHARACTER = /[\p{L}\p{N}]\p{M}*/gu;

/**
 * Up to two initials of a name; `blank` ("♪") when it has no letter or digit. The name is
 * composed first, so that a decomposed accent comes out as the one character it stands for.
 */
export function monogramInitials(name: string, blank = '♪'): string {
	const words = name
		.normalize('NFC')
		.replace(/[^\p{L}\p{N}\p{M}]/gu, ' ')
		.trim()
		.split(/\s+/)
		.map((w) => w.match(CHARACTER) ?? [])
		.filter((w) => w.length > 0);
	if (words.length === 0) return blank;
	const initials = words.length === 1 ? words[0].slice(0, 2) : [words[0][0], words[1][0]];
	return initials.join('').toUpperCase();
}

/** The tile's hue, folded over the name's code points (each by its first UTF-16 unit). */
export function monogramHue(name: string): number {
	let hue = 7;
	for (const ch of name) hue = (hue * 31 + ch.charCodeAt(0)) % 360;
	return hue;
}

export const monogramTint = (name: string) => `hsl(${monogramHue(name)}, 30%, 22%)`;

/** The hue of the gradient art tiles: the UTF-16 units of the name summed, mod 360. */
export function artHue(name: string): number {
	let sum = 0;
	for (let i = 0; i < name.length; i++) sum += name.charCodeAt(i);
	return sum % 360;
}

/** The row a shift-click ranges from: its place and its track, so it can be found again. */
export interface RowAnchor {
	index: number;
	path: string;
}

/**
 * Where the anchored row is in `rows` now, -1 when none holds its track. The same list read
 * anew (a scan finished, the rest of a large library came in) keeps its anchor, but the rows
 * move: by its place alone a shift-click then ranged from another track than the one clicked.
 */
export function anchorRow(rows: readonly { path: string }[], anchor: RowAnchor | null): number {
	if (!anchor) return -1;
	if (rows[anchor.index]?.path === anchor.path) return anchor.index;
	return rows.findIndex((r) => r.path === anchor.path);
}

/**
 * Where the row last focused is once the same list is read anew: with its entry (`path`, or
 * what `keyOf` makes of the row, the entry itself in a list that may hold a track twice),
 * wherever that now stands; its entry gone, the one now in its place, else the one before;
 * null with no rows left. Rows that go by their place would leave the focus on another
 * entry, unannounced, and Enter would act on that one.
 */
export function followedRow<T, K = string>(rows: readonly T[], held: { index: number; path: K }, keyOf: (row: T) => K = (row) => (row as unknown as { path: K }).path): { index: number; path: K } | null {
	const at = rows[held.index] !== undefined && keyOf(rows[held.index]) === held.path ? held.index : rows.findIndex((r) => keyOf(r) === held.path);
	if (at >= 0) return at === held.index ? held : { index: at, path: held.path };
	const place = placeAfterRemoval(held.index, rows.length);
	return place < 0 ? null : { index: place, path: keyOf(rows[place]) };
}

/** The rows a shift-click reaches: from the anchor to the row, both included, in list order. */
export function rowRange<T>(rows: readonly T[], anchor: number, index: number): T[] {
	const [a, b] = anchor <= index ? [anchor, index] : [index, anchor];
	return rows.slice(a, b + 1);
}

/** The keys held at a click. */
export interface ClickKeys {
	shiftKey: boolean;
	ctrlKey: boolean;
	metaKey: boolean;
}

/**
 * The rows a click on row `index` turns on or off, or null when it plays the row. A row picks
 * in selection mode (`picking`), or when Ctrl or Cmd is held, as a row of the playlist does;
 * with Shift and an anchor on another row, the rows from the anchor to this one.
 */
export function clickedRows<T extends { path: string }>(rows: readonly T[], index: number, anchor: RowAnchor | null, keys: ClickKeys, picking: boolean): T[] | null {
	if (!picking && !keys.shiftKey && !keys.ctrlKey && !keys.metaKey) return null;
	const from = keys.shiftKey ? anchorRow(rows, anchor) : -1;
	return from >= 0 && from !== index ? rowRange(rows, from, index) : [rows[index]];
}

/** What the track list reads of a library or paired-device track. */
export interface LibraryTrackLike {
	path: string;
	title?: string | null;
	artist?: string | null;
	album?: string | null;
	duration?: number | null;
}
