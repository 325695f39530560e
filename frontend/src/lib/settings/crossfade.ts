// The crossfade length the audio settings show. `set_crossfade` stores the seconds it was
// given, before the engine holds them to its 0..12, and an older version may have stored
// more; the engine takes such a value as 12 s, so that is what the section shows.
export const CROSSFADE_MAX_SECS = 12;
export const CROSSFADE_DEFAULT_SECS = 4;

export function storedCrossfade(text: string | null | undefined): { enabled: boolean; seconds: number } {
	const secs = Number(text ?? '');
	if (!Number.isFinite(secs) || secs <= 0) return { enabled: false, seconds: CROSSFADE_DEFAULT_SECS };
	return { enabled: true, seconds: Math.min(secs, CROSSFADE_MAX_SECS) };
}
