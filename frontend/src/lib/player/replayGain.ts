// The ReplayGain mode as the audio settings show it.

/**
 * The mode in the answer of `get_replaygain_settings`, lower-cased. The engine answers an
 * object {mode}; a bare text is taken as well. An answer without a mode shows "track".
 */
export function replayGainModeOf(answer: unknown): string {
	const mode = answer && typeof answer === 'object' && !Array.isArray(answer) ? (answer as { mode?: unknown }).mode : answer;
	return typeof mode === 'string' && mode ? mode.toLowerCase() : 'track';
}
