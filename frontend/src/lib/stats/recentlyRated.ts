// The recently rated list: an inline smart playlist evaluated page by page, newest rating
// first, filtered by stars and a search text; a newer first page supersedes older requests.
import { get, writable, type Readable } from 'svelte/store';
import { dateLocale, lang, translate, translateIn, type LangId } from '../shared/i18n';
import { errorText, ratingChanged, statsEpoch } from '../shared/ipc';
import { translateBackend } from '../shared/i18n';
import { addPathsToPlaylist, addPathsToQueue } from '../shared/pathActions';
import { playlistStore as defaultPlaylist, type PlaylistStore } from '../playlist/playlistStore';
import { evaluateSmartPlaylist, previewTrack, saveSmartPlaylist, type PreviewEntry, type RuleNode, type SmartPlaylist } from '../playlist/smartPlaylists';
import { toast } from '../shared/toast';
import { pathKey } from '../shared/track';
import { transport as defaultTransport, type TransportController } from '../player/transport';

export const PAGE_ROWS = 100;
/** The largest limit the back end accepts, for the actions on the whole selection. */
export const ALL_ROWS = 10000;
export const SEARCH_DELAY_MS = 250;
export const STAR_FILTERS = [0, 5, 4, 3, 2, 1] as const;
/** A row's height and the list's view, in pixels: the list draws only the rows near its view, and this many beyond it on either side. */
export const RATED_ROW_PX = 25;
export const RATED_VIEW_PX = 180;
export const RATED_OVERSCAN = 8;

export interface RatedRow extends PreviewEntry {
	rating_updated_at?: string | null;
}

/** The inline smart playlist of a star filter (0 = all rated) and a search text. */
export function ratedPlaylist(stars: number, search: string, limit: number): SmartPlaylist {
	const children: RuleNode[] = [stars > 0 ? { kind: 'cond', field: 'rating', op: '=', value: stars } : { kind: 'cond', field: 'rating', op: '>=', value: 1 }];
	const text = search.trim();
	if (text !== '') {
		children.push({ kind: 'group', op: 'OR', children: ['title', 'artist', 'album'].map((field) => ({ kind: 'cond', field, op: 'contains', value: text })) });
	}
	return {
		id: null,
		name: stars > 0 ? translate('Zuletzt bewertet · {n}★', { n: stars }) : translate('Zuletzt bewertet'),
		rules: { kind: 'group', op: 'AND', children },
		limit_n: limit,
		order_by: 'recently_rated',
		created_at: null,
		updated_at: null
	};
}

/**
 * "vor {n} Min." under an hour, "vor {n} Std." (halves up) under a day, else the date; "" when
 * unknown. A time up to a day ahead (a clock a little fast) reads as now; one further ahead
 * was given under a clock that ran wrong and shows its date, not "now" for years.
 */
export function ratedAgo(time: string | null | undefined, nowMs: number, language: LangId = get(lang)): string {
	if (!time) return '';
	const then = Date.parse(time);
	if (!Number.isFinite(then)) return '';
	const minutes = Math.max(0, Math.round((nowMs - then) / 60000));
	const ahead = then - nowMs > 86_400_000;
	if (minutes < 60 && !ahead) return translateIn(language, 'vor {n} Min.', { n: minutes });
	const hours = Math.round(minutes / 60);
	if (hours < 24 && !ahead) return translateIn(language, 'vor {n} Std.', { n: hours });
	return new Date(then).toLocaleDateString(dateLocale(language), { day: '2-digit', month: '2-digit', year: 'numeric' });
}

export interface RecentlyRatedState {
	stars: number;
	search: string;
	rows: RatedRow[];
	loading: boolean;
	ended: boolean;
	/** Counts the selections shown: it grows when a first page of other stars or another search lands. */
	selection: number;
	/** Why the last read failed (the back end's text); null once one succeeds. */
	error: string | null;
}

export interface RecentlyRatedDeps {
	playlist?: PlaylistStore;
	transport?: Pick<TransportController, 'playAt'>;
	setTimer?: (fn: () => void, ms: number) => unknown;
	clearTimer?: (id: unknown) => void;
}

export function createRecentlyRated(deps: RecentlyRatedDeps = {}) {
	const playlist = deps.playlist ?? defaultPlaylist;
	const transport = deps.transport ?? defaultTransport;
	const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
	const clearTimer = deps.clearTimer ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>));

	const state = writable<RecentlyRatedState>({ stars: 0, search: '', rows: [], loading: false, ended: false, selection: 0, error: null });
	const patch = (p: Partial<RecentlyRatedState>) => state.update((s) => ({ ...s, ...p }));
	let token = 0;
	// What the rows shown were asked for: a first page of the same (a rating given elsewhere)
	// stands where the old list stood, one of another filter is a new list.
	let shownFor: string | null = null;
	let searchTimer: unknown = null;
	const stops: (() => void)[] = [];

	async function load(append = false): Promise<void> {
		const s = get(state);
		if (append && (s.loading || s.ended)) return;
		const mine = append ? token : ++token;
		const offset = append ? s.rows.length : 0;
		const asked = `${s.stars}\u0000${s.search.trim()}`;
		// The same list read again (a rating told) keeps the pages that were open: with only the
		// first, the rows the user was on went, and the focus and the scroll place with them.
		const pages = !append && asked === shownFor ? Math.max(1, Math.ceil(s.rows.length / PAGE_ROWS)) : 1;
		const limit = Math.min(ALL_ROWS, pages * PAGE_ROWS);
		patch({ loading: true });
		try {
			const page = (await evaluateSmartPlaylist(ratedPlaylist(s.stars, s.search, limit), offset)) as RatedRow[];
			if (mine !== token) return;
			const fresh = !append && asked !== shownFor;
			if (!append) shownFor = asked;
			const now = get(state);
			patch({ rows: append ? [...now.rows, ...page] : page, ended: page.length < limit, selection: now.selection + (fresh ? 1 : 0), error: null });
		} catch (e) {
			// A failed read is said as such: emptied, the list read "no ratings in this
			// selection" over a history full of them. The same list read again (a rating told)
			// keeps its rows; those of other stars or another search are no answer to this one.
			if (mine === token) patch(append || asked === shownFor ? { ended: true, error: errorText(e) } : { rows: [], ended: true, error: errorText(e) });
			console.error('recently rated:', e);
		} finally {
			if (mine === token) patch({ loading: false });
		}
	}

	function setStars(stars: number): void {
		patch({ stars });
		void load();
	}

	function setSearch(search: string): void {
		patch({ search });
		if (searchTimer !== null) clearTimer(searchTimer);
		searchTimer = setTimer(() => {
			searchTimer = null;
			void load();
		}, SEARCH_DELAY_MS);
	}

	/** Replaces the playlist with the loaded rows and plays from `index`. */
	async function playFrom(index: number): Promise<void> {
		const rows = get(state).rows;
		if (rows.length === 0) return;
		const chosen = rows[index];
		if (!chosen) return;
		playlist.clear();
		playlist.addTracks(rows.map(previewTrack));
		// The playlist keeps one track per path key: a row's place in it is found by its path,
		// as two rows of one file under two spellings are one track there.
		const key = pathKey(chosen.path);
		const at = playlist.getState().tracks.findIndex((t) => pathKey(t.path) === key);
		if (at >= 0) await transport.playAt(at);
	}

	async function addAll(to: 'playlist' | 'queue'): Promise<void> {
		const s = get(state);
		let rows: PreviewEntry[];
		try {
			rows = await evaluateSmartPlaylist(ratedPlaylist(s.stars, s.search, ALL_ROWS));
		} catch (e) {
			return void toast.error(translate('Laden fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) }));
		}
		const byPath = new Map(rows.map((r) => [r.path, previewTrack(r)]));
		const resolve = async (paths: readonly string[]) => paths.map((p) => byPath.get(p)).filter((t) => t !== undefined);
		const paths = rows.map((r) => r.path);
		await (to === 'playlist' ? addPathsToPlaylist(paths, resolve) : addPathsToQueue(paths, resolve));
	}

	/** Saves the star filter as a smart playlist; the search text is a passing look, not part of it. */
	async function saveAsSmartPlaylist(): Promise<void> {
		const sp = ratedPlaylist(get(state).stars, '', PAGE_ROWS);
		try {
			await saveSmartPlaylist(sp);
			toast.success(translate('Smart-Playlist „{name}“ gespeichert. Sie baut sich bei jedem Öffnen aus den neuesten Bewertungen auf.', { name: sp.name }));
		} catch (e) {
			toast.error(translate('Speichern fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) }));
		}
	}

	// A paired phone's push brings its ratings in one go, each told on its own and most
	// bumping the statistics epoch as well: one reload follows them all, not one evaluation
	// of the whole list per rating, every one of them but the last dropped unread.
	let reloadDue = false;
	function reloadSoon(): void {
		if (reloadDue) return;
		reloadDue = true;
		queueMicrotask(() => {
			if (!reloadDue) return;
			reloadDue = false;
			void load();
		});
	}

	function start(): void {
		void load();
		for (const signal of [ratingChanged, statsEpoch] as Readable<unknown>[]) {
			let first = true;
			stops.push(
				signal.subscribe(() => {
					if (first) return void (first = false);
					reloadSoon();
				})
			);
		}
	}

	function destroy(): void {
		reloadDue = false;
		for (const stop of stops.splice(0)) stop();
		if (searchTimer !== null) clearTimer(searchTimer);
		searchTimer = null;
		token++;
	}

	return { state: { subscribe: state.subscribe } as Readable<RecentlyRatedState>, start, destroy, load, setStars, setSearch, playFrom, addAll, saveAsSmartPlaylist };
}
