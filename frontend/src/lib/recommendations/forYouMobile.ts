// The for-you panel's touch pages: similar tracks of the playing track, a short profile
// summary, and the library analysis with the predictor's scoring weights.
import { get, writable, type Readable } from 'svelte/store';
import { errorText, invoke } from '../shared/ipc';
import { lowerCaseText } from '../shared/listHelpers';
import { newestOnly } from '../shared/newest';
import { grouped, markText, numberLocale, translate, translateBackend, type LangId } from '../shared/i18n';
import { createExtractionPoll, type AnalysisSaid, type ExtractionStatus, type PollTimers } from '../stats/extractionPoll';
import { energyWord, habitsLearned } from './soundProfile';
import { findSimilarTracks, type SimilarEntry } from './similarTracks';
import type { Recommendation } from './recommendations';

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// ---------------------------------------------------------------- filter

/** Entries whose title, artist, translated reason or path hold the filter text; all for an empty filter. */
export function filterRecommendations(list: readonly Recommendation[], filter: string, reason: (text: string) => string): Recommendation[] {
	const q = lowerCaseText(filter.trim());
	if (q === '') return [...list];
	return list.filter((r) => [r.title ?? '', r.artist ?? '', reason(r.reason), r.track_path].some((t) => lowerCaseText(t).includes(q)));
}

// ---------------------------------------------------------------- profile summary

export interface YearPlays {
	year: number;
	total_plays: number;
}

/** The decade with the most plays; on a tie the one met first in the list; null without plays. */
export function topDecade(years: readonly YearPlays[]): number | null {
	const sums = new Map<number, number>();
	for (const y of years) {
		const year = num(y.year);
		if (year === null) continue;
		const decade = Math.floor(year / 10) * 10;
		sums.set(decade, (sums.get(decade) ?? 0) + (num(y.total_plays) ?? 0));
	}
	let best: number | null = null;
	let most = 0;
	for (const [decade, plays] of sums) {
		if (plays > most) {
			best = decade;
			most = plays;
		}
	}
	return best;
}

const twoDigits = (h: number) => String(((h % 24) + 24) % 24).padStart(2, '0');

export interface ProfileFigures {
	tempo: string;
	energy: string;
	hours: string;
	decade: string;
}

/** The four figures of the summary, "—" where a figure is unknown. */
export function profileFigures(dna: Record<string, unknown> | null, stats: Record<string, unknown> | null, years: readonly YearPlays[]): ProfileFigures {
	const bpm = num(dna?.avg_bpm);
	const energy = num(dna?.avg_energy);
	const peak = habitsLearned(stats) ? num(stats?.peak_hour) : null;
	const decade = topDecade(years);
	return {
		tempo: bpm === null ? '—' : `${Math.round(bpm)} BPM`,
		energy: energy === null ? '—' : translate(energyWord(energy)),
		hours: peak === null ? '—' : translate('{from}–{to} Uhr', { from: twoDigits(Math.trunc(peak)), to: twoDigits(Math.trunc(peak) + 1) }),
		decade: decade === null ? '—' : translate('{n}er', { n: decade })
	};
}

// ---------------------------------------------------------------- similar tracks

export interface SimilarState {
	list: SimilarEntry[];
	path: string | null;
	loading: boolean;
	/** Why the last search failed (the back end's text); null for an answer, empty or not. */
	error: string | null;
}

/** The similar-tracks list of the last requested path; an older path's answer is dropped. */
export function createSimilarList(find: (path: string) => Promise<SimilarEntry[] | null> = findSimilarTracks) {
	const state = writable<SimilarState>({ list: [], path: null, loading: false, error: null });
	let counter = 0;

	async function request(path: string | null): Promise<void> {
		const token = ++counter;
		if (!path) return void state.set({ list: [], path: null, loading: false, error: null });
		state.update((s) => ({ ...s, path, loading: true }));
		try {
			const answer = await find(path);
			if (token === counter) state.update((s) => ({ ...s, list: Array.isArray(answer) ? answer : [], error: null }));
		} catch (e) {
			console.error('find_similar_tracks failed:', e);
			// Told apart from an empty answer, whose text sends the user to analyse a track
			// that may well be analysed: the index could not be read.
			if (token === counter) state.update((s) => ({ ...s, list: [], error: errorText(e) }));
		} finally {
			if (token === counter) state.update((s) => ({ ...s, loading: false }));
		}
	}

	return {
		state: { subscribe: state.subscribe } as Readable<SimilarState>,
		request,
		/**
		 * The page chosen: its list is read again even for the track asked last. Its empty text
		 * sends the user to the analysis, and a track hidden meanwhile is left out now; kept from
		 * before, the page went on saying the track was not analysed until another one played.
		 */
		show: (path: string | null) => request(path),
		/** The playing track while the page is open: read for a track other than the one asked last. */
		follow: (path: string | null) => (path !== get(state).path ? request(path) : Promise.resolve())
	};
}

// ---------------------------------------------------------------- analysis and weights

export const WEIGHT_ROWS: readonly { key: string; label: string; hint: string }[] = [
	{ key: 'similarity', label: markText('Klang-Ähnlichkeit'), hint: markText('Tracks, die akustisch ähnlich wie deine Favoriten sind') },
	{ key: 'sequence', label: markText('Sequenz-Muster'), hint: markText('Was du nach welchem Song hörst') },
	{ key: 'rating', label: markText('Sterne-Bewertung'), hint: markText('Deine manuellen Ratings') },
	{ key: 'frequency', label: markText('Hörhäufigkeit'), hint: markText('Wie oft du einen Track hörst') },
	{ key: 'completion', label: markText('Durchhör-Quote'), hint: markText('Tracks, die du meist zu Ende hörst') },
	{ key: 'weekday', label: markText('Wochentag'), hint: markText('Was du an welchem Tag hörst') },
	{ key: 'time', label: markText('Tageszeit'), hint: markText('Was du zu welcher Uhrzeit hörst') },
	{ key: 'volume_engagement', label: markText('Lautstärke-Verhalten'), hint: markText('Wie laut du einen Track hörst') }
];

export type Weights = Record<string, unknown>;

export interface WeightRow {
	key: string;
	label: string;
	hint: string;
	value: number;
	/** Bar length in whole percent of the largest finite weight (taken as at least 1). */
	bar: number;
}

export function weightRows(weights: Weights): WeightRow[] {
	const values = WEIGHT_ROWS.map((r) => num(weights[r.key]) ?? 0);
	const largest = values.reduce((m, v) => Math.max(m, v), 1);
	return WEIGHT_ROWS.map((r, i) => ({ ...r, value: values[i], bar: Math.round((Math.max(0, values[i]) / largest) * 100) }));
}

/**
 * A weight with one decimal, written the language's way ("1,8" in German, "1.8" in English);
 * a weight that rounds to nothing reads 0, not "-0,0".
 */
export function weightText(value: number, language: LangId): string {
	const shown = Math.round((Number.isFinite(value) ? value : 0) * 10) / 10;
	return (shown === 0 ? 0 : shown).toLocaleString(numberLocale(language), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
}

export type Extraction = ExtractionStatus;

/** Progress in whole percent, at most 100; 0 while nothing is counted. */
export function progressPercent(e: Extraction): number {
	// A failed track is dealt with as much as an analysed one: counting only the latter, a
	// run over files that all fail stood at 0 % to its end.
	return e.total > 0 ? Math.min(100, Math.round(((e.done + e.failed) / e.total) * 100)) : 0;
}

export interface AnalysisState {
	extraction: Extraction;
	weights: Weights | null;
	message: string | null;
	training: boolean;
	/** A start waits for its answer (the tracks are gathered first). */
	starting: boolean;
	/** What a screen reader was last told of the analysis. */
	said: AnalysisSaid | null;
}

export type AnalysisDeps = PollTimers;

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The `ana` page's model: one poll at a time, the weights and their reset and training. */
export function createAnalysis(deps: AnalysisDeps = {}) {
	const state = writable<AnalysisState>({
		extraction: { running: false, total: 0, done: 0, failed: 0, coverage: 0 },
		weights: null,
		message: null,
		training: false,
		starting: false,
		said: null
	});
	const patch = (p: Partial<AnalysisState>) => state.update((s) => ({ ...s, ...p }));
	let destroyed = false;
	const poll = createExtractionPoll((extraction, said) => patch({ extraction, said }), deps);
	const readStatus = poll.read;
	const startPoll = poll.start;
	// The weights read as the page opens wait behind the extraction status: on a busy store
	// a reset or a training tapped meanwhile answered first, and the read then put back the
	// weights from before them.
	const weightReads = newestOnly();

	async function start(): Promise<void> {
		const e = await readStatus();
		if (e?.running) startPoll();
		const current = weightReads.begin();
		try {
			const w = await invoke<unknown>('get_scoring_weights');
			if (!destroyed && current()) patch({ weights: isObject(w) && 'rating' in w ? w : null });
		} catch {
			if (!destroyed && current()) patch({ weights: null });
		}
	}

	async function toggle(): Promise<void> {
		if (get(state).extraction.running) {
			await invoke('cancel_extraction').catch(() => {});
			return;
		}
		// The answer comes once every track has been looked at, seconds on a large library: a
		// second tap meanwhile was refused as "Analyse läuft bereits" over the run just started.
		if (get(state).starting) return;
		patch({ starting: true });
		try {
			await invoke('extract_all_features', { force: false });
			await readStatus();
			startPoll();
		} catch (e) {
			patch({ message: translate('Analyse: {e}', { e: translateBackend(errorText(e)) }) });
			// Refused because a run started elsewhere goes on: the page shows and follows that
			// one instead of offering a start that is refused again.
			if ((await readStatus())?.running) startPoll();
		} finally {
			patch({ starting: false });
		}
	}

	async function reset(): Promise<void> {
		try {
			const w = await invoke<unknown>('reset_scoring_weights');
			if (isObject(w)) weightReads.drop();
			patch({ ...(isObject(w) ? { weights: w } : {}), message: translate('Gewichte zurückgesetzt.') });
		} catch (e) {
			patch({ message: translate('Reset fehlgeschlagen: {e}', { e: translateBackend(errorText(e)) }) });
		}
	}

	async function train(): Promise<void> {
		if (get(state).training) return;
		patch({ training: true });
		try {
			const r = await invoke<Record<string, unknown>>('train_scoring_weights');
			const w = isObject(r) && isObject(r.weights) ? r.weights : null;
			if (w) weightReads.drop();
			patch({
				...(w ? { weights: w } : {}),
				message: translate('Training fertig: {n} Sample, Genauigkeit {p} %. | Training fertig: {n} Samples, Genauigkeit {p} %.', {
					n: grouped(num(r?.samples) ?? 0),
					p: Math.round((num(r?.accuracy) ?? 0) * 100)
				})
			});
		} catch (e) {
			patch({ message: translate('Training fehlgeschlagen: {e}', { e: translateBackend(errorText(e)) }) });
		} finally {
			patch({ training: false });
		}
	}

	function destroy(): void {
		destroyed = true;
		poll.end();
	}

	return { state: { subscribe: state.subscribe } as Readable<AnalysisState>, start, toggle, reset, train, destroy };
}
