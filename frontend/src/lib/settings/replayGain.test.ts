import { describe, expect, it } from 'vitest';
import { get, writable } from 'svelte/store';

import { settle, useFakeBridge } from '$lib/shared/testing/fakeBridge';
import { replayGainModeOf } from './replayGain';

describe('the ReplayGain mode the audio settings show', () => {
	it('is the mode the engine answers, also when it is off', () => {
		const cases: [unknown, string][] = [
			[{ mode: 'off' }, 'off'],
			[{ mode: 'album' }, 'album'],
			[{ mode: 'Track' }, 'track'],
			['ALBUM', 'album'],
			[null, 'track'],
			[{}, 'track'],
			[{ mode: '' }, 'track'],
			[{ mode: 3 }, 'track'],
			[[], 'track']
		];
		for (const [answer, shown] of cases) expect(replayGainModeOf(answer), JSON.stringify(answer)).toBe(shown);
	});
});

describe('the ReplayGain choice the engine holds', () => {
	const bridge = useFakeBridge({ page: false });

	it('goes to the engine again, as stored now, once the program restarted behind the page', async () => {
		const table: Record<string, string> = { replayGainMode: 'track', replayGainPreamp: '-2', replayGainFallbackGain: '-6' };
		bridge.on('get_all_settings', () => ({ ...table }));
		bridge.on('save_setting', (a) => void (table[String(a.key)] = String(a.value)));
		bridge.on('set_replaygain_mode', () => null);
		bridge.on('set_replaygain_settings', () => null);
		const { settingsStore } = await import('./settingsStore');
		const { chooseReplayGainMode, handReplayGainToEngine } = await import('./replayGain');
		const connection = writable({ connected: true, reconnects: 0 });
		const stop = handReplayGainToEngine(settingsStore, connection);
		await settingsStore.load();
		expect(bridge.callsOf('set_replaygain_settings')).toEqual([{ mode: 'track', preamp: -2, fallback: -6 }]);

		// Chosen in the settings, then the program restarts with ReplayGain off.
		await chooseReplayGainMode('album');
		connection.set({ connected: false, reconnects: 0 });
		await settle();
		expect(bridge.callsOf('set_replaygain_settings')).toHaveLength(1);
		connection.set({ connected: true, reconnects: 1 });
		await settle();
		expect(bridge.callsOf('set_replaygain_settings').at(-1)).toEqual({ mode: 'album', preamp: -2, fallback: -6 });

		stop();
		connection.set({ connected: false, reconnects: 1 });
		connection.set({ connected: true, reconnects: 2 });
		await settle();
		expect(bridge.callsOf('get_all_settings')).toHaveLength(2);
	});
});

describe('a ReplayGain mode whose save the program refuses', () => {
	const bridge = useFakeBridge({ page: false });

	it.each([
		['goes back to the stored mode', { replayGainMode: 'album' }, false, 'album'],
		['goes back to off when none was ever stored', {}, false, 'off'],
		['goes back to the mode shown before when the store cannot be read', { replayGainMode: 'album' }, true, 'track']
	])('%s, leaves the engine there and says why', async (_name, table: Record<string, string>, unreadable, back) => {
		bridge.on('save_setting', () => {
			throw 'Failed to save setting: database or disk is full';
		});
		bridge.on('get_setting', ({ key }) => {
			if (unreadable) throw 'Failed to get setting: disk I/O error';
			return table[String(key)] ?? null;
		});
		bridge.on('set_replaygain_mode', () => null);
		const { toasts } = await import('../shared/toast');
		const { chooseReplayGainMode } = await import('./replayGain');
		const shown: string[] = [];
		await chooseReplayGainMode('off', (mode) => shown.push(mode), 'track');
		expect(shown).toEqual([back]);
		expect(bridge.callsOf('set_replaygain_mode')).toEqual([]);
		expect(get(toasts).map((t) => t.message)).toEqual(['Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full']);
	});
});

describe('a ReplayGain preamp or fallback edited by hand', () => {
	const bridge = useFakeBridge({ page: false });

	it('reaches the engine held to its range, so the settings can still be set', async () => {
		// The stored texts, and what the engine is to get: a number the wire can carry.
		const cases: [string, string, number, number][] = [
			['1e400', '-1e400', 12, -12],
			['-1e400', '1e400', -12, 0],
			['inf', 'nan', 0, 0],
			['+3', '-3.5', 3, -3.5],
			['15', '3', 12, 0],
			['1e-400', '-Infinity', 0, 0]
		];
		const { settingsStore } = await import('./settingsStore');
		const { handReplayGainToEngine } = await import('./replayGain');
		let table: Record<string, string> = {};
		bridge.on('get_all_settings', () => ({ ...table }));
		// As the engine reads its arguments: what goes over the wire, and a number or a refusal.
		bridge.on('set_replaygain_settings', (a) => {
			const sent = JSON.parse(JSON.stringify(a)) as Record<string, unknown>;
			if (typeof sent.preamp !== 'number' || typeof sent.fallback !== 'number') throw new Error('invalid type: null, expected f64');
			return null;
		});
		const stop = handReplayGainToEngine(settingsStore, writable({ connected: true, reconnects: 0 }));
		for (const [preamp, fallback, wantPreamp, wantFallback] of cases) {
			table = { replayGainMode: 'track', replayGainPreamp: preamp, replayGainFallbackGain: fallback };
			await settingsStore.load();
			await settle();
			const sent = bridge.callsOf('set_replaygain_settings').at(-1);
			expect(sent, `${preamp} ${fallback}`).toEqual({ mode: 'track', preamp: wantPreamp, fallback: wantFallback });
			expect(JSON.parse(JSON.stringify(sent)), `${preamp} ${fallback}`).toEqual(sent);
		}
		stop();
	});
});
