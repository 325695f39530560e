import { describe, expect, it } from 'vitest';

import { outputDeviceChoice } from './outputDevices';

describe('the output devices the audio settings offer', () => {
	it('lists each name once and selects the stored device only while it is listed', () => {
		const usb = 'USB Audio Analog Stereo';
		const cases: [unknown, string | null, string[], string][] = [
			[['Built-in Audio', usb, usb], usb, ['Built-in Audio', usb], usb],
			[['Built-in Audio', 'HDMI'], 'Gone Headset', ['Built-in Audio', 'HDMI'], ''],
			[['Built-in Audio'], null, ['Built-in Audio'], ''],
			[null, 'HDMI', [], ''],
			[['HDMI', 3, ''], 'HDMI', ['HDMI'], 'HDMI']
		];
		for (const [answer, stored, devices, device] of cases)
			expect(outputDeviceChoice(answer, stored), JSON.stringify([answer, stored])).toEqual({ devices, device });
	});
});
