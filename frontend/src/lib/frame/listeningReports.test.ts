import { describe, expect, it, vi } from 'vitest';
import { createListeningReports, outputDeviceType } from '$lib/frame/listeningReports';

const device = (label: string, deviceId = 'x', kind: MediaDeviceKind = 'audiooutput') => ({ label, deviceId, kind }) as MediaDeviceInfo;

function recorder(main: boolean) {
	const calls: [string, Record<string, unknown>][] = [];
	const reports = createListeningReports(main, async (cmd, args) => void calls.push([cmd, args]));
	return { calls, reports };
}

describe('listening reports', () => {
	it.each([
		['Sony WH-1000XM4 (Bluetooth)', 'bluetooth'],
		['AirPods Pro', 'bluetooth'],
		['bt-headset', 'bluetooth'],
		['Kopfhörer (USB)', 'headphones'],
		['Built-in Headphones', 'headphones'],
		['Lautsprecher', 'speaker'],
		['HDMI 2', 'unknown'],
		['', 'unknown']
	])('%s is %s', (label, type) => expect(outputDeviceType(label)).toBe(type));

	it('reports the default output device of the main window once, with its kind', async () => {
		const { calls, reports } = recorder(true);
		await reports.outputDevice(async () => [device('Mic', 'default', 'audioinput'), device('Laptop Speaker'), device('AirPods', 'default')]);
		expect(calls).toEqual([['record_device_output_event', { deviceName: 'AirPods', deviceType: 'bluetooth' }]]);
		reports.focusChanged(false);
		reports.focusChanged(true);
		await vi.waitFor(() => expect(calls.slice(1)).toEqual([
			['record_app_focus_event', { eventType: 'blur' }],
			['record_app_focus_event', { eventType: 'focus' }]
		]));
	});

	// The back end carries each call out on a worker of its own: a blur and a focus sent side by
	// side as the user switches windows quickly could be stored the other way round, and the log
	// would end "focus" for a window left in the background.
	it('sends each focus change only once the one before it was answered, a failed one too', async () => {
		const calls: string[] = [];
		const answers: (() => void)[] = [];
		const reports = createListeningReports(true, (_cmd, args) => {
			calls.push(String(args.eventType));
			return new Promise<void>((resolve, reject) => answers.push(calls.length === 1 ? () => reject(new Error('lock')) : resolve));
		});
		reports.focusChanged(false);
		reports.focusChanged(true);
		reports.focusChanged(false);
		expect(calls).toEqual(['blur']);
		answers[0]();
		await vi.waitFor(() => expect(calls).toEqual(['blur', 'focus']));
		answers[1]();
		await vi.waitFor(() => expect(calls).toEqual(['blur', 'focus', 'blur']));
	});

	it('leaves a panel window of its own out: no device row of its own, and its focus is not the main window’s', async () => {
		const { calls, reports } = recorder(false);
		await reports.outputDevice(async () => [device('Laptop Speaker', 'default')]);
		reports.focusChanged(true);
		expect(calls).toEqual([]);
	});

	it('sends no label it does not have, and nothing without an output device or a device list', async () => {
		const { calls, reports } = recorder(true);
		await reports.outputDevice(async () => [device('')]);
		await reports.outputDevice(async () => [device('Mic', 'default', 'audioinput')]);
		await reports.outputDevice(() => undefined);
		await reports.outputDevice(async () => {
			throw new Error('not allowed');
		});
		expect(calls).toEqual([['record_device_output_event', { deviceName: null, deviceType: 'unknown' }]]);
	});
});
