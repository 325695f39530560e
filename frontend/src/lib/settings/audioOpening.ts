// The audio settings as the section opens: the engine's equaliser, the built-in and the
// user's presets, the ReplayGain mode, the output device, the headphone rule and the
// crossfade, read one after another. A value the user sets before its read has answered
// keeps the user's choice (see `openingReads`).
import { invoke } from '../shared/ipc';
import { readEngineEq } from '../player/equaliser';
import { storedCrossfade } from './crossfade';
import { outputDeviceChoice } from './outputDevices';
import { replayGainModeOf } from './replayGain';

export type AudioValue = 'bands' | 'replayGain' | 'device' | 'headphones' | 'crossfade';
export const AUDIO_VALUES: readonly AudioValue[] = ['bands', 'replayGain', 'device', 'headphones', 'crossfade'];

export interface AudioShown {
	bands(gains: number[]): void;
	builtinPresets(names: string[]): void;
	loadPresets(): Promise<void>;
	replayGainMode(mode: string): void;
	devices(names: string[]): void;
	device(name: string): void;
	pauseOnHeadphonesLost(on: boolean): void;
	crossfade(fade: { enabled: boolean; seconds: number }): void;
}

const logged = (what: string) => (e: unknown) => console.error(`${what} failed:`, e);
const setting = (key: string) => invoke<string | null>('get_setting', { key }).catch(() => null);

/** Reads the section's values into `show`; `counts` says whether a value's answer still stands. */
export async function readAudioSettings(show: AudioShown, counts: (value: AudioValue) => boolean): Promise<void> {
	const bands = await readEngineEq();
	if (bands && counts('bands')) show.bands(bands);
	show.builtinPresets((await invoke<string[]>('get_eq_presets').catch(logged('get_eq_presets'))) ?? []);
	await show.loadPresets();
	const mode = replayGainModeOf(await invoke<unknown>('get_replaygain_settings').catch(() => null));
	if (counts('replayGain')) show.replayGainMode(mode);
	const listed = await invoke<unknown>('get_audio_devices').catch(logged('get_audio_devices'));
	const choice = outputDeviceChoice(listed, await setting('audio.output_device'));
	show.devices(choice.devices);
	if (counts('device')) show.device(choice.device);
	const pause = (await setting('playback.pause_on_headphones_lost')) !== 'false';
	if (counts('headphones')) show.pauseOnHeadphonesLost(pause);
	const fade = storedCrossfade(await setting('audio.crossfade_secs'));
	if (counts('crossfade')) show.crossfade(fade);
}
