// The audio analysis's progress as the back end reports it, read by the statistics panel's
// analysis view and the phone's analysis page alike: one poll at a time, ending by itself
// once the analysis stops, when the feature store is reloaded so that new features count.
import { invoke } from '../shared/ipc';
import { grouped, numberLocale, translateIn, type LangId } from '../shared/i18n';

export interface ExtractionStatus {
	running: boolean;
	total: number;
	done: number;
	failed: number;
	coverage: number;
}

export const ANALYSIS_POLL_MS = 1000;

/**
 * A running analysis's progress line, its counts grouped as the language writes them: a
 * large library's "Analyse läuft… 12345/200000" stood beside "12.345 Tracks analysiert".
 */
export function progressText(e: ExtractionStatus, language: LangId): string {
	const n = (v: number) => count(v).toLocaleString(numberLocale(language));
	const line = translateIn(language, 'Analyse läuft… {done}/{total}', { done: n(e.done), total: n(e.total) });
	return count(e.failed) > 0 ? `${line} (${translateIn(language, '{n} Fehler', { n: n(e.failed) })})` : line;
}

/** A text to read out, as a key with its values, so that it follows a change of language. */
export interface AnalysisSaid {
	key: string;
	params?: Record<string, unknown>;
}

/**
 * What a screen reader is told of an analysis: that a run started, and how many tracks are
 * analysed once it ends. The readings between (one a second) are not read out, or they would
 * be all it said for the length of the run; the last announcement stands. The first reading
 * a view takes only tells it where things stand: a run under way as it opens is no news.
 */
export function analysisAnnouncement(before: ExtractionStatus | null, now: ExtractionStatus, standing: AnalysisSaid | null): AnalysisSaid | null {
	if (!before || before.running === now.running) return standing;
	// In words: the progress line's "3/120" is read out as "3 slash 120".
	if (now.running) return { key: 'Analyse läuft… {done} von {total}', params: { done: grouped(count(now.done)), total: grouped(count(now.total)) } };
	return { key: '{count} Track analysiert | {count} Tracks analysiert', params: { n: count(now.coverage), count: grouped(count(now.coverage)) } };
}

/** The announcement in `language`; none is the empty text. */
export const analysisSaidText = (said: AnalysisSaid | null, language: LangId): string => (said ? translateIn(language, said.key, said.params) : '');

export interface PollTimers {
	setRepeat?: (fn: () => void, ms: number) => unknown;
	clearRepeat?: (id: unknown) => void;
}

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * `onStatus` gets every reading with the announcement standing; `read` answers null when the
 * back end gives no status.
 */
export function createExtractionPoll(onStatus: (e: ExtractionStatus, said: AnalysisSaid | null) => void, timers: PollTimers = {}) {
	const setRepeat = timers.setRepeat ?? ((fn, ms) => setInterval(fn, ms));
	const clearRepeat = timers.clearRepeat ?? ((id) => clearInterval(id as ReturnType<typeof setInterval>));
	let poll: unknown = null;
	let ended = false;
	let last: ExtractionStatus | null = null;
	let said: AnalysisSaid | null = null;

	async function read(): Promise<ExtractionStatus | null> {
		try {
			const s = await invoke<Record<string, unknown>>('get_extraction_status');
			if (!s || typeof s !== 'object' || Array.isArray(s)) return null;
			const e: ExtractionStatus = { running: s.running === true, total: count(s.total), done: count(s.done), failed: count(s.failed), coverage: count(s.coverage) };
			said = analysisAnnouncement(last, e, said);
			last = e;
			if (!ended) onStatus(e, said);
			return e;
		} catch {
			return null;
		}
	}

	function stop(): void {
		if (poll !== null) clearRepeat(poll);
		poll = null;
	}

	function start(): void {
		if (poll !== null || ended) return;
		let inFlight = false;
		poll = setRepeat(async () => {
			if (inFlight) return;
			inFlight = true;
			const e = await read();
			inFlight = false;
			if (e && !e.running && poll !== null) {
				stop();
				await invoke('reload_feature_store').catch(() => {});
			}
		}, ANALYSIS_POLL_MS);
	}

	/** For good: no reading reaches `onStatus` afterwards. */
	function end(): void {
		ended = true;
		stop();
	}

	return { read, start, stop, end };
}
