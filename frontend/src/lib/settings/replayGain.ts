// The ReplayGain mode the audio settings show and choose. The engine forgets it at the end, and
// every window hands the stored `replayGainMode` to the engine when it loads the settings;
// so the choice is stored under that key as well, or the next start (or a panel opened in
// a window of its own) would switch the engine back to the stored mode.
import type { Readable } from 'svelte/store';
import { bridgeConnection, invoke, onBridgeReturn, type BridgeConnection } from '../shared/ipc';
import { saveShownSetting, settingsStore, SETTINGS_DEFAULTS, type SettingsStore } from './settingsStore';
import { invokeInTurn } from '../shared/inTurn';

export const REPLAYGAIN_MODE_KEY = 'replayGainMode';

/**
 * Stores the mode, then hands it to the engine. The engine takes it only once it is stored:
 * a save the program refuses (a full disk) leaves the engine at the stored mode, and `show`
 * gets that mode to put the choice back to; `before` is the mode shown until now.
 */
export async function chooseReplayGainMode(mode: string, show: (mode: string) => void = () => {}, before: string | null = null): Promise<void> {
	const shownStored = (text: string | null) => show(replayGainModeOf(text ?? SETTINGS_DEFAULTS.replayGainMode));
	if (!(await saveShownSetting(REPLAYGAIN_MODE_KEY, mode, shownStored, before))) return;
	await invokeInTurn('set_replaygain_mode', { mode }).catch((e) => console.error('set_replaygain_mode failed:', e));
}

/**
 * The mode in the answer of `get_replaygain_settings`, lower-cased. The engine answers an
 * object {mode}; a bare text is taken as well. An answer without a mode shows "track".
 */
export function replayGainModeOf(answer: unknown): string {
	const mode = answer && typeof answer === 'object' && !Array.isArray(answer) ? (answer as { mode?: unknown }).mode : answer;
	return typeof mode === 'string' && mode ? mode.toLowerCase() : 'track';
}

/**
 * Hands the stored ReplayGain choice to the engine whenever the window's settings are loaded,
 * and reads the settings again when the bridge comes back after a loss: the program that
 * restarted behind the open page starts with ReplayGain off, and the table this page loaded
 * holds neither that nor a mode chosen here since (that one is stored, not loaded).
 */
export function handReplayGainToEngine(store: SettingsStore = settingsStore, connection: Readable<BridgeConnection> = bridgeConnection): () => void {
	const stopSending = store.subscribe((s) => {
		if (!s.isLoaded) return;
		invoke('set_replaygain_settings', { mode: s.replayGainMode, preamp: s.replayGainPreamp, fallback: s.replayGainFallbackGain }).catch((e) =>
			console.error('Failed to apply ReplayGain settings:', e)
		);
	});
	const stopFollowing = onBridgeReturn(() => void store.load(), connection);
	return () => {
		stopSending();
		stopFollowing();
	};
}
