// The queue panel's actions and texts: clearing with a count, playing an entry (which takes
// it out of the queue once it sounds, so it is not heard twice), the durations and the art
// tile's hue.
import { writable } from 'svelte/store';
import { grouped, translate } from '../shared/i18n';
import { PlayOvertaken, playErrorText, playerStore as defaultPlayer, type PlayerStore } from '../player/playerStore';
import { queueStore as defaultQueue, type QueueStore } from './queueStore';
import { transport as defaultTransport, type TransportController } from '../player/transport';
import { toast } from '../shared/toast';
import { shownTitle, type Track } from '../shared/track';
import { artHue } from '../shared/trackList';

export function clearQueue(queue: QueueStore = defaultQueue): void {
	const n = queueSnapshot(queue).length;
	if (n === 0) return void toast.info(translate('Queue ist bereits leer.'));
	queue.clear();
	toast.success(n === 1 ? translate('1 Track aus Queue entfernt.') : translate('{n} Track aus Queue entfernt. | {n} Tracks aus Queue entfernt.', { n: grouped(n) }));
}

function queueSnapshot(queue: QueueStore): Track[] {
	let list: Track[] = [];
	queue.subscribe((l) => (list = l))();
	return list;
}

/** Why an entry did not play, by entry: shown on its row until it is played again or leaves. */
export const entryFailures = writable<ReadonlyMap<Track, string>>(new Map());

/**
 * The newest failure as a screen reader is told it, once, with the entry's title (`id` counts
 * up, so the same failure twice is told twice). The rows show the reasons but do not announce
 * them: rows are drawn anew as the list scrolls, and each would be read out again.
 */
export const failureSaid = writable<{ id: number; text: string } | null>(null);

function noteFailure(entry: Track, reason: string | null): void {
	if (reason !== null) failureSaid.update((was) => ({ id: (was?.id ?? 0) + 1, text: `${entryTitle(entry)}: ${reason}` }));
	entryFailures.update((m) => {
		if (reason === null && !m.has(entry)) return m;
		const next = new Map(m);
		if (reason === null) next.delete(entry);
		else next.set(entry, reason);
		return next;
	});
}

/**
 * Plays the entry at once. It stays in the queue until the engine has played some of it and
 * then leaves, so it is not heard twice; a play that fails keeps it, with the reason on its row.
 * The list goes on after it when it is the list's next track, as after Next, which would
 * else play it again right after.
 */
export async function playEntry(
	index: number,
	queue: QueueStore = defaultQueue,
	player: PlayerStore = defaultPlayer,
	transport: Pick<TransportController, 'queuedListMark'> = defaultTransport
): Promise<void> {
	const entry = queueSnapshot(queue)[index];
	if (!entry) return;
	noteFailure(entry, null);
	const mark = transport.queuedListMark(entry.path);
	try {
		await player.playTrack(entry.path, mark ? { untilHeard: true, onAccepted: mark } : { untilHeard: true });
	} catch (e) {
		if (e instanceof PlayOvertaken) return;
		console.error('Failed to play queue entry:', e);
		// In the words the player's notice uses: the readers' own texts are technical English.
		noteFailure(queue.latest(entry), playErrorText(e instanceof Error ? e.message : String(e)));
		return;
	}
	const now = queueSnapshot(queue);
	const live = queue.latest(entry);
	const at = now[index] === live ? index : now.indexOf(live);
	if (at >= 0) queue.removeAt(at);
}

/**
 * Moves the entry one place up, found by its record: its row's place may be a step behind the
 * queue (an entry that sounded has just left it), and a track queued twice is two entries
 * equal in every field. Its new place; -1 when it is first already or no longer queued.
 */
export function moveEntryUp(entry: Track, queue: QueueStore = defaultQueue): number {
	const at = queueSnapshot(queue).indexOf(entry);
	if (at <= 0) return -1;
	queue.move(at, at - 1);
	return at - 1;
}

export const entryTitle = (t: Track) => shownTitle(t, 'file');

/** Minutes and seconds, each two digits; "--:--" when missing or 0. */
export function rowClock(seconds: number | null | undefined): string {
	if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '--:--';
	const s = Math.floor(seconds);
	return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

/** Unpadded minutes and padded seconds ("62:05"), for the mobile rows. */
export function shortClock(seconds: number | null | undefined): string {
	if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '';
	const s = Math.floor(seconds);
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The total: H:MM:SS from one hour on, else M:SS, after rounding to whole seconds. */
export function totalClock(tracks: readonly Track[]): string {
	const s = Math.round(tracks.reduce((sum, t) => sum + (typeof t.duration === 'number' && t.duration > 0 ? t.duration : 0), 0));
	const h = Math.floor(s / 3600);
	const m = Math.floor((s % 3600) / 60);
	const ss = String(s % 60).padStart(2, '0');
	return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** The art tile's hue: from the artist, or the path without one. */
export const queueHue = (t: Track) => artHue(typeof t.artist === 'string' && t.artist !== '' ? t.artist : t.path);

/**
 * From this many entries the panel draws only the rows near its view, each of one height: a
 * queue filled from a whole selection ("Alle in die Warteschlange", up to 10,000 tracks) took
 * seconds to open, and as long again each time a track ended and the queue moved up.
 */
export const QUEUE_WINDOW_FROM = 200;
/** Rows drawn beyond the view on either side: a page step (ten rows) lands on a drawn row. */
export const QUEUE_OVERSCAN = 10;

/** A row's height in the drawn window, in pixels: the desktop's, the touch layout's, the compact one's. */
export const queueRowHeight = (mobile: boolean, compact: boolean): number => (mobile ? (compact ? 42 : 50) : 41);

