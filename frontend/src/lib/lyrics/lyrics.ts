// The lyrics panel's state: the three places looked in (the ".lrc" beside the file, the tags,
// the online service), the line that belongs to the position, and the export. A track change
// starts a new generation; answers of an older one never change what is shown.
import { writable, type Readable } from 'svelte/store';
import { translate, translateBackend } from '../shared/i18n';
import { errorText, invoke } from '../shared/ipc';
import { saveFile } from '../shared/pickers';
import { scrollMotion } from '../shared/motion';
import { toast } from '../shared/toast';
import { fileName, shownTitle, type TrackMetadata } from '../shared/track';
import { isLiveStream, isWebStream } from '../player/waveform';

export interface LyricLine {
	time: number;
	text: string;
}
export interface LyricsResult {
	synced: boolean;
	lines: LyricLine[];
	plain: string | null;
}
export interface OnlineQuery {
	artist: string;
	title: string;
	album: string | null;
	duration: number | null;
}
export interface LyricsState {
	lines: LyricLine[];
	plain: string | null;
	/** German template of the source chip; the view translates it with `src` inserted. */
	source: string;
	src: string;
	busy: boolean;
	message: string | null;
	pending: OnlineQuery | null;
}

const EMPTY: LyricsState = { lines: [], plain: null, source: '—', src: '', busy: false, message: null, pending: null };

export const NO_TRACK = 'Spiele ein Lied ab, um Lyrics zu sehen.';
export const LOCAL_NOTHING = 'Kein Songtext in der Datei und keine .lrc-Datei.';
export const NOT_FOUND =
	'Keine Lyrics in LRCLIB oder MusicBrainz gefunden.\nTipp: Eine .lrc-Datei mit gleichem Namen neben die Audiodatei legen — wird sofort erkannt.';
export const NO_TAGS = 'Track hat keine Artist+Title-Tags — Online-Lookup nicht möglich.';
/** A station sends sound and at most the title of the song, never its words. */
export const NO_STATION_LYRICS = 'Radiosender liefern keine Songtexte.';
/** The back end's answer when no lyrics service could be reached at all. */
export const NO_CONNECTION = 'Keine Verbindung zum Songtext-Dienst — offline?';
/** The back end's answer when the lyrics service asked to be spared or failed on its side. */
export const SERVICE_BUSY = 'Der Songtext-Dienst ist gerade überlastet — bitte später noch einmal versuchen.';
/** The back end's answer when the lyrics service knows the song as an instrumental. */
export const INSTRUMENTAL = 'Instrumental — zu diesem Titel gibt es keinen Songtext.';

/** The path with its extension replaced by ".lrc" (appended when there is none). */
export function sidecarPath(path: string): string {
	const dot = path.lastIndexOf('.');
	return dot > 0 ? `${path.slice(0, dot)}.lrc` : `${path}.lrc`;
}

/** The index of the last line not after the position; 0 when there is none. */
export function currentLine(lines: readonly LyricLine[], position: number): number {
	let at = 0;
	for (let i = 0; i < lines.length; i++) if (lines[i].time <= position) at = i;
	return at;
}

/**
 * Scrolls the lyrics box so that `line` stands in its middle, smoothly (at once when less
 * motion is asked). Only the box moves: scrollIntoView would centre the line in every
 * scrolling box around it as well, and the window's frame scrolls when the window is smaller
 * than its layout, so the whole window jumped at every new line.
 */
export function centreLine(box: Pick<HTMLElement, 'scrollTop' | 'clientHeight' | 'getBoundingClientRect' | 'scrollTo'>, line: Pick<HTMLElement, 'offsetHeight' | 'getBoundingClientRect'>): void {
	const offset = line.getBoundingClientRect().top - box.getBoundingClientRect().top;
	box.scrollTo({ top: Math.max(0, box.scrollTop + offset - (box.clientHeight - line.offsetHeight) / 2), behavior: scrollMotion() });
}

export function queryOf(t: TrackMetadata): OnlineQuery | null {
	const artist = typeof t.artist === 'string' ? t.artist : '';
	const title = typeof t.title === 'string' ? t.title : '';
	if (!artist || !title) return null;
	const d = typeof t.duration === 'number' && Number.isFinite(t.duration) ? Math.round(t.duration) : 0;
	return { artist, title, album: typeof t.album === 'string' && t.album !== '' ? t.album : null, duration: d > 0 ? d : null };
}

/** The state that shows an answer under a source name, or null when it shows nothing. */
export function accepted(r: LyricsResult | null | undefined, src: string): Pick<LyricsState, 'lines' | 'plain' | 'message' | 'source' | 'src'> | null {
	if (!r) return null;
	if (r.synced && Array.isArray(r.lines) && r.lines.length > 0) return { lines: r.lines, plain: null, message: null, source: '{src} · synchronisiert', src };
	if (typeof r.plain === 'string' && r.plain !== '') return { lines: [], plain: r.plain, message: null, source: '{src} · plain', src };
	return null;
}

export function exportBaseName(t: Pick<TrackMetadata, 'title' | 'path'>): string {
	// A title's line breaks and other control characters would name a file across lines, which
	// the save dialogs show garbled and other systems refuse: they read as one blank.
	const title = typeof t.title === 'string' ? t.title.replace(/[\u0000-\u001f\u007f]+/g, ' ').trim() : '';
	const base = shownTitle({ path: t.path, title }, 'file') || 'lyrics';
	return base.replace(/[<>:"/\\|?*]/g, '_');
}

const tag = (time: number) => {
	// Rounded to the hundredths written before the split: 59.999 s is 01:00.00, not 00:60.00.
	const cs = Math.round(time * 100);
	const m = Math.floor(cs / 6000);
	return `[${String(m).padStart(2, '0')}:${((cs - m * 6000) / 100).toFixed(2).padStart(5, '0')}]`;
};

export function exportContents(path: string, lines: readonly LyricLine[], plain: string | null): string {
	if (lines.length > 0) return lines.map((l) => (path.toLowerCase().endsWith('.lrc') ? `${tag(l.time)}${l.text}` : l.text)).join('\n');
	return plain ?? '';
}

/** How often an open panel looks for a side file that appeared. */
const SIDECAR_RECHECK_MS = 3000;

export function createLyrics() {
	let s: LyricsState = { ...EMPTY, message: NO_TRACK };
	const state = writable<LyricsState>(s);
	let generation = 0;
	let track: TrackMetadata | null = null;
	const set = (patch: Partial<LyricsState>) => state.set((s = { ...s, ...patch }));

	const ask = (cmd: string, args: Record<string, unknown>) => invoke<LyricsResult>(cmd, args).catch(() => null);
	/** What the last online lookup that found nothing says: offline, busy, instrumental, or not found. */
	let onlineMiss = NOT_FOUND;

	async function online(q: OnlineQuery, explicit: boolean, gen: number): Promise<boolean> {
		set({ source: 'online · suche…', busy: true });
		let failure = '';
		const r = await invoke<LyricsResult>('fetch_lyrics_online', { ...q, explicit }).catch((e) => {
			failure = String(e);
			return null;
		});
		onlineMiss = [NO_CONNECTION, SERVICE_BUSY, INSTRUMENTAL].includes(failure) ? failure : NOT_FOUND;
		if (gen !== generation) return true;
		const got = accepted(r, 'online');
		if (got) set({ ...got, busy: false });
		return got !== null;
	}

	async function load(t: TrackMetadata | null): Promise<void> {
		track = t;
		// The previous track's lines would otherwise follow this track's position (and be
		// exported under its name) for as long as the lookups take, online up to half a minute;
		// its verdict ("no tags") and source would be read as this track's, and a kept ".lrc"
		// source stopped the look for a side file saved later.
		set({ lines: [], plain: null, pending: null, message: null, source: '—', src: '' });
		const gen = ++generation;
		if (!t) return set({ lines: [], message: NO_TRACK, source: '—', busy: false });
		// A station's record names "Internet Radio" as its artist and the station as its title:
		// asked online under them, the service would answer for a song of that name.
		if (isLiveStream(t.path, t.duration)) return set({ message: NO_STATION_LYRICS, busy: false });
		set({ busy: true });
		const stale = () => gen !== generation;
		// A web address (a remote library's track) has no file here to sit beside or to read.
		const local = isWebStream(t.path)
			? []
			: ([
					['get_lyrics_from_lrc', sidecarPath(t.path), '.lrc'],
					['get_lyrics', t.path, 'Tag']
				] as const);
		for (const [cmd, path, src] of local) {
			const got = accepted(await ask(cmd, { path }), src);
			if (stale()) return;
			if (got) return set({ ...got, busy: false });
		}
		const q = queryOf(t);
		if (q) {
			const on = await invoke<string | null>('get_setting', { key: 'lyrics.online' }).catch(() => null);
			if (stale()) return;
			if (on !== 'true') return set({ lines: [], plain: null, message: LOCAL_NOTHING, source: 'lokal · nichts gefunden', busy: false, pending: q });
			if (await online(q, false, gen)) return;
		}
		set({ lines: [], plain: null, message: q ? onlineMiss : NO_TAGS, source: 'nicht gefunden', busy: false });
	}

	/** "Online suchen": the pending query, asked explicitly, under the current generation. */
	async function searchOnline(): Promise<void> {
		const q = s.pending;
		if (!q) return;
		set({ pending: null });
		const gen = generation;
		if (await online(q, true, gen)) return;
		set({ pending: q, lines: [], plain: null, message: onlineMiss, source: 'nicht gefunden', busy: false });
	}

	async function exportLyrics(): Promise<void> {
		const t = track;
		// What is shown now: the dialog may stay open while the next song begins.
		const { lines, plain } = s;
		if (!t || (lines.length === 0 && !plain)) return;
		const base = exportBaseName(t);
		const path = await saveFile({
			title: 'Songtext exportieren',
			defaultName: `${base}${lines.length ? '.lrc' : '.txt'}`,
			filters: [
				{ name: 'LRC mit Timing', extensions: ['lrc'] },
				{ name: 'Reiner Text', extensions: ['txt'] }
			]
		});
		if (!path) return;
		try {
			await invoke('write_text_file', { path, contents: exportContents(path, lines, plain) });
			toast.success(translate('Songtext gespeichert: {name}', { name: fileName(path) }));
		} catch (e) {
			console.error('Export fehlgeschlagen:', e);
			toast.error(translate('Songtext-Export fehlgeschlagen: {e}', { e: translateBackend(errorText(e)) }));
		}
	}

	/**
	 * Looks for a side file that appeared after the track was loaded (one saved beside the
	 * playing file), every `everyMs` while the lyrics come from elsewhere or nowhere; a found
	 * one replaces what is shown. Returns the stop.
	 */
	function watchSidecar(everyMs = SIDECAR_RECHECK_MS): () => void {
		let asking = false;
		const timer = setInterval(async () => {
			const t = track;
			if (!t || asking || s.busy || s.src === '.lrc' || isWebStream(t.path)) return;
			asking = true;
			const gen = generation;
			try {
				const got = accepted(await ask('get_lyrics_from_lrc', { path: sidecarPath(t.path) }), '.lrc');
				if (got && gen === generation) set({ ...got, pending: null, busy: false });
			} finally {
				asking = false;
			}
		}, everyMs);
		return () => clearInterval(timer);
	}

	const readable: Readable<LyricsState> = { subscribe: state.subscribe };
	return { state: readable, load, searchOnline, exportLyrics, watchSidecar };
}
