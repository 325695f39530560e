// The settings views' rules: band values, presets, the overload note, consent switches,
// folder counts, scan progress, the section list and the licence filter.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import pkg from '../../../package.json';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { gainFromPointer, gainFromKey, formatGain, bandLabel, bandName, parseCustomPresets, nextCustomName, createOverloadWatch, presetChipOn, presetLabel, EQ_FREQUENCIES, type CustomPresets } from '../player/equaliser';
import { countFolderTracks, scanAnnouncement, scanPercent, scanProgressText, scanRunning, shownScanProgress, type ScanProgress } from '../library/libraryFolders';
import { filterPackages, loadLicenseList, packageKey, type LicensePackage } from './licenseList';
import { sectionsFor, initialSection } from './settingsSections';
import { minutesSeconds } from './timeText';
import { grouped, translateIn } from '../shared/i18n';
import { APP_VERSION } from './version';
import { recordKey, recordOnce } from './shortcutRecorder';

describe('equaliser', () => {
	it.each([
		[0, 12],
		[-5, 12],
		[100, 0],
		[200, -12],
		[250, -12],
		[50, 6],
		[151, -6],
		[97, 0.5],
		[99, 0]
	])('a pointer at y=%d over a 200 px slot gives %d dB', (y, db) => {
		expect(gainFromPointer(y, 0, 200)).toBe(db);
	});

	it('labels bands by the centres the engine filters at, in k from 1000 Hz, and writes gains with one decimal', () => {
		expect(EQ_FREQUENCIES.map(bandLabel)).toEqual(['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k']);
		expect([formatGain(3.5), formatGain(-12), formatGain(0), formatGain(2, false)]).toEqual(['+3.5dB', '-12dB', '0dB', '+2']);
	});

	it('names each band slot with its frequency and unit for a screen reader', () => {
		expect(EQ_FREQUENCIES.map(bandName)).toEqual(['31 Hz', '62 Hz', '125 Hz', '250 Hz', '500 Hz', '1 kHz', '2 kHz', '4 kHz', '8 kHz', '16 kHz']);
	});

	it.each([
		['ArrowUp', 3, 3.5],
		['ArrowRight', 3, 3.5],
		['ArrowDown', 3, 2.5],
		['ArrowLeft', 3, 2.5],
		['ArrowUp', 12, 12],
		['ArrowLeft', -12, -12],
		['Home', 4.5, -12],
		['End', -4.5, 12],
		['Tab', 3, null],
		['a', 3, null]
	] as const)('%s on a band at %d dB gives %s', (key, gain, to) => {
		expect(gainFromKey(key, gain)).toBe(to);
	});

	it('reads stored presets and names the next one', () => {
		const p = parseCustomPresets('{"Rock":{"bands":[1,2,3],"preamp":-2},"Bad":5}');
		expect(p).toEqual({ Rock: { bands: [1, 2, 3], preamp: -2 } });
		expect(parseCustomPresets('not json')).toEqual({});
		expect(parseCustomPresets(null)).toEqual({});
		expect(nextCustomName(p)).toBe('Custom 2');
		expect(nextCustomName({})).toBe('Custom 1');
	});

	it('never proposes the name of a stored preset, which saving would overwrite', () => {
		const preset = { bands: [0], preamp: 0 };
		// Custom 1 deleted, Custom 2 kept: the count alone proposes "Custom 2" again.
		expect(nextCustomName({ 'Custom 2': preset })).toBe('Custom 3');
		expect(nextCustomName({ 'Custom 3': preset, 'Custom 4': preset, Rock: preset })).toBe('Custom 5');
		expect(nextCustomName({ 'Custom 1': preset, 'Custom 3': preset })).toBe('Custom 4');
	});

	// The user's presets here are named "Rock", "Flat" and "Custom", as the built-ins and hand-set bands are.
	it.each([
		['on opening', { name: 'Flat', custom: false }, ['Flat']],
		['after a band was moved', { name: 'Custom', custom: false }, []],
		['after the built-in Rock', { name: 'Rock', custom: false }, ['Rock']],
		["after the user's Rock", { name: 'Rock', custom: true }, ['★ Rock']],
		["after the user's Custom", { name: 'Custom', custom: true }, ['★ Custom']]
	])('lights only the chip chosen %s, not a namesake of the other kind', (_when, active, lit) => {
		const chips = [
			...['Flat', 'Rock', 'Pop'].map((name) => ({ name, custom: false, text: name })),
			...['Rock', 'Flat', 'Custom'].map((name) => ({ name, custom: true, text: `★ ${name}` }))
		];
		expect(chips.filter((c) => presetChipOn(active, c.name, c.custom)).map((c) => c.text)).toEqual(lit);
	});

	it('shows the built-in presets in the chosen language, an unknown name as it is', async () => {
		const { lang, translate } = await import('../shared/i18n');
		const names = ['Flat', 'Classical', 'Treble Boost', 'Rock', 'Studio'];
		expect(names.map((n) => translate(presetLabel(n)))).toEqual(['Linear', 'Klassik', 'Höhen-Boost', 'Rock', 'Studio']);
		lang.set('en');
		try {
			expect(names.map((n) => translate(presetLabel(n)))).toEqual(names);
		} finally {
			lang.set('de');
		}
	});

	it('shows the overload note for 3000 ms after the clip count rose, not on the first reading', () => {
		let t = 0;
		const w = createOverloadWatch(() => t);
		const at = (ms: number) => ((t = ms), w.overloaded());
		w.reading(40);
		expect(w.overloaded()).toBe(false);
		t = 1000;
		w.reading(40);
		expect(w.overloaded()).toBe(false);
		t = 2000;
		w.reading(41);
		expect([at(2000), at(4999), at(5000)]).toEqual([true, true, false]);
		t = 6000;
		w.reading(undefined);
		expect(w.overloaded()).toBe(false);
	});

	it('lets the overload note go 3000 ms after the rise when the wall clock is set back meanwhile', () => {
		let wall = Date.UTC(2026, 11, 31, 8);
		let steady = 50_000;
		const wallNow = vi.spyOn(Date, 'now').mockImplementation(() => wall);
		const steadyNow = vi.spyOn(performance, 'now').mockImplementation(() => steady);
		try {
			const w = createOverloadWatch();
			w.reading(7);
			w.reading(8);
			expect(w.overloaded()).toBe(true);
			// Waking, the machine finds its clock an hour fast and sets it back.
			wall -= 3_600_000;
			steady += 3500;
			expect(w.overloaded()).toBe(false);
		} finally {
			wallNow.mockRestore();
			steadyNow.mockRestore();
		}
	});

	it('writes the sleep countdown as minutes and two-digit seconds', () => {
		expect([minutesSeconds(725), minutesSeconds(7200), minutesSeconds(-3), minutesSeconds(null)]).toEqual(['12:05', '120:00', '0:00', '–:––']);
	});
});

describe('audio settings opening', () => {
	let bridge: FakeBridge;
	beforeEach(() => (bridge = installFakeBridge()));
	afterEach(() => bridge.uninstall());

	it('takes the engine preamp as well as the bands, so a preset saved in a window of its own keeps it', async () => {
		bridge.on('get_eq_settings', () => ({ enabled: true, preamp: -6, bands: [3, -2, 0, 0, 0, 0, 0, 0, 1.5, 4, 9], clip_count: 0 }));
		bridge.on('save_setting', () => null);
		const { readEngineEq, saveCustomPresets } = await import('../player/equaliser');
		const { eqPreamp } = await import('../player/preamp');
		const bands = await readEngineEq();
		expect(bands).toEqual([3, -2, 0, 0, 0, 0, 0, 0, 1.5, 4]);
		expect(get(eqPreamp)).toBe(-6);
		await saveCustomPresets({ Mine: { bands: bands!, preamp: get(eqPreamp) } });
		expect(JSON.parse(String(bridge.callsOf('save_setting')[0].value)).Mine.preamp).toBe(-6);
	});

	it('a stored preset with gains past ±12 dB (an older version, a hand-edited setting) shows and sends what the engine plays', async () => {
		bridge.on('set_eq_band', () => null);
		const { applyCustomPreset } = await import('../player/equaliser');
		const preamps: number[] = [];
		const bands = await applyCustomPreset({ bands: [20, -30, 4.5, 12, -12, 0, 0, 0, 0, 0], preamp: 3 }, (db) => preamps.push(db));
		expect(bands.slice(0, 5)).toEqual([12, -12, 4.5, 12, -12]);
		expect(bridge.callsOf('set_eq_band').map((c) => c.gain).slice(0, 5)).toEqual([12, -12, 4.5, 12, -12]);
		expect(preamps).toEqual([3]);
	});

	// Each call is answered only when the test lets it: a browser's requests run side by side,
	// and one sent later may be carried out first.
	function heldEqCalls() {
		const waiting: { cmd: string; args: Record<string, unknown>; answer: () => void }[] = [];
		for (const cmd of ['set_eq_band', 'load_eq_preset'])
			bridge.on(cmd, (args) => new Promise((r) => waiting.push({ cmd, args, answer: () => r(cmd === 'load_eq_preset' ? true : null) })));
		bridge.on('get_eq_settings', () => ({ preamp: 0, bands: [4, 3, 1, -1, -2, 1, 3, 4, 4, 3] }));
		const answerAll = async () => {
			for (let i = 0; i < waiting.length; i++) {
				await vi.waitFor(() => expect(waiting.length).toBeGreaterThan(i));
				waiting[i].answer();
				await settle();
			}
		};
		return { waiting, answerAll };
	}

	it('the steps of a dragged band go to the engine one at a time, so the last one stays', async () => {
		const { waiting, answerAll } = heldEqCalls();
		const { sendEqBand } = await import('../player/equaliser');
		const sent = [6, 6.5, 7].map((g) => sendEqBand(3, g));
		await settle();
		expect(waiting.map((w) => w.args.gain)).toEqual([6]);
		await answerAll();
		await Promise.all(sent);
		expect(waiting.map((w) => w.args.gain)).toEqual([6, 6.5, 7]);
	});

	it('a built-in preset chosen while a custom one is still being sent follows all of its bands', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		bridge.on('set_eq_preamp', () => null);
		const { waiting, answerAll } = heldEqCalls();
		const { applyCustomPreset, loadBuiltinPreset } = await import('../player/equaliser');
		const custom = applyCustomPreset({ bands: [-6, -6, -6, -6, -6, -6, -6, -6, -6, -6], preamp: 0 }, () => {});
		await settle();
		waiting[0].answer();
		await settle();
		const rock = loadBuiltinPreset('Rock');
		await answerAll();
		await custom;
		expect(await rock).toEqual([4, 3, 1, -1, -2, 1, 3, 4, 4, 3]);
		expect(waiting.map((w) => w.cmd)).toEqual([...new Array(10).fill('set_eq_band'), 'load_eq_preset']);
	});

	it('a switch or choice made while the section still reads the stored values keeps what the user set', async () => {
		bridge.on('get_eq_settings', () => ({ preamp: 0, bands: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1] }));
		bridge.on('get_eq_presets', () => ['Rock']);
		bridge.on('get_replaygain_settings', () => ({ mode: 'track' }));
		bridge.on('get_audio_devices', () => ['Speakers', 'Headset']);
		const stored: Record<string, string> = { 'audio.output_device': 'Speakers', 'playback.pause_on_headphones_lost': 'true', 'audio.crossfade_secs': '0' };
		const reads = new Map<string, () => void>();
		bridge.on('get_setting', ({ key }) => (key === 'eq.custom_presets' ? null : new Promise((r) => reads.set(String(key), () => r(stored[String(key)])))));
		const { openingReads } = await import('../shared/newest');
		const { AUDIO_VALUES, readAudioSettings } = await import('./audioOpening');
		const opening = openingReads<(typeof AUDIO_VALUES)[number]>();
		const shown: Record<string, unknown> = {};
		const reading = readAudioSettings(
			{
				bands: (b) => (shown.bands = b),
				builtinPresets: (n) => (shown.presets = n),
				loadPresets: async () => {},
				replayGainMode: (m) => (shown.mode = m),
				devices: (n) => (shown.devices = n),
				device: (n) => (shown.device = n),
				pauseOnHeadphonesLost: (on) => (shown.pause = on),
				crossfade: (f) => (shown.fade = f)
			},
			opening.begin(AUDIO_VALUES)
		);
		await vi.waitFor(() => expect(reads.has('audio.output_device')).toBe(true));
		// the headset chosen, the headphone rule switched off and crossfade on before their reads answered
		for (const value of ['device', 'headphones', 'crossfade'] as const) opening.set(value);
		for (const key of ['audio.output_device', 'playback.pause_on_headphones_lost', 'audio.crossfade_secs']) {
			await vi.waitFor(() => expect(reads.has(key)).toBe(true));
			reads.get(key)!();
		}
		await reading;
		expect(shown).toEqual({ bands: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], presets: ['Rock'], mode: 'track', devices: ['Speakers', 'Headset'] });
	});

	it('an engine that does not answer leaves the bands and the preamp as they were', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		bridge.on('get_eq_settings', () => {
			throw 'poisoned';
		});
		const { readEngineEq } = await import('../player/equaliser');
		const { eqPreamp } = await import('../player/preamp');
		expect(await readEngineEq()).toBeNull();
		expect(get(eqPreamp)).toBe(0);
	});

	it('presets saved while the stored ones cannot be read never overwrite them, and join them once they can', async () => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		let stored: string | null = JSON.stringify({ Rock: { bands: [1, 2, 3, 0, 0, 0, 0, 0, 0, 0], preamp: -1 }, Old: { bands: [], preamp: 0 } });
		let readable = false;
		bridge.on('get_setting', (args) => {
			if (args.key !== 'eq.custom_presets') return null;
			if (!readable) throw 'database is locked';
			return stored;
		});
		bridge.on('save_setting', (args) => void (stored = String(args.value)));
		const { createCustomPresets } = await import('../player/equaliser');
		let shown: Record<string, unknown> = {};
		const presets = createCustomPresets((p) => (shown = p));
		await presets.load();
		expect(shown).toEqual({});

		const mine = { bands: [4, 4, 4, 4, 4, 4, 4, 4, 4, 4], preamp: -2 };
		await presets.edit((p) => ({ ...p, Mine: mine }));
		expect(Object.keys(shown)).toEqual(['Mine']);
		expect(bridge.callsOf('save_setting')).toEqual([]);

		readable = true;
		await presets.edit(({ Old: _gone, ...rest }) => rest);
		expect(Object.keys(shown).sort()).toEqual(['Mine', 'Rock']);
		expect(Object.keys(JSON.parse(stored!)).sort()).toEqual(['Mine', 'Rock']);

		await presets.edit((p) => ({ ...p, Two: mine }));
		expect(Object.keys(JSON.parse(stored!)).sort()).toEqual(['Mine', 'Rock', 'Two']);
	});

	// A newer build may keep more bands, or more about a preset, than this one plays: saving or
	// deleting a preset here writes the whole map back, and the others must come back as stored.
	it('presets of a newer build, with more bands and members of their own, stay as stored when this one saves', async () => {
		const wide = { bands: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], preamp: -1, q: [0.7, 1.4], note: 'Saal' };
		let stored = JSON.stringify({ Wide: wide });
		bridge.on('get_setting', () => stored);
		bridge.on('save_setting', (args) => void (stored = String(args.value)));
		const { createCustomPresets } = await import('../player/equaliser');
		const presets = createCustomPresets(() => {});
		await presets.load();
		await presets.edit((p) => ({ ...p, Mine: { bands: [3], preamp: 0 } }));
		expect(JSON.parse(stored)).toEqual({ Wide: wide, Mine: { bands: [3], preamp: 0 } });
	});

	it('a preset saved in the audio settings of another window is kept when this one saves or deletes', async () => {
		let stored = JSON.stringify({ Rock: { bands: [1], preamp: 0 } });
		bridge.on('get_setting', () => stored);
		bridge.on('save_setting', (args) => void (stored = String(args.value)));
		const { createCustomPresets } = await import('../player/equaliser');
		let shown: Record<string, unknown> = {};
		const here = createCustomPresets((p) => (shown = p));
		const there = createCustomPresets(() => {});
		await here.load();
		await there.load();
		await there.edit((p) => ({ ...p, There: { bands: [2], preamp: 0 } }));
		await here.edit((p) => ({ ...p, Here: { bands: [3], preamp: 0 } }));
		expect(Object.keys(JSON.parse(stored)).sort()).toEqual(['Here', 'Rock', 'There']);
		expect(Object.keys(shown).sort()).toEqual(['Here', 'Rock', 'There']);
		await there.edit(({ Rock: _gone, ...rest }) => rest);
		expect(Object.keys(JSON.parse(stored)).sort()).toEqual(['Here', 'There']);
		// Two edits here in a row: the second lays itself over the first one's write.
		await Promise.all([here.edit((p) => ({ ...p, A: { bands: [], preamp: 0 } })), here.edit((p) => ({ ...p, B: { bands: [], preamp: 0 } }))]);
		expect(Object.keys(JSON.parse(stored)).sort()).toEqual(['A', 'B', 'Here', 'There']);
	});

	it.each([
		['a preset saved', (p: CustomPresets) => ({ ...p, Mine: { bands: [3], preamp: 0 } })],
		['a preset deleted', ({ Rock: _gone, ...rest }: CustomPresets) => rest]
	])('%s while the program refuses the write leaves the list as stored and says why', async (_name, change) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const stored = JSON.stringify({ Rock: { bands: [1], preamp: 0 } });
		bridge.on('get_setting', () => stored);
		bridge.on('save_setting', () => {
			throw 'Failed to save setting: database or disk is full';
		});
		const { createCustomPresets } = await import('../player/equaliser');
		let shown: Record<string, unknown> = {};
		const presets = createCustomPresets((p) => (shown = p));
		await presets.load();
		await presets.edit(change);
		expect(Object.keys(shown)).toEqual(['Rock']);
		const { toasts } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full']);
	});
});

describe('audio settings for a screen reader', () => {
	it('names the band sliders with their frequency and unit and speaks their gain', async () => {
		const bridge = installFakeBridge();
		try {
			const { render } = await import('svelte/server');
			const { default: AudioSection } = await import('../components/settings/AudioSection.svelte');
			const { body } = render(AudioSection);
			expect(body).toMatch(/role="slider"[^>]*aria-label="1 kHz"[^>]*aria-valuetext="0 Dezibel"/);
			expect(body).toContain('aria-label="31 Hz"');
		} finally {
			bridge.uninstall();
		}
	});

	// The preamp slider was read "+3.5dB": a decimal point on a German page, the unit as letters.
	it('speaks the preamp as a person reads it and keeps the short label in sight', async () => {
		const bridge = installFakeBridge();
		try {
			const { render } = await import('svelte/server');
			const { lang } = await import('../shared/i18n');
			const { takePreamp } = await import('../player/preamp');
			const { default: AudioSection } = await import('../components/settings/AudioSection.svelte');
			takePreamp({ preamp: 3.5 });
			const preamp = () => /<input id="eq-preamp"[^>]*aria-valuetext="([^"]*)"[^>]*>\s*<span>([^<]*)<\/span>/.exec(render(AudioSection).body)?.slice(1);
			expect(preamp()).toEqual(['+3,5 Dezibel', '+3.5dB']);
			lang.set('en');
			expect(preamp()).toEqual(['+3.5 decibels', '+3.5dB']);
			lang.set('de');
		} finally {
			bridge.uninstall();
		}
	});

	// The sleep timer's length was read as its display's "30 min", the unit an abbreviation.
	it('says the sleep timer\'s length in minutes, in the language shown', async () => {
		const bridge = installFakeBridge();
		const { lang } = await import('../shared/i18n');
		try {
			const { render } = await import('svelte/server');
			const { default: AudioSection } = await import('../components/settings/AudioSection.svelte');
			const spoken = () => /id="sleep-minutes"[^>]*aria-valuetext="([^"]*)"/.exec(render(AudioSection).body)?.[1];
			expect(spoken()).toBe('30 Minuten');
			lang.set('en');
			expect(spoken()).toBe('30 minutes');
		} finally {
			lang.set('de');
			bridge.uninstall();
		}
	});

	// The ReplayGain switch and its mode list were both read "ReplayGain": a reader tabbing on
	// could not tell the switch from the list.
	it('gives each field a name of its own', async () => {
		const bridge = installFakeBridge();
		try {
			const { render } = await import('svelte/server');
			const { default: AudioSection } = await import('../components/settings/AudioSection.svelte');
			const body = render(AudioSection).body.replace(/<!--[^>]*-->/g, '');
			const names = [
				...[...body.matchAll(/<(?:input|select)\b[^>]*\baria-label="([^"]*)"/g)].map((m) => m[1]),
				...[...body.matchAll(/<label\b[^>]*>\s*<input\b[^>]*>\s*([^<]*?)\s*<\/label>/g)].map((m) => m[1]),
				...[...body.matchAll(/<label for="[^"]*">([^<]*)<\/label>/g)].map((m) => m[1])
			];
			expect(names).toEqual(expect.arrayContaining(['Ausgabegerät', 'Crossfade aktivieren']));
			expect(names.filter((n, i) => names.indexOf(n) !== i)).toEqual([]);
		} finally {
			bridge.uninstall();
		}
	});

	// The chosen preset, phone layout, density, typography or track-name display is drawn only
	// by the chip's style; a reader has to hear it as pressed.
	it.each([
		['equaliser preset', () => import('../components/settings/AudioSection.svelte?raw')],
		['appearance', () => import('../components/settings/AppearanceSection.svelte?raw')]
	])('tells which %s chip is the chosen one', async (_what, load) => {
		const { parse } = await import('svelte/compiler');
		const source = (await load()).default as string;
		const chips: { line: number; pressed: boolean }[] = [];
		const visit = (node: unknown): void => {
			if (!node || typeof node !== 'object') return;
			if (Array.isArray(node)) return node.forEach(visit);
			const n = node as { type?: string; name?: string; start?: number; attributes?: { type: string; name: string }[] };
			if (n.type === 'RegularElement' && n.name === 'button') {
				const attrs = n.attributes ?? [];
				if (attrs.some((a) => a.type === 'ClassDirective' && a.name === 'on'))
					chips.push({ line: source.slice(0, n.start).split('\n').length, pressed: attrs.some((a) => a.type === 'Attribute' && a.name === 'aria-pressed') });
			}
			for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v);
		};
		visit(parse(source, { modern: true }).fragment);
		expect(chips.length).toBeGreaterThan(0);
		expect(chips.filter((c) => !c.pressed)).toEqual([]);
	});

	// A list of entries with a button each named by a fixed text (remove, play, move up, the
	// actions menu, a glyph with a tooltip): read one by one, every button says only "Entfernen"
	// or "Anhängen & abspielen", and a reader cannot tell which entry it acts on. The entry's own
	// text has to come with it, as its description; a rule of a smart playlist, which has no text
	// of its own, is described by the fields chosen before its button. The phone player's row of
	// buttons is a list of different controls, each with its own name, and is left out.
	it('has each button of a list say which entry it acts on', async () => {
		// lists whose entries are different controls, each with a name of its own
		const distinct = new Set(['$playerButtons']);
		const { parse } = await import('svelte/compiler');
		const sources = import.meta.glob('/src/lib/components/**/*.svelte', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
		type Expr = { type: string; callee?: { type: string; name?: string }; arguments?: unknown[]; consequent?: Expr; alternate?: Expr };
		// a text that is the same in every row: a translated literal, or a choice between such texts
		const fixed = (e: Expr | undefined): boolean =>
			!!e &&
			(e.type === 'Literal' ||
				(e.type === 'CallExpression' && e.callee?.type === 'Identifier' && e.callee.name === '$_' && e.arguments?.length === 1 && fixed(e.arguments[0] as Expr)) ||
				(e.type === 'ConditionalExpression' && fixed(e.consequent) && fixed(e.alternate)));
		type Part = { type: string; name?: string; data?: string; expression?: Expr };
		const fixedParts = (parts: Part[]): boolean =>
			parts.every((p) => p.type === 'Text' || (p.type === 'ExpressionTag' && fixed(p.expression)) || (p.type === 'Component' && p.name === 'Icon'));
		const nameless: string[] = [];
		for (const [file, source] of Object.entries(sources)) {
			type Attr = { type: string; name: string; start: number; end: number; value: true | Part | Part[] };
			type Node = { type?: string; name?: string; start: number; end: number; attributes?: Attr[]; fragment?: { nodes: Part[] } };
			const visit = (node: unknown, inList: boolean): void => {
				if (!node || typeof node !== 'object') return;
				if (Array.isArray(node)) return node.forEach((n) => visit(n, inList));
				const n = node as Node & { body?: unknown; fallback?: unknown; expression?: { start: number; end: number } };
				if (n.type === 'EachBlock') return visit(n.body, inList || !distinct.has(source.slice(n.expression!.start, n.expression!.end))), visit(n.fallback, inList);
				const attrs = n.attributes ?? [];
				const attr = (name: string) => attrs.find((a) => a.type === 'Attribute' && a.name === name);
				const role = attr('role') ? source.slice(attr('role')!.start, attr('role')!.end) : '';
				if (inList && n.type === 'RegularElement' && (n.name === 'button' || role === 'role="button"') && !attr('aria-describedby') && !attr('aria-labelledby')) {
					const label = attr('aria-label');
					const value = label?.value;
					const alike = label ? value !== true && fixedParts(Array.isArray(value) ? value : [value as Part]) : fixedParts(n.fragment?.nodes ?? []);
					if (alike) nameless.push(`${file}:${source.slice(0, n.start).split('\n').length} ${label ? source.slice(label.start, label.end) : source.slice(n.start, n.end).replace(/\s+/g, ' ')}`);
				}
				for (const [k, v] of Object.entries(node)) if (k !== 'parent') visit(v, inList);
			};
			visit(parse(source, { modern: true }).fragment, false);
		}
		expect(Object.keys(sources).length).toBeGreaterThan(20);
		expect(nameless).toEqual([]);
	});
});

describe('library folders', () => {
	it('counts tracks by folder prefix in one pass, case only where names ignore it', () => {
		const tracks = ['c:/music/a.mp3', 'C:\\Music\\Sub\\b.flac', 'C:\\Music2\\c.mp3', '/home/u/M/x.mp3', '/home/u/M/y/z.ogg', '/home/u/Mx/q.mp3'];
		const folders = ['C:\\Music', '/home/u/M/'];
		expect(countFolderTracks(folders, tracks, true).map((r) => r.track_count)).toEqual([2, 2]);
		expect(countFolderTracks(folders, tracks, false).map((r) => r.track_count)).toEqual([1, 2]);
		expect(countFolderTracks([], tracks)).toEqual([]);
	});

	it.each([
		[{ status: 'started', done: 0, total: 0 }, 0, 'Scan startet…', undefined],
		[{ status: 'scanning', done: 5, total: 0 }, 100, '{done} / {total} ({pct}%) {file}', { done: grouped(5), total: grouped(0), pct: 100, file: '' }],
		[{ status: 'scanning', done: 0, total: 0, current: null }, 0, '{done} / {total} ({pct}%) {file}', { done: grouped(0), total: grouped(0), pct: 0, file: '' }],
		[{ status: 'scanning', done: 1, total: 3, current: 'C:\\a\\b.flac' }, 33, '{done} / {total} ({pct}%) {file}', { done: grouped(1), total: grouped(3), pct: 33, file: 'b.flac' }],
		// the last few files of a large folder: not yet all of them
		[{ status: 'scanning', done: 19_996, total: 20_000, current: '/m/x.mp3' }, 99, '{done} / {total} ({pct}%) {file}', { done: grouped(19_996), total: grouped(20_000), pct: 99, file: 'x.mp3' }],
		[{ status: 'scanning', done: 20_000, total: 20_000, current: '/m/x.mp3' }, 100, '{done} / {total} ({pct}%) {file}', { done: grouped(20_000), total: grouped(20_000), pct: 100, file: 'x.mp3' }],
		[{ status: 'completed', done: 9, total: 9, added: 4 }, 100, '✓ Fertig — {n} Track hinzugefügt | ✓ Fertig — {n} Tracks hinzugefügt', { n: grouped(4) }],
		[{ status: 'completed', done: 9, total: 9 }, 100, '✓ Fertig — {n} Track hinzugefügt | ✓ Fertig — {n} Tracks hinzugefügt', { n: grouped(9) }]
	])('progress %o: %d %%', (p, pct, key, params) => {
		expect(scanPercent(p)).toBe(pct);
		expect(scanProgressText(p)).toStrictEqual(params ? { key, params } : { key });
	});

	it.each([
		['de', '19.996 / 20.000 (99%) x.mp3'],
		['en', '19,996 / 20,000 (99%) x.mp3']
	] as const)('writes the progress of a large scan in %s', (language, text) => {
		const { key, params } = scanProgressText({ status: 'scanning', done: 19_996, total: 20_000, current: '/m/x.mp3' });
		expect(translateIn(language, key, params)).toBe(text);
	});

	// A large folder is walked whole between "started" and the first step, for minutes on a share.
	it('holds the folder buttons from the start of a scan until its end', () => {
		const states = ['started', 'scanning', 'completed', 'failed'].map((status) => scanRunning({ status, done: 0, total: 0 }));
		expect(states).toEqual([true, true, false, false]);
		expect(scanRunning(null)).toBe(false);
	});

	it('ends the progress of a scan another window started when it fails', () => {
		// That window's answer is not seen here: "scanning" would keep the buttons disabled for good.
		const scanning: ScanProgress = { status: 'scanning', done: 25, total: 80, current: '/m/a.flac' };
		expect(shownScanProgress(scanning)).toBe(scanning);
		expect(shownScanProgress({ status: 'failed', done: 0, total: 0, current: '' })).toBeNull();
		expect(shownScanProgress(null)).toBeNull();
	});

	it('tells a screen reader of a scan its start and end, in a region there before it starts', async () => {
		// A scan reports up to ten steps a second, each with a file name: read out, they
		// would drown everything else, and a region made with the first report reads nothing.
		const events: ScanProgress[] = [
			{ status: 'started', done: 0, total: 0, current: '' },
			...Array.from({ length: 40 }, (_, i) => ({ status: 'scanning', done: 25 * (i + 1), total: 1000, current: `/m/${i}.flac` })),
			{ status: 'completed', done: 1000, total: 1000, current: '', added: 990 }
		];
		const said: string[] = [];
		let region: ReturnType<typeof scanAnnouncement> = null;
		for (const e of events) {
			const next: ReturnType<typeof scanAnnouncement> = scanAnnouncement(e) ?? region;
			if (next !== region) said.push(next?.key ?? '');
			region = next;
		}
		expect(said).toEqual(['Scan startet…', '✓ Fertig — {n} Track hinzugefügt | ✓ Fertig — {n} Tracks hinzugefügt']);
		expect(scanAnnouncement(null)).toBeNull();
		const bridge = installFakeBridge();
		try {
			const { render } = await import('svelte/server');
			const { default: LibrarySection } = await import('../components/settings/LibrarySection.svelte');
			const { body } = render(LibrarySection);
			expect(body).toMatch(/<p class="scan-said[^"]*" role="status">(<!--[^>]*-->)*<\/p>/);
		} finally {
			bridge.uninstall();
		}
	});
});

describe('scan progress across a restart of the program', () => {
	afterEach(() => vi.useRealTimers());

	it('ends the progress of a scan the restarted program knows nothing of; a scan still going shows again', async () => {
		vi.useFakeTimers();
		const bridge = installFakeBridge();
		try {
			const { writable } = await import('svelte/store');
			const { followScanProgress } = await import('../library/libraryFolders');
			const connection = writable({ connected: true, reconnects: 0 });
			const shown: (string | null)[] = [];
			const stop = await followScanProgress((s) => shown.push(s.progress?.status ?? null), connection);
			bridge.fire('library_scan_progress', { status: 'scanning', done: 25, total: 80, current: '/m/a.flac' });
			// The program goes and comes back: the scan went with it, and no end will be told.
			connection.set({ connected: false, reconnects: 0 });
			connection.set({ connected: true, reconnects: 1 });
			expect(shown).toEqual(['scanning', null]);

			// Back without a restart, the scan reports on; a finished one stays its while.
			bridge.fire('library_scan_progress', { status: 'scanning', done: 30, total: 80, current: '/m/b.flac' });
			bridge.fire('library_scan_progress', { status: 'completed', done: 80, total: 80, current: '', added: 80 });
			connection.set({ connected: false, reconnects: 1 });
			connection.set({ connected: true, reconnects: 2 });
			expect(shown).toEqual(['scanning', null, 'scanning', 'completed']);
			await vi.advanceTimersByTimeAsync(2000);
			expect(shown.at(-1)).toBeNull();
			stop();
		} finally {
			bridge.uninstall();
		}
	});
});

describe('library folders list', () => {
	let bridge: FakeBridge;
	let stored: { folders: string[]; tracks: string[] };
	beforeEach(() => {
		bridge = installFakeBridge();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		stored = { folders: [], tracks: [] };
		bridge.on('library_get_folders', () => [...stored.folders]);
		bridge.on('library_get_all_tracks', () => stored.tracks.map((path) => ({ path })));
	});
	afterEach(() => {
		bridge.uninstall();
		vi.restoreAllMocks();
	});
	const opened = async () => {
		const { createFolderList } = await import('../library/libraryFolders');
		const shown: { path: string; track_count: number }[][] = [];
		const list = createFolderList((rows) => shown.push(rows));
		await list.load();
		return { list, shown, last: () => shown.at(-1) };
	};

	// The library view, or the settings in another window, add and remove folders as well.
	it('takes in a folder a scan elsewhere added, and lets go of one removed elsewhere', async () => {
		const { list, last } = await opened();
		expect(last()).toEqual([]);
		stored = { folders: ['/music'], tracks: ['/music/a.mp3', '/music/b.mp3'] };
		bridge.fire('library_scan_progress', { status: 'completed', done: 2, total: 2, current: '', added: 2 });
		await vi.waitFor(() => expect(last()).toEqual([{ path: '/music', track_count: 2 }]));
		stored = { folders: [], tracks: [] };
		const { libraryActions } = await import('../library/library');
		await libraryActions.folderRemoved();
		await vi.waitFor(() => expect(last()).toEqual([]));
		list.destroy();
	});

	// The scan's own end event arrives while it still runs: the list read the library for it and
	// again after the scan's answer, on a large collection two full track reads.
	it('reads the library once after a scan of its own', async () => {
		const { list, last } = await opened();
		const { libraryActions } = await import('../library/library');
		await settle();
		const before = bridge.callsOf('library_get_all_tracks').length;
		bridge.on('library_add_folder_with_progress', () => {
			stored = { folders: ['/music'], tracks: ['/music/a.mp3'] };
			bridge.fire('library_scan_progress', { status: 'completed', done: 1, total: 1, current: '', added: 1 });
			return 1;
		});
		await libraryActions.scanFolder('/music');
		await settle();
		expect(bridge.callsOf('library_get_all_tracks').length - before).toBe(1);
		expect(last()).toEqual([{ path: '/music', track_count: 1 }]);
		list.destroy();
	});

	// Taking a folder out tells every window; this one's list heard it and read the library,
	// and read it again for the focus to follow the removed row.
	it('reads the library once after a removal of its own, and has the row gone when it is done', async () => {
		stored = { folders: ['/a', '/b'], tracks: ['/a/1.mp3', '/b/2.mp3'] };
		const { list, last } = await opened();
		const { libraryActions } = await import('../library/library');
		await settle();
		const before = bridge.callsOf('library_get_all_tracks').length;
		stored = { folders: ['/b'], tracks: ['/b/2.mp3'] };
		await libraryActions.folderRemoved();
		expect(last()).toEqual([{ path: '/b', track_count: 1 }]);
		await settle();
		expect(bridge.callsOf('library_get_all_tracks').length - before).toBe(1);
		list.destroy();
	});

	// A locked store refuses the removal: the row stays, and the user is told why, once.
	it('keeps a folder whose removal is refused and says so in the store\'s words, and says nothing when it goes', async () => {
		const { toasts } = await import('../shared/toast');
		const errors = () => get(toasts).filter((t) => t.kind === 'error').map((t) => t.message);
		stored = { folders: ['/a', '/b'], tracks: ['/a/1.mp3'] };
		const { list, last } = await opened();
		bridge.on('library_remove_folder', () => Promise.reject('Failed to remove folder: database is locked'));
		await list.remove('/a');
		expect(last()).toEqual([
			{ path: '/a', track_count: 1 },
			{ path: '/b', track_count: 0 }
		]);
		expect(errors()).toEqual(['Failed to remove folder: database is locked']);
		bridge.on('library_remove_folder', () => void (stored = { folders: ['/b'], tracks: [] }));
		await list.remove('/a');
		expect(last()).toEqual([{ path: '/b', track_count: 0 }]);
		expect(errors()).toHaveLength(1);
		list.destroy();
	});

	it('shows the latest of two loads that overlap, though the earlier answers last', async () => {
		const { list, last } = await opened();
		// The earlier load read the folders before a removal and waits long for the tracks.
		let release = () => {};
		stored = { folders: ['/gone', '/music'], tracks: ['/music/a.mp3'] };
		bridge.on('library_get_all_tracks', () => new Promise((done) => (release = () => done([{ path: '/music/a.mp3' }]))));
		const earlier = list.load();
		await vi.waitFor(() => expect(bridge.callsOf('library_get_all_tracks')).toHaveLength(2));
		stored = { folders: ['/music'], tracks: ['/music/a.mp3'] };
		bridge.on('library_get_all_tracks', () => stored.tracks.map((path) => ({ path })));
		await list.load();
		release();
		await earlier;
		expect(last()).toEqual([{ path: '/music', track_count: 1 }]);
		list.destroy();
	});
});

describe('settings frame', () => {
	it('offers ten sections on the desktop opening on audio, nine on a phone opening on the overview', () => {
		expect(sectionsFor(false).map((s) => s.id)).toEqual(['audio', 'library', 'sources', 'appearance', 'keys', 'ai', 'scrobble', 'network', 'devices', 'about']);
		expect(sectionsFor(true)).toHaveLength(9);
		expect(sectionsFor(true).some((s) => s.id === 'keys')).toBe(false);
		expect(sectionsFor(true).every((s) => s.hint)).toBe(true);
		expect([initialSection(false), initialSection(true)]).toEqual(['audio', null]);
	});

	it('shows the version the package carries', () => {
		expect(APP_VERSION).toBe(pkg.version);
	});
});

describe('licences', () => {
	const pkgs: LicensePackage[] = [
		{ kind: 'npm', name: 'svelte', version: '5', license: 'MIT', texts: [] },
		{ kind: 'deb', name: 'libsmith', version: '1', license: 'GPL-2.0', texts: [] },
		{ kind: 'deb', name: 'zlib', version: '1.2', license: 'Zlib', texts: [] },
		{ kind: 'deb', name: 'zlib', version: '1.3', license: 'Zlib', texts: [] }
	];
	it('filters by name or licence, trimmed and case folded; keeps versions apart', () => {
		expect(filterPackages(pkgs, ' mit ').map((p) => p.name)).toEqual(['svelte', 'libsmith']);
		expect(filterPackages(pkgs, '')).toHaveLength(4);
		expect(new Set(filterPackages(pkgs, 'zlib').map(packageKey)).size).toBe(2);
	});
	it('reports an unsuccessful or broken list', async () => {
		const answer = (status: number, body: string) => (async () => new Response(body, { status })) as unknown as typeof fetch;
		await expect(loadLicenseList(answer(404, ''))).rejects.toThrow('HTTP 404');
		await expect(loadLicenseList(answer(200, '{'))).rejects.toThrow();
		expect((await loadLicenseList(answer(200, '{"packages":[],"texts":{}}'))).packages).toEqual([]);
	});
	it.each([
		['a record that is no object', '[null]'],
		['a record without a name', '[{"kind":"npm","version":"1","license":"MIT","texts":[]}]'],
		['a licence that is no text', '[{"kind":"npm","name":"a","version":"1","license":{"spdx":"MIT"},"texts":[]}]'],
		['text ids that are no list', '[{"kind":"npm","name":"a","version":"1","license":"MIT","texts":"abc"}]']
	])('refuses a list with %s instead of failing while it is shown', async (_what, packages) => {
		const answer = (async () => new Response(`{"packages":${packages},"texts":{}}`)) as unknown as typeof fetch;
		await expect(loadLicenseList(answer)).rejects.toThrow('malformed package record 1');
	});
	it('says the loading in the live region that later tells the count or the failure', async () => {
		const { render } = await import('svelte/server');
		const { default: LicensesDialog } = await import('../components/settings/LicensesDialog.svelte');
		const body = render(LicensesDialog, { props: { onClose: () => {} } }).body.replace(/<!--[^>]*-->/g, '');
		expect(body).toMatch(/<p[^>]* role="status"[^>]*>\s*Lade …\s*<\/p>/);
	});
});

describe('consent switches', () => {
	let bridge: FakeBridge;
	beforeEach(() => {
		bridge = installFakeBridge();
		bridge.on('save_setting', () => null);
	});
	afterEach(() => bridge.uninstall());

	const question = { title: 'Online-Metadaten einschalten?', paragraphs: ['Eins.', 'Zwei.'] };
	const run = async (on: boolean, answer: boolean | null) => {
		const { setConsentSwitch } = await import('./consent');
		const { confirmRequest, resolveConfirm } = await import('../shared/confirm');
		const result = setConsentSwitch('metadata.online_enrich', on, question, () => new Date('2025-03-01T10:00:00Z'));
		await settle();
		const asked = get(confirmRequest);
		if (answer !== null) resolveConfirm(answer);
		return { state: await result, asked };
	};

	it.each([
		['declining writes nothing', true, false, false, []],
		['agreeing writes the time, then the switch', true, true, true, [['metadata.online_enrich_consent_at', '2025-03-01T10:00:00.000Z'], ['metadata.online_enrich', 'true']]],
		['switching off asks nothing', false, null, false, [['metadata.online_enrich', 'false']]]
	] as const)('%s', async (_name, on, answer, state, writes) => {
		const r = await run(on, answer);
		expect(r.state).toBe(state);
		expect(!!r.asked).toBe(answer !== null);
		if (r.asked) {
			expect(r.asked.message).toBe('Eins.\n\nZwei.');
			expect(r.asked.confirmLabel).toBe('Einverstanden');
		}
		expect(bridge.callsOf('save_setting').map((a) => [a.key, a.value])).toEqual(writes);
	});

	it('a failed final write leaves the switch as it was and says why', async () => {
		bridge.on('save_setting', (a) => {
			if (a.key === 'metadata.online_enrich') throw 'Failed to save setting: disk full';
			return null;
		});
		const r = await run(true, true);
		expect(r.state).toBe(false);
		const { toasts } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['Failed to save setting: disk full']);
	});

	it('a switch whose write never reached the program shows what is written once it is back', async () => {
		bridge.on('save_setting', (a) => {
			if (a.key === 'metadata.online_enrich') throw 'Programm nicht erreichbar: connection refused';
			return null;
		});
		expect((await run(true, true)).state).toBe(true);
		const { toasts } = await import('../shared/toast');
		expect(get(toasts)).toEqual([]);
	});
});

describe('shortcut recording', () => {
	const key = (key: string, code: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean }> = {}) => ({
		key,
		code,
		ctrlKey: false,
		shiftKey: false,
		altKey: false,
		...mods
	});
	it.each([
		['a lone Shift waits', key('Shift', 'ShiftLeft', { shiftKey: true }), { kind: 'wait' }],
		['a lone Control waits', key('Control', 'ControlLeft', { ctrlKey: true }), { kind: 'wait' }],
		// German, French and most other layouts type @, € or { with the right Alt key
		['a lone AltGr waits', key('AltGraph', 'AltRight'), { kind: 'wait' }],
		['Caps Lock waits', key('CapsLock', 'CapsLock'), { kind: 'wait' }],
		['Num Lock waits', key('NumLock', 'NumLock'), { kind: 'wait' }],
		['a lone Super waits', key('Super', 'MetaLeft'), { kind: 'wait' }],
		['a press without a key code waits', key('Unidentified', ''), { kind: 'wait' }],
		['a dead key binds its place on the keyboard', key('Dead', 'Equal'), { kind: 'set', shortcut: { key: 'Equal' } }],
		['Escape keeps the old binding', key('Escape', 'Escape'), { kind: 'keep' }],
		['Backspace unbinds', key('Backspace', 'Backspace'), { kind: 'set', shortcut: null }],
		['Shift + S binds S with shift', key('S', 'KeyS', { shiftKey: true }), { kind: 'set', shortcut: { key: 'KeyS', shift: true } }]
	])('%s', (_name, e, outcome) => expect(recordKey(e)).toEqual(outcome));

	it('takes one key before the window sees it, and a click elsewhere ends it keeping the old binding', () => {
		const heard = new Map<string, { fn: (e: unknown) => void; capture: unknown }>();
		const win = {
			addEventListener: (t: string, fn: (e: unknown) => void, capture: unknown) => heard.set(t, { fn, capture }),
			removeEventListener: (t: string) => heard.delete(t)
		} as unknown as Window;
		const press = (k: string, code: string, mods = {}) => ({ ...key(k, code, mods), preventDefault: vi.fn(), stopPropagation: vi.fn() });
		const done = vi.fn();
		recordOnce(win, done);
		expect(heard.get('keydown')?.capture).toBe(true);
		const shift = press('Shift', 'ShiftLeft', { shiftKey: true });
		heard.get('keydown')!.fn(shift);
		expect(shift.preventDefault).not.toHaveBeenCalled();
		const s = press('S', 'KeyS', { shiftKey: true });
		heard.get('keydown')!.fn(s);
		expect(s.stopPropagation).toHaveBeenCalled();
		expect(done.mock.calls).toEqual([[{ kind: 'set', shortcut: { key: 'KeyS', shift: true } }]]);
		expect(heard.size).toBe(0);

		// Recording, then a click into a text field: the letters typed there stay the field's.
		done.mockClear();
		recordOnce(win, done);
		heard.get('pointerdown')!.fn({});
		expect(done.mock.calls).toEqual([[{ kind: 'keep' }]]);
		expect(heard.size).toBe(0);
	});
});
