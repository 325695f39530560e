// The engine's settings as a slider dragged or a choice changed quickly sends them: in a
// browser every call is a request of its own, and the back end carries out whichever
// arrives first, so the value given last must not leave before the one before it is done.
import { describe, expect, it, vi } from 'vitest';
import { settle, useFakeBridge } from '$lib/shared/testing/fakeBridge';

describe('engine settings sent quickly one after another', () => {
	const bridge = useFakeBridge({ page: false });

	it.each([
		['set_eq_preamp', 'preamp', async (v: unknown): Promise<void> => (await import('../player/preamp')).setPreamp(v as number), [-3, 4.5, 6]],
		['set_replaygain_mode', 'mode', async (v: unknown): Promise<void> => void (await import('../settings/replayGain')).chooseReplayGainMode(v as string), ['album', 'off', 'track']]
	] as const)('%s goes out one value at a time, the last given last', async (cmd, key, send, values) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const answers: ((fail?: boolean) => void)[] = [];
		bridge.on(cmd, () => new Promise<null>((ok, no) => answers.push((fail) => (fail ? no('busy') : ok(null)))));
		bridge.on('save_setting', () => null);
		for (const v of values) await send(v);
		await settle();
		expect(bridge.callsOf(cmd).map((a) => a[key])).toEqual([values[0]]);
		// a failed call holds back none after it
		answers.shift()!(true);
		await settle();
		expect(bridge.callsOf(cmd).map((a) => a[key])).toEqual(values.slice(0, 2));
		answers.shift()!();
		await settle();
		expect(bridge.callsOf(cmd).map((a) => a[key])).toEqual([...values]);
		answers.shift()!();
		await settle();
	});
});
