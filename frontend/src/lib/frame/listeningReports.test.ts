import { describe, expect, it } from 'vitest';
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
		expect(calls.slice(1)).toEqual([
			['record_app_focus_event', { eventType: 'blur' }],
			['record_app_focus_event', { eventType: 'focus' }]
		]);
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
