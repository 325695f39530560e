// The one-row player of mini mode: its title, times and the back button's rule.
import { formatTime } from '$lib/player/playerWindow';
import type { TrackMetadata } from '$lib/shared/track';

/** Artist and title, each "Unknown" when absent; null without a track ("kein Titel"). */
export function miniTitle(track: Pick<TrackMetadata, 'artist' | 'title'> | null): string | null {
	if (!track) return null;
	return `${track.artist || 'Unknown'} — ${track.title || 'Unknown'}`;
}

/** "--:--" for a missing value, else minutes and seconds. */
export const miniTime = (seconds: number | null | undefined): string =>
	seconds === null || seconds === undefined || !Number.isFinite(seconds) ? '--:--' : formatTime(seconds);

export const progressPercent = (position: number, duration: number): number =>
	duration > 0 ? Math.min(100, Math.max(0, (position / duration) * 100)) : 0;

/** Past 3 s "Zurück" restarts the track; before that it goes to the previous one. */
export const RESTART_AFTER_S = 3;

export async function miniBack(position: number, t: { seekTo(s: number): Promise<void>; playPrevious(): Promise<boolean> }): Promise<void> {
	if (position > RESTART_AFTER_S) await t.seekTo(0);
	else await t.playPrevious();
}
