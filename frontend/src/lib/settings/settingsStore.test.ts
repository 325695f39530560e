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

describe('a switch whose save the program refuses', () => {
	// The store holds the old value and cannot take the new one, as with a full disk.
	function fullStore(stored: Record<string, string>) {
		bridge = installFakeBridge({ page: false });
		bridge.on('save_setting', () => {
			throw 'Failed to save setting: database or disk is full';
		});
		bridge.on('get_setting', ({ key }) => stored[String(key)] ?? null);
		vi.spyOn(console, 'error').mockImplementation(() => {});
	}
	const notices = async () => {
		const { toasts } = await import('../shared/toast');
		return get(toasts).map((t) => [t.kind, t.message]);
	};
	const FULL = ['error', 'Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full'];

	it.each([
		['the background fingerprints', 'library.fingerprint_auto', { 'library.fingerprint_auto': 'true' }, 'false', 'true'],
		['the headphone rule', 'playback.pause_on_headphones_lost', { 'playback.pause_on_headphones_lost': 'false' }, 'true', 'false'],
		['a switch never stored before', 'library.fingerprint_auto', {}, 'false', null]
	])('%s go back to what is stored and the refusal is told', async (_name, key, stored, flipped, back) => {
		fullStore(stored);
		const { saveShownSetting } = await import('./settingsStore');
		const show = vi.fn();
		expect(await saveShownSetting(key, flipped, show, back === 'true' ? 'true' : 'false')).toBe(false);
		expect(show.mock.calls).toEqual([[back]]);
		expect(await notices()).toEqual([FULL]);
	});

	it('shows the value from before when the store cannot be read either', async () => {
		fullStore({});
		bridge.on('get_setting', () => {
			throw 'Failed to get setting: disk I/O error';
		});
		const { saveShownSetting } = await import('./settingsStore');
		const show = vi.fn();
		await saveShownSetting('library.fingerprint_auto', 'false', show, 'true');
		expect(show.mock.calls).toEqual([['true']]);
	});

	it('tells a run of refusals once, and again after a save went through', async () => {
		fullStore({});
		const { saveShownSetting } = await import('./settingsStore');
		await saveShownSetting('library.fingerprint_auto', 'false', () => {}, 'true');
		await saveShownSetting('playback.pause_on_headphones_lost', 'false', () => {}, 'true');
		expect(await notices()).toEqual([FULL]);

		bridge.on('save_setting', () => null);
		expect(await saveShownSetting('library.fingerprint_auto', 'false', () => {}, 'true')).toBe(true);
		expect(await notices()).toEqual([]);

		bridge.on('save_setting', () => {
			throw 'Failed to save setting: disk I/O error';
		});
		await saveShownSetting('library.fingerprint_auto', 'true', () => {}, 'false');
		expect(await notices()).toEqual([['error', 'Einstellung konnte nicht gespeichert werden: Failed to save setting: disk I/O error']]);
	});

	it('leaves a switch flipped again meanwhile to the newer save', async () => {
		fullStore({ 'library.fingerprint_auto': 'true' });
		const stored = new Map<string, string>();
		let first = true;
		bridge.on('save_setting', ({ key, value }) => {
			if (first) {
				first = false;
				throw 'Failed to save setting: database or disk is full';
			}
			stored.set(String(key), String(value));
			return null;
		});
		const { saveShownSetting } = await import('./settingsStore');
		const show = vi.fn();
		const answers = await Promise.all([
			saveShownSetting('library.fingerprint_auto', 'false', show, 'true'),
			saveShownSetting('library.fingerprint_auto', 'true', show, 'false')
		]);
		expect(answers).toEqual([false, true]);
		expect(show).not.toHaveBeenCalled();
		expect(stored.get('library.fingerprint_auto')).toBe('true');
	});

	it('keeps a switch flipped while the program was away: it is saved once the program is back', async () => {
		fullStore({ 'library.fingerprint_auto': 'true' });
		bridge.on('save_setting', () => {
			throw 'Programm nicht erreichbar: connection refused';
		});
		const { saveShownSetting } = await import('./settingsStore');
		const show = vi.fn();
		expect(await saveShownSetting('library.fingerprint_auto', 'false', show, 'true')).toBe(true);
		expect(show).not.toHaveBeenCalled();
		expect(await notices()).toEqual([]);
	});
});
