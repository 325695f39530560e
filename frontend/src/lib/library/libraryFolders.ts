// The library folders as the settings list them: tracks counted per folder in one pass,
// and the scan progress shown while a folder is read.
import { NAMES_IGNORE_CASE } from '../shared/track';
import { baseName } from '../shared/listHelpers';
import { grouped } from '../shared/i18n';
import type { Readable } from 'svelte/store';
import { bridgeConnection, errorText, invoke, listen, onBridgeReturn, type BridgeConnection, type UnlistenFn } from '../shared/ipc';
import { libraryActions } from './library';
import { toast } from '../shared/toast';

export interface FolderRow {
	path: string;
	track_count: number;
}

export interface ScanProgress {
	done: number;
	total: number;
	current?: string | null;
	status: string;
	added?: number;
}

/** How long a finished scan stays on screen. */
export const SCAN_DONE_HOLD_MS = 2000;

const folderKey = (path: string, ignoreCase: boolean) => {
	const p = path.replace(/\\/g, '/');
	return ignoreCase ? p.toLowerCase() : p;
};

/**
 * Tracks per folder: a track belongs to every folder whose path, ending in one slash,
 * starts it ("/m" holds "/m/a.mp3", not "/m2/b.mp3"). Backslashes count as slashes; case
 * counts only where the platform's file names do.
 */
export function countFolderTracks(folders: readonly string[], trackPaths: Iterable<string>, ignoreCase = NAMES_IGNORE_CASE): FolderRow[] {
	const prefixes = folders.map((f) => folderKey(f, ignoreCase).replace(/\/+$/, '') + '/');
	const counts = new Array<number>(folders.length).fill(0);
	for (const path of trackPaths) {
		const key = folderKey(path, ignoreCase);
		for (let i = 0; i < prefixes.length; i++) if (key.startsWith(prefixes[i])) counts[i]++;
	}
	return folders.map((path, i) => ({ path, track_count: counts[i] }));
}

/**
 * The folder list of the settings, `show`n on every load. A scan that ended or a folder taken
 * out elsewhere (the library view, the settings in another window) loads it anew as well, or
 * the list went on without the new folder, or with the removed one, while the scan's end was
 * shown. Of loads that overlap (a removal waits for the running scan, whose end loads too)
 * only the latest is shown: an earlier one may have read the folders before the change.
 */
export function createFolderList(show: (rows: FolderRow[]) => void) {
	let asked = 0;
	async function load(): Promise<void> {
		const mine = ++asked;
		try {
			const list = (await invoke<string[]>('library_get_folders')) ?? [];
			const tracks = (await invoke<{ path: string }[]>('library_get_all_tracks').catch(() => [])) ?? [];
			if (mine !== asked) return;
			show(countFolderTracks(list, tracks.map((t) => t.path)));
		} catch (e) {
			console.error('Failed to load library folders:', e);
		}
	}
	/**
	 * Takes a folder out of the library. A refusal (a locked or damaged store) leaves the
	 * folder listed: said in the store's words, or the row stayed without a word and the
	 * click read as ignored.
	 */
	async function remove(path: string): Promise<void> {
		try {
			await invoke('library_remove_folder', { path });
			// Reloads this list (and the library view).
			await libraryActions.folderRemoved();
		} catch (e) {
			console.error('Failed to remove folder:', e);
			toast.error(errorText(e));
			await load();
		}
	}
	const stop = libraryActions.onScanned(load);
	return { load, remove, destroy: stop };
}

/**
 * Whether a scan shown is still running, so that no second one is asked for. It runs from
 * "started" on: before its first "scanning" step the scan walks the whole folder, which on
 * a large collection or a network share takes minutes, and a Scan clicked again meanwhile
 * queued a second full scan behind it.
 */
export const scanRunning = (p: ScanProgress | null | undefined): boolean => p?.status === 'started' || p?.status === 'scanning';

export function scanPercent(p: ScanProgress): number {
	const done = Number(p.done) || 0;
	const total = Number(p.total) || 1;
	if (done >= total) return 100;
	// Rounded alone, the last few files of a large folder read "100%" while the scan goes on.
	return Math.min(99, Math.round((done / total) * 100));
}

/** The progress line as a text key with its values. */
export function scanProgressText(p: ScanProgress): { key: string; params?: Record<string, unknown> } {
	if (p.status === 'started') return { key: 'Scan startet…' };
	if (p.status === 'completed') return { key: '✓ Fertig — {n} Track hinzugefügt | ✓ Fertig — {n} Tracks hinzugefügt', params: { n: grouped(p.added ?? p.done) } };
	const file = p.current ? baseName(p.current) : '';
	return { key: '{done} / {total} ({pct}%) {file}', params: { done: grouped(p.done), total: grouped(p.total), pct: scanPercent(p), file } };
}

/**
 * What a screen reader is told of a scan: its start and its end. The steps between (up to
 * ten a second, each with a file name) are not read out, or they would be all it said for
 * the length of the scan; they answer null, and the last announcement stands.
 */
/** What the folders' part shows of a scan's event: nothing once it failed. The window that asked for it says why; every other one only learns from this that it is over. */
export const shownScanProgress = (p: ScanProgress | null | undefined): ScanProgress | null => (p && p.status !== 'failed' ? p : null);

export function scanAnnouncement(p: ScanProgress | null | undefined): { key: string; params?: Record<string, unknown> } | null {
	return p && (p.status === 'started' || p.status === 'completed') ? scanProgressText(p) : null;
}

/** What the folders' part shows of the scan: its progress, and the last line read out. */
export interface ScanShown {
	progress: ScanProgress | null;
	said: { key: string; params?: Record<string, unknown> } | null;
}

/**
 * Follows the scans of every window: each report is `show`n, a finished scan for a moment.
 * A program that restarted behind the page took its scan along and tells no end of it: the
 * progress stood "running" for good, with the folder buttons disabled; it goes once the
 * program is back (a scan that still runs reports on and shows again).
 */
export async function followScanProgress(show: (s: ScanShown) => void, connection: Readable<BridgeConnection> = bridgeConnection): Promise<UnlistenFn> {
	let shown: ScanShown = { progress: null, said: null };
	const put = (s: ScanShown) => show((shown = s));
	let doneTimer: ReturnType<typeof setTimeout> | null = null;
	const clearTimer = () => {
		if (doneTimer) clearTimeout(doneTimer);
		doneTimer = null;
	};
	const stopListening = await listen<ScanProgress>('library_scan_progress', (e) => {
		const progress = shownScanProgress(e.payload);
		put({ progress, said: progress ? (scanAnnouncement(e.payload) ?? shown.said) : null });
		clearTimer();
		if (e.payload?.status === 'completed') doneTimer = setTimeout(() => put({ progress: null, said: null }), SCAN_DONE_HOLD_MS);
	});
	const stopFollowing = onBridgeReturn(() => {
		if (scanRunning(shown.progress)) put({ progress: null, said: null });
	}, connection);
	return () => {
		stopListening();
		stopFollowing();
		clearTimer();
	};
}
