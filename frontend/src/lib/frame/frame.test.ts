import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
let mod: typeof import('./frame');
let touch: typeof import('./touchLayout');
/** What the fake desktop window was told, and what it reports. */
let win: { size: { width: number; height: number }[]; position: { x: number; y: number }[]; left: number; top: number; innerHeight: number; scale: number; monitor: unknown; read: Promise<void> };

const M = { splitter: 6, tabBar: 32 };

beforeEach(async () => {
	vi.useFakeTimers({ now: 1_000_000 });
	bridge = installFakeBridge({ page: false });
	win = { size: [], position: [], left: 40, top: 100, innerHeight: 650, scale: 1, monitor: { name: 'A', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }, read: Promise.resolve() };
	vi.doMock('$lib/shared/window', async (orig) => ({
		...(await orig<typeof import('../shared/window')>()),
		currentWindow: () => ({
			scaleFactor: async () => win.scale,
			outerPosition: async () => ({ x: win.left * win.scale, y: win.top * win.scale }),
			innerSize: async () => {
				await win.read;
				return { width: 880 * win.scale, height: win.innerHeight * win.scale };
			},
			currentMonitor: async () => win.monitor,
			setSize: async (s: { width: number; height: number }) => void win.size.push(s),
			setPosition: async (p: { x: number; y: number }) => void win.position.push(p)
		})
	}));
	bridge.on('get_setting', () => null);
	bridge.on('save_setting', () => null);
});
afterEach(() => {
	vi.doUnmock('$lib/shared/window');
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

const load = async () => {
	mod = await import('./frame');
	touch = await import('./touchLayout');
};

describe('window arithmetic', () => {
	it.each([
		[290, 275],
		[294, 275],
		[295, 295],
		[1300, 1200],
		[100, 275]
	])('an edge dragged to %i gives %i', async (w, out) => {
		await load();
		expect(mod.clampWidth(w)).toBe(out);
	});

	it('ignores a stored width outside 275..1200 and stored panel heights below 120', async () => {
		bridge.storage.set('mavelin_window_width', '1500');
		bridge.storage.set('mavelin_panel_library_height', '119');
		bridge.storage.set('mavelin_panel_queue_height', '180');
		await load();
		mod.restoreWidth();
		const l = get(mod.frame);
		expect(l.windowWidth).toBe(880);
		expect(l.panelHeights.library).toBe(400);
		expect(l.panelHeights.queue).toBe(180);
	});

	it('moves a window up on a 1080-pixel monitor so that its bottom stays 80 px above the edge', async () => {
		await load();
		const l = { ...mod.initialLayout(), playerHeight: 300, playlistHeight: 556 }; // wants 300+6+556+6+32 = 900
		const plan = mod.planWindowSize(l, 'grow', M, { top: 600, windowHeight: 0, monitor: { top: 0, height: 1080 } });
		expect(plan.moveTo).toBe(100);
		expect(plan.height).toBe(900);
		expect(plan.moveTo! + plan.height).toBe(1080 - 80);
	});

	it.each([
		['no monitor: 600 available, not moved', null, 600 - 44],
		['unreadable monitor: the screen less 24', 'unreadable' as const, 700 - 24 - 44]
	])('%s', async (_n, monitor, room) => {
		await load();
		const l = { ...mod.initialLayout(), playerHeight: 270, playlistHeight: 2000 };
		const plan = mod.planWindowSize(l, 'grow', M, { top: 900, windowHeight: 0, monitor, screenAvailHeight: 700 });
		expect(plan.moveTo).toBeUndefined();
		expect(plan.playerHeight + plan.playlistHeight).toBe(room);
	});
});

describe('tabs in a browser tab', () => {
	// Five rows of 22 px under the playlist's header and footer (90 px when not measured).
	const FIVE_ROWS = 90 + 5 * 22;
	it.each([
		[720, 240],
		[900, 250]
	])('docking in a %i px viewport keeps the player whole, five playlist rows and the panel inside; closing gives the space back', async (viewport, player) => {
		await load();
		delete (globalThis as { webkit?: unknown }).webkit;
		vi.stubGlobal('innerHeight', viewport);
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		for (const tab of ['library', 'statistics'] as const) {
			await mod.openTab(tab);
			const l = get(mod.frame);
			expect(l.playerHeight).toBe(player);
			expect(l.playlistYields).toBe(false);
			expect(l.playlistHeight).toBeGreaterThanOrEqual(FIVE_ROWS);
			// player, splitter, playlist, bottom splitter, tab bar, the panel's splitter, panel
			expect(l.playerHeight + 6 + l.playlistHeight + 6 + 32 + 6 + l.panelHeights[tab]).toBeLessThanOrEqual(viewport);
		}
		await mod.closeTab();
		expect(get(mod.frame)).toMatchObject({ dockedTab: null, playerHeight: 270 });
		vi.unstubAllGlobals();
	});
	it.each([
		['a laptop screen', 640],
		['a short window', 560]
	])('on %s (%i px) the docked panel takes the playlist\'s place instead of squeezing both; closing brings it back', async (_n, viewport) => {
		await load();
		delete (globalThis as { webkit?: unknown }).webkit;
		vi.stubGlobal('innerHeight', viewport);
		mod.setLayout({ playerHeight: 236, playlistHeight: 300 });
		await mod.openTab('statistics');
		const l = get(mod.frame);
		expect(l.playlistYields).toBe(true);
		expect(l.panelHeights.statistics).toBeGreaterThanOrEqual(200);
		// player, splitter, bottom splitter, tab bar, the panel's splitter, panel
		expect(l.playerHeight + 6 + 6 + 32 + 6 + l.panelHeights.statistics).toBeLessThanOrEqual(viewport);
		await mod.closeTab();
		expect(get(mod.frame).playlistYields).toBe(false);
		vi.unstubAllGlobals();
	});
	it.each([
		['a window zoomed to 200 %', 460, 460],
		['a window at the narrow layout', 275, 275],
		['a wide window', 1600, 1200]
	])('in %s (%i px wide) the player takes the page\'s width, so its controls stay on the page', async (_n, viewport, width) => {
		await load();
		delete (globalThis as { webkit?: unknown }).webkit;
		vi.stubGlobal('innerWidth', viewport);
		vi.stubGlobal('innerHeight', 560);
		await mod.updateWindowSize();
		expect(get(mod.frame).windowWidth).toBe(width);
		vi.unstubAllGlobals();
	});
});

describe('the back action and the docked panel', () => {
	// A turn of the phone or the keyboard coming up resizes the layout while a sheet or a
	// question is open over the panel: back still closes the newest of them first.
	it('closes what opened over the panel first, through resizes and a switch of panel, then the panel', async () => {
		await load();
		delete (globalThis as { webkit?: unknown }).webkit;
		const { handleBack, pushBackHandler } = await import('$lib/shared/backStack');
		const stop = mod.backClosesDockedTab(() => void mod.closeTab());
		await mod.openTab('forYou');
		const closed: string[] = [];
		pushBackHandler(() => void closed.push('sheet'));
		mod.setLayout({ playerHeight: 320 });
		await mod.updateWindowSize();
		expect(handleBack()).toBe(true);
		expect([closed, get(mod.frame).dockedTab]).toEqual([['sheet'], 'forYou']);
		pushBackHandler(() => void closed.push('question'));
		await mod.openTab('library');
		expect(handleBack()).toBe(true);
		expect([closed, get(mod.frame).dockedTab]).toEqual([['sheet', 'question'], 'library']);
		expect(handleBack()).toBe(true);
		expect(get(mod.frame).dockedTab).toBeNull();
		expect(handleBack()).toBe(false);
		await mod.openTab('radio');
		stop();
		expect(handleBack()).toBe(false);
	});
});

describe('a panel that has a window of its own', () => {
	// Its tab in the main window, or its shortcut, docked a second copy beside the open window:
	// the settings typed into one were lost to the other, and the queue showed twice.
	it.each([
		['with its window open, the tab brings that window up and docks nothing', true, null],
		['without a window, the tab docks it', false, 'settings']
	])('%s', async (_n, hasWindow, docked) => {
		await load();
		const asked: string[] = [];
		mod.setPanelWindowFocus(async (id) => (asked.push(id), hasWindow));
		const sized = win.size.length;
		await mod.openTab('settings');
		expect(asked).toEqual(['settings']);
		expect(get(mod.frame).dockedTab).toBe(docked);
		if (!docked) expect(win.size.length).toBe(sized);
		mod.setPanelWindowFocus(async () => false);
	});

	it('docks on its window\'s own request although that window closes only afterwards', async () => {
		await load();
		mod.setPanelWindowFocus(async () => true);
		await mod.dockTab('queue');
		expect(get(mod.frame).dockedTab).toBe('queue');
		await mod.openTab('queue');
		expect(get(mod.frame).dockedTab).toBeNull();
		mod.setPanelWindowFocus(async () => false);
	});
});

describe('the desktop window resized from outside', () => {
	const big = { name: 'A', position: { x: 0, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 1 };
	const layout = () => {
		const l = get(mod.frame);
		return { width: l.windowWidth, player: l.playerHeight, playlist: l.playlistHeight };
	};
	const stored = () => ({ width: bridge.storage.get('mavelin_window_width'), playlist: bridge.storage.get('mavelin_playlist_height') });

	beforeEach(() => {
		win.monitor = big;
		vi.stubGlobal('innerWidth', 920);
		vi.stubGlobal('innerHeight', 560);
	});
	afterEach(() => vi.unstubAllGlobals());

	it.each([
		['wider and lower', 1200, 700, { width: 1200, playlist: 300 + 700 - 614 }],
		['narrower and lower', 700, 500, { width: 700, playlist: 300 + 500 - 614 }],
		['wider than the widest layout', 1600, 900, { width: 1200, playlist: 300 + 900 - 614 }],
		['too low for the playlist', 700, 400, { width: 700, playlist: 100 }]
	])('%s: the frame takes the width and the playlist the height, both stored for the next start', async (_n, width, height, want) => {
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.updateWindowSize();
		expect(win.size.at(-1)).toEqual({ width: 880, height: 614 });
		mod.followWindow(880, 614);
		expect(stored()).toEqual({ width: undefined, playlist: undefined });
		mod.followWindow(width, height);
		expect(layout()).toEqual({ width: want.width, player: 270, playlist: want.playlist });
		expect(stored()).toEqual({ width: String(want.width), playlist: String(want.playlist) });
	});

	it('grows the player area and the window to a player that grew (a roomier density), never shrinking them', async () => {
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.updateWindowSize();
		await mod.growPlayerTo(320);
		expect(layout()).toMatchObject({ player: 320, playlist: 300 });
		expect(win.size.map((s) => s.height)).toEqual([614, 664]);
		await mod.growPlayerTo(280); // back to compact: the user's space stays
		expect(layout().player).toBe(320);
		expect(win.size).toHaveLength(2);
	});

	it('leaves the layout at the page\'s own sizes, and ends where the window is after a late report of an earlier one', async () => {
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.updateWindowSize();
		mod.setLayout({ playlistHeight: 350 });
		await mod.updateWindowSize();
		expect(win.size.map((s) => s.height)).toEqual([614, 664]);
		mod.followWindow(880, 614);
		mod.followWindow(880, 664);
		expect(layout()).toEqual({ width: 880, player: 270, playlist: 350 });
		mod.followWindow(1000, 690);
		expect(layout()).toEqual({ width: 1000, player: 270, playlist: 350 + 26 });
	});

	it('gives the change to the docked panel, and leaves the mini player alone', async () => {
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.openTab('library');
		mod.followWindow(880, 1014);
		mod.followWindow(900, 1100);
		expect(get(mod.frame).panelHeights.library).toBe(486);
		expect(bridge.storage.get('mavelin_panel_library_height')).toBe('486');
		expect(layout().playlist).toBe(300);
		await mod.setMiniMode(true);
		mod.followWindow(320, 80);
		mod.followWindow(400, 120);
		expect(layout().width).toBe(900);
	});
});

describe('tabs and mini mode in the desktop window', () => {
	it('grows by the library, keeps the height for statistics, and restores the playlist on close', async () => {
		win.monitor = { name: 'A', position: { x: 0, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 1 };
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.openTab('library');
		expect(win.size.at(-1)).toEqual({ width: 880, height: 270 + 6 + 300 + 6 + 32 + 400 });
		win.innerHeight = 1014;
		await mod.openTab('statistics');
		expect(win.size.at(-1)).toEqual({ width: 880, height: 1014 });
		expect(get(mod.frame).panelHeights.statistics).toBe(1014 - (270 + 300 + 44));
		mod.setLayout({ playlistHeight: 250 });
		await mod.openTab('statistics');
		expect(get(mod.frame).dockedTab).toBeNull();
		expect(get(mod.frame).playlistHeight).toBe(300);
		expect(win.size.at(-1)).toEqual({ width: 880, height: 614 });
	});

	// A low screen: the docked panel takes the playlist's place. The playlist is not shown
	// then, so neither the window's own size report nor a switch to another tab may count it.
	it('on a low monitor the panel in the playlist\'s place keeps its height through the window\'s report and a tab switch', async () => {
		win.monitor = { name: 'A', position: { x: 0, y: 0 }, size: { width: 1366, height: 768 }, scaleFactor: 1 };
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.openTab('library');
		const docked = get(mod.frame);
		expect(docked.playlistYields).toBe(true);
		const height = win.size.at(-1)!.height;
		expect(height).toBe(768 - 80 - 8);
		expect(docked.panelHeights.library).toBe(height - 270 - 44);
		// The window reports the size the page gave it.
		mod.followWindow(880, height);
		expect(get(mod.frame).panelHeights.library).toBe(height - 270 - 44);
		expect(bridge.storage.get('mavelin_panel_library_height')).toBeUndefined();
		win.innerHeight = height;
		await mod.openTab('statistics');
		expect(win.size.at(-1)).toEqual({ width: 880, height });
		expect(get(mod.frame).panelHeights.statistics).toBe(height - 270 - 44);
		// A resize from outside still goes to the panel.
		mod.followWindow(880, height - 50);
		expect(get(mod.frame).panelHeights.statistics).toBe(height - 270 - 44 - 50);
	});

	it('mini mode is 320 × 80; leaving it at a high-DPI monitor\'s bottom keeps the window on that monitor', async () => {
		win.scale = 2;
		win.monitor = { name: 'B', position: { x: 3840, y: 400 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 };
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.setMiniMode(true);
		expect(win.size.at(-1)).toEqual({ width: 320, height: 80 });
		win.top = 200 + 1080 - 90; // logical: the mini player near the bottom of monitor B (top 200, height 1080)
		await mod.setMiniMode(false);
		const moved = win.position.at(-1)!;
		const height = win.size.at(-1)!.height;
		expect(height).toBe(614);
		expect(moved.y).toBeGreaterThanOrEqual(200 + 8);
		expect(moved.y + height).toBe(200 + 1080 - 80);
	});

	// The mini player is parked in a corner of the screen, often the right one; the full
	// player grows from its left edge and would reach past the monitor's right edge.
	it.each([
		['at the right edge of the left monitor', { x: 0, width: 1920 }, 1920 - 320, { x: 1920 - 880, y: 1080 - 80 - 614 }],
		['at the right edge of the right monitor (scale 2)', { x: 1920, width: 1280 }, 1920 + 1280 - 330, { x: 1920 + 1280 - 880, y: 1080 - 80 - 614 }],
		['left of the monitor it is on', { x: 1920, width: 1280 }, 1900, { x: 1920, y: 1080 - 80 - 614 }]
	])('leaving mini mode %s keeps the full window on that monitor', async (_n, m, left, want) => {
		win.scale = m.x === 0 ? 1 : 2;
		const s = win.scale;
		win.monitor = { name: 'A', position: { x: m.x * s, y: 0 }, size: { width: m.width * s, height: 1080 * s }, scaleFactor: s };
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.setMiniMode(true);
		win.left = left;
		win.top = 1080 - 90;
		await mod.setMiniMode(false);
		expect(win.size.at(-1)).toEqual({ width: 880, height: 614 });
		expect(win.position.at(-1)).toEqual(want);
	});

	// The width was stored on a wide monitor that has since been unplugged: the window starts
	// on the one that is left, as wide as it is, and the stored width waits for the wide one.
	it.each([
		['a 1024-wide laptop screen', { x: 0, width: 1024 }, 1, 40, { width: 1024, x: 0 }],
		['a right-hand 800-wide monitor at scale 2', { x: 1920, width: 800 }, 2, 2000, { width: 800, x: 1920 }],
		['a monitor the stored width fits on', { x: 0, width: 1920 }, 1, 40, { width: 1200, x: 40 }]
	])('a stored width of 1200 at start on %s', async (_n, m, s, left, want) => {
		win.scale = s;
		win.monitor = { name: 'A', position: { x: m.x * s, y: 0 }, size: { width: m.width * s, height: 1080 * s }, scaleFactor: s };
		win.left = left;
		bridge.storage.set('mavelin_window_width', '1200');
		await load();
		mod.restoreWidth();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.updateWindowSize('grow', true);
		expect(win.size.at(-1)).toEqual({ width: want.width, height: 614 });
		expect(get(mod.frame).windowWidth).toBe(want.width);
		if (want.x === left) expect(win.position).toEqual([]);
		else expect(win.position.at(-1)).toEqual({ x: want.x, y: 100 });
		mod.followWindow(want.width, 614);
		expect(bridge.storage.get('mavelin_window_width')).toBe('1200');
	});

	// The window's top lies above the monitor the shell names as nearest: the monitor above
	// (negative coordinates) was unplugged, or the mini player was parked over the top edge.
	it.each([
		['at start, left on an unplugged monitor above', false, -700, { x: 40, y: 0 }],
		['leaving mini mode parked over the top edge', true, -30, { x: 40, y: 0 }]
	])('%s, the window comes down onto the monitor', async (_n, mini, top, want) => {
		win.scale = 2;
		win.monitor = { name: 'A', position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 };
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		if (mini) await mod.setMiniMode(true);
		win.top = top;
		if (mini) await mod.setMiniMode(false);
		else await mod.updateWindowSize('grow', true);
		expect(win.position.at(-1)).toEqual(want);
		expect(win.size.at(-1)).toEqual({ width: 880, height: 614 });
	});

	// The 80-pixel mini window is not the full player's space: the playlist window closed, or a
	// panel docked back from its window, while the mini player showed, squeezed the full
	// layout into 80 pixels, and the full player came back at its least height.
	it.each([
		['the detached playlist comes back', () => mod.setPlaylistVisible(true)],
		['a panel is docked back', () => mod.dockTab('library')]
	])('while the mini player shows, %s: leaving it restores the full layout', async (_n, change) => {
		// What the same change gives in the full player, where the window is the space.
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await change();
		const full = { layout: get(mod.frame), size: win.size.at(-1) };
		vi.resetModules();
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.setMiniMode(true);
		const g = globalThis as { innerHeight?: number };
		const before = g.innerHeight;
		g.innerHeight = 80;
		try {
			await change();
		} finally {
			g.innerHeight = before;
		}
		expect(get(mod.frame)).toMatchObject({ playerHeight: 270, playlistHeight: 300 });
		expect(win.size.at(-1)).toEqual({ width: 320, height: 80 });
		await mod.setMiniMode(false);
		expect(get(mod.frame)).toEqual({ ...full.layout, miniMode: false });
		expect(win.size.at(-1)).toEqual(full.size);
	});

	it('leaving mini mode where the full window fits moves it nowhere', async () => {
		await load();
		mod.setLayout({ playerHeight: 270, playlistHeight: 300 });
		await mod.setMiniMode(true);
		win.left = 200;
		win.top = 100;
		await mod.setMiniMode(false);
		expect(win.size.at(-1)).toEqual({ width: 880, height: 614 });
		expect(win.position).toEqual([]);
	});

	it('mini mode entered while the layout is being fitted keeps 320 × 80', async () => {
		win.monitor = { name: 'A', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };
		win.top = 1000; // the fitted layout would also move the window up
		let answer!: () => void;
		win.read = new Promise((ok) => (answer = ok));
		await load();
		const fitting = mod.updateWindowSize('grow');
		await settle();
		await mod.setMiniMode(true);
		answer();
		await fitting;
		expect(win.size).toEqual([{ width: 320, height: 80 }]);
		expect(win.position).toEqual([]);
	});
});

describe('touch stores', () => {
	it('loads a stored button list as known ids in canonical order, and refuses a sixth', async () => {
		bridge.storage.set('v8_mobile_player_buttons', JSON.stringify(['shuffle', 'audio', 'karaoke']));
		bridge.storage.set('v8_appearance_mobile_layout', 'tiny');
		await load();
		expect(get(touch.playerButtons)).toEqual(['audio', 'shuffle']);
		expect(get(touch.mobileLayout)).toBe('standard');
		for (const id of ['lyrics', 'info', 'search', 'repeat'] as const) touch.togglePlayerButton(id);
		expect(get(touch.playerButtons)).toEqual(['audio', 'search', 'lyrics', 'info', 'shuffle']);
		await touch.touchPreferencesLoaded;
		touch.togglePlayerButton('playlist');
		expect(get(touch.playerButtons)).toHaveLength(5);
		touch.togglePlayerButton('info');
		expect(get(touch.playerButtons)).toEqual(['audio', 'search', 'lyrics', 'shuffle']);
		// Saves of one key go out one after another: the last is sent once the one before was answered.
		await vi.waitFor(() =>
			expect(bridge.callsOf('save_setting').at(-1)).toEqual({ key: 'appearance.v8.mobile_player_buttons', value: '["audio","search","lyrics","shuffle"]' })
		);
	});

	it('the setting wins over local storage, and nothing is saved before it was read', async () => {
		bridge.storage.set('v8_appearance_mobile_layout', 'compact');
		let answer!: () => void;
		const setting = new Promise<void>((r) => (answer = r));
		bridge.on('get_setting', async (a) => (await setting, a.key === 'appearance.v8.mobile_layout' ? 'standard' : null));
		await load();
		expect(get(touch.mobileLayout)).toBe('compact');
		touch.togglePlayerButton('info');
		answer();
		await touch.touchPreferencesLoaded;
		await settle();
		expect(get(touch.mobileLayout)).toBe('standard');
		expect(bridge.storage.get('v8_appearance_mobile_layout')).toBe('standard');
		expect(bridge.callsOf('save_setting')).toEqual([]);
	});

	it('a layout chosen while a slow settings read is under way stands over what it brings', async () => {
		let answer!: () => void;
		const setting = new Promise<void>((r) => (answer = r));
		bridge.on('get_setting', async (a) => (await setting, a.key === 'appearance.v8.mobile_layout' ? 'standard' : null));
		await load();
		touch.mobileLayout.set('compact');
		answer();
		await touch.touchPreferencesLoaded;
		await settle();
		expect([get(touch.mobileLayout), bridge.storage.get('v8_appearance_mobile_layout')]).toEqual(['compact', 'compact']);
		expect(bridge.callsOf('save_setting')).toEqual([{ key: 'appearance.v8.mobile_layout', value: 'compact' }]);
	});

	it.each([
		['the layout', 'appearance.v8.mobile_layout', 'v8_appearance_mobile_layout', 'compact', () => touch.mobileLayout.set('standard'), () => get(touch.mobileLayout), 'compact'],
		['the choice of player buttons', 'appearance.v8.mobile_player_buttons', 'v8_mobile_player_buttons', '["audio","shuffle"]', () => touch.togglePlayerButton('lyrics'), () => get(touch.playerButtons), ['audio', 'shuffle']]
	] as const)('%s whose save the program refuses goes back to the stored one, in local storage too, and says why', async (_name, key, local, stored, change, shown, back) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		bridge.on('get_setting', (a) => (a.key === key ? stored : null));
		await load();
		await touch.touchPreferencesLoaded;
		expect(shown()).toEqual(back);
		bridge.on('save_setting', () => {
			throw 'Failed to save setting: database or disk is full';
		});
		change();
		await vi.waitFor(() => expect(shown()).toEqual(back));
		expect(bridge.storage.get(local)).toBe(stored);
		expect(bridge.callsOf('save_setting')).toHaveLength(1);
		const { toasts } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full']);
	});

	it('does not open the playlist sheet in landscape', async () => {
		let landscape = true;
		vi.stubGlobal('matchMedia', () => ({ matches: landscape }));
		await load();
		touch.openPlaylistSheet(true);
		expect(get(touch.playlistSheet).open).toBe(false);
		landscape = false;
		touch.openPlaylistSheet(true);
		expect(get(touch.playlistSheet)).toEqual({ open: true, focusSearch: true });
	});

	// The player's search button: upright it opens the sheet, on its side the list is beside the
	// player; either way the playlist's field is asked for, and only by the search button.
	it.each([
		[false, true, true, 1],
		[true, true, false, 1],
		[false, false, true, 0],
		[true, false, false, 0]
	])('asks the playlist for its search field (landscape %s, search %s)', async (landscape, focusSearch, opens, asks) => {
		vi.stubGlobal('matchMedia', () => ({ matches: landscape }));
		await load();
		let heard = 0;
		const stop = touch.followSearchAsks(() => heard++);
		touch.openPlaylistSheet(focusSearch);
		expect(get(touch.playlistSheet).open).toBe(opens);
		expect(heard).toBe(asks);
		stop();
		touch.openPlaylistSheet(true);
		expect(heard).toBe(asks);
	});
});
