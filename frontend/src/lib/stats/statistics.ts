// The statistics panel's figures: three groups of reads, each failure caught alone, one
// refresh shortly after a burst of statistics changes, the report and the audio analysis.
// Every figure comes from a command; this module only scales them for display.
import { get, writable, type Readable } from 'svelte/store';
import { afterStatsChange, bridgeConnection, bridgePageUrl, errorText, inDesktopWindow, invoke, listen, onBridgeReturn, type BridgeConnection, type UnlistenFn } from '../shared/ipc';
import { lang, markText, numberLocale, translate, translateBackend, translateBackendIn, translateIn, type LangId } from '../shared/i18n';
import { playPath } from '../shared/pathActions';
import { newestOnly } from '../shared/newest';
import { libraryActions } from '../library/library';

export type PeriodId = 'week' | 'month' | 'year' | 'all';

export const PERIODS: readonly { id: PeriodId; days: number; label: string; button: string }[] = [
	{ id: 'week', days: 7, label: markText('letzte 7 Tage'), button: markText('Woche') },
	{ id: 'month', days: 30, label: markText('letzte 30 Tage'), button: markText('Monat') },
	{ id: 'year', days: 365, label: markText('letztes Jahr'), button: markText('Jahr') },
	// All of a history: ten years left out the plays of a longer one (an earlier installation's,
	// a paired device's), which go back to 2000.
	{ id: 'all', days: 36500, label: markText('Allzeit'), button: markText('Allzeit') }
];

export const periodOf = (id: PeriodId) => PERIODS.find((p) => p.id === id) ?? PERIODS[1];

export const WEEKDAYS: readonly string[] = ['Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa', 'So'].map(markText);
export const DAY_PARTS: readonly string[] = ['Früh', 'Mittag', 'Abend', 'Nacht'].map(markText);

export const REFRESH_DELAY_MS = 200;
/**
 * How often an open panel looks whether the UTC day has turned. Every figure is a window
 * that ends with the store's today, so a panel left open overnight went on showing
 * yesterday's "last 30 days" and this week's counts until a play ended. The date is looked
 * at, rather than a timer set for midnight, because a timer's wait stands still while the
 * machine sleeps: after a suspended night it would fire hours late.
 */
export const DAY_CHECK_MS = 60_000;
const utcDay = (ms: number) => Math.floor(ms / 86_400_000);
import { createExtractionPoll, type AnalysisSaid, type ExtractionStatus } from './extractionPoll';
/** The longest a group that has not answered yet holds back the figures the others have read. */
export const FIGURES_HELD_MAX_MS = 250;

export interface TopTrack {
	path: string;
	title: string | null;
	artist: string | null;
	play_count: number;
}
export interface TopArtist {
	artist: string;
	plays: number;
}
export interface GenreRow {
	genre: string | null;
	total_plays: number;
}
export interface YearRow {
	year: number;
	total_plays: number;
}
export interface SkipRow {
	path: string;
	title: string | null;
	artist: string | null;
	skip_count: number;
}
export interface Discovery {
	discoveries_this_week: number;
	discoveries_this_month: number;
	repeats_this_week: number;
	total_unique_tracks: number;
}
export interface QualityRow {
	bitrate_range: string;
	play_count: number;
}
export interface StatisticsState {
	period: PeriodId;
	/** The period the top tracks and the top artist shown are of: the chosen one once its answers are in. */
	topPeriod: PeriodId;
	topTracks: TopTrack[];
	topArtist: TopArtist | null;
	trackCount: number;
	artistCount: number;
	totalPlays: number;
	listeningSeconds: number;
	heatmap: number[][];
	heatmapCounts: number[][];
	daily: number[];
	genres: GenreRow[];
	years: YearRow[];
	weekdays: number[];
	hours: number[];
	skipped: SkipRow[];
	discovery: Discovery | null;
	dayParts: number[];
	quality: QualityRow[];
	/** The error text of each listed figure whose last read failed (see `emptyNote`). */
	failures: Partial<Record<ListedFigure, string>>;
	reportBusy: boolean;
	reportPath: string | null;
	message: string | null;
	analysisShown: boolean;
	/** A start of the analysis waits for its answer (the tracks are gathered first). */
	analysisStarting: boolean;
	extraction: ExtractionStatus;
	/** What a screen reader was last told of the analysis. */
	analysisSaid: AnalysisSaid | null;
}

const zeros = (n: number) => new Array<number>(n).fill(0);

/** The figures shown as lists, each with a line of its own when it has nothing to list. */
export type ListedFigure = 'topTracks' | 'genres' | 'years' | 'skipped' | 'discovery' | 'quality';

/**
 * The line a list shows in place of its rows: that nothing is there yet, or, when its read
 * failed, that and why. A store that could not be read said "Keine Daten." over a history
 * of thousands of plays, as if nothing had been played.
 */
export function emptyNote(failures: StatisticsState['failures'], figure: ListedFigure, none: string, language: LangId = get(lang)): string {
	const failure = failures[figure];
	return failure === undefined
		? translateIn(language, none)
		: translateIn(language, 'Laden fehlgeschlagen: {error}', { error: translateBackendIn(language, failure) });
}

export function initialStatistics(): StatisticsState {
	return {
		period: 'month',
		topPeriod: 'month',
		topTracks: [],
		topArtist: null,
		trackCount: 0,
		artistCount: 0,
		totalPlays: 0,
		listeningSeconds: 0,
		heatmap: Array.from({ length: 7 }, () => zeros(24)),
		heatmapCounts: Array.from({ length: 7 }, () => zeros(24)),
		daily: zeros(30),
		genres: [],
		years: [],
		weekdays: zeros(7),
		hours: zeros(24),
		skipped: [],
		discovery: null,
		dayParts: zeros(4),
		quality: [],
		failures: {},
		reportBusy: false,
		reportPath: null,
		message: null,
		analysisShown: false,
		analysisStarting: false,
		extraction: { running: false, total: 0, done: 0, failed: 0, coverage: 0 },
		analysisSaid: null
	};
}

// ---------------------------------------------------------------- display arithmetic

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The largest value of a list, at least 1, so an all-zero list draws empty bars. */
export function scaleOf(values: readonly number[]): number {
	return values.reduce((m, v) => Math.max(m, count(v)), 1);
}

/** A bar's length in percent of its list's largest value. */
export const barPercent = (value: number, largest: number) => (count(value) / Math.max(1, largest)) * 100;

/** Heatmap levels 0..3 against the largest of all counts (at least 1). */
export function heatmapLevels(counts: readonly (readonly number[])[]): number[][] {
	const m = scaleOf(counts.flat());
	return counts.map((row) =>
		row.map((c) => {
			if (!(count(c) > 0)) return 0;
			const r = c / m;
			return r >= 0.66 ? 3 : r >= 0.33 ? 2 : 1;
		})
	);
}

/**
 * "{h}h", "{m} min" or "—"; the units stay as they are in every language, the hours of a
 * long history are grouped as the language writes them ("1.234h", "1,234h").
 */
export function listeningTimeText(seconds: number, language: LangId = get(lang)): string {
	const h = Math.floor(count(seconds) / 3600);
	if (h > 0) return `${h.toLocaleString(numberLocale(language))}h`;
	const m = Math.floor(count(seconds) / 60);
	return m > 0 ? `${m} min` : '—';
}

const QUALITY_CLASSES = ['Lossless', 'High', 'Medium', 'Low'];

/** The rank of a bitrate range label: the first quality class it begins with, else 99. */
export function qualityRank(label: string): number {
	const i = QUALITY_CLASSES.findIndex((c) => label.startsWith(c));
	return i < 0 ? 99 : i;
}

export interface QualityShare {
	label: string;
	/** Percent of all plays, unrounded. */
	share: number;
	/** The class rank, which picks the segment's colour. */
	tone: number;
}

/**
 * The stacked quality bar: rows with plays, best class first (a stable sort, so equal
 * ranks keep the back end's order), each as its share of all plays. Empty when nothing
 * was played.
 */
export function qualityShares(rows: readonly QualityRow[]): QualityShare[] {
	const total = rows.reduce((sum, r) => sum + Math.max(0, count(r.play_count)), 0);
	if (total <= 0) return [];
	return rows
		.filter((r) => count(r.play_count) > 0)
		.map((r) => ({ label: r.bitrate_range, share: (count(r.play_count) / total) * 100, tone: qualityRank(r.bitrate_range) }))
		.sort((a, b) => a.tone - b.tone);
}

/**
 * A share in whole percent as a legend writes it. Rounded alone, a class of 999 plays in
 * 1,000 would read as all of them and one heard once as none: a part stays between 1 and 99.
 */
export function sharePercent(share: number): number {
	const v = count(share);
	if (v <= 0) return 0;
	if (v >= 100) return 100;
	return Math.min(99, Math.max(1, Math.round(v)));
}

// The back end names its classes in English; shown, the class word follows the language.
const QUALITY_WORDS: Readonly<Record<string, string>> = {
	Lossless: markText('Verlustfrei'),
	High: markText('Hoch'),
	Medium: markText('Mittel'),
	Low: markText('Niedrig')
};

/** A bitrate range label as shown: "Low (≤128 kbps)" reads "Niedrig (≤128 kbps)" in German. */
export function qualityLabel(label: string): string {
	const rank = qualityRank(label);
	if (rank === 99) return label;
	const word = QUALITY_CLASSES[rank];
	return translate(QUALITY_WORDS[word]) + label.slice(word.length);
}

// ---------------------------------------------------------------- loading

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const counts = (v: unknown, n: number): number[] => {
	const a = Array.isArray(v) ? v.slice(0, n).map(count) : [];
	return a.length === n ? a : zeros(n);
};

export interface StatisticsDeps {
	setTimer?: (fn: () => void, ms: number) => unknown;
	clearTimer?: (id: unknown) => void;
	setRepeat?: (fn: () => void, ms: number) => unknown;
	clearRepeat?: (id: unknown) => void;
	/** Plays a listed track (the playlist's entry, or the file appended first). */
	play?: (path: string) => Promise<unknown>;
	connection?: Readable<BridgeConnection>;
}

export type StatisticsModel = ReturnType<typeof createStatistics>;

const LISTED: ReadonlySet<string> = new Set<ListedFigure>(['topTracks', 'genres', 'years', 'skipped', 'discovery', 'quality']);

/** One panel's model; `start` loads and subscribes, `destroy` ends every timer and listener. */
export function createStatistics(deps: StatisticsDeps = {}) {
	const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
	const clearTimer = deps.clearTimer ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>));
	const setRepeat = deps.setRepeat ?? ((fn, ms) => setInterval(fn, ms));
	const clearRepeat = deps.clearRepeat ?? ((id) => clearInterval(id as ReturnType<typeof setInterval>));
	let dayCheck: unknown = null;

	const play = deps.play ?? ((path: string) => playPath(path));
	const state = writable<StatisticsState>(initialStatistics());
	const patch = (p: Partial<StatisticsState>) => state.update((s) => ({ ...s, ...p }));

	let destroyed = false;
	let unsubscribeEpoch: (() => void) | null = null;
	let stopScans: (() => void) | null = null;
	let stopConnection: (() => void) | null = null;
	const connection = deps.connection ?? bridgeConnection;
	const unlisteners: UnlistenFn[] = [];
	// The newest request of each group wins: an older answer arriving later is dropped.
	const tokens = { period: 0, totals: 0, breakdown: 0 };
	type Group = keyof typeof tokens;

	// The figures read are written to the panel together, once every running group has
	// answered: each write makes the browser work out the panel's layout and paint it again,
	// and one write per figure made a refresh on a long history twice as slow as its reads.
	// A group that is slow to answer holds the others back at most FIGURES_HELD_MAX_MS.
	const running: Record<Group, number> = { period: 0, totals: 0, breakdown: 0 };
	let refreshing = 0;
	let held: Partial<StatisticsState> = {};
	let heldTimer: unknown = null;

	const anyRunning = () => refreshing > 0 || running.period !== 0 || running.totals !== 0 || running.breakdown !== 0;
	/** Writes figures read, now or, while groups are running, with their figures. */
	function hold(p: Partial<StatisticsState>): void {
		held = { ...held, ...p };
		if (!anyRunning()) release();
		else if (heldTimer === null) heldTimer = setTimer(release, FIGURES_HELD_MAX_MS);
	}
	function release(): void {
		if (heldTimer !== null) clearTimer(heldTimer);
		heldTimer = null;
		const p = held;
		held = {};
		if (!destroyed && Object.keys(p).length > 0) patch(p);
	}
	const extractionPoll = createExtractionPoll((extraction, analysisSaid) => hold({ extraction, analysisSaid }), deps);
	// A run already under way when the panel or its card opens (started on the phone page, in
	// another window, or here before the panel was closed) is followed as one started here:
	// one reading stood as „Analyse läuft… 3/500" for good, and the one button offered
	// stopped the run.
	async function readExtraction(): Promise<void> {
		const e = await extractionPoll.read();
		if (e?.running && !destroyed) extractionPoll.start();
	}

	/** Runs one group's reads; `current` says whether this run is still the group's newest. */
	async function load(group: Group, read: (current: () => boolean) => Promise<void>): Promise<void> {
		const token = ++tokens[group];
		running[group] = token;
		try {
			await read(() => !destroyed && token === tokens[group]);
		} finally {
			// An older load ending while a newer one runs leaves the newer one's mark.
			if (running[group] === token) running[group] = 0;
			if (!anyRunning()) release();
		}
	}
	const loadPeriod = () => load('period', readPeriod);
	const loadTotals = () => load('totals', readTotals);
	const loadBreakdown = () => load('breakdown', readBreakdown);

	// The period's figures are shown together, under their own period's name: a long history
	// takes its time to answer for a new period, and meanwhile the former period's figures
	// stood under the new name, and "Alle zur Playlist" took them.
	async function readPeriod(current: () => boolean): Promise<void> {
		const topPeriod = get(state).period;
		const days = periodOf(topPeriod).days;
		let topTracks: TopTrack[] = [];
		let failure: string | undefined;
		try {
			topTracks = list<TopTrack>(await invoke('get_top_tracks_last_n_days', { days, limit: 6 }));
		} catch (e) {
			// an empty list stands in, said to be a failure
			failure = errorText(e);
		}
		if (!current()) return;
		let topArtist: TopArtist | null = null;
		try {
			topArtist = list<TopArtist>(await invoke('get_top_artists_last_n_days', { days, limit: 1 }))[0] ?? null;
		} catch {
			// no top artist
		}
		if (current()) hold({ topTracks, topArtist, topPeriod, failures: noteFailure('topTracks', failure) });
	}

	async function readTotals(current: () => boolean): Promise<void> {
		try {
			const lib = await invoke<{ track_count?: number; artist_count?: number }>('library_get_stats');
			if (current()) hold({ trackCount: count(lib?.track_count), artistCount: count(lib?.artist_count) });
		} catch {
			// the old figures stand
		}
		try {
			const g = await invoke<{ total_plays?: number; total_listening_time?: number }>('get_global_stats');
			if (current()) hold({ totalPlays: count(g?.total_plays), listeningSeconds: count(g?.total_listening_time) });
		} catch {
			// the old figures stand
		}
		try {
			const grid = await invoke<number[][]>('get_listening_heatmap');
			const rows = list<number[]>(grid);
			const heatmapCounts = Array.from({ length: 7 }, (_, i) => counts(rows[i], 24));
			if (current()) hold({ heatmap: heatmapLevels(heatmapCounts), heatmapCounts });
		} catch (e) {
			console.error('Failed to load heatmap:', e);
		}
		// A failed read keeps the bars shown, as the heatmap beside them does: thirty zeros
		// put in their place read as a month without a single play.
		try {
			const daily = counts(await invoke('get_daily_play_counts', { days: 30 }), 30);
			if (current()) hold({ daily });
		} catch (e) {
			console.error('Failed to load daily play counts:', e);
		}
	}

	// Kept apart from the state, as the figures read are written to it later, together.
	let failures: StatisticsState['failures'] = {};
	/** The failures as they stand after a read of `figure` (failed with `failure`, or not). */
	function noteFailure(figure: ListedFigure, failure: string | undefined): StatisticsState['failures'] {
		const { [figure]: _was, ...rest } = failures;
		failures = failure === undefined ? rest : { ...rest, [figure]: failure };
		return failures;
	}

	async function readBreakdown(current: () => boolean): Promise<void> {
		const reads: [keyof StatisticsState, string, Record<string, unknown> | undefined, (v: unknown) => unknown][] = [
			['genres', 'get_genre_stats', { limit: 8 }, list],
			['years', 'get_year_stats', undefined, list],
			['weekdays', 'get_weekday_stats', undefined, (v) => counts(v, 7)],
			['hours', 'get_hourly_stats', undefined, (v) => counts(v, 24)],
			['skipped', 'get_most_skipped', { limit: 6 }, list],
			['discovery', 'get_discovery_stats', undefined, (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null)],
			['dayParts', 'get_time_of_day_stats', undefined, (v) => counts(v, 4)],
			['quality', 'get_quality_stats', undefined, list]
		];
		for (const [key, cmd, args, shape] of reads) {
			let value: unknown;
			let failure: string | undefined;
			try {
				value = shape(await invoke(cmd, args));
			} catch (e) {
				value = shape(undefined);
				failure = errorText(e);
			}
			if (!current()) return;
			// The bar charts (weekdays, hours, times of day) have no note to say a read failed:
			// they keep what they showed, not zeros that read as a history without plays.
			if (!LISTED.has(key)) {
				if (failure === undefined) hold({ [key]: value } as Partial<StatisticsState>);
				continue;
			}
			hold({ [key]: value, failures: noteFailure(key as ListedFigure, failure) } as Partial<StatisticsState>);
		}
	}

	async function refresh(): Promise<void> {
		// The groups run in turn here: their figures are still written together.
		refreshing++;
		try {
			await loadTotals();
			await loadPeriod();
			await loadBreakdown();
		} finally {
			refreshing--;
			if (!anyRunning()) release();
		}
	}

	function setPeriod(period: PeriodId): void {
		if (get(state).period === period) return;
		patch({ period });
		void loadPeriod();
	}

	// Read as the panel opens, after each report and when the program is back: an earlier
	// read answering last offered the report from before the one just made.
	const reportReads = newestOnly();
	async function readReportStatus(): Promise<void> {
		const current = reportReads.begin();
		try {
			const s = await invoke<{ latest_path?: string | null }>('report_status');
			if (!destroyed && current()) hold({ reportPath: typeof s?.latest_path === 'string' && s.latest_path !== '' ? s.latest_path : null });
		} catch {
			// no known report
		}
	}

	/** The newest report when the run under way started. */
	let reportBefore: string | null = null;

	/**
	 * A run is the program's: one that went with it (a restart behind the page) sends neither
	 * of its events, and the panel said „Bericht wird erstellt…" with its button off for good.
	 * One that finished while the bridge was away left its page in the folder.
	 */
	async function afterReturn(): Promise<void> {
		const busy = get(state).reportBusy;
		await readReportStatus();
		if (!busy || destroyed || !get(state).reportBusy) return;
		const finished = get(state).reportPath !== null && get(state).reportPath !== reportBefore;
		patch({
			reportBusy: false,
			message: finished ? translate('✓ Bericht fertig.') : translate('Fehler: {e}', { e: translate('Verbindung zum Programm getrennt') })
		});
	}

	async function generateReport(): Promise<void> {
		if (get(state).reportBusy) return;
		reportBefore = get(state).reportPath;
		patch({ reportBusy: true, message: translate('Bericht wird erstellt…') });
		try {
			await invoke('report_generate');
		} catch (e) {
			patch({ reportBusy: false, message: translate('Fehler: {e}', { e: translateBackend(errorText(e)) }) });
		}
	}

	async function openReport(): Promise<void> {
		const path = get(state).reportPath;
		if (!path) return;
		if (!inDesktopWindow()) {
			// A browser has no desktop opener to hand the file to: the bridge serves the page
			// to a new tab (opened before any wait, so no pop-up blocker holds it back).
			const name = path.split(/[\\/]/).pop() ?? '';
			(globalThis as { open?: (url: string, target: string, features: string) => unknown }).open?.(
				bridgePageUrl(`/reports/${encodeURIComponent(name)}`),
				'_blank',
				'noopener'
			);
			return;
		}
		try {
			await invoke('report_open', { path });
		} catch (e) {
			patch({ message: translate('Öffnen fehlgeschlagen: {e}', { e: translateBackend(errorText(e)) }) });
		}
	}

	function showAnalysis(shown = !get(state).analysisShown): void {
		patch({ analysisShown: shown });
		if (shown) void readExtraction();
	}

	// The answer comes once every track has been looked at, seconds on a large library: a
	// second press meanwhile was refused as "Analyse läuft bereits" and said so over the run
	// the first one started.
	async function startAnalysis(): Promise<void> {
		if (get(state).analysisStarting) return;
		patch({ analysisStarting: true });
		try {
			await invoke('extract_all_features', { force: false });
			await readExtraction();
			if (!destroyed) extractionPoll.start();
		} catch (e) {
			patch({ message: translate('Analyse: {e}', { e: translateBackend(errorText(e)) }) });
			// Refused because a run started elsewhere goes on: the card shows and follows that
			// one instead of offering a start that is refused again.
			await readExtraction();
		} finally {
			patch({ analysisStarting: false });
		}
	}

	// The card follows the run until the stop has taken effect (a poll already under way
	// goes on as it is).
	async function cancelAnalysis(): Promise<void> {
		await invoke('cancel_extraction').catch(() => {});
		if (!destroyed) extractionPoll.start();
	}

	async function subscribeEvent(name: string, handler: (payload: unknown) => void): Promise<void> {
		const stop = await listen(name, (e) => handler(e.payload));
		if (destroyed) stop();
		else unlisteners.push(stop);
	}

	function start(): void {
		void loadPeriod();
		void loadTotals();
		void loadBreakdown();
		void readReportStatus();
		void readExtraction();
		void subscribeEvent('report:done', () => {
			patch({ reportBusy: false, message: translate('✓ Bericht fertig.') });
			void readReportStatus();
		});
		// A run already under way (started in another window, or here before the panel was
		// closed) tells its steps to every window: it is followed as one started here, instead
		// of offering a start that the program refuses as „Report-Generierung läuft bereits".
		void subscribeEvent('report:progress', () => {
			if (get(state).reportBusy) return;
			reportBefore = get(state).reportPath;
			patch({ reportBusy: true, message: translate('Bericht wird erstellt…') });
		});
		// A run failing in the background would otherwise leave the panel busy for good.
		void subscribeEvent('report:error', (p) => {
			const m = p && typeof p === 'object' ? (p as { message?: unknown }).message : null;
			patch({ reportBusy: false, message: translate('Fehler: {e}', { e: translateBackend(typeof m === 'string' ? m : '') }) });
		});
		// The library totals change with a scan, not with the statistics: a panel open while
		// the first music folder was added went on reading "0" tracks until a play ended.
		stopScans = libraryActions.onScanned(() => loadTotals());
		// What changed while the bridge was away (the machine asleep, the program restarted)
		// was told in events this page did not hear: the figures are read again, after the
		// report's status, since a refresh holds back what is read meanwhile (the report's
		// path too) and the report's message goes by that path.
		stopConnection = onBridgeReturn(
			() =>
				void (async () => {
					await afterReturn();
					if (!destroyed) await refresh();
				})(),
			connection
		);
		unsubscribeEpoch = afterStatsChange(() => void refresh(), REFRESH_DELAY_MS, { setTimer, clearTimer });
		let shownDay = utcDay(Date.now());
		dayCheck = setRepeat(() => {
			const today = utcDay(Date.now());
			if (today === shownDay) return;
			shownDay = today;
			void refresh();
		}, DAY_CHECK_MS);
	}

	// One listed track at a time: a second tap while the first is being found is dropped.
	let playing = false;
	async function playTopTrack(path: string): Promise<void> {
		if (playing) return;
		playing = true;
		try {
			await play(path);
		} catch (e) {
			console.error('Failed to play top track:', e);
		} finally {
			playing = false;
		}
	}

	function destroy(): void {
		destroyed = true;
		unsubscribeEpoch?.();
		stopScans?.();
		stopConnection?.();
		stopScans = null;
		if (dayCheck !== null) clearRepeat(dayCheck);
		dayCheck = null;
		for (const stop of unlisteners.splice(0)) stop();
		if (heldTimer !== null) clearTimer(heldTimer);
		heldTimer = null;
		extractionPoll.end();
	}

	return {
		state: { subscribe: state.subscribe } as Readable<StatisticsState>,
		start,
		destroy,
		setPeriod,
		refresh,
		generateReport,
		openReport,
		showAnalysis,
		startAnalysis,
		cancelAnalysis,
		playTopTrack
	};
}
