// The one-row player of mini mode: its title, times and the back button's rule.
import { formatTime } from '$lib/player/playerWindow';
import type { TransportController } from '$lib/player/transport';
import { shownTag, type TrackMetadata } from '$lib/shared/track';

/** Artist and title, each "Unknown" when absent; null without a track ("kein Titel"). */
export function miniTitle(track: Pick<TrackMetadata, 'artist' | 'title'> | null): string | null {
	if (!track) return null;
	return `${shownTag(track.artist, 'Unknown')} — ${shownTag(track.title, 'Unknown')}`;
}

/** "--:--" for a missing value, else minutes and seconds. */
export const miniTime = (seconds: number | null | undefined): string =>
	seconds === null || seconds === undefined || !Number.isFinite(seconds) ? '--:--' : formatTime(seconds);

export const progressPercent = (position: number, duration: number): number =>
	duration > 0 ? Math.min(100, Math.max(0, (position / duration) * 100)) : 0;

/** "Zurück": past 3 s it restarts the track (as the full player's does); before that it goes to the previous one. */
export async function miniBack(position: number, t: Pick<TransportController, 'seekTo' | 'playPrevious' | 'backRestarts'>): Promise<void> {
	if (t.backRestarts(position)) await t.seekTo(0);
	else await t.playPrevious();
}

/**
 * "Weiter": the player's own Next, so that a file that cannot be read is passed over and the
 * skip is recorded, whichever of the two players the user pressed it in.
 */
export const miniNext = (t: Pick<TransportController, 'skipToNext'>): Promise<void> => t.skipToNext();
