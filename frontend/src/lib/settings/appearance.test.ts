import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';

type Appearance = typeof import('./appearance');
let bridge: FakeBridge;

async function fresh(local: Record<string, string>, settings: Record<string, string | Error>): Promise<Appearance> {
	bridge = installFakeBridge();
	for (const [k, v] of Object.entries(local)) bridge.storage.set(k, v);
	bridge.on('get_setting', (a) => {
		const v = settings[String(a.key)];
		if (v instanceof Error) throw v.message;
		return v ?? null;
	});
	bridge.on('save_setting', () => null);
	const a = await import('./appearance');
	void a.loadAppearanceSettings();
	return a;
}

// No settings stored yet, and another window that stores a choice in the local storage
// this window shares, which the page hears as a "storage" event.
function withOtherWindows() {
	bridge = installFakeBridge();
	const heard: ((e: { key: string | null }) => void)[] = [];
	vi.stubGlobal('addEventListener', (type: string, fn: (e: { key: string | null }) => void) => type === 'storage' && heard.push(fn));
	vi.stubGlobal('removeEventListener', () => {});
	bridge.on('get_setting', () => null);
	bridge.on('save_setting', () => null);
	return {
		otherWindowStores(key: string, value: string) {
			bridge.storage.set(key, value);
			for (const fn of heard) fn({ key });
		}
	};
}

afterEach(() => {
	bridge?.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('appearance start-up', () => {
	it('shows the local value first, then the setting, and writes the setting to local storage only', async () => {
		const a = await fresh({ v8_appearance_density: 'compact' }, { 'appearance.v8.density': 'comfy' });
		expect(get(a.density)).toBe('compact');
		expect(bridge.root.attributes.get('data-density')).toBe('compact');
		await settle();
		expect(get(a.density)).toBe('comfy');
		expect(bridge.root.attributes.get('data-density')).toBe('comfy');
		expect(bridge.storage.get('v8_appearance_density')).toBe('comfy');
		expect(bridge.callsOf('save_setting')).toEqual([]);
		a.density.set('regular');
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.density', value: 'regular' }]);
		// Read in the fixed order, one after the other.
		expect(bridge.callsOf('get_setting').map((c) => c.key).filter((k) => k !== 'appearance.v8.language')).toEqual([
			'appearance.v8.theme',
			'appearance.v8.density',
			'appearance.v8.typo',
			'appearance.v8.scanlines',
			'appearance.v8.vu',
			'appearance.v8.trackname'
		]);
	});

	it('one failed read applies none of the six', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const a = await fresh(
			{ v8_appearance_theme: 'amber', v8_appearance_vu: 'false' },
			{ 'appearance.v8.theme': 'matrix', 'appearance.v8.vu': 'true', 'appearance.v8.trackname': new Error('locked') }
		);
		await settle();
		expect(get(a.themeV7)).toBe('amber');
		expect(get(a.vuOn)).toBe(false);
		expect(warn).toHaveBeenCalledWith('[theme] hydrate failed', 'locked');
	});

	it.each([
		// local, setting, theme shown
		[{ v8_appearance_theme: 'winamp-blue' }, {}, 'tunecrest'],
		[{ v8_appearance_theme: 'winamp-blue' }, { 'appearance.v8.theme': 'aqua' }, 'aqua'],
		[{ v8_appearance_theme: 'classic' }, { 'appearance.v8.theme': 'old-palette' }, 'classic']
	])('ignores unknown theme ids (%o, %o)', async (local, settings, want) => {
		const a = await fresh(local, settings);
		await settle();
		expect(get(a.themeV7)).toBe(want);
		expect(bridge.root.attributes.get('data-theme')).toBe(want);
	});

	it('flags: local whenever the key exists, settings only when non-empty', async () => {
		const a = await fresh(
			{ v8_appearance_scanlines: 'true', v8_appearance_vu: 'yes' },
			{ 'appearance.v8.scanlines': '', 'appearance.v8.vu': 'TRUE' }
		);
		expect(get(a.scanlines)).toBe(true);
		expect(bridge.root.attributes.has('data-scanlines')).toBe(true);
		await settle();
		expect(get(a.scanlines)).toBe(true);
		expect(get(a.vuOn)).toBe(false);
		a.scanlines.set(false);
		expect(bridge.root.attributes.has('data-scanlines')).toBe(false);
		expect(bridge.storage.get('v8_appearance_scanlines')).toBe('false');
	});

	it('a change before the settings answer (within 200 ms) stays local; after 200 ms changes are saved', async () => {
		vi.useFakeTimers();
		let release!: () => void;
		bridge = installFakeBridge();
		bridge.on('get_setting', () => new Promise((r) => (release = () => r(null))));
		bridge.on('save_setting', () => null);
		const a = await import('./appearance');
		void a.loadAppearanceSettings();
		a.themeV7.set('synthwave');
		expect(bridge.storage.get('v8_appearance_theme')).toBe('synthwave');
		expect(bridge.callsOf('save_setting')).toEqual([]);
		await vi.advanceTimersByTimeAsync(200);
		a.themeV7.set('matrix');
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.theme', value: 'matrix' }]);
		// The answers, late, neither bring back nor save the choice from before them.
		for (let i = 0; i < 6; i++) {
			release();
			await settle();
		}
		expect(bridge.callsOf('get_setting').map((c) => c.key)).toContain('appearance.v8.trackname');
		expect(get(a.themeV7)).toBe('matrix');
		expect(bridge.callsOf('save_setting').filter((c) => c.key === 'appearance.v8.theme')).toEqual([{ key: 'appearance.v8.theme', value: 'matrix' }]);
	});

	it.each([
		['after 200 ms', 200],
		['before 200 ms', 50]
	])('a choice made while a slow settings read is under way (%s) stands over what it brings, and is saved', async (_name, after) => {
		vi.useFakeTimers();
		let open!: () => void;
		const gate = new Promise<void>((r) => (open = r));
		bridge = installFakeBridge();
		const stored: Record<string, string> = { 'appearance.v8.theme': 'amber', 'appearance.v8.density': 'compact' };
		// Each read answers what was stored when it was asked, however late the answer comes.
		bridge.on('get_setting', async (a) => {
			const then = stored[String(a.key)] ?? null;
			await gate;
			return then;
		});
		bridge.on('save_setting', (a) => void (stored[String(a.key)] = String(a.value)));
		const a = await import('./appearance');
		const read = a.loadAppearanceSettings();
		await vi.advanceTimersByTimeAsync(after);
		await settle();
		a.themeV7.set('matrix');
		open();
		await read;
		await settle();
		expect([get(a.themeV7), bridge.root.attributes.get('data-theme'), bridge.storage.get('v8_appearance_theme')]).toEqual(['matrix', 'matrix', 'matrix']);
		expect(stored['appearance.v8.theme']).toBe('matrix');
		expect(bridge.callsOf('save_setting').filter((c) => c.key === 'appearance.v8.theme')).toEqual([{ key: 'appearance.v8.theme', value: 'matrix' }]);
		// What the user left alone still comes from the settings.
		expect(get(a.density)).toBe('compact');
	});

	it('takes over a choice another window made, without saving it again over a newer one', async () => {
		const { otherWindowStores } = withOtherWindows();
		const a = await import('./appearance');
		await a.loadAppearanceSettings();
		otherWindowStores('v8_appearance_theme', 'matrix');
		otherWindowStores('v8_appearance_density', 'compact');
		otherWindowStores('v8_appearance_scanlines', 'true');
		expect(get(a.themeV7)).toBe('matrix');
		expect(bridge.root.attributes.get('data-theme')).toBe('matrix');
		expect(bridge.root.attributes.get('data-density')).toBe('compact');
		expect(bridge.root.attributes.has('data-scanlines')).toBe(true);
		expect(bridge.callsOf('save_setting')).toEqual([]);
		// A damaged entry changes nothing; this window's own choices are saved as before.
		otherWindowStores('v8_appearance_theme', 'no-such-theme');
		expect(get(a.themeV7)).toBe('matrix');
		a.typo.set('pixel');
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.typo', value: 'pixel' }]);
	});
});

describe('an appearance choice whose save the program refuses', () => {
	it.each([
		['goes back to the stored choice', { 'appearance.v8.density': 'compact' }, 'compact'],
		['goes back to the choice from before when none is stored', {}, 'regular']
	])('%s, in local storage too, and says why', async (_name, settings: Record<string, string>, back) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const a = await fresh({}, settings);
		await settle();
		bridge.on('save_setting', () => {
			throw 'Failed to save setting: database or disk is full';
		});
		a.density.set('comfy');
		await vi.waitFor(() => expect(get(a.density)).toBe(back));
		expect(bridge.storage.get('v8_appearance_density')).toBe(back);
		expect(bridge.root.attributes.get('data-density')).toBe(back);
		// what is stored needs no save again
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.density', value: 'comfy' }]);
		const { toasts } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full']);
	});
});

describe('a change of the look', () => {
	it('tells a measured text of each theme, typography or density chosen, and of each web font that loaded, until stopped', async () => {
		bridge = installFakeBridge();
		bridge.on('get_setting', () => null);
		bridge.on('save_setting', () => null);
		const fonts = new Map<string, () => void>();
		vi.stubGlobal('document', {
			documentElement: bridge.root,
			fonts: { addEventListener: (t: string, fn: () => void) => fonts.set(t, fn), removeEventListener: (t: string) => fonts.delete(t) }
		});
		const a = await import('./appearance');
		const told = vi.fn();
		const stop = a.onLookChange(told);
		expect(told).not.toHaveBeenCalled();
		a.themeV7.set('matrix'); // a monospaced theme: the same name is wider
		a.themeV7.set('matrix');
		a.typo.set('pixel');
		a.density.set('compact');
		a.vuOn.set(false);
		fonts.get('loadingdone')!();
		expect(told).toHaveBeenCalledTimes(4);
		stop();
		a.themeV7.set('aqua');
		expect(told).toHaveBeenCalledTimes(4);
		expect(fonts.size).toBe(0);
	});
});

describe('a measured line', () => {
	it('is measured again when its box changes size or the look changes, until stopped', async () => {
		bridge = installFakeBridge();
		bridge.on('get_setting', () => null);
		bridge.on('save_setting', () => null);
		const observers: { fire: () => void; watched: unknown[]; disconnect: () => void }[] = [];
		vi.stubGlobal(
			'ResizeObserver',
			class {
				watched: unknown[] = [];
				constructor(private readonly fn: () => void) {
					observers.push(this);
				}
				fire = () => this.fn();
				observe(el: unknown) {
					this.watched.push(el);
				}
				disconnect() {
					this.watched = [];
				}
			}
		);
		const a = await import('./appearance');
		const told = vi.fn();
		const box = {} as Element;
		const stop = a.remeasureOn(box, told);
		expect(observers.map((o) => o.watched)).toEqual([[box]]);
		observers[0].fire(); // the window made narrower: the name no longer fits
		a.density.set('comfy');
		expect(told).toHaveBeenCalledTimes(2);
		stop();
		a.density.set('compact');
		expect(told).toHaveBeenCalledTimes(2);
		expect(observers[0].watched).toEqual([]);
	});
});

describe('a property of the look that a list places its rows by', () => {
	it('is read at once and again after a density chosen here or in another window, until stopped', async () => {
		const { otherWindowStores } = withOtherWindows();
		// The style sheet's densities, as the root's mark selects them.
		const rowHeights: Record<string, string> = { compact: '22px', regular: '26px', comfy: '32px' };
		vi.stubGlobal('getComputedStyle', () => ({
			getPropertyValue: (name: string) => (name === '--row-h' ? rowHeights[bridge.root.attributes.get('data-density') ?? 'regular'] : '')
		}));
		const a = await import('./appearance');
		await a.loadAppearanceSettings();
		const seen: string[] = [];
		const stop = a.followLookProperty({} as Element, '--row-h', (v) => seen.push(v));
		a.density.set('comfy');
		otherWindowStores('v8_appearance_density', 'compact');
		expect(seen).toEqual(['26px', '32px', '22px']);
		stop();
		a.density.set('regular');
		expect(seen).toHaveLength(3);
	});
});
