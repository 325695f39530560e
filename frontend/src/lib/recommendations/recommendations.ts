// The window's recommendation lists ("for you" and "discover"), what was shown and done
// with them reported to the back end, and the actions of one recommendation card.
import { get, writable, type Readable } from 'svelte/store';
import { errorText, invoke, onRatingsChange } from '../shared/ipc';
import { createTurns } from '../shared/inTurn';
import { translate, translateBackend, type TranslateFn } from '../shared/i18n';
import type { PlayerStore } from '../player/playerStore';
import { playlistStore as defaultPlaylist, type FileChange, type PlaylistStore } from '../playlist/playlistStore';
import { queueStore as defaultQueue, type QueueStore } from '../queue/queueStore';
import { noneReadable, playPath, resolveTracksByPath } from '../shared/pathActions';
import { toast } from '../shared/toast';
import { hasVisibleText, pathKey, shownTitle } from '../shared/track';
import { starsCell } from '../database/databaseBrowser';

export type ImpressionAction = 'Clicked' | 'Skipped' | 'Queued';
export type ImpressionSource = 'for-you' | 'discover';

export interface Recommendation {
	track_path: string;
	reason: string;
	score: number;
	confidence: number;
	title: string | null;
	artist: string | null;
	plays: number;
	rating: number | null;
	year: number | null;
	genre: string | null;
}

export type RecommendationList = 'forYou' | 'discover';

export interface RecommendationState {
	forYou: Recommendation[];
	discover: Recommendation[];
	/** Per list: the tab on screen must not read the other list's load or failure as its own. */
	loading: Record<RecommendationList, boolean>;
	error: Record<RecommendationList, string | null>;
}

const unit = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
const textOrNull = (v: unknown) => (typeof v === 'string' ? v : null);
const intOrNull = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** The back end's record as a recommendation: score and confidence clamped to 0..1. */
export function toRecommendation(r: Record<string, unknown>): Recommendation {
	return {
		track_path: String(r.path ?? ''),
		reason: typeof r.reason === 'string' ? r.reason : '',
		score: unit(r.score),
		confidence: unit(typeof r.confidence === 'number' ? r.confidence / 100 : 0),
		title: textOrNull(r.title),
		artist: textOrNull(r.artist),
		plays: typeof r.plays === 'number' && Number.isFinite(r.plays) ? r.plays : 0,
		rating: intOrNull(r.rating),
		year: intOrNull(r.year),
		genre: textOrNull(r.genre)
	};
}

/** A random identifier of one shown recommendation. */
export function newRecUuid(): string {
	const c = globalThis.crypto as Crypto | undefined;
	if (c && typeof c.randomUUID === 'function') return c.randomUUID();
	let tail = '';
	for (let i = 0; i < 8; i++) tail += Math.floor(Math.random() * 36).toString(36);
	return `${Date.now().toString(36)}-${tail}`;
}

/** What a card shows of a file's tags. */
const CARD_TAGS = ['title', 'artist', 'year', 'genre'] as const;

/**
 * The card's recommendation after a file change: a renamed file under its new path (by key,
 * as the playlist matches it), a retagged one (by exact path) with its new tags; the same
 * object when the change is not about it.
 */
function followedFile(r: Recommendation, change: FileChange): Recommendation {
	if (change.renamed) return pathKey(r.track_path) === pathKey(change.renamed.from) ? { ...r, track_path: change.renamed.to } : r;
	if (!change.retagged || r.track_path !== change.retagged.path) return r;
	const fields = change.retagged.fields;
	const next = { ...r };
	for (const k of CARD_TAGS) if (k in fields) (next as Record<string, unknown>)[k] = fields[k] ?? null;
	return next;
}

/**
 * The list after a file change; the same array when no card is about it. A file renamed
 * onto a path the list holds already stays once, in its first place (the cards are keyed
 * by path).
 */
function followList(list: Recommendation[], change: FileChange): Recommendation[] {
	let changed = false;
	const seen = new Set<string>();
	const out: Recommendation[] = [];
	for (const r of list) {
		const next = followedFile(r, change);
		if (next !== r) changed = true;
		if (seen.has(next.track_path)) {
			changed = true;
			continue;
		}
		seen.add(next.track_path);
		out.push(next);
	}
	return changed ? out : list;
}

export interface RecommendationStoreDeps {
	playlist?: Pick<PlaylistStore, 'followFiles'>;
}

export function createRecommendationStore(deps: RecommendationStoreDeps = {}) {
	const state = writable<RecommendationState>({
		forYou: [],
		discover: [],
		loading: { forYou: false, discover: false },
		error: { forYou: null, discover: null }
	});
	const inFlight: Partial<Record<RecommendationList, Promise<void>>> = {};
	let loadsBegun = 0;
	const loadNumber: Partial<Record<RecommendationList, number>> = {};
	// Hidden in this window: an answer computed before the ignore was written would bring
	// the card back. Only until then: the ignore ends after its days, and a window left open
	// for weeks kept the track out of both lists for good. Per path: the path its ignore was
	// written for, and the last load begun before that write answered (null while it has not).
	const dismissed = new Map<string, { ignore: string; upTo: number | null }>();
	/** Drops the hidings that no load still under way can need. */
	function forgetAnswered(): void {
		const running = Object.values(loadNumber);
		for (const [path, d] of dismissed) if (d.upTo !== null && !running.some((n) => n <= d.upTo!)) dismissed.delete(path);
	}
	/** Both lists through `edit`, which answers the same array when it changes nothing. */
	function updateLists(edit: (list: Recommendation[]) => Recommendation[]): void {
		const s = get(state);
		const forYou = edit(s.forYou);
		const discover = edit(s.discover);
		if (forYou !== s.forYou || discover !== s.discover) state.set({ ...s, forYou, discover });
	}
	// What changed while a list was loading (renames, tags, stars), in order: the answer was
	// computed before and shows the tracks as they were, so it gets each edit again.
	const editsWhileLoading: ((list: Recommendation[]) => Recommendation[])[] = [];
	function edit(change: (list: Recommendation[]) => Recommendation[]): void {
		if (inFlight.forYou || inFlight.discover) editsWhileLoading.push(change);
		updateLists(change);
	}

	// A file renamed (the tag dialog, a name fix, a relink) or retagged while its card is
	// shown: under the old path the card's play and queue found nothing and did nothing, and
	// hiding it hid a path that was gone, so the track came back under its new name.
	(deps.playlist ?? defaultPlaylist).followFiles((change) => {
		if (change.renamed) {
			const { from } = change.renamed;
			const hidden = [...dismissed].find(([p]) => pathKey(p) === pathKey(from));
			if (hidden) dismissed.set(change.renamed.to, { ...hidden[1] });
		}
		edit((list) => followList(list, change));
	});

	// Stars given anywhere (the player, a list, another window, the phone) while the card is
	// shown: its meta line went on showing the rating it was recommended with.
	onRatingsChange(
		(changes) => {
			if (changes.length === 0) return;
			const byKey = new Map(changes.map((c) => [pathKey(c.path), c.rating > 0 ? c.rating : null]));
			const ratingOf = (r: Recommendation) => byKey.get(pathKey(r.track_path));
			const rated = (list: Recommendation[]) =>
				list.some((r) => {
					const rating = ratingOf(r);
					return rating !== undefined && r.rating !== rating;
				})
					? list.map((r) => {
							const rating = ratingOf(r);
							return rating === undefined ? r : { ...r, rating };
						})
					: list;
			edit(rated);
		},
		{ held: false }
	);

	function load(list: RecommendationList, call: () => Promise<unknown>): Promise<void> {
		const running = inFlight[list];
		if (running) return running;
		state.update((s) => ({ ...s, loading: { ...s.loading, [list]: true } }));
		loadNumber[list] = ++loadsBegun;
		const p = call()
			.then(
				(answer) => {
					const fresh = (Array.isArray(answer) ? answer : []).map((r) => toRecommendation(r as Record<string, unknown>));
					const mapped = editsWhileLoading
						.reduce((l, change) => change(l), fresh)
						.filter((r, i, all) => !dismissed.has(r.track_path) && all.findIndex((o) => o.track_path === r.track_path) === i);
					state.update((s) => ({ ...s, [list]: mapped, loading: { ...s.loading, [list]: false }, error: { ...s.error, [list]: null } }));
				},
				(e) => state.update((s) => ({ ...s, loading: { ...s.loading, [list]: false }, error: { ...s.error, [list]: errorText(e) } }))
			)
			.finally(() => {
				delete inFlight[list];
				delete loadNumber[list];
				if (!inFlight.forYou && !inFlight.discover) editsWhileLoading.length = 0;
				forgetAnswered();
			});
		inFlight[list] = p;
		return p;
	}

	return {
		subscribe: state.subscribe,
		loadForYou: (limit = 15) => load('forYou', () => invoke('get_recommendations', { mode: 'for_you', limit })),
		loadDiscover: (limit = 15) => load('discover', () => invoke('get_recommendations_discover', { limit })),
		async reportShown(paths: readonly string[], source: ImpressionSource): Promise<void> {
			if (paths.length === 0) return;
			const impressions = paths.map((track_path) => ({ rec_uuid: newRecUuid(), track_path, context: null, source }));
			await invoke('record_recommendation_impressions', { impressions }).catch((e) => console.error('Failed to record impressions:', e));
		},
		async recordImpression(path: string, action: ImpressionAction): Promise<void> {
			await invoke('record_recommendation_impression', { trackPath: path, action }).catch((e) => console.error('Failed to record impression:', e));
		},
		async ignoreTrack(path: string, days?: number): Promise<boolean> {
			try {
				await invoke('ignore_track', days === undefined ? { trackPath: path } : { trackPath: path, days });
				for (const d of dismissed.values()) if (d.ignore === path) d.upTo = loadsBegun;
				forgetAnswered();
				return true;
			} catch (e) {
				// Not hidden after all: the next load may show it again.
				for (const [p, d] of dismissed) if (d.ignore === path) dismissed.delete(p);
				console.error('Failed to ignore track:', e);
				toast.error(translate('Ausblenden fehlgeschlagen: {error}', { error: translateBackend(errorText(e)) }));
				return false;
			}
		},
		/**
		 * Tracks taken out of the statistics elsewhere (the playlist's, the library's or the
		 * queue's "Endgültig löschen"): their cards stay, as a load would bring them, but
		 * without the plays and stars the purge removed.
		 */
		statsRemoved(paths: readonly string[]): void {
			const gone = new Set(paths.map(pathKey));
			const cleared = (r: Recommendation) => gone.has(pathKey(r.track_path)) && (r.plays !== 0 || r.rating !== null);
			edit((list) => (list.some(cleared) ? list.map((r) => (cleared(r) ? { ...r, plays: 0, rating: null } : r)) : list));
		},
		dismiss(path: string): void {
			dismissed.set(path, { ignore: path, upTo: null });
			state.update((s) => ({ ...s, forYou: s.forYou.filter((r) => r.track_path !== path), discover: s.discover.filter((r) => r.track_path !== path) }));
		}
	};
}

export type RecommendationStore = ReturnType<typeof createRecommendationStore>;
export const recommendations = createRecommendationStore();

// ---------------------------------------------------------------- card

export interface CardDeps {
	playlist?: PlaylistStore;
	queue?: QueueStore;
	player?: Pick<PlayerStore, 'playTrack'>;
}

export async function playRecommendation(rec: Recommendation, onImpression: ((p: string, a: ImpressionAction) => void) | undefined, deps: CardDeps = {}): Promise<void> {
	try {
		onImpression?.(rec.track_path, 'Clicked');
		await playPath(rec.track_path, deps);
	} catch (e) {
		console.error('Failed to play recommendation:', e);
	}
}

// Cards' tracks join the queue in the order they were pressed: each file is read at once, but
// one slow to read (a network share, a busy disk) no longer lets the card pressed after it go first.
const queueTurn = createTurns();

export async function queueRecommendation(rec: Recommendation, onImpression: ((p: string, a: ImpressionAction) => void) | undefined, deps: CardDeps = {}): Promise<void> {
	try {
		onImpression?.(rec.track_path, 'Queued');
		const lookup = resolveTracksByPath([rec.track_path], deps.playlist ?? defaultPlaylist);
		await queueTurn('queue', async () => {
			const [track] = await lookup;
			// A card whose file went since the list was made: said, as for a list queued whole.
			if (track) (deps.queue ?? defaultQueue).addToQueue(track);
			else noneReadable(1);
		});
	} catch (e) {
		console.error('Failed to queue recommendation:', e);
	}
}

/** "Artist – Title", the title, or the file name without its extension. */
export function recTitleLine(rec: Recommendation): string {
	const title = shownTitle({ path: rec.track_path, title: rec.title });
	return hasVisibleText(rec.artist) && hasVisibleText(rec.title) ? `${rec.artist.trim()} – ${title}` : title;
}

/** Plays, stars, year and genre joined by " · "; "" when all are empty. A view passes its `$_`, so that the line follows a change of language. */
export function recMetaLine(rec: Recommendation, t: TranslateFn = translate): string {
	const parts: string[] = [];
	if (rec.plays === 1) parts.push(t('{n} Wiedergabe', { n: 1 }));
	else if (rec.plays > 1) parts.push(t('{n} Wiedergabe | {n} Wiedergaben', { n: rec.plays }));
	// Another program may have left its own scale (up to 255) in the stored rating.
	if (rec.rating && rec.rating > 0) parts.push(starsCell(rec.rating));
	if (rec.year) parts.push(String(rec.year));
	if (rec.genre) parts.push(rec.genre);
	return parts.join(' · ');
}

export const matchPercent = (rec: Recommendation) => Math.round(rec.score * 100);

/**
 * The list as the panel shows it: nothing while it loads or after its load failed, when the
 * panel shows a text in its place. The list kept from before (the panel opened again, a tab
 * chosen again) is not on screen then, and reported as shown it counted against tracks the
 * user never saw, and hid the first real showing of those the fresh answer brings again.
 */
export function listOnScreen(s: RecommendationState, list: RecommendationList): Recommendation[] {
	return s.loading[list] || s.error[list] !== null ? [] : s[list];
}

/** Paths of `list` not yet in `shown`, added to it: each path is reported once per panel. */
export function unseenPaths(list: readonly Recommendation[], shown: Set<string>): string[] {
	const fresh: string[] = [];
	for (const r of list) {
		if (shown.has(r.track_path)) continue;
		shown.add(r.track_path);
		fresh.push(r.track_path);
	}
	return fresh;
}

export const currentRecState = (store: RecommendationStore = recommendations) => get(store);
