// The ReplayGain mode the audio settings show and choose. The engine forgets it at the end, and
// every window hands the stored `replayGainMode` to the engine when it loads the settings;
// so the choice is stored under that key as well, or the next start (or a panel opened in
// a window of its own) would switch the engine back to the stored mode.
import type { Readable } from 'svelte/store';
import { bridgeConnection, invoke, onBridgeReturn, type BridgeConnection } from '../shared/ipc';
import { saveSetting, settingsStore, type SettingsStore } from './settingsStore';
import { invokeInTurn } from '../shared/inTurn';

export const REPLAYGAIN_MODE_KEY = 'replayGainMode';

export async function chooseReplayGainMode(mode: string): Promise<void> {
	await invokeInTurn('set_replaygain_mode', { mode }).catch((e) => console.error('set_replaygain_mode failed:', e));
	await saveSetting(REPLAYGAIN_MODE_KEY, mode).catch((e) => console.error('Failed to save ReplayGain mode:', e));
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
