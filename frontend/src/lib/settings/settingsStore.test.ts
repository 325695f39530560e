import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
afterEach(() => {
	bridge?.uninstall();
	vi.restoreAllMocks();
});

async function loaded(table: Record<string, string> | (() => never)) {
	bridge = installFakeBridge({ page: false });
	bridge.on('get_all_settings', typeof table === 'function' ? table : () => table);
	const m = await import('./settingsStore');
	await m.settingsStore.load();
	return m;
}

describe('settings store', () => {
	it('starts with the defaults, not loaded', async () => {
		bridge = installFakeBridge({ page: false });
		const m = await import('./settingsStore');
		expect(m.settingsStore.getState()).toEqual(m.SETTINGS_DEFAULTS);
		expect(Object.keys(m.SETTINGS_DEFAULTS)).toHaveLength(24);
	});

	it.each([
		['replayGainPreamp', 'abc', 0],
		['replayGainPreamp', '-3.5', -3.5],
		['replayGainPreamp', '', 0],
		['playerWidth', '12px', 0],
		['defaultVolume', '0.75', 0.75],
		['autoPlay', 'TRUE', false],
		['autoPlay', 'true', true],
		['showPlaylistOnStart', 'false', false],
		['eq.custom_presets', '[{"name":"x"}]', '[{"name":"x"}]'],
		['replayGainMode', 'track', 'track'],
		['panelDockStates', '{"queue":"docked"}', '{"queue":"docked"}']
	])('%s = %j loads as %j', async (key, text, want) => {
		const m = await loaded({ [key]: text });
		expect(get(m.settings)[key]).toEqual(want);
		expect(get(m.settings).isLoaded).toBe(true);
	});

	it('a failed load logs and keeps the defaults, not loaded', async () => {
		const err = vi.spyOn(console, 'error').mockImplementation(() => {});
		const m = await loaded(() => {
			throw 'Failed to get settings: disk I/O error';
		});
		expect(m.settingsStore.getState()).toEqual(m.SETTINGS_DEFAULTS);
		expect(err).toHaveBeenCalledWith('Failed to load settings:', 'Failed to get settings: disk I/O error');
	});
});

describe('ReplayGain mode chosen in the audio settings', () => {
	it.each(['album', 'off', 'track'])('"%s" reaches the engine and is what the next window hands to it', async (mode) => {
		bridge = installFakeBridge({ page: false });
		const table: Record<string, string> = { replayGainMode: mode === 'off' ? 'track' : 'off' };
		bridge.on('set_replaygain_mode', () => null);
		bridge.on('save_setting', (a) => {
			table[String(a.key)] = String(a.value);
			return null;
		});
		bridge.on('get_all_settings', () => ({ ...table }));
		const { chooseReplayGainMode } = await import('./replayGain');
		await chooseReplayGainMode(mode);
		expect(bridge.callsOf('set_replaygain_mode')).toEqual([{ mode }]);
		const { settingsStore } = await import('./settingsStore');
		await settingsStore.load();
		expect(settingsStore.getState().replayGainMode).toBe(mode);
	});
});

describe('saving a setting changed twice in a row', () => {
	// The back end carries out each save on a worker of its own: here the first save of a key
	// takes long, the next one is quick, and the store keeps whichever write came last.
	function slowFirstSaves() {
		const stored = new Map<string, string>();
		const seen = new Set<string>();
		bridge.on('save_setting', async ({ key, value }) => {
			const first = !seen.has(String(key));
			seen.add(String(key));
			if (first) await new Promise((r) => setTimeout(r, 20));
			stored.set(String(key), String(value));
			return null;
		});
		return stored;
	}

	it.each([
		[
			'ReplayGain off, then on again',
			'replayGainMode',
			'track',
			async () => {
				bridge.on('set_replaygain_mode', () => null);
				const { chooseReplayGainMode } = await import('./replayGain');
				await Promise.all([chooseReplayGainMode('off'), chooseReplayGainMode('track')]);
			}
		],
		[
			'two custom presets saved one after the other',
			'eq.custom_presets',
			JSON.stringify({ A: { bands: [1], preamp: 0 }, B: { bands: [2], preamp: 0 } }),
			async (stored: Map<string, string>) => {
				bridge.on('get_setting', ({ key }) => stored.get(String(key)) ?? '{}');
				const { createCustomPresets } = await import('../player/equaliser');
				const book = createCustomPresets(() => {});
				await book.load();
				await Promise.all([book.edit((p) => ({ ...p, A: { bands: [1], preamp: 0 } })), book.edit((p) => ({ ...p, B: { bands: [2], preamp: 0 } }))]);
			}
		],
		[
			'online metadata agreed to, then switched off at once',
			'metadata.online_enrich',
			'false',
			async () => {
				const { setConsentSwitch } = await import('./consent');
				const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
				const question = { title: 'Online-Metadaten einschalten?', paragraphs: ['Eins.'] };
				const on = setConsentSwitch('metadata.online_enrich', true, question);
				await vi.waitFor(() => expect(get(confirmRequest)).toBeTruthy());
				resolveConfirm(true);
				const off = setConsentSwitch('metadata.online_enrich', false, question);
				// The box shows what the last change ended in.
				const shown = await Promise.all([on, off]);
				expect(shown).toEqual([true, false]);
			}
		]
	])('%s stores the later value', async (_name, key, value, change) => {
		bridge = installFakeBridge({ page: false });
		const stored = slowFirstSaves();
		await change(stored);
		expect(stored.get(key)).toBe(value);
	});
});
