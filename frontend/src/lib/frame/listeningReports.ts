// What the main window tells the statistics about how the user listens: its focus changes
// (active listening or background play) and, once as it starts, the kind of output device.
// A panel window of its own (the playlist, the queue) is no main view: each one opened logged
// another device row, and its focus changes as if they were the main window's.
import { invoke } from '$lib/shared/ipc';
import { createTurns } from '$lib/shared/inTurn';

export type OutputDeviceType = 'bluetooth' | 'headphones' | 'speaker' | 'unknown';

/** The kind of an output device, told by words in its label. */
export function outputDeviceType(label: string): OutputDeviceType {
	const l = label.toLowerCase();
	const has = (...words: string[]) => words.some((w) => l.includes(w));
	if (has('bluetooth', 'airpods', 'bt-')) return 'bluetooth';
	if (has('headphone', 'kopfhörer', 'earphone')) return 'headphones';
	if (has('speaker', 'lautsprecher')) return 'speaker';
	return 'unknown';
}

type Send = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
type Devices = () => Promise<MediaDeviceInfo[]> | undefined;

export function createListeningReports(main: boolean, send: Send = (cmd, args) => invoke(cmd, args)) {
	// Sent side by side, a blur and the focus right after it (windows switched quickly) could be
	// stored the other way round, and the log end on the state the window is not in.
	const inTurn = createTurns();
	return {
		focusChanged(focused: boolean): void {
			if (main) inTurn('focus', () => send('record_app_focus_event', { eventType: focused ? 'focus' : 'blur' })).catch(() => {});
		},
		/** The default output device (else the first), reported once by the main window. */
		async outputDevice(devices: Devices = () => navigator.mediaDevices?.enumerateDevices?.()): Promise<void> {
			if (!main) return;
			try {
				const outputs = ((await devices()) ?? []).filter((d) => d.kind === 'audiooutput');
				const device = outputs.find((d) => d.deviceId === 'default') ?? outputs[0];
				if (!device) return;
				send('record_device_output_event', { deviceName: device.label || null, deviceType: outputDeviceType(device.label) }).catch(() => {});
			} catch {
				// no device list in this web view
			}
		}
	};
}
