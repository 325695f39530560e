// The ReplayGain mode chosen in the audio settings. The engine forgets it at the end, and
// every window hands the stored `replayGainMode` to the engine when it loads the settings;
// so the choice is stored under that key as well, or the next start (or a panel opened in
// a window of its own) would switch the engine back to the stored mode.
import { invoke } from '../shared/ipc';

export const REPLAYGAIN_MODE_KEY = 'replayGainMode';

export async function chooseReplayGainMode(mode: string): Promise<void> {
	await invoke('set_replaygain_mode', { mode }).catch((e) => console.error('set_replaygain_mode failed:', e));
	await invoke('save_setting', { key: REPLAYGAIN_MODE_KEY, value: mode }).catch((e) => console.error('Failed to save ReplayGain mode:', e));
}
