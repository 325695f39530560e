// Removing tracks from the listening statistics for good (rating, play counts, every
// statistics row), after a question, and out of the playlist and the play-next queue. The
// audio files are never touched.
import { confirm } from '$lib/shared/confirm';
import { grouped, translate, translateBackend } from '$lib/shared/i18n';
import { bumpStatsEpoch, errorText, invoke } from '$lib/shared/ipc';
import { playlistStore } from '$lib/playlist/playlistStore';
import { queueStore } from '$lib/queue/queueStore';
import { recommendations } from '$lib/recommendations/recommendations';
import { toast } from '$lib/shared/toast';
import { fileName, pathKey } from '$lib/shared/track';

/** One requested path's outcome: the stored paths removed for it and the rows gone. */
export interface PurgeEntry {
	paths: string[];
	rows: number;
}

/** What was taken out: every requested path and every stored path removed for one, once each. */
export function removedPaths(requested: readonly string[], result: readonly PurgeEntry[]): string[] {
	const paths = new Set(requested);
	for (const entry of result) for (const p of entry.paths ?? []) paths.add(p);
	return [...paths];
}

/**
 * The requested paths purged before the one a failed purge names: the back end takes them
 * in order, stops at the first it cannot purge ("Purge failed for <path>: …") and leaves the
 * earlier ones purged. None when the error names no requested path; of paths that could
 * both be the one named, the earlier counts, so that none is taken for purged that is not.
 */
export function purgedBeforeFailure(requested: readonly string[], error: string): string[] {
	const at = requested.findIndex((p) => error.startsWith(`Purge failed for ${p}: `));
	return at > 0 ? requested.slice(0, at) : [];
}

export interface PurgeOptions {
	/**
	 * Told the paths taken out of the statistics as stored, the copies removed with a
	 * requested path included; also after a purge that failed part-way, for the paths it took.
	 */
	onRemoved?: (removed: readonly string[]) => void;
}

// The tracks stay listed until the back end answers, so a second Delete on them would ask
// again and report a second success with nothing left to remove.
const inFlight = new Set<string>();

// The statistics panel and the database browser, here and in other windows, would go on
// listing the deleted rows with their plays, and playing one from there brings it back.
// Playlist and queue lose every track of the same identity; a recommended one loses its
// plays and stars.
function takeOut(removed: readonly string[], onRemoved: PurgeOptions['onRemoved']): void {
	bumpStatsEpoch();
	const gone = new Set(removed.map(pathKey));
	const indices: number[] = [];
	playlistStore.getState().tracks.forEach((t, i) => {
		if (gone.has(pathKey(t.path))) indices.push(i);
	});
	if (indices.length > 0) playlistStore.removeTracks(indices);
	queueStore.removeWhere((t) => gone.has(pathKey(t.path)));
	recommendations.statsRemoved(removed);
	onRemoved?.(removed);
}

/** True when something was removed; false when declined, given nothing, or failed. */
export async function purgeTracksFromStats(paths: readonly string[], { onRemoved }: PurgeOptions = {}): Promise<boolean> {
	const unique = [...new Set(paths.filter((p) => p && !inFlight.has(pathKey(p))))];
	if (unique.length === 0) return false;

	const one = unique.length === 1;
	const name = one ? fileName(unique[0]) : '';
	const question = one ? translate('„{name}" endgültig löschen?', { name }) : translate('{n} Titel endgültig löschen?', { n: grouped(unique.length) });
	const ok = await confirm(
		`${question}\n\n${translate('Bewertung, Wiedergaben und die gesamte Statistik werden entfernt. Die Datei selbst bleibt auf der Festplatte liegen.')}`,
		{ title: 'Endgültig löschen', confirmLabel: 'Löschen' }
	);
	if (!ok) return false;

	// Taken by a purge that started while this question was open.
	const mine = unique.filter((p) => !inFlight.has(pathKey(p)));
	if (mine.length === 0) return false;
	for (const p of mine) inFlight.add(pathKey(p));
	let result: PurgeEntry[];
	try {
		result = (await invoke<PurgeEntry[]>('purge_tracks', { paths: mine })) ?? [];
	} catch (e) {
		console.error('purge_tracks failed:', e);
		const text = errorText(e);
		toast.error(translate('Löschen fehlgeschlagen: {error}', { error: translateBackend(text) }));
		// Those purged before the failure are gone for good: listed on, they showed their old
		// plays and stars, and a second Delete reported them removed again.
		const done = purgedBeforeFailure(mine, text);
		if (done.length > 0) takeOut(done, onRemoved);
		return false;
	} finally {
		for (const p of mine) inFlight.delete(pathKey(p));
	}

	takeOut(removedPaths(mine, result), onRemoved);

	const rows = result.reduce((sum, e) => sum + (Number(e.rows) || 0), 0);
	toast.success(
		one
			? translate('„{name}" gelöscht — {rows} Statistik-Einträge entfernt.', { name, rows: grouped(rows), n: rows })
			: rows === 1
				? translate('{n} Titel gelöscht — 1 Statistik-Eintrag entfernt.', { n: grouped(mine.length) })
				: translate('{n} Titel gelöscht — {rows} Statistik-Einträge entfernt.', { n: grouped(mine.length), rows: grouped(rows) })
	);
	return true;
}
